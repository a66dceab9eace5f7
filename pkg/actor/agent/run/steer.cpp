// Steering the agent's turn from its owner queue while the turn runs on
// the execution loop: cancel, pause, resume and answer, also for a turn
// kept across a restart, and the resume of the child agents of a workflow.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/run/steer.h"

#include "pkg/actor/agent/compaction/rounds.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kPauseUser = "user";
constexpr wc::Duration kChildCallDeadline = std::chrono::seconds(10);

zb::Status SteerWrap(std::string_view format, const zb::Error& cause) {
  return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause));
}

std::string Quoted(std::string_view text) { return zarvo::base::Quote(text); }

bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A turn record that shows its turn as over for an open question.
bool TurnOver(std::string_view state) {
  return state == domain::kTurnResumedAlias || state == domain::kTurnFailed || state == domain::kTurnAbandoned ||
         state == domain::kTurnCancelled || state == domain::kTurnCompleted;
}

wc::ContextPtr LifeOf(const wa::PureContextPtr& ctx) {
  wc::ContextPtr life = ctx->Lifecycle();
  return life ? life : wc::Background();
}

domain::ContentBlock TextBlock(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

// ---- Cancel, step by step (each takes the session lock itself) ----

// The first save the store refused is the one the caller is told of.
void NoteRefused(std::optional<zb::Error>& refused, const zb::Status& saved) {
  if (!saved && !refused) refused = saved.error();
}

// The children are taken out first so that no call is made under the
// registry's lock; sending does not wait for their replies.
void CancelChildren(const wa::ContextPtr& ctx, AgentCore& core, SteerHooks& steer) {
  for (auto& [key, ref] : core.ActiveChildren().TakeAll()) {
    if (ref) {
      zb::Result<wa::CallPtr> call = ref->Invoke(LifeOf(ctx), kCallTurnCancel, zs::Any());
      if (call && *call) (void)(*call)->Close();
    }
    if (key == kMemorySleepChild) {
      steer.CancelDream(ctx, kDreamCancelledText);
    }
  }
}

// Stops the running engine for good and waits for it to leave; what it had
// done (empty without an engine).
domain::AgentTurnCompleteReq StopEngine(AgentCore& core) {
  domain::AgentTurnCompleteReq delta;
  if (std::shared_ptr<turn::TurnEngine> engine = core.TurnEngine()) {
    engine->Cancel();
    engine->WaitExit();
    delta = engine->GetDelta();
  }
  return delta;
}

void EmitCancelStep(const wa::ContextPtr& ctx, AgentCore& core, const domain::Step& cancel) {
  domain::StepEvent opened;
  opened.Kind = std::string(domain::kStepOpened);
  opened.StepID = cancel.ID;
  opened.TurnID = cancel.TurnID;
  opened.StepType = "text";
  opened.Role = "assistant";
  opened.Block = cancel.Content.front();
  opened.Seq = cancel.Seq;
  if (zb::Status st = core.Session().EmitActorStepEvent(ctx, opened); !st) {
    ctx->Logger()->Warn(kLogCancelOpenedFailed, {"error", st.error().Text()});
  }
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = cancel.ID;
  closed.TurnID = cancel.TurnID;
  if (zb::Status st = core.Session().EmitActorStepEvent(ctx, closed); !st) {
    ctx->Logger()->Warn(kLogCancelClosedFailed, {"error", st.error().Text()});
  }
}

// The cancel step closes the turn's account on the page whatever became
// of the turn meanwhile. Returns the sequence number of the turn's first
// step (the cancel step's when the turn has none).
std::int64_t AddCancelStep(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id) {
  domain::Step cancel;
  cancel.ID = ctx->NewID().String();
  cancel.Role = "assistant";
  cancel.Type = "text";
  cancel.Closed = true;
  cancel.Content.push_back(TextBlock(std::string(kCancelStepText)));
  cancel.Timestamp = core.Session().Now();
  cancel.TurnID = turn_id;
  const std::int64_t first_seq = core.Session().AppendNumberedStep(cancel);
  EmitCancelStep(ctx, core, cancel);
  return first_seq;
}

// Completed tasks move to the history, the status names no turn, and an
// open question is dropped. The tasks as they stood, and whether a
// question was dropped.
std::pair<std::vector<domain::TurnTask>, bool> ReleaseCancelledTurn(AgentCore& core) {
  return core.Session().ReleaseCancelledTurn();
}

void ApplyCancelled(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id, std::int64_t order,
                    std::int64_t first_seq, const std::vector<domain::TurnTask>& tasks) {
  session::TurnLifecycleOptions options;
  options.Role = "assistant";
  options.TurnOrder = order;
  options.Payload["turnOrder"] = zs::Any(order);
  const std::string now = core.Session().Now();
  zb::Result<domain::Turn> applied = core.Session().ApplyTurnLifecycle(
      ctx, domain::kTurnEventCancelled, turn_id,
      [&](domain::Turn& t) {
        t.Role = "assistant";
        if (t.Seq == 0) t.Seq = first_seq;
        if (t.Timestamp.empty()) t.Timestamp = now;
        if (!tasks.empty()) t.Tasks = tasks;
      },
      options);
  if (!applied) ctx->Logger()->Error(kLogCancelRejected, {"turn", turn_id, "error", applied.error().Text()});
}

// The head moves to the last turn and the engine's compaction results are
// kept.
void FoldCancelledDelta(AgentCore& core, const domain::AgentTurnCompleteReq& delta) {
  core.Session().FoldCancelledTurn(delta, compaction::MergeSummarySegments);
}

// Nothing the cancelled turn waited for is still awaited.
void ClearAwaitedAnswers(AgentCore& core) {
  core.PendingApproval().store(false);
  core.PendingAskUser().store(false);
  core.Session().ClearPlanApprovalPending();
}

// The still active turn is recorded cancelled, with what its engine did.
void RecordCancelled(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id, std::int64_t first_seq,
                     const domain::AgentTurnCompleteReq& delta, std::optional<zb::Error>& refused) {
  const auto [tasks, dropped_interaction] = ReleaseCancelledTurn(core);
  const std::int64_t order = core.GetActiveTurnOrder();
  core.SetActiveTurnRef({});
  if (dropped_interaction) NoteRefused(refused, core.Storage().SaveMailbox(ctx));
  ApplyCancelled(ctx, core, turn_id, order, first_seq, tasks);
  FoldCancelledDelta(core, delta);
  ClearAwaitedAnswers(core);
  core.NotifyWorkspaceStatus(ctx);
  NoteRefused(refused, core.Storage().SaveMailbox(ctx));
}

// Messages queued on the cancelled turn were accepted from their senders:
// they become user turns of their own, which the next turn start takes up.
void KeepQueuedMessages(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id,
                        std::optional<zb::Error>& refused) {
  const std::vector<domain::PendingSubmit> leftover = core.Session().TakeQueuedSubmits(turn_id);
  if (leftover.empty()) return;
  for (const domain::TurnInput& input : session::PendingSubmitsToTurnInputs(leftover)) {
    (void)session::CreateUserTurn(ctx, core.Session(), input);
  }
  NoteRefused(refused, core.Storage().SaveMailbox(ctx));
}

// ---- Resume, step by step ----

// What the resume decides on, read in one go.
struct ResumeView {
  bool workflow_active = false;
  std::string status_state;
  std::string pause_kind;
  std::optional<session::PendingInteraction> pending;
};

ResumeView ReadResumeView(AgentCore& core) {
  ResumeView view;
  core.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    const domain::RawSession& raw = rec.Raw();
    view.workflow_active = raw.ActiveWorkflow && !raw.ActiveWorkflow->MapCardID.empty();
    view.status_state = rec.Status().State;
    view.pause_kind = rec.Status().PauseKind;
    view.pending = doc.pending_interaction;
  });
  return view;
}

std::optional<domain::Turn> FindTurnRecord(AgentCore& core, std::string_view id) {
  return core.Session().Read(
      [&](const session::SessionRecord& rec, const session::DocumentState&) -> std::optional<domain::Turn> {
        for (const domain::Turn& t : rec.Turns().Turns) {
          if (t.ID == id) return t;
        }
        return std::nullopt;
      });
}

// A paused turn of an active workflow whose run had ended waits for the
// workflow again instead of running.
bool ResumesAsWaiting(AgentCore& core, const ResumeView& view, const std::string& active) {
  if (view.status_state != domain::kTurnPaused ||
      (view.pause_kind != kPauseRecovery && view.pause_kind != kPauseUser) || !view.workflow_active || active.empty()) {
    return false;
  }
  std::optional<domain::Turn> record = FindTurnRecord(core, active);
  return record && !record->CompletedAt.empty();
}

zb::Status ResumeAsWaiting(const wa::ContextPtr& ctx, AgentCore& core, const std::string& active,
                           const std::string& pause_kind) {
  ctx->Logger()->Info(kLogResumingFromWaiting, {"turn", active, "pauseKind", pause_kind});
  core.SetActiveTurnRef(active);
  core.Session().SetLiveTurnID(active);
  session::TurnLifecycleOptions options;
  options.TurnOrder = core.GetActiveTurnOrder();
  std::optional<zb::Error> not_saved;
  options.take_back_unsaved = &not_saved;
  zb::Result<domain::Turn> applied =
      core.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventWaiting, active, {}, options);
  if (not_saved) {
    // The turn stays paused, as stored.
    core.NotifyWorkspaceStatus(ctx);
    return zb::Fail(ChangeNotSaved(kPrefixTurnResume, *not_saved));
  }
  if (!applied) {
    ctx->Logger()->Error(kLogResumeWaitingRejected, {"turn", active, "error", applied.error().Text()});
    return SteerWrap(kErrResumeWaitingLifecycle, applied.error());
  }
  core.Session().ClearLivePauseKind();
  core.NotifyWorkspaceStatus(ctx);
  return {};
}

// A question still open on a turn that is not over is answered, not
// resumed past.
zb::Status CheckNoOpenQuestion(AgentCore& core, const std::optional<session::PendingInteraction>& pending) {
  if (!pending) return {};
  std::optional<domain::Turn> record = pending->TurnID.empty() ? std::nullopt : FindTurnRecord(core, pending->TurnID);
  if (!record || !TurnOver(record->State)) return zb::Fail(fmt::format(kErrPendingInteraction, pending->Type));
  return {};
}

// The turn to resume: the active one, else the last paused one; empty
// when there is none.
std::string TurnToResume(AgentCore& core, const std::string& active) {
  if (!active.empty()) return active;
  const session::SharedList<domain::Turn> turns = core.Session().SharedTurns().Turns;
  for (std::size_t i = turns.size(); i > 0; --i) {
    if (turns[i - 1].State == domain::kTurnPaused) return turns[i - 1].ID;
  }
  return {};
}

// The turn becomes the active one, recorded resumed, at the head. A resume
// the store refuses leaves it paused, as stored, and it is not run.
zb::Status MarkResumed(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id,
                       const std::string& active) {
  core.SetActiveTurnRef(turn_id);
  const std::string status_turn_before = core.Session().SetLiveTurnID(turn_id);
  session::TurnLifecycleOptions options;
  options.Role = "assistant";
  options.TurnOrder = core.GetActiveTurnOrder();
  std::optional<zb::Error> not_saved;
  options.take_back_unsaved = &not_saved;
  if (zb::Result<domain::Turn> applied =
          core.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventResumed, turn_id, {}, options);
      !applied) {
    if (not_saved) {
      core.SetActiveTurnRef(active);
      core.Session().SetLiveTurnID(status_turn_before);
      core.NotifyWorkspaceStatus(ctx);
      return zb::Fail(ChangeNotSaved(kPrefixTurnResume, *not_saved));
    }
    ctx->Logger()->Error(kLogResumeInPlaceRejected, {"turn", turn_id, "error", applied.error().Text()});
  }
  core.Session().MoveHeadToLastTurn();
  return {};
}

// The resumed turn starts again through "internal_start_turn" once this
// handler is done, marked starting meanwhile like any turn on its way to
// running, so that a message in the gap waits for it instead of cancelling
// it; a start that cannot be scheduled leaves no active turn.
zb::Status ScheduleResumedStart(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id) {
  if (zb::Status st = ScheduleStart(ctx, core.Session(), {}, turn_id); !st) {
    core.SetActiveTurnRef({});
    core.Session().SetLiveTurnID({});
    ctx->Logger()->Error(kLogScheduleResumeFailed, {"turn", turn_id, "error", st.error().Text()});
    return SteerWrap(kErrScheduleResume, st.error());
  }
  core.NotifyWorkspaceStatus(ctx);
  return {};
}

// ---- Answer, step by step ----

// The running engine takes the answer to exactly the question it waits
// for.
zb::Status AnswerEngine(const wa::ContextPtr& ctx, AgentCore& core, turn::TurnEngine& engine, std::string_view answers,
                        std::string_view request_id) {
  ctx->Logger()->Info(kLogAnswerReceived, {"requestID", std::string(request_id), "answers", std::string(answers)});
  const std::string awaited = engine.Interaction().Expected();
  const auto not_accepted = [&] {
    ctx->Logger()->Warn(kLogAnswerNotAccepted, {"requestID", std::string(request_id), "engineResumeID", awaited});
    return zb::Fail(fmt::format(kErrNotWaitingForAnswer, Quoted(request_id)));
  };
  if (awaited.empty() || awaited != request_id) return not_accepted();
  // The question is closed in the store before the engine acts on the
  // answer: once the engine has it, it cannot be taken back, so a refused
  // save ends the turn at once, saying why, and the engine never sees it.
  const bool dropped = core.Session().CloseQuestion();
  core.PendingApproval().store(false);
  core.PendingAskUser().store(false);
  if (dropped) {
    if (zb::Status saved = core.Storage().SaveMailbox(ctx); !saved) {
      engine.EndFailed(TurnNotSaved(saved.error()));
      core.NotifyWorkspaceStatus(ctx);
      return zb::Fail(ChangeNotSaved(kPrefixTurnAnswer, saved.error()));
    }
  }
  if (!engine.ReceiveAnswer(request_id, std::string(answers))) return not_accepted();
  core.NotifyWorkspaceStatus(ctx);
  return {};
}

std::optional<session::PendingInteraction> KeptInteraction(AgentCore& core) {
  return core.Session().Read(
      [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.pending_interaction; });
}

// Without an engine, the answer goes to the question kept across a
// restart, when it is that question's.
zb::Status CheckAnswerFits(const std::optional<session::PendingInteraction>& pending, std::string_view request_id) {
  if (!pending) return zb::Fail(std::string(kErrNoActiveTurnToAnswer));
  if (!pending->RequestID.empty() && !request_id.empty() && pending->RequestID != request_id) {
    return zb::Fail(fmt::format(kErrAnswerMismatch, Quoted(request_id), Quoted(pending->RequestID)));
  }
  return {};
}

// The question is closed once the store keeps it closed; a refusal puts
// it back, unless another took its place, and fails the answer.
zb::Status DropKeptInteraction(const wa::ContextPtr& ctx, AgentCore& core, const session::PendingInteraction& pending) {
  core.Session().DropInteraction();
  if (zb::Status saved = core.Storage().SaveMailbox(ctx); !saved) {
    core.Session().PutBackInteraction(pending);
    return zb::Fail(ChangeNotSaved(kPrefixTurnAnswer, saved.error()));
  }
  return {};
}

using Resolve = zb::Status (SteerHooks::*)(const wa::ContextPtr&, std::string_view);
// How a kept question of one type applies its answer's decision, and
// whether the status is pushed after.
struct Resolver {
  std::string_view type;
  Resolve resolve;
  std::string_view log;
  bool pushes;
};

// An answer given after a restart must apply the decision, not only close
// the question; null for a type with no decision to apply.
const Resolver* ResolverFor(std::string_view type) {
  static const Resolver kResolvers[] = {
      {"goal_submit", &SteerHooks::ResolveGoalSubmit, kLogResolvedGoalSubmit, true},
      {"plan_approval", &SteerHooks::ResolvePlanApproval, kLogResolvedPlanApproval, false},
      {"workflow_start", &SteerHooks::ResolveWorkflowStart, kLogResolvedWorkflowStart, true},
      {"goal_card_submit", &SteerHooks::ResolveGoalCardSubmit, kLogResolvedGoalCardSubmit, true},
  };
  for (const Resolver& r : kResolvers) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// A decision the store refused was taken back: the question stays open.
zb::Status ApplyKeptDecision(const wa::ContextPtr& ctx, AgentCore& core, SteerHooks& steer, const Resolver& r,
                             std::string_view answers) {
  if (zb::Status applied = (steer.*r.resolve)(ctx, answers); !applied) {
    if (r.pushes) core.NotifyWorkspaceStatus(ctx);
    return zb::Fail(ChangeNotSaved(kPrefixTurnAnswer, applied.error()));
  }
  return {};
}

zb::Status CloseDecidedQuestion(const wa::ContextPtr& ctx, AgentCore& core, const Resolver& r,
                                const session::PendingInteraction& pending) {
  zb::Status dropped = DropKeptInteraction(ctx, core, pending);
  if (r.pushes) core.NotifyWorkspaceStatus(ctx);
  if (!dropped) return dropped;
  ctx->Logger()->Info(r.log, {"requestID", pending.RequestID});
  return {};
}

// The answered turn is recorded resumed, at the head.
void RecordAnsweredTurnResumed(const wa::ContextPtr& ctx, AgentCore& core, const std::string& turn_id) {
  session::TurnLifecycleOptions options;
  options.Role = "assistant";
  options.TurnOrder = core.GetActiveTurnOrder();
  if (zb::Result<domain::Turn> applied =
          core.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventResumed, turn_id, {}, options);
      !applied) {
    ctx->Logger()->Error(kLogAnswerResumeRejected, {"turn", turn_id, "error", applied.error().Text()});
  }
  core.Session().MoveHeadToLastTurn();
}

// The turn runs on with the answer as its input (a blank answer says what
// it was an answer to) through "internal_start_turn" once this handler is
// done, marked starting meanwhile as a resumed one is.
zb::Status ScheduleAnsweredTurn(const wa::ContextPtr& ctx, AgentCore& core, const session::PendingInteraction& pending,
                                std::string_view answers, const std::string& turn_id, bool fresh) {
  domain::TurnInput input;
  if (!Blank(answers)) {
    input.Text = std::string(answers);
  } else {
    input.Text = std::string(pending.Type == "permission" ? kPermissionDeniedInput : kAnsweredInput);
  }
  if (zb::Status st = ScheduleStart(ctx, core.Session(), input, turn_id); !st) {
    core.SetActiveTurnRef({});
    ctx->Logger()->Error(kLogScheduleAnswerResumeFailed, {"turn", turn_id, "error", st.error().Text()});
    return SteerWrap(kErrScheduleResume, st.error());
  }
  ctx->Logger()->Info(kLogScheduledInteractionResume, {"type", pending.Type, "turn", turn_id, "fresh", fresh});
  return {};
}

// The turn the kept question belonged to (a new one when it belonged to
// none) becomes active again and runs on with the answer.
zb::Status ResumeAnsweredTurn(const wa::ContextPtr& ctx, AgentCore& core, const session::PendingInteraction& pending,
                              std::string_view answers) {
  const bool fresh = pending.TurnID.empty();
  const std::string turn_id = fresh ? ctx->NewID().String() : pending.TurnID;
  core.SetActiveTurnRef(turn_id);
  core.Session().SetLiveTurnID(turn_id);
  if (!fresh) RecordAnsweredTurnResumed(ctx, core, turn_id);
  core.NotifyWorkspaceStatus(ctx);
  return ScheduleAnsweredTurn(ctx, core, pending, answers, turn_id, fresh);
}

}  // namespace

// ---- Cancel ----

zb::Status RunWing::HandleTurnCancel(const wa::ContextPtr& ctx) {
  if (core_.GetActiveTurnRef().empty()) {
    ctx->Logger()->Info(kLogCancelNoActiveTurn);
    core_.TakeSnapshot();
    return {};
  }
  // The first save the store refused.
  std::optional<zb::Error> refused;
  CancelChildren(ctx, core_, *steer_);
  const std::string turn_id = core_.GetActiveTurnRef();
  const domain::AgentTurnCompleteReq delta = StopEngine(core_);
  const std::int64_t first_seq = AddCancelStep(ctx, core_, turn_id);
  if (core_.GetActiveTurnRef() == turn_id) RecordCancelled(ctx, core_, turn_id, first_seq, delta, refused);
  KeepQueuedMessages(ctx, core_, turn_id, refused);
  if (core_.Child()) {
    steer_->TerminateSelf(ctx);
  }
  core_.TakeSnapshot();
  // The turn is stopped either way; the caller learns that its end is not
  // stored.
  if (refused) return zb::Fail(ChangeNotSaved(kPrefixTurnCancel, *refused));
  return {};
}

// ---- Pause ----

zb::Status RunWing::HandleTurnPause(const wa::ContextPtr& ctx) {
  const std::optional<session::PendingInteraction> pending = core_.Session().Read(
      [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.pending_interaction; });
  if (pending) {
    ctx->Logger()->Info(kLogPauseIgnored, {"turn", pending->TurnID, "type", pending->Type});
    return {};
  }
  std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine();
  if (!engine) return zb::Fail(std::string(kErrNoActiveTurnToPause));
  ctx->Logger()->Info(kLogPauseRequested, {"turn", core_.GetActiveTurnRef()});
  engine->RequestPause();
  return {};
}

// ---- Resume ----

zb::Status RunWing::HandleTurnResume(const wa::ContextPtr& ctx) {
  struct SnapshotOnExit {
    AgentCore& core;
    ~SnapshotOnExit() { core.TakeSnapshot(); }
  } snapshot_on_exit{core_};

  const ResumeView view = ReadResumeView(core_);
  if (view.workflow_active) ResumeChildAgents(ctx);

  if (std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine()) {
    ctx->Logger()->Info(kLogResumingUserPaused, {"turn", core_.GetActiveTurnRef()});
    engine->ResumeUserPause(LifeOf(ctx));
    return {};
  }

  const std::string active = core_.GetActiveTurnRef();
  if (ResumesAsWaiting(core_, view, active)) return ResumeAsWaiting(ctx, core_, active, view.pause_kind);
  if (zb::Status st = CheckNoOpenQuestion(core_, view.pending); !st) return st;

  const std::string turn_id = TurnToResume(core_, active);
  if (turn_id.empty()) return zb::Fail(std::string(kErrNoPausedTurn));
  ctx->Logger()->Info(kLogResumingInPlace, {"turn", turn_id});
  if (zb::Status st = MarkResumed(ctx, core_, turn_id, active); !st) return st;
  return ScheduleResumedStart(ctx, core_, turn_id);
}

// ---- Answer ----

zb::Status RunWing::HandleTurnAnswer(const wa::ContextPtr& ctx, std::string_view answers, std::string_view request_id) {
  // A request one of this agent's children put to the user is answered in
  // the child, whose call waits for it.
  if (std::optional<zb::Status> forwarded = host_.AnswerChildAsk(ctx, answers, request_id)) return *forwarded;
  std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine();
  if (!core_.GetActiveTurnRef().empty() && engine) return AnswerEngine(ctx, core_, *engine, answers, request_id);

  const std::optional<session::PendingInteraction> pending = KeptInteraction(core_);
  if (zb::Status st = CheckAnswerFits(pending, request_id); !st) return st;
  if (const Resolver* r = ResolverFor(pending->Type)) {
    if (zb::Status st = ApplyKeptDecision(ctx, core_, *steer_, *r, answers); !st) return st;
    // The question's step is closed as for any other answer: left open, the
    // page would keep offering a question nothing waits for any more.
    ResolvePendingInteractionStep(ctx, *pending, answers);
    return CloseDecidedQuestion(ctx, core_, *r, *pending);
  }

  ResolvePendingInteractionStep(ctx, *pending, answers);
  if (zb::Status dropped = DropKeptInteraction(ctx, core_, *pending); !dropped) return dropped;
  core_.PendingApproval().store(false);
  core_.PendingAskUser().store(false);
  return ResumeAnsweredTurn(ctx, core_, *pending, answers);
}

void RunWing::ResolvePendingInteractionStep(const wa::ContextPtr& ctx, const session::PendingInteraction& interaction,
                                            std::string_view answers) {
  domain::StepEvent resolved;
  resolved.Kind = std::string(domain::kStepInteractionResolved);
  resolved.StepID = interaction.StepID;
  resolved.TurnID = interaction.TurnID;
  resolved.InteractionType = interaction.Type;
  resolved.RequestID = interaction.RequestID;
  resolved.Task["answer"] = zs::Any(std::string(answers));
  std::vector<domain::ContentBlock> content;
  if (!answers.empty()) content.push_back(TextBlock(std::string(answers)));
  resolved.Seq = core_.Session().ResolveInteractionStep(interaction.StepID, std::move(content));
  core_.Session().ApplyStepEvent(resolved);
  (void)core_.Session().EmitActorStepEvent(ctx, resolved);
  core_.TakeSnapshot();
}

// ---- The child agents of a workflow ----

void RunWing::ResumeChildAgents(const wa::ContextPtr& ctx) {
  wa::RefPtr workspace = ctx->LookupService(components::kWorkspaceService);
  if (!workspace) {
    ctx->Logger()->Warn(kLogWorkspaceUnavailable);
    return;
  }
  const std::string project_id = context::ParentProjectID(ctx);
  if (project_id.empty()) {
    ctx->Logger()->Warn(kLogNoParentProject);
    return;
  }
  domain::WorkspaceListAgentsReq req;
  req.ProjectID = project_id;
  req.ParentAgentID = core_.ActorID();
  wc::Go([ctx, workspace, req, clock = core_.Clock()] {
    wa::LoggerPtr log = ctx->Logger();
    // One call awaited within the per-call limit under the actor's life.
    auto call = [&](const wa::RefPtr& target, std::string_view call_id, const zs::Any& payload,
                    bool* made) -> zb::Result<zs::Any> {
      auto [limit, release] = wc::WithTimeout(LifeOf(ctx), kChildCallDeadline, *clock);
      zb::Result<wa::CallPtr> started = target->Invoke(limit, call_id, payload);
      *made = started && *started;
      if (!*made) {
        release();
        return zb::Fail(started ? zb::Error("no call") : started.error());
      }
      zb::Result<zs::Any> reply = (*started)->Final(limit);
      release();
      return reply;
    };
    bool made = false;
    zb::Result<zs::Any> listed = call(workspace, components::kCallWorkspaceListAgents, zs::Any(req), &made);
    if (!made) {
      log->Warn(kLogListAgentsCallFailed);
      return;
    }
    if (!listed) {
      log->Warn(kLogListChildrenFailed, {"error", listed.error().Text()});
      return;
    }
    std::optional<domain::AgentRefListResp> children = components::DecodeReply<domain::AgentRefListResp>(*listed);
    if (!children) {
      log->Warn(kLogListChildrenFailed, {"error", std::string("undecodable reply")});
      return;
    }
    for (const domain::AgentRef& child : children->Items) {
      if (!child.LoadState.empty() && child.LoadState != components::kLoadStateLoaded) {
        domain::WorkspaceLoadAgentReq load;
        load.AgentID = child.ID;
        zb::Result<zs::Any> loaded = call(workspace, kCallWorkspaceLoadAgent, zs::Any(load), &made);
        if (!made) {
          log->Warn(kLogLazyLoadInvokeFailed, {"child", child.ID});
          continue;
        }
        if (!loaded) {
          log->Warn(kLogLazyLoadFailed, {"child", child.ID, "error", loaded.error().Text()});
          continue;
        }
        log->Info(kLogLazyLoaded, {"child", child.ID});
      }
      zb::Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(child.ActorID);
      if (!id) {
        log->Warn(kLogChildIDUnparsed, {"child", child.ID});
        continue;
      }
      wa::RefPtr ref = ctx->LookupID(wendrel::id::From(*id));
      if (!ref) {
        log->Warn(kLogChildUnresolved, {"child", child.ID});
        continue;
      }
      // The time limit is left to run out by itself: the reply is not read.
      const auto limited = wc::WithTimeout(LifeOf(ctx), kChildCallDeadline, *clock);
      zb::Result<wa::CallPtr> resumed = ref->Invoke(limited.first, kCallTurnResume, zs::Any());
      if (resumed && *resumed) (void)(*resumed)->Close();
    }
  });
}

}  // namespace quillnest::agent
