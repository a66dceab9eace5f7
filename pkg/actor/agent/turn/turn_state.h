// The states of one turn and the one table of moves between them
// (kStates in turn_state.cpp, a row per state in value order: its name,
// whether it is terminal, and the states it may move to).
//
//   value  name               terminal   reached from
//   0      "dispatch"         no         start, dispatch (again), audit (no batch left),
//                                        forced_dispatch (a paused closing call), paused (resume)
//   1      "audit"            no         dispatch (tool calls), execute (batch ran)
//   2      "execute"          no         audit (a batch is ready)
//   3      "forced_dispatch"  no         dispatch (a closing call is owed)
//   4      "paused"           no         any working state, after a commit
//   5      "completed"        yes        dispatch, forced_dispatch
//   6      "failed"           yes        any non-terminal state (a phase error)
//   7      "cancelled"        yes        any non-terminal state (cancel, lifecycle end)
//
// A non-terminal state may move to any state (the phases choose among
// the moves above; the table refuses only what no turn may do); a terminal
// state only to itself, so a finished turn is never taken up again.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillnest::agent::turn {

enum class TurnLoopState : std::int32_t {
  kDispatch = 0,
  kAudit = 1,
  kExecute = 2,
  kForcedDispatch = 3,
  kPaused = 4,
  kCompleted = 5,
  kFailed = 6,
  kCancelled = 7,
};

// "dispatch" ... "cancelled"; "unknown" for any other value.
std::string_view StateName(TurnLoopState state);
bool IsTerminal(TurnLoopState state);
// True when `to` equals `from`, or `from` is not terminal.
bool CanTransition(TurnLoopState from, TurnLoopState to);

}  // namespace quillnest::agent::turn
