// The forced_dispatch state of a turn: when the model ends without tool
// calls and the agent owns a task card with a closing-call contract, one
// more request offers only the contract's tool, forced; the single call
// it yields is checked, run directly and recorded as a tool step, and the
// card is completed. A user pause defers the whole attempt to the next
// turn end.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/actor/agent/dispatch/forced_io.h"

namespace quillnest::agent::turn {

// The tool-result limit of the forced request's history.
inline constexpr std::int64_t kForcedToolResultLimit = 16000;

struct ForcedDispatch {
  // For DispatchPhaseOptions::maybe_enter_forced_dispatch.
  std::function<bool(TurnEngine&, const Ctx&, std::string_view turn_id)> maybe_enter;
  // For TurnPhases::forced_dispatch.
  TurnPhase phase;
};

// Both halves share the contract and the once-per-turn mark, kept by each
// engine for its turn. `key` names the turn's dispatch state, shared with
// the dispatch phase built with the same key (a key of its own when null).
// `call_tool` runs the closing call; unset: CallTool through the context's
// planner.
ForcedDispatch MakeForcedDispatch(DispatchPhaseOptions options, DispatchStateKeyPtr key, tools::ToolCaller call_tool = {});

}  // namespace quillnest::agent::turn
