// The goal wing's calls and confirmation: the model's interpretation
// and its confirmation, the self-assessment, a goal assigned by a service or
// given at creation, the return of a reviewed goal to work and its removal.
// The callables run on the owner queue and the engine callbacks on the turn
// loop; both change the goal under the session lock only.
#include "pkg/actor/agent/goal/goal_wing.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// The requests and answer of the goal calls, as callers write them.
struct GoalSubmitReq {
  std::string InterpretedGoal;
};
ZARVO_RECORD_AS(GoalSubmitReq, "agentGoalSubmitReq", "agent",
                ZARVO_FIELD(InterpretedGoal, "InterpretedGoal", R"(json:"InterpretedGoal")"));

struct AssignGoalResp {
  domain::GoalSummary Goal;
};
ZARVO_RECORD_AS(AssignGoalResp, "agentInternalAssignGoalResp", "agent", ZARVO_FIELD(Goal, "Goal", R"(json:"Goal")"));

struct ResumeFromReviewReq {
  std::string Feedback;
};
ZARVO_RECORD_AS(ResumeFromReviewReq, "agentInternalResumeFromReviewReq", "agent",
                ZARVO_FIELD(Feedback, "Feedback", R"(json:"Feedback")"));

constexpr std::string_view kCallGoalSubmit = "goal_submit";
constexpr std::string_view kCallTurnAssess = "turn_assess";
constexpr std::string_view kCallAssignGoal = "internal_assign_goal";
constexpr std::string_view kCallResumeFromReview = "internal_resume_from_review";

}  // namespace

wa::Handler GoalWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallGoalSubmit) {
    return [this](wa::ContextPtr ctx, GoalSubmitReq req) { return ApplyGoalSubmit(ctx, req.InterpretedGoal); };
  }
  if (call_id == kCallTurnAssess) {
    return [this](wa::ContextPtr, domain::TurnAssessment req) -> zb::Result<std::string> {
      std::string bound;
      {
        std::lock_guard lock(core_.Session().Mutex());
        if (const auto& goal = core_.Session().Record().Raw().Goal) bound = goal->BoundTaskCardID;
      }
      return goals::CheckTurnAssess(req, !core_.ParentAgentID().empty(), bound);
    };
  }
  if (call_id == kCallAssignGoal) {
    return [this](wa::ContextPtr ctx, domain::AgentInternalAssignGoalReq req) -> zb::Result<AssignGoalResp> {
      zb::Result<domain::GoalSummary> summary = AssignGoal(ctx, req);
      if (!summary) return zb::Fail(summary.error());
      return AssignGoalResp{std::move(*summary)};
    };
  }
  if (call_id == kCallResumeFromReview) {
    return [this](wa::ContextPtr ctx, ResumeFromReviewReq req) -> zb::Status {
      return ResumeFromReview(ctx, req.Feedback);
    };
  }
  return CardHandlerFor(call_id);
}

zb::Result<std::string> GoalWing::SubmitGoal(const wa::ContextPtr& ctx, std::string_view input) {
  GoalSubmitReq req;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(input, req); !st) return zb::Fail(st.error());
  return ApplyGoalSubmit(ctx, req.InterpretedGoal);
}

zb::Status GoalWing::ShowGoalSubmit(const wa::ContextPtr& ctx, std::string_view turn_id, std::string_view request_id) {
  return EmitGoalSubmitEvent(ctx, turn_id, request_id);
}

interact::SubmitResolution GoalWing::AnswerGoalSubmit(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::SubmitResolution r = ResolveGoalSubmit(ctx, answer);
  if (r.not_saved) r.not_saved = TurnNotSaved(*r.not_saved);
  return r;
}

void GoalWing::DropGoalSubmit(const wa::ContextPtr& ctx, std::string_view request_id) {
  ExpireGoalSubmit(ctx, request_id);
}

zb::Result<std::string> GoalWing::ApplyGoalSubmit(const wa::ContextPtr& ctx, std::string_view interpretation) {
  const std::string request_id = ctx->NewID().String();
  std::pair<std::string, std::string> before;  // the interpretation and the request id
  {
    std::lock_guard lock(core_.Session().Mutex());
    std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
    if (!goal) return zb::Fail(zb::Error(std::string(goals::kErrNoGoal)));
    if (goal->Confirmed) {
      return zb::Fail(
          zb::Error(fmt::format(fmt::runtime(goals::kErrAlreadyConfirmed), zb::Quote(goal->InterpretedGoal))));
    }
    const std::string_view trimmed = zb::TrimSpace(interpretation);
    if (trimmed.empty()) return zb::Fail(zb::Error(std::string(goals::kErrEmptyInterpretation)));
    before = {goal->InterpretedGoal, goal_submit_request_id_};
    goal->InterpretedGoal = std::string(trimmed);
    goal_submit_request_id_ = request_id;
  }
  core_.Mounted().Invalidate(ctx);
  core_.GoalSubmitPending().store(true);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    TakeBackUnlessNewer(
        core_.Session().Mutex(), [&] { return goal_submit_request_id_ == request_id; },
        [&] {
          if (auto& goal = core_.Session().Record().Raw().Goal) goal->InterpretedGoal = before.first;
          goal_submit_request_id_ = before.second;
          core_.GoalSubmitPending().store(!before.second.empty());
        });
    core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixGoalSubmit, saved.error()));
  }
  core_.TakeSnapshot();
  return request_id;
}

zb::Status GoalWing::EmitGoalSubmitEvent(const wa::ContextPtr& ctx, std::string_view turn_id,
                                         std::string_view request_id) {
  domain::StepEvent event;
  {
    std::lock_guard lock(core_.Session().Mutex());
    const std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
    if (!goal || goal->InterpretedGoal.empty()) return {};
    event.Task = {{"condition", zs::Any(goal->Condition)}, {"interpretedGoal", zs::Any(goal->InterpretedGoal)}};
  }
  event.Kind = std::string(domain::kStepInteractionRequested);
  event.StepID = fmt::format("{}{}{}", turn_id, goals::kStepInfix, request_id);
  event.TurnID = std::string(turn_id);
  event.RequestID = std::string(request_id);
  event.InteractionType = std::string(goals::kInteractionType);
  event.Seq = core_.Session().AllocSeq();
  core_.Session().ApplyStepEvent(event);
  {
    std::lock_guard lock(core_.Session().Mutex());
    core_.Session().Document().pending_interaction = session::PendingInteraction{
        std::string(turn_id), event.StepID, std::string(request_id), std::string(goals::kInteractionType), event.Task};
  }
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    return zb::Fail(InteractionNotSaved(core_.Session(), request_id, saved.error()));
  }
  zb::Status published = core_.Session().EmitActorStepEvent(ctx, event);
  core_.NotifyWorkspaceStatus(ctx);
  core_.TakeSnapshot();
  return published;
}

interact::SubmitResolution GoalWing::ResolveGoalSubmit(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::SubmitResolution out;
  core_.GoalSubmitPending().store(false);
  {
    std::lock_guard lock(core_.Session().Mutex());
    out.request_id = std::exchange(goal_submit_request_id_, std::string());
  }
  core_.NotifyWorkspaceStatus(ctx);
  goals::Answer decided = goals::DecodeAnswer(answer);
  out.decision = std::move(decided.decision);
  out.feedback = std::move(decided.feedback);
  if (!goals::Confirms(out.decision)) return out;

  std::string interpreted, condition, status_before;
  bool invalidate = false;
  {
    std::lock_guard lock(core_.Session().Mutex());
    std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
    if (!goal) return out;
    status_before = goal->Status;
    goal->Confirmed = true;
    if (goal->Status.empty()) {
      goal->Status = std::string(goals::kStatusActive);
      invalidate = true;
    }
    interpreted = goal->InterpretedGoal;
    condition = goal->Condition;
  }
  if (invalidate) core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // The goal stays unconfirmed and its question open, as stored.
    TakeBackUnlessNewer(
        core_.Session().Mutex(),
        [&] {
          const std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
          return goal && goal->Confirmed && goal->InterpretedGoal == interpreted && goal_submit_request_id_.empty();
        },
        [&] {
          std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
          goal->Confirmed = false;
          goal->Status = status_before;
          goal_submit_request_id_ = out.request_id;
          core_.GoalSubmitPending().store(!out.request_id.empty());
        });
    if (invalidate) core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    core_.NotifyWorkspaceStatus(ctx);
    out.not_saved = saved.error();
    return out;
  }
  core_.TakeSnapshot();
  core_.ApplyGoalTitle(ctx, interpreted, condition);
  return out;
}

void GoalWing::ExpireGoalSubmit(const wa::ContextPtr& ctx, std::string_view request_id) {
  {
    std::lock_guard lock(core_.Session().Mutex());
    if (request_id != goal_submit_request_id_) return;
    goal_submit_request_id_.clear();
  }
  core_.GoalSubmitPending().store(false);
  core_.NotifyWorkspaceStatus(ctx);
}

zb::Status GoalWing::ValidateAssessDecision(std::string_view decision) {
  std::string bound;
  {
    std::lock_guard lock(core_.Session().Mutex());
    if (const auto& goal = core_.Session().Record().Raw().Goal) bound = goal->BoundTaskCardID;
  }
  return goals::ValidateAssessDecision(decision, !core_.ParentAgentID().empty(), bound);
}

zb::Result<domain::GoalSummary> GoalWing::AssignGoal(const wa::ContextPtr& ctx,
                                                     const domain::AgentInternalAssignGoalReq& req) {
  const std::int32_t max_turns =
      goals::GoalBudget(req.MaxTurns, req.MaxTurns >= 1 ? 0 : core_.FetchAgentKindConfig(ctx).MaxTurns);
  domain::SessionGoal goal = goals::AssignedGoal(req, max_turns);
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  std::optional<domain::SessionGoal> goal_before;
  std::int32_t head_before = 0;
  {
    std::lock_guard lock(core_.Session().Mutex());
    goal_before = std::exchange(core_.Session().Record().Raw().Goal, goal);
  }
  core_.Mounted().EnsureModeActive(ctx, components::kGoalModeCard);
  core_.Mounted().Invalidate(ctx);

  // The goal's turn is shown only once the store keeps it with the goal.
  domain::TurnInput input;
  input.Text = goals::AssignedTurnInput(req.PromptPrelude, req.Condition);
  session::UserTurn made;
  {
    std::lock_guard lock(core_.Session().Mutex());
    made = session::MakeUserTurnLocked(core_.Session(), input);
    const auto& turns = std::as_const(core_.Session().Record()).Turns();
    head_before = turns.ActiveHead;
    core_.Session().Record().SetActiveHead(static_cast<std::int32_t>(turns.Turns.size()) - 1);
  }
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    TakeBackUnlessNewer(
        core_.Session().Mutex(),
        [&] {
          const std::optional<domain::SessionGoal>& now = core_.Session().Record().Raw().Goal;
          return now && now->Condition == goal.Condition && now->Status == goal.Status && now->TurnCount == 0;
        },
        [&] {
          core_.Session().Record().Raw().Goal = goal_before;
          session::WithdrawUserTurnLocked(core_.Session(), made);
          core_.Session().Record().SetActiveHead(head_before);
        });
    core_.Storage().TakeBackSteps({made.step});
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixAssignGoal, saved.error()));
  }
  session::AnnounceUserTurn(ctx, core_.Session(), made);
  core_.TakeSnapshot();
  core_.ApplyGoalTitle(ctx, goal.InterpretedGoal, goal.Condition);

  std::string name;
  {
    std::lock_guard lock(core_.Session().Mutex());
    name = fmt::format("turn-{}", core_.Session().NextTurnOrderLocked());
  }
  if (zb::Status st = ScheduleStart(ctx, core_.Session(), input, name); !st) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(goals::kErrScheduleAssigned), st.error().Text()), st.error()));
  }
  return goals::SummaryOf(goal);
}

zb::Status GoalWing::ResumeFromReview(const wa::ContextPtr& ctx, std::string_view feedback) {
  domain::SessionGoal before;
  {
    std::lock_guard lock(core_.Session().Mutex());
    std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
    if (!goal) return zb::Fail(zb::Error(std::string(goals::kErrResumeNoGoal)));
    if (goal->Status != goals::kStatusReadyForReview) {
      ctx->Logger()->Info(goals::kLogResumeSkipped, {"status", goal->Status});
      return {};
    }
    before = *goal;
    goal->Status = std::string(goals::kStatusActive);
    goal->TurnCount = 0;
    goal->Outputs.clear();
  }
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    TakeBackUnlessNewer(
        core_.Session().Mutex(),
        [&] {
          const std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
          return goal && goal->Status == goals::kStatusActive && goal->TurnCount == 0;
        },
        [&] {
          std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
          goal->Status = before.Status;
          goal->TurnCount = before.TurnCount;
          goal->Outputs = before.Outputs;
        });
    return zb::Fail(ChangeNotSaved(kPrefixResumeFromReview, saved.error()));
  }
  core_.TakeSnapshot();

  // The turn that takes the feedback is shown and run only once the store
  // keeps it. Refused, it is withdrawn; the goal stays back at work, as the
  // save before stored it.
  domain::TurnInput input;
  input.Text = goals::ReviseTurnInput(feedback);
  session::UserTurn made;
  std::int32_t head_before = 0;
  std::int32_t head_made = 0;
  std::string name;
  {
    std::lock_guard lock(core_.Session().Mutex());
    made = session::MakeUserTurnLocked(core_.Session(), input);
    session::SessionRecord& rec = core_.Session().Record();
    if (!rec.Steps().empty()) rec.MutableStep(rec.Steps().size() - 1).Meta = std::string(goals::kMetaReviewReject);
    head_before = rec.Turns().ActiveHead;
    head_made = static_cast<std::int32_t>(rec.Turns().Turns.size()) - 1;
    rec.SetActiveHead(head_made);
    name = fmt::format("turn-{}", core_.Session().NextTurnOrderLocked());
  }
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    {
      std::lock_guard lock(core_.Session().Mutex());
      session::WithdrawUserTurnLocked(core_.Session(), made);
      const auto& turns = std::as_const(core_.Session().Record()).Turns();
      // Unless a newer change moved it.
      if (turns.ActiveHead == head_made) core_.Session().Record().SetActiveHead(head_before);
    }
    core_.Storage().TakeBackSteps({made.step});
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixResumeFromReview, saved.error()));
  }
  session::AnnounceUserTurn(ctx, core_.Session(), made);
  core_.TakeSnapshot();
  return ScheduleStart(ctx, core_.Session(), input, name);
}

zb::Status GoalWing::ClearGoal(const wa::ContextPtr& ctx) {
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  std::optional<domain::SessionGoal> before;
  {
    std::lock_guard lock(core_.Session().Mutex());
    before = std::exchange(core_.Session().Record().Raw().Goal, std::nullopt);
  }
  core_.Mounted().DeactivateMode(ctx, components::kGoalModeCard);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    TakeBackUnlessNewer(
        core_.Session().Mutex(), [&] { return !core_.Session().Record().Raw().Goal; },
        [&] { core_.Session().Record().Raw().Goal = before; });
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    core_.TakeSnapshot();
    return zb::Fail(saved.error());
  }
  return {};
}

void GoalWing::RestoreGoalSubmitWait(std::string request_id) {
  core_.GoalSubmitPending().store(true);
  std::lock_guard lock(core_.Session().Mutex());
  goal_submit_request_id_ = std::move(request_id);
}

}  // namespace quillnest::agent
