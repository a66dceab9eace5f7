// The one rule by which a turn's lifecycle fields change.
//
// The agent builds a lifecycle event, hands it with the current turn record to
// ApplyTurnLifecycleEvent, stores the result when there is no error and
// publishes the turn event. The rule holds the only definition of the turn
// states, the event kinds with the state each must carry, the legal
// transitions and the pause reasons; it keeps no state and touches nothing.
#pragma once

#include <array>
#include <string_view>

#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aigen_part4.h"
#include "zarvo/base/error.h"

namespace quillnest::domain {

// The actor event kind under which an agent publishes its turn events.
inline constexpr std::string_view kTurnEventKind = "turn";

// Turn states. The text "resumed" is not a state: wherever it stands it is
// read as "completed".
inline constexpr std::string_view kTurnRunning = "running";
inline constexpr std::string_view kTurnPaused = "paused";
inline constexpr std::string_view kTurnWaiting = "waiting";
inline constexpr std::string_view kTurnCompleted = "completed";
inline constexpr std::string_view kTurnFailed = "failed";
inline constexpr std::string_view kTurnCancelled = "cancelled";
inline constexpr std::string_view kTurnAbandoned = "abandoned";
inline constexpr std::string_view kTurnResumedAlias = "resumed";

// Lifecycle event kinds, each with the state it must carry.
inline constexpr std::string_view kTurnEventStarted = "turn.started";
inline constexpr std::string_view kTurnEventPaused = "turn.paused";
inline constexpr std::string_view kTurnEventResumed = "turn.resumed";
inline constexpr std::string_view kTurnEventCompleted = "turn.completed";
inline constexpr std::string_view kTurnEventFailed = "turn.failed";
inline constexpr std::string_view kTurnEventCancelled = "turn.cancelled";
inline constexpr std::string_view kTurnEventAbandoned = "turn.abandoned";
inline constexpr std::string_view kTurnEventWaiting = "turn.waiting";

// The other turn event kinds the agent writes.
inline constexpr std::string_view kTurnEventContextBudget = "turn.context_budget";
inline constexpr std::string_view kTurnEventUnitChanged = "turn.unit_changed";
inline constexpr std::string_view kTurnEventDispatchRetry = "turn.dispatch_retry";
inline constexpr std::string_view kTurnEventHistoryImported = "turn.history_imported";
// The newest answer was taken back (its TurnId): the turns after the head
// are gone from the history.
inline constexpr std::string_view kTurnEventUndone = "turn.undone";

struct TurnStateInfo {
  std::string_view state;
  bool terminal;
};
inline constexpr std::array<TurnStateInfo, 7> kTurnStates = {{
    {kTurnRunning, false},
    {kTurnPaused, false},
    {kTurnWaiting, false},
    {kTurnCompleted, true},
    {kTurnFailed, true},
    {kTurnCancelled, true},
    {kTurnAbandoned, true},
}};

struct TurnEventKindInfo {
  std::string_view kind;
  std::string_view state;  // the state an event of this kind must carry
};
inline constexpr std::array<TurnEventKindInfo, 8> kTurnLifecycleKinds = {{
    {kTurnEventStarted, kTurnRunning},
    {kTurnEventPaused, kTurnPaused},
    {kTurnEventResumed, kTurnRunning},
    {kTurnEventCompleted, kTurnCompleted},
    {kTurnEventFailed, kTurnFailed},
    {kTurnEventCancelled, kTurnCancelled},
    {kTurnEventAbandoned, kTurnAbandoned},
    {kTurnEventWaiting, kTurnWaiting},
}};

// The only reasons a paused turn may carry.
inline constexpr std::array<std::string_view, 6> kTurnPauseReasons = {
    "user", "interaction", "permission", "plan_approval", "goal_input", "recovery",
};

// Applies a lifecycle event to a turn record: the updated copy, or the first
// refusal of the checks (turn identity, kind and state, known state, legal
// transition, revision, then the target state's own requirements). `now` is
// the completion time used when the event carries none.
zarvo::base::Result<Turn> ApplyTurnLifecycleEvent(std::string_view now, const Turn& record,
                                                  const TurnLifecycleEvent& event);

// The turn event published after a lifecycle event was applied: the event's
// kind, the turn's id and a payload with "state", "revision" and "turnOrder"
// of the updated turn, "startedAt", "completedAt", "error" and "pauseReason"
// when they are set, and the event's own payload keys other than these seven.
TurnEvent LifecycleTurnEvent(const Turn& updated, const TurnLifecycleEvent& event);

}  // namespace quillnest::domain
