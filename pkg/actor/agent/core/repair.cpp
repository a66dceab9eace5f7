// The start-up repair pass: the session's repair operations in order, the
// warnings they note logged, the answer waits of a re-opened question
// restored, and the document written after each group that changed it.
#include "pkg/actor/agent/core/repair.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {
namespace {

using session::RepairNote;

// The interaction types whose answer waits recovery restores.
constexpr std::string_view kAskUser = "ask_user";
constexpr std::string_view kPermission = "permission";
constexpr std::string_view kGoalSubmit = "goal_submit";
constexpr std::string_view kWorkflowStart = "workflow_start";
constexpr std::string_view kGoalCardSubmit = "goal_card_submit";
// Keys looked up in the Task map of a goal card question. A value under either key counts only if
// it holds a string.
constexpr std::string_view kTaskCardID = "cardId";
constexpr std::string_view kTaskInterpretedGoal = "interpretedGoal";

// The warning each note of the session's repair is logged as.
std::string_view NoteText(RepairNote::Kind kind) {
  switch (kind) {
    case RepairNote::Kind::kOrphanRecoveryRejected: return kLogOrphanRecoveryRejected;
    case RepairNote::Kind::kOrphanDuplicate: return kLogOrphanDuplicate;
    case RepairNote::Kind::kRunningPauseRejected: return kLogRecoverRunningRejected;
    case RepairNote::Kind::kWaitingPauseRejected: return kLogRecoverWaitingPauseRejected;
    case RepairNote::Kind::kWaitingCompleteRejected: return kLogRecoverWaitingCompleteRejected;
    case RepairNote::Kind::kInteractionPauseRejected: return kLogRecoverInteractionRejected;
    case RepairNote::Kind::kAbandonAlsoRejected: return kLogAbandonAlsoRejected;
    case RepairNote::Kind::kUnknownTurnState: return kLogUnknownTurnState;
    case RepairNote::Kind::kAbandonRejected: return kLogAbandonRejected;
  }
  // Each case returns, so only a value outside the listed kinds gets here, and it is logged as an
  // unknown state.
  return kLogUnknownTurnState;
}

// Logs one warning per note, in the order of the notes. The fields alternate name and value: a
// turn "turn-1" found in state "bogus" gives {"turn", "turn-1", "state", "bogus"}. A duplicate
// orphan carries the turn alone, and the other kinds put their detail under "error".
void LogNotes(const wendrel::actor::ContextPtr& ctx, const std::vector<RepairNote>& notes) {
  for (const RepairNote& note : notes) {
    const std::string_view text = NoteText(note.kind);
    if (note.kind == RepairNote::Kind::kOrphanDuplicate) {
      ctx->Logger()->Warn(text, {"turn", note.turn_id});
      continue;
    }
    const char* key = note.kind == RepairNote::Kind::kUnknownTurnState ? "state" : "error";
    ctx->Logger()->Warn(text, {"turn", note.turn_id, key, note.detail});
  }
}

}  // namespace

void RepairBeforeRegistration(AgentCore& core) {
  if (core.Child()) return;
  // The counter has to be set first, because the reconciliation numbers the result steps it adds
  // from NextSeq. With a step at Seq 7 in memory NextSeq becomes 8, the added result takes 8, and
  // 9 is left for the next step.
  InitNextSeq(core);
  (void)ReconcilePersistedOrphans(core);
}

RestoredWaits RepairLoadedSession(const wendrel::actor::ContextPtr& ctx, AgentCore& core, bool mounts_changed) {
  RestoredWaits waits;
  if (core.Child()) return waits;
  // Every operation runs even when an earlier one of its group asked for a
  // save already.
  bool save = NormalizeSessionTurns(core);
  // The call stands on the left of || here and below. With the operands swapped, a true `save`
  // would short-circuit and the operation would not run.
  save = MigrateTurnOrders(core) || save;
  // The result of the write is discarded, here and after the other groups, so the pass goes on
  // whatever it reports.
  if (save || mounts_changed) (void)core.SaveDocument(ctx);

  // `save` starts afresh for each group, so a group writes only for its own changes. The rebuild
  // leads this one because the next two calls work on the step list: if the highest rebuilt Seq is
  // 41, NextSeq must reach 42 before a synthetic result draws its number.
  save = session::RebuildSteps(core.Session(), core.Storage());
  save = RaiseNextSeq(core) || save;
  save = ReconcilePersistedOrphans(core) || save;
  if (save) (void)core.SaveDocument(ctx);

  save = CloseOpenStepsForTerminalTurns(core);
  save = RecoverOrphanTurnSteps(ctx, core) || save;
  if (save) (void)core.SaveDocument(ctx);

  save = RecoverTurnStatus(ctx, core);
  save = RecoverPendingInteraction(ctx, core, &waits) || save;
  if (save) (void)core.SaveDocument(ctx);
  return waits;
}

void InitNextSeq(AgentCore& core) { core.Session().InitNextSeq(); }

bool RaiseNextSeq(AgentCore& core) { return core.Session().RaiseNextSeq(); }

bool ReconcilePersistedOrphans(AgentCore& core) {
  // The added result steps carry "agent", the actor id and the display name, joined by bars. With
  // an empty id the name is left out too, which gives "agent||".
  const std::string meta = fmt::format("agent|{}|{}", core.ActorID(), core.ActorID().empty() ? "" : core.DisplayName());
  return core.Session().ReconcilePersistedOrphans(turn::kTextOrphanToolResult, meta);
}

bool NormalizeSessionTurns(AgentCore& core) { return core.Session().NormalizeSessionTurns(); }

bool MigrateTurnOrders(AgentCore& core) { return core.Session().MigrateTurnOrders(); }

bool CloseOpenStepsForTerminalTurns(AgentCore& core) { return core.Session().CloseOpenStepsForTerminalTurns(); }

bool RecoverOrphanTurnSteps(const wendrel::actor::ContextPtr& ctx, AgentCore& core) {
  const session::Repaired r = core.Session().RecoverOrphanTurnSteps();
  LogNotes(ctx, r.notes);
  return r.changed;
}

bool RecoverTurnStatus(const wendrel::actor::ContextPtr& ctx, AgentCore& core) {
  const session::Repaired r = core.Session().RecoverTurnStatus();
  LogNotes(ctx, r.notes);
  return r.changed;
}

bool RecoverPendingInteraction(const wendrel::actor::ContextPtr& ctx, AgentCore& core, RestoredWaits* waits) {
  const std::optional<session::RecoveredInteraction> r = core.Session().RecoverPendingInteraction();
  // Without a result nothing is logged or written, and `waits` keeps what the caller put in it.
  if (!r) return false;
  LogNotes(ctx, r->notes);
  bool ask_user = false;
  bool approval = false;
  RestoredWaits restored;
  // A re-opened question sets at most one wait. A type not listed here, such as "plan_approval",
  // is still re-opened but sets none.
  if (r->reopened) {
    const session::PendingInteraction& pi = *r->reopened;
    if (pi.Type == kAskUser) {
      ask_user = true;
    } else if (pi.Type == kPermission) {
      approval = true;
    } else if (pi.Type == kGoalSubmit) {
      restored.goal_submit_pending = true;
      restored.goal_submit_request_id = pi.RequestID;
    } else if (pi.Type == kWorkflowStart) {
      restored.workflow_start_pending = true;
      restored.workflow_start_request_id = pi.RequestID;
    } else if (pi.Type == kGoalCardSubmit) {
      restored.goal_card_submit_pending = true;
      restored.goal_card_submit_request_id = pi.RequestID;
      // Reads one Task entry; a missing key and a value that is not a string both come back as an
      // empty string.
      const auto text = [&](std::string_view key) {
        auto it = pi.Task.find(std::string(key));
        const std::string* s = it == pi.Task.end() ? nullptr : it->second.Get<std::string>();
        return s ? *s : std::string();
      };
      // The card id decides whether there is a proposal. Without one the wait stays pending but an
      // interpreted goal on its own is ignored; with one, a missing goal just leaves that field
      // empty.
      if (std::string card = text(kTaskCardID); !card.empty()) {
        restored.goal_card_proposal = RecoveredCardProposal{std::move(card), text(kTaskInterpretedGoal)};
      }
    }
  }
  // These flags are only raised here. When no such question is re-opened, the core keeps the
  // values it had.
  if (ask_user) core.PendingAskUser().store(true);
  if (approval) core.PendingApproval().store(true);
  // Null is accepted from a caller that does not need the waits. Otherwise the struct is replaced
  // whole, so a dropped question clears anything it held before.
  if (waits != nullptr) *waits = std::move(restored);
  // Runs ahead of the save below, so that a document written for a dropped question already holds
  // the settled turn status.
  if (r->resettle) (void)RecoverTurnStatus(ctx, core);
  // The drop is written here and not left to the stage, so a caller that runs this step alone gets
  // it on disk too.
  if (r->dropped) {
    (void)core.SaveDocument(ctx);
    return true;
  }
  return r->changed;
}

}  // namespace quillnest::agent
