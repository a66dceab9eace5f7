// The turn state table.
#include "pkg/actor/agent/turn/turn_state.h"

#include <array>

namespace quillnest::agent::turn {
namespace {

struct StateRow {
  std::string_view name;
  bool terminal;
};

// Indexed by the state's value.
constexpr std::array<StateRow, 8> kStates = {{
    {"dispatch", false},
    {"audit", false},
    {"execute", false},
    {"forced_dispatch", false},
    {"paused", false},
    {"completed", true},
    {"failed", true},
    {"cancelled", true},
}};

const StateRow* Row(TurnLoopState state) {
  const auto v = static_cast<std::int32_t>(state);
  if (v < 0 || v >= static_cast<std::int32_t>(kStates.size())) return nullptr;
  return &kStates[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view StateName(TurnLoopState state) {
  const StateRow* row = Row(state);
  return row != nullptr ? row->name : std::string_view("unknown");
}

bool IsTerminal(TurnLoopState state) {
  const StateRow* row = Row(state);
  return row != nullptr && row->terminal;
}

bool CanTransition(TurnLoopState from, TurnLoopState to) { return from == to || !IsTerminal(from); }

}  // namespace quillnest::agent::turn
