// The turn state table.
#include "pkg/actor/agent/turn/turn_state.h"

#include <array>

namespace quillnest::agent::turn {
namespace {

using StateSet = std::uint32_t;  // bit v: the state of value v

constexpr StateSet Bit(TurnLoopState state) { return StateSet{1} << static_cast<std::int32_t>(state); }
// (1 << 8) - 1 is 255, bits 0 to 7, one for each row of kStates. A new state needs this width, the
// array size and a row changed together.
constexpr StateSet kAnyState = (StateSet{1} << 8) - 1;

struct StateRow {
  std::string_view name;
  bool terminal;
  StateSet to;  // the states it may move to
};

// The transition table, indexed by the state's value.
constexpr std::array<StateRow, 8> kStates = {{
    {"dispatch", false, kAnyState},
    {"audit", false, kAnyState},
    {"execute", false, kAnyState},
    {"forced_dispatch", false, kAnyState},
    {"paused", false, kAnyState},
    {"completed", true, Bit(TurnLoopState::kCompleted)},
    {"failed", true, Bit(TurnLoopState::kFailed)},
    {"cancelled", true, Bit(TurnLoopState::kCancelled)},
}};

// Null for a value outside 0 to 7; the callers then answer "unknown", not terminal, and no move
// allowed.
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

bool CanTransition(TurnLoopState from, TurnLoopState to) {
  const StateRow* row = Row(from);
  // Row(to) is checked before Bit(to), because shifting by a negative or too large value is
  // undefined. From kCompleted the row holds only bit 5 (32); kDispatch is bit 0 (1), and 32 & 1
  // is 0, so the move is refused.
  return row != nullptr && Row(to) != nullptr && (row->to & Bit(to)) != 0;
}

}  // namespace quillnest::agent::turn
