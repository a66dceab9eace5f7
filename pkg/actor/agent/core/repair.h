// The repair pass an agent runs at start-up, so that a session left by a
// run that ended at any moment (mid-turn, between a tool call and its
// result, with a question open, with turn files and step logs at odds)
// comes back consistent before the agent handles its first message.
//
// The start-up calls it in two stages, and never for a child agent (both
// stage functions return at once for one):
//
//   OnStart
//     RepairBeforeRegistration(core)       before any call, loop or event
//                                          kind is registered
//     ... registrations, LoadMailbox, LoadRequestRecords,
//         mount reconciliation (remember whether it changed anything) ...
//     RepairLoadedSession(ctx, core, mounts_changed)
//                                          after the document and the turn
//                                          files are loaded; saves as it goes
//     MarkSnapshotReady, TakeSnapshot, status push
//
// The stages run on the actor's own task while nothing else touches the
// session (no handler runs yet; readers see only the snapshot, which is not
// ready). Each step that changes the session is one of the session's repair
// operations (session/agent_session.h), which takes the session lock itself:
// call them without it. The pass adds what needs the agent: the warnings
// the operations note, the answer waits, the saves.
// Recovery publishes no step or turn event; the first snapshot carries the
// result to the page.
//
// Each operation below is one step of the pass, in the order the stages
// call them; each reports whether it changed the session (the stage writes
// the document when one of a group did). They are public for the tests and
// for callers that re-run one step (a history import rebuilds the steps).
#pragma once

#include <optional>
#include <string>

#include "pkg/actor/agent/core/agent_core.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent {

// Warnings of the pass, one home for each text.
inline constexpr std::string_view kLogOrphanRecoveryRejected = "orphan turn recovery rejected, skipping";
inline constexpr std::string_view kLogOrphanDuplicate =
    "orphan turn ID already exists in Session.Turns, skipping duplicate";
inline constexpr std::string_view kLogRecoverRunningRejected = "turn recovery to paused/recovery rejected, abandoning";
inline constexpr std::string_view kLogRecoverWaitingPauseRejected = "turn recovery waiting→paused rejected, abandoning";
inline constexpr std::string_view kLogRecoverWaitingCompleteRejected =
    "turn recovery waiting→completed rejected, abandoning";
inline constexpr std::string_view kLogRecoverInteractionRejected =
    "pending interaction recovery to paused/interaction rejected, abandoning";
inline constexpr std::string_view kLogAbandonAlsoRejected = "abandon recovery also rejected, leaving turn as-is";
inline constexpr std::string_view kLogUnknownTurnState = "unknown turn state after restart, abandoning";
inline constexpr std::string_view kLogAbandonRejected = "abandon recovery rejected, leaving turn as-is";

// A goal card proposal brought back with its question.
struct RecoveredCardProposal {
  std::string card_id;
  std::string interpreted_goal;
};

// The answer waits a re-opened question restores beyond the core's own
// flags (PendingAskUser and PendingApproval, which the pass sets on the
// core itself). The start-up copies them to wherever the agent keeps them.
struct RestoredWaits {
  bool goal_submit_pending = false;
  std::string goal_submit_request_id;
  bool goal_card_submit_pending = false;
  std::string goal_card_submit_request_id;
  std::optional<RecoveredCardProposal> goal_card_proposal;
  bool workflow_start_pending = false;
  std::string workflow_start_request_id;
};

// The first stage: InitNextSeq, then ReconcilePersistedOrphans, over what
// the core holds in memory (nothing for a freshly made actor: it only sets
// NextSeq to 1; an actor started a second time repairs its session).
void RepairBeforeRegistration(AgentCore& core);

// The second stage, after the document and turn files are loaded; saves
// after each group that changed something:
//   1. NormalizeSessionTurns, MigrateTurnOrders (save also when
//      `mounts_changed`: the mount reconciliation asked for one);
//   2. RebuildSteps, then RaiseNextSeq and ReconcilePersistedOrphans over the
//      loaded session;
//   3. CloseOpenStepsForTerminalTurns, RecoverOrphanTurnSteps;
//   4. RecoverTurnStatus, RecoverPendingInteraction.
// Returns the answer waits of a re-opened question.
RestoredWaits RepairLoadedSession(const wendrel::actor::ContextPtr& ctx, AgentCore& core, bool mounts_changed);

// NextSeq, when not yet set, one above every Seq in use (turns, stored
// steps, compaction events, the step list); 1 when none is.
void InitNextSeq(AgentCore& core);
// NextSeq raised above every Seq in use even when it is set (a document
// that did not decode leaves it at 1). True when it moved.
bool RaiseNextSeq(AgentCore& core);
// Gives every tool call of a turn in Turns that has no result a synthetic
// error result step. True when it added one.
bool ReconcilePersistedOrphans(AgentCore& core);
// One record per turn id, the turns in session order, ActiveHead reset.
bool NormalizeSessionTurns(AgentCore& core);
// Strictly increasing turn orders, NextTurnOrder above them, the turn
// order index filled.
bool MigrateTurnOrders(AgentCore& core);
// Closes the open steps of terminal turns. REQUIRES: the steps rebuilt.
bool CloseOpenStepsForTerminalTurns(AgentCore& core);
// Drops the turns whose steps were all discarded and makes a record for
// each group of steps whose turn record is missing: paused for recovery
// (and active) when its tool calls all have results, else abandoned.
// REQUIRES: the steps rebuilt and the turn orders migrated.
bool RecoverOrphanTurnSteps(const wendrel::actor::ContextPtr& ctx, AgentCore& core);
// Settles the active turn and the live status: no turn is left running or
// waiting without an engine. Leaves the turn of a live pending question to
// RecoverPendingInteraction.
bool RecoverTurnStatus(const wendrel::actor::ContextPtr& ctx, AgentCore& core);
// Re-opens the stored question on its live turn (paused "interaction",
// its step re-created when missing, its answer waits restored into the
// core and `waits`), or drops it and writes the document when its turn is
// gone or ended.
bool RecoverPendingInteraction(const wendrel::actor::ContextPtr& ctx, AgentCore& core, RestoredWaits* waits);

}  // namespace quillnest::agent
