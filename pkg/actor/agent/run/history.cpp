// The agent's history calls: rewinding, clearing, forking and importing
// the session, and the pages of turns the page and the workspace read.
// The readers answer from the snapshot; the writers run on the owner queue.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/repair.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/session/session_history.h"
#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/policy/roles.h"
#include "wendrel/concurrency/select.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

}  // namespace

// The undo takes the newest answer out of the history for good: the
// step logs first (turns gone from the record while their logs still hold
// live steps would come back as orphan turns at the next start), then the
// record and the saved session; only once the store keeps it are the
// snapshot every reader answers from and the events that tell the page
// brought up to date. A save the store refuses puts the history back as
// it was, its step logs too, and fails the call.
zb::Result<domain::Session> RunWing::HandleSessionUndo(const wa::ContextPtr& ctx) {
  // The history as the call found it, put back when the store refuses what
  // the call made of it.
  session::HistoryCapture before = core_.Session().CaptureHistory();
  zb::Result<session::UndoOutcome> undo = session::UndoSession(core_.Session(), !core_.GetActiveTurnRef().empty());
  if (!undo) return zb::Fail(undo.error());
  if (zb::Status st = core_.Storage().RewriteStepFilesForSteps(undo->step_indices); !st) {
    session::RevertUndo(core_.Session(), *undo);
    return zb::Fail(zb::Error::Wrap(fmt::format(session::kErrUndoNotSaved, st.error().Text()), st.error()));
  }
  const std::vector<domain::StepEvent> closed = session::DropUndoneTurns(core_.Session(), *undo);
  std::vector<std::string> written;
  written.reserve(closed.size());
  for (const domain::StepEvent& e : closed) written.push_back(e.StepID);
  core_.Storage().MarkStepsPersisted(written);
  if (!core_.ActorID().empty()) {
    if (zb::Status saved = core_.Storage().SaveMailbox(ctx); !saved) {
      core_.Session().RestoreHistory(std::move(before));
      // The step logs as they were; one the disk refuses too is rewritten
      // by the next save that goes through, so it never keeps the undo.
      (void)core_.Storage().RewriteStepFilesForSteps(undo->step_indices);
      core_.TakeSnapshot();
      return zb::Fail(ChangeNotSaved(kPrefixSessionUndo, saved.error()));
    }
  }
  for (domain::StepEvent e : closed) (void)core_.Session().EmitActorStepEvent(ctx, e);
  core_.TakeSnapshot();
  if (!core_.ActorID().empty()) core_.NotifyWorkspaceStatus(ctx);
  domain::TurnEvent event;
  event.Kind = std::string(domain::kTurnEventUndone);
  event.TurnID = undo->undone_turn;
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(event));
  return undo->session;
}

zb::Status RunWing::RequireHistoryRight(const wendrel::id::Identity& who, bool replaces) {
  const std::string role = who.Role.Text();
  // The program's own calls (the workspace's clone among them) carry the
  // system role or none.
  if (role.empty() || role == policy::kRoleSystem || role == policy::kRoleAdmin) return {};
  // A model's tool call carries the agent role: a conversation is copied
  // or replaced by its users, never by an agent.
  if (replaces || role == policy::kRoleAgent) return policy::RequireDeveloper(role);
  return policy::RequireOperatorOrInternal(role);
}

zb::Result<domain::AgentSessionForkResp> RunWing::HandleSessionFork(const domain::AgentSessionForkReq& req) const {
  const std::int64_t next_turn_order = core_.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw().NextTurnOrder; });
  return session::ForkSession(core_.CurrentSnapshot().get(), req, next_turn_order);
}

zb::Result<domain::AgentSessionImportResp> RunWing::HandleSessionImport(const wa::ContextPtr& ctx,
                                                                        const domain::AgentSessionImportReq& req) {
  // Replacing the turns and step logs under a running engine would leave it
  // writing into a session that no longer holds its turn.
  if (!core_.GetActiveTurnRef().empty()) return zb::Fail(std::string(session::kErrImportWhileActive));
  // The history as the call found it, put back when the store refuses what
  // the call made of it.
  session::HistoryCapture before = core_.Session().CaptureHistory();
  // With the file store the imported session is written whole into a
  // staging folder and moved into place as one change, so that a kill
  // leaves the session as it was or as imported, never a part of it.
  std::unique_ptr<session::SessionStorage> staged =
      core_.ActorID().empty() ? nullptr : core_.Storage().NewImportStaging();
  const session::ImportOutcome out = session::ImportSession(core_.Session(), req);
  if (out.steps_replaced && !staged) core_.Storage().ClearStepFiles();
  if (out.derive_turn_orders) (void)MigrateTurnOrders(core_);
  // Replaced steps are rebuilt from the staging folder's (empty) logs, not
  // from the logs they replace.
  (void)session::RebuildSteps(core_.Session(), staged && out.steps_replaced ? *staged : core_.Storage());
  // The imported history is announced only once the store keeps it; a
  // refusal puts back the history as it was (without staging, its step
  // logs, cleared for the import, are written again by the next save).
  if (!core_.ActorID().empty()) {
    zb::Status saved = staged ? staged->SaveMailbox(ctx) : core_.Storage().SaveMailbox(ctx);
    if (staged) {
      if (saved) {
        saved = core_.Storage().CommitImportStaging(*staged);
      } else {
        // Nothing stored has changed; the staging folder goes.
        (void)core_.Storage().RecoverImport();
      }
    }
    if (!saved) {
      core_.Session().RestoreHistory(std::move(before));
      core_.TakeSnapshot();
      return zb::Fail(ChangeNotSaved(kPrefixSessionImport, saved.error()));
    }
  }
  core_.TakeSnapshot();
  if (out.accepted > 0) {
    domain::TurnEvent event;
    event.Kind = std::string(domain::kTurnEventHistoryImported);
    (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(event));
  }
  domain::AgentSessionImportResp resp;
  resp.AcceptedTurns = out.accepted;
  resp.ActiveHead = out.head;
  return resp;
}

domain::AgentSessionExportRangeResp RunWing::HandleSessionExportRange(
    const domain::AgentSessionExportRangeReq& req) const {
  const auto [next_seq, next_idx] =
      core_.Session().Read([](const session::SessionRecord& rec, const session::DocumentState&) {
        return std::pair{rec.Raw().NextSeq, rec.Raw().NextIdx};
      });
  return session::ExportRange(core_.CurrentSnapshot().get(), req, next_seq, next_idx, core_.Session().Now());
}

domain::AgentSessionImportTurnsResp RunWing::HandleSessionImportTurns(const wa::ContextPtr& ctx,
                                                                      const domain::AgentSessionImportTurnsReq& req) {
  if (!req.SourceAgentID.empty()) clone_source_.Arm(req.SourceAgentID, req.SourceTotalTurns);
  domain::AgentSessionImportTurnsResp resp;
  if (req.Turns.empty() && req.Steps.empty() && req.SummarySegments.empty() && req.ExploreResults.empty()) {
    return resp;
  }
  resp.AcceptedTurns = session::ImportTurns(core_.Session(), req);
  (void)session::RebuildSteps(core_.Session(), core_.Storage());
  core_.TakeSnapshot();
  if (resp.AcceptedTurns > 0) {
    domain::TurnEvent event;
    event.Kind = std::string(domain::kTurnEventHistoryImported);
    (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(event));
  }
  if (req.IsFinal) clone_source_.Finish();
  if (!core_.ActorID().empty()) core_.Storage().SaveMailbox(ctx);
  return resp;
}

zb::Result<std::shared_ptr<const session::SessionSnapshot>> RunWing::ReadySnapshot(
    const wa::PureContextPtr& ctx) const {
  std::shared_ptr<const session::SessionSnapshot> snap = core_.CurrentSnapshot();
  if (snap && snap->ready) return snap;
  // The start-up gives its signal once, however it ended; the actor's end
  // stops the wait as well.
  if (wendrel::concurrency::Select({start_done_, ctx->Done()}) != 0) {
    return zb::Fail(std::string(session::kErrSnapshotNotReady));
  }
  snap = core_.CurrentSnapshot();
  if (!snap || !snap->ready) return zb::Fail(std::string(session::kErrSnapshotNotReady));
  return snap;
}

zb::Result<domain::AgentSessionSummaryResp> RunWing::HandleSessionSummary(
    const wa::PureContextPtr& ctx, const domain::AgentSessionSummaryReq& req) const {
  zb::Result<std::shared_ptr<const session::SessionSnapshot>> snap = ReadySnapshot(ctx);
  if (!snap) return zb::Fail(snap.error());
  return session::SessionSummary(**snap, req, clone_source_);
}

zb::Result<domain::AgentTurnsListResp> RunWing::HandleTurnsList(const wa::PureContextPtr& ctx,
                                                                const domain::AgentTurnsListReq& req) const {
  zb::Result<std::shared_ptr<const session::SessionSnapshot>> snap = ReadySnapshot(ctx);
  if (!snap) return zb::Fail(snap.error());
  return session::TurnsList(snap->get(), req, clone_source_);
}

zb::Result<domain::AgentStatusResp> RunWing::HandleStatus(const wa::PureContextPtr& ctx) const {
  if (zb::Result<std::shared_ptr<const session::SessionSnapshot>> snap = ReadySnapshot(ctx); !snap) {
    return zb::Fail(snap.error());
  }
  return core_.Status();
}

zb::Status RunWing::ClearSession(const wa::ContextPtr& ctx) {
  auto clear_titles = [this] { core_.Session().ClearTitle(); };
  clear_titles();
  core_.TakeSnapshot();  // the published Title follows the document's
  if (!core_.GetActiveTurnRef().empty()) {
    if (zb::Status st = HandleTurnCancel(ctx); !st) {
      return zb::Fail(zb::Error::Wrap(fmt::format(kErrCancelBeforeClear, st.error().Text()), st.error()));
    }
  }
  core_.Session().ClearConversation();
  core_.Storage().ClearStepFiles();
  clear_titles();
  core_.TakeSnapshot();
  if (!core_.ActorID().empty()) {
    core_.Storage().SaveMailbox(ctx);
    core_.NotifyWorkspaceStatus(ctx);
  }
  return {};
}

}  // namespace quillnest::agent
