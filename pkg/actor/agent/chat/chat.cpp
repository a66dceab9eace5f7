// "chat_submit" and "internal_start_turn": the decision order of a new
// message, the goal condition, and the start of a prepared turn with its
// deferral while no aggregator is reachable.
#include "pkg/actor/agent/chat/chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "pkg/actor/agent/chat/chat_stages.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent::chat {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

domain::TurnInput InputOf(const domain::AgentChatSubmitReq& req) {
  domain::TurnInput in;
  in.Text = req.Text;
  in.Unit = req.Unit ? *req.Unit : domain::ModelUnit{};
  in.Title = req.Title;
  in.ThinkingBudget = req.ThinkingBudget;
  in.ReasoningEffort = req.ReasoningEffort;
  in.Attachments = req.Attachments;
  in.Images = req.Images;
  in.Meta = req.Meta;
  return in;
}

domain::AgentChatSubmitResp FullReply(std::string_view turn_name, const session::UserTurn& made) {
  domain::AgentChatSubmitResp resp;
  resp.TurnActorID = std::string(turn_name);
  resp.MessageID = made.id;
  resp.Idx = made.idx;
  resp.Timestamp = made.turn.Timestamp;
  return resp;
}

// Tags the user turn's step (the last step) and marks its message stale.
void TagLastStep(const ChatHost& host, std::string_view meta) { host.Session().TagLastStep(meta); }

// Takes back a skill's user turn and the steps made for the turn it was to
// start, none of which the store kept.
void WithdrawSkillTurn(const ChatHost& host, const session::UserTurn& made, std::string_view turn_name) {
  host.TakeBackSteps(session::WithdrawUserTurnAndSteps(host.Session(), made, turn_name));
}

bool GoalIntercepts(const ChatHost& host, std::string_view text) {
  if (text.empty() || !host.Components().CardRefEnabled(components::kGoalModeCard)) return false;
  return host.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return !rec.Raw().Goal.has_value(); });
}

bool WorkflowSubmits(const ChatHost& host, std::string_view text) {
  if (text.empty() || !host.Components().CardRefEnabled(components::kWorkflowModeCard)) return false;
  const std::optional<domain::ActiveWorkflow> wf = host.Session().ActiveWorkflow();
  return !wf || wf->MapCardID.empty();
}

// The goal's first turn from the message's text alone. The goal and its
// turn are shown only once the store keeps them; a refused save takes both
// back (and `mounts`, the goal mode's dependencies mounted for it) and
// fails the call.
zb::Result<domain::AgentChatSubmitResp> SetGoalFromInput(const wa::ContextPtr& ctx, const ChatHost& host,
                                                         const std::string& text,
                                                         const components::Components::Before& mounts) {
  const domain::AgentKindConfig kind = host.KindConfig(ctx);
  const std::int32_t max_turns = kind.MaxTurns < 1 ? kDefaultGoalMaxTurns : kind.MaxTurns;
  domain::SessionGoal goal;
  goal.Condition = text;
  goal.MaxTurns = max_turns;
  goal.TurnCount = 0;
  (void)host.Session().ReplaceGoal(goal);
  host.Components().Invalidate(ctx);
  domain::TurnInput input;
  input.Text = text;
  const session::HeadUserTurn head_turn = session::MakeUserTurnAtHead(host.Session(), input);
  const session::UserTurn& made = head_turn.made;
  TagLastStep(host, kMetaGoalSubmit);
  if (zb::Status saved = host.Save(ctx); !saved) {
    session::WithdrawGoalTurn(host.Session(), head_turn, goal);
    host.TakeBackSteps({made.step});
    return zb::Fail(
        host.Components().TakeBack(ctx, mounts, host.Components().Revision(), kPrefixChatSubmit, saved.error()));
  }
  session::AnnounceUserTurn(ctx, host.Session(), made);
  const std::string name = internal::NextTurnName(host);
  if (zb::Status st = ScheduleStart(ctx, host.Session(), input, name); !st) {
    return zb::Fail(internal::Wrapped(kErrScheduleGoal, st.error()));
  }
  return FullReply(name, made);
}

// ---- The submit's steps ----

using SubmitReply = zb::Result<domain::AgentChatSubmitResp>;

// The title inferred from the text the modes left, and carried by the
// turn's input.
void TitleInput(const wa::ContextPtr& ctx, const ChatHost& host, const domain::AgentChatSubmitReq& req,
                domain::TurnInput& input) {
  domain::AgentChatSubmitReq titled = req;
  titled.Text = input.Text;
  internal::MaybeInferTitle(ctx, host, titled);
  if (std::string title = host.Title(); !title.empty()) input.Title = std::move(title);
  ctx->Logger()->Info(kLogSubmitReceived, {"model", input.Unit ? input.Unit->Model : std::string(), "text_len",
                                           static_cast<std::int64_t>(input.Text.size()), "title", input.Title});
}

// The goal mode's card is mounted with its dependencies (a refused save
// takes them back), a running turn is cancelled, and the text becomes the
// goal's condition.
SubmitReply EnterGoalMode(const wa::ContextPtr& ctx, const ChatHost& host, const std::string& text) {
  const wa::LoggerPtr log = ctx->Logger();
  log->Info(kLogGoalIntercept, {"text", text});
  const components::Components::Before mounts = host.Components().Remember();
  std::set<std::string> visited;
  std::optional<zb::Error> refused;
  zb::Status deps = host.Components().MountDependencies(ctx, components::kGoalModeCard, visited, refused);
  if (refused) {
    return zb::Fail(host.Components().TakeBack(ctx, mounts, host.Components().Revision(), kPrefixChatSubmit, *refused));
  }
  if (!deps) return zb::Fail(internal::Wrapped(kErrGoalDependencies, deps.error()));
  if (const std::string active = host.Session().GetActiveTurnRef(); !active.empty()) {
    log->Info(kLogGoalCancel, {"turn", active});
    if (zb::Status st = internal::CancelActiveTurn(ctx, host); !st) {
      log->Warn(kLogGoalCancelFailed, {"error", st.error().Text()});
    }
  }
  return SetGoalFromInput(ctx, host, text, mounts);
}

// A live turn takes the message: the running turn when it ends, unless it
// has ended meanwhile (its engine runs on a lane of its own), and a paused
// one when it resumes. None when the message becomes a user turn of its
// own.
std::optional<SubmitReply> QueueOnLiveTurn(const wa::ContextPtr& ctx, const ChatHost& host,
                                           const std::shared_ptr<turn::TurnEngine>& engine,
                                           const domain::TurnInput& input) {
  if (engine && engine->AcceptingInjects()) {
    if (std::optional<SubmitReply> queued =
            session::QueuePendingSubmitWhileActive(ctx, host.Session(), host.Session().GetActiveTurnRef(), input)) {
      if (!*queued) return zb::Fail(ChangeNotSaved(kPrefixChatSubmit, queued->error()));
      return **queued;
    }
  }
  if (!engine) {
    if (const std::string paused = internal::ResumablePausedTurnID(host); !paused.empty()) {
      ctx->Logger()->Info(kLogQueueOnPaused, {"turn", paused});
      SubmitReply queued = session::QueuePendingSubmit(ctx, host.Session(), input);
      if (!queued) return zb::Fail(ChangeNotSaved(kPrefixChatSubmit, queued.error()));
      return queued;
    }
  }
  return std::nullopt;
}

// A skill's user turn is shown once the store keeps it with its step;
// another is recorded and shown at once.
session::UserTurn RecordUserTurn(const wa::ContextPtr& ctx, const ChatHost& host, const domain::TurnInput& input,
                                 bool skill) {
  if (skill) return session::MakeUserTurn(host.Session(), input);
  return session::CreateUserTurn(ctx, host.Session(), input);
}

// The skill's mount step is made for the turn `name` and kept with its
// user turn (a refused save withdraws both). A skill that could not be
// mounted ends the submit there, its step told and no turn started.
std::optional<SubmitReply> MountSkill(const wa::ContextPtr& ctx, const ChatHost& host,
                                      const internal::SkillRequest& skill, const session::UserTurn& made,
                                      const std::string& name) {
  const SkillMountStep step = host.SynthesizeSkillMount(ctx, name, made.id, skill.name, skill.args);
  if (zb::Status saved = host.Save(ctx); !saved) {
    WithdrawSkillTurn(host, made, name);
    return zb::Fail(ChangeNotSaved(kPrefixChatSubmit, saved.error()));
  }
  session::AnnounceUserTurn(ctx, host.Session(), made);
  if (step.error) {
    host.EmitSkillStepEvents(ctx, step.step_id, made.id);
    domain::AgentChatSubmitResp resp = FullReply({}, made);
    return resp;
  }
  host.SetPendingSkillStep(step.step_id);
  return std::nullopt;
}

// A turn about to start, or made running but without its engine yet,
// takes the message as a running one would after its last request: the
// user turn waits, and that turn's completion starts it. So does a running
// engine's turn, unless it only waits (it is parked) or was cancelled
// (the new turn is started after it). None when the turn is to start here.
std::optional<SubmitReply> LeaveToLiveTurn(const wa::ContextPtr& ctx, const ChatHost& host,
                                           const std::shared_ptr<turn::TurnEngine>& engine, const std::string& starting,
                                           const std::string& active, const domain::TurnInput& input,
                                           const std::string& name, const session::UserTurn& made) {
  const wa::LoggerPtr log = ctx->Logger();
  if (!starting.empty() && !engine && (active.empty() || active == starting)) {
    log->Info(kLogTurnFinishing, {"turn", starting});
    return FullReply({}, made);
  }
  if (!engine) return std::nullopt;
  const bool cancelled = engine->IsCancelled();
  if (!cancelled && internal::ActiveTurnState(host, active) == domain::kTurnWaiting) {
    log->Info(kLogParkedWaiting, {"turn", active});
    return std::nullopt;
  }
  if (!cancelled) {
    log->Info(kLogTurnFinishing, {"turn", active});
    return FullReply({}, made);
  }
  log->Info(kLogCancelledStart, {"turn", name});
  if (zb::Status st = ScheduleStart(ctx, host.Session(), input, name); !st) {
    log->Error(kLogScheduleAfterCancelFailed, {"turn", name, "error", st.error().Text()});
    return zb::Fail(internal::Wrapped(kErrScheduleStart, st.error()));
  }
  return FullReply(name, made);
}

// The turn still active without a running engine gives way: a waiting one
// is completed, a paused one cancelled.
void EndIdleActiveTurn(const wa::ContextPtr& ctx, const ChatHost& host, const std::string& active) {
  const wa::LoggerPtr log = ctx->Logger();
  if (internal::ActiveTurnState(host, active) == domain::kTurnWaiting) {
    log->Info(kLogFinalizeWaiting, {"turn", active});
    if (zb::Status st = internal::FinalizeWaitingTurn(ctx, host, active); !st) {
      log->Warn(kLogFinalizeWaitingFailed, {"turn", active, "error", st.error().Text()});
    }
    internal::ClearActiveTurn(host);
  } else {
    log->Info(kLogCancelPaused, {"pausedRef", active});
    if (zb::Status st = internal::CancelActiveTurn(ctx, host); !st) {
      log->Warn(kLogCancelPausedFailed, {"pausedRef", active, "error", st.error().Text()});
    }
  }
}

SubmitReply StartNewTurn(const wa::ContextPtr& ctx, const ChatHost& host, const domain::TurnInput& input,
                         const std::string& name, const session::UserTurn& made) {
  const wa::LoggerPtr log = ctx->Logger();
  log->Info(kLogStartingTurn);
  internal::MarkRunning(ctx, host, /*save=*/true);
  if (zb::Status st = ScheduleStart(ctx, host.Session(), input, name); !st) {
    log->Error(kLogScheduleFailed, {"turn", name, "error", st.error().Text()});
    return zb::Fail(internal::Wrapped(kErrScheduleStart, st.error()));
  }
  return FullReply(name, made);
}

zb::Result<domain::AgentChatSubmitResp> Submit(const wa::ContextPtr& ctx, const ChatHost& host,
                                               const domain::AgentChatSubmitReq& req) {
  if (req.Text.empty() && req.Images.empty() && req.Attachments.empty()) {
    return zb::Fail(zb::Error(std::string(kErrInputRequired)));
  }
  domain::TurnInput input = InputOf(req);

  internal::Stage mode = internal::ModeStage(ctx, host, input.Text);
  if (mode.done) return mode.reply;
  input.Text = std::move(mode.text);
  TitleInput(ctx, host, req, input);

  std::optional<internal::SkillRequest> skill;
  if (!input.Text.empty() && input.Text.front() == '/') {
    internal::Stage command = internal::CommandStage(ctx, host, input);
    if (command.done) return command.reply;
    input.Text = std::move(command.text);
    skill = std::move(command.skill);
  }

  if (GoalIntercepts(host, input.Text)) return EnterGoalMode(ctx, host, input.Text);
  std::shared_ptr<turn::TurnEngine> engine = host.Engine();
  if (std::optional<SubmitReply> queued = QueueOnLiveTurn(ctx, host, engine, input)) return std::move(*queued);

  const session::UserTurn made = RecordUserTurn(ctx, host, input, skill.has_value());
  if (WorkflowSubmits(host, input.Text)) TagLastStep(host, kMetaWorkflowSubmit);
  const std::string name = internal::NextTurnName(host);
  // Read before the engine: a run publishes its engine before it lifts the
  // mark, so a mark seen gone means its engine is seen below.
  const std::string starting = host.Session().StartingTurn();
  // Read again now that the user turn is recorded: an engine still
  // published here finds it when its run ends, one gone is not waited for.
  engine = host.Engine();
  if (skill) {
    if (std::optional<SubmitReply> ended = MountSkill(ctx, host, *skill, made, name)) return std::move(*ended);
  }

  const std::string active = host.Session().GetActiveTurnRef();
  if (std::optional<SubmitReply> left = LeaveToLiveTurn(ctx, host, engine, starting, active, input, name, made)) {
    return std::move(*left);
  }
  if (!active.empty()) EndIdleActiveTurn(ctx, host, active);
  return StartNewTurn(ctx, host, input, name, made);
}

void FailStart(const wa::ContextPtr& ctx, const ChatHost& host, const std::string& name, const zb::Error& error) {
  ctx->Logger()->Error(kLogStartFailed, {"turn", name, "error", error.Text()});
  host.Session().FailStarting(name);
  host.TakeSnapshot();  // the page reads the turn state from the snapshot
  host.NotifyStatus(ctx);
  domain::TurnEvent event;
  event.Kind = std::string(domain::kTurnEventFailed);
  event.TurnID = name;
  event.Payload["state"] = zs::Any(std::string(domain::kTurnFailed));
  event.Payload["error"] = zs::Any(error.Text());
  event.Payload["startedAt"] = zs::Any(std::string());
  event.Payload["completedAt"] = zs::Any(std::string());
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(std::move(event)));
}

}  // namespace

bool IsAggregatorStartupError(const zb::Error& error) {
  const std::string text = error.Text();
  return text.find(kStartupNoAggregator) != std::string::npos || text.find(kStartupNoTarget) != std::string::npos;
}

std::chrono::milliseconds StartRetryDelay(std::int64_t retries) {
  if (retries >= 4) return kStartRetryMax;  // 200 ms << 4 is past the cap already
  return std::min(kStartRetryMax, kStartRetryBase * (std::int64_t{1} << retries));
}

zb::Result<domain::AgentChatSubmitResp> HandleChatSubmit(const wa::ContextPtr& ctx, const ChatHost& host,
                                                         const domain::AgentChatSubmitReq& req) {
  zb::Result<domain::AgentChatSubmitResp> out = Submit(ctx, host, req);
  host.TakeSnapshot();
  return out;
}

void HandleStartTurnInternal(const wa::ContextPtr& ctx, const ChatHost& host, const StartTurnInternalReq& req) {
  // The mark made when the start was scheduled stays on through the start:
  // the run lifts it once it has published its engine (or found itself
  // stale), and a start that fails or is aborted here lifts it now. A
  // deferred start keeps it.
  if (host.Session().AbortStartIfCancelled(req.TurnName)) {
    ctx->Logger()->Info(kLogStartAborted, {"turn", req.TurnName});
    return;
  }
  zb::Result<std::string> started = host.StartTurn(ctx, req.TurnName, req.TurnInput);
  if (started) return;
  if (IsAggregatorStartupError(started.error()) && req.Retries < kStartRetryLimit) {
    const std::chrono::milliseconds delay = StartRetryDelay(req.Retries);
    ctx->Logger()->Info(kLogDeferStart,
                        {"turn", req.TurnName, "retry", req.Retries + 1, "delay", fmt::format("{}ms", delay.count())});
    zb::Status st = ScheduleStart(ctx, host.Session(), req.TurnInput, req.TurnName, req.Retries + 1, delay);
    if (st) return;
    ctx->Logger()->Error(kLogRescheduleFailed, {"turn", req.TurnName, "error", st.error().Text()});
    FailStart(ctx, host, req.TurnName, st.error());
    return;
  }
  FailStart(ctx, host, req.TurnName, started.error());
}

namespace internal {

zb::Error Wrapped(std::string_view prefix, const zb::Error& cause) {
  return zb::Error::Wrap(std::string(prefix) + cause.Text(), cause);
}

Stage Continue(std::string text) {
  Stage s;
  s.text = std::move(text);
  return s;
}

Stage End(zb::Result<domain::AgentChatSubmitResp> reply) {
  Stage s;
  s.done = true;
  s.reply = std::move(reply);
  return s;
}

std::string ActiveTurnState(const ChatHost& host, const std::string& active_ref) {
  if (active_ref.empty()) return {};
  for (const domain::Turn& t : host.Session().SharedTurns().Turns) {
    if (t.ID == active_ref) return t.State;
  }
  return {};
}

std::string ResumablePausedTurnID(const ChatHost& host) {
  const std::string active = host.Session().GetActiveTurnRef();
  return ActiveTurnState(host, active) == domain::kTurnPaused ? active : std::string();
}

std::string NextTurnName(const ChatHost& host) { return host.Session().NextTurnName(); }

zb::Status FinalizeWaitingTurn(const wa::ContextPtr& ctx, const ChatHost& host, const std::string& turn_id) {
  session::TurnLifecycleOptions options;
  options.Role = std::string(domain::kRoleAssistant);
  zb::Result<domain::Turn> done =
      host.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventCompleted, turn_id, {}, options);
  if (!done) return zb::Fail(done.error());
  return {};
}

void ClearActiveTurn(const ChatHost& host) { host.Session().ClearActiveTurn(); }

zb::Status CancelActiveTurn(const wa::ContextPtr& ctx, const ChatHost& host) { return host.CancelTurn(ctx); }

void MarkRunning(const wa::ContextPtr& ctx, const ChatHost& host, bool save) {
  host.Session().MoveHeadToLastTurn();
  if (save) host.Save(ctx);
  host.Session().SetLiveState(domain::kTurnRunning);
  host.NotifyStatus(ctx);
}

}  // namespace internal

}  // namespace quillnest::agent::chat
