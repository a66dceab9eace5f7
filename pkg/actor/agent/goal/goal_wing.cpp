// The goal wing's calls and confirmation: the model's interpretation
// and its confirmation, the self-assessment, a goal assigned by a service or
// given at creation, the return of a reviewed goal to work and its removal.
// The callables run on the owner queue and the engine callbacks on the turn
// loop; both change the goal under the session lock only.
#include "pkg/actor/agent/goal/goal_wing.h"

#include <fmt/format.h>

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
  // The model's wording of the goal; it is kept apart from the goal's own condition, and the user
  // is shown both.
  std::string InterpretedGoal;
};
ZARVO_RECORD_AS(GoalSubmitReq, "agentGoalSubmitReq", "agent",
                ZARVO_FIELD(InterpretedGoal, "InterpretedGoal", R"(json:"InterpretedGoal")"));

// Wraps the summary, so callers find it under the key "Goal" and not at the top level of the
// reply.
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

// Returns the handler for one of the wing's calls. Ids not known here go on to CardHandlerFor,
// which returns an empty handler for those it does not know either. The handlers capture the wing
// by pointer and must not outlive it.
wa::Handler GoalWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallGoalSubmit) {
    return [this](wa::ContextPtr ctx, GoalSubmitReq req) { return ApplyGoalSubmit(ctx, req.InterpretedGoal); };
  }
  if (call_id == kCallTurnAssess) {
    return [this](wa::ContextPtr, domain::TurnAssessment req) -> zb::Result<std::string> {
      // The parent and the bound card are looked up on each call, not when the handler is made,
      // because a goal can be bound to a card in between. The call only checks the assessment and
      // does not change the goal.
      return goalrules::CheckTurnAssess(req, !core_.ParentAgentID().empty(), BoundTaskCard());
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

// The engine's entry with the raw JSON of the tool call; the "goal_submit" handler reaches the
// same method with a decoded request.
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
  // Only the error for a refused save is reworded for the turn; decision, feedback and request id
  // pass through.
  if (r.not_saved) r.not_saved = TurnNotSaved(*r.not_saved);
  return r;
}

void GoalWing::DropGoalSubmit(const wa::ContextPtr& ctx, std::string_view request_id) {
  ExpireGoalSubmit(ctx, request_id);
}

// Puts the interpretation and its request id into the session and saves them at once. If the store
// refuses, the earlier interpretation comes back and the call fails, so the model gets no request
// id for a question that was not kept.
zb::Result<std::string> GoalWing::ApplyGoalSubmit(const wa::ContextPtr& ctx, std::string_view interpretation) {
  const std::string request_id = ctx->NewID().String();
  // Returns what it replaced, the earlier request id included, which the rollback below needs.
  zb::Result<session::GoalInterpretationBefore> before = core_.Session().InterpretGoal(interpretation, request_id);
  if (!before) return zb::Fail(before.error());
  core_.Mounted().Invalidate(ctx);
  core_.GoalSubmitPending().store(true);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    if (core_.Session().TakeBackGoalInterpretation(*before, request_id)) {
      // The flag goes back to what the earlier state calls for. If question "r1" was open and "r2"
      // is refused, the flag stays up for "r1"; if none was open, it goes down. It is left alone
      // when the session reports that nothing was taken back.
      core_.GoalSubmitPending().store(!before->request_id.empty());
    }
    core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixGoalSubmit, saved.error()));
  }
  core_.TakeSnapshot();
  return request_id;
}

// Builds the question from the goal as it stands now, records it in the session, saves, and
// publishes last, so a refused save keeps the event from going out.
zb::Status GoalWing::EmitGoalSubmitEvent(const wa::ContextPtr& ctx, std::string_view turn_id,
                                         std::string_view request_id) {
  domain::StepEvent event;
  const std::optional<domain::SessionGoal> goal = core_.Session().Goal();
  // With no goal or no interpretation there is nothing to ask; the method then reports success
  // without recording or publishing a step.
  if (!goal || goal->InterpretedGoal.empty()) return {};
  event.Task = {{"condition", zs::Any(goal->Condition)}, {"interpretedGoal", zs::Any(goal->InterpretedGoal)}};
  event.Kind = std::string(domain::kStepInteractionRequested);
  event.StepID = fmt::format("{}{}{}", turn_id, goalrules::kStepInfix, request_id);
  event.TurnID = std::string(turn_id);
  event.RequestID = std::string(request_id);
  event.InteractionType = std::string(goalrules::kInteractionType);
  // The number is drawn before the event is applied, so the step in the session and the published
  // event carry the same one.
  event.Seq = core_.Session().AllocSeq();
  core_.Session().ApplyStepEvent(event);
  // The stored question shares step id, request id and task with the event and can be shown again
  // from the document alone.
  core_.Session().AwaitInteraction(session::PendingInteraction{std::string(turn_id), event.StepID,
                                                               std::string(request_id),
                                                               std::string(goalrules::kInteractionType), event.Task});
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    return zb::Fail(InteractionNotSaved(core_.Session(), request_id, saved.error()));
  }
  zb::Status published = core_.Session().EmitActorStepEvent(ctx, event);
  core_.NotifyWorkspaceStatus(ctx);
  core_.TakeSnapshot();
  return published;
}

// Closes the question first and decides afterwards, so the wait ends for a rejection too. A
// confirming answer then marks the goal confirmed and saves it; if the store refuses, both the
// confirmation and the closing are undone and not_saved is set.
interact::SubmitResolution GoalWing::ResolveGoalSubmit(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::SubmitResolution out;
  core_.GoalSubmitPending().store(false);
  // Closing hands back the request id, which the caller gets in the result and the rollback needs
  // to open the question again.
  out.request_id = core_.Session().CloseGoalQuestion();
  core_.NotifyWorkspaceStatus(ctx);
  goalrules::Answer decided = goalrules::DecodeAnswer(answer);
  out.decision = std::move(decided.decision);
  out.feedback = std::move(decided.feedback);
  // A rejection ends here: the goal is left unconfirmed, and the caller passes on the decision and
  // the feedback.
  if (!goalrules::Confirms(out.decision)) return out;

  const std::optional<session::GoalConfirmed> confirmed = core_.Session().ConfirmGoal();
  if (!confirmed) return out;
  // The mounts are invalidated only if the confirmation made the goal active; the rollback below
  // tests the same flag and so mirrors this step.
  if (confirmed->activated) core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // The goal stays unconfirmed and its question open, as stored.
    if (core_.Session().TakeBackGoalConfirmation(*confirmed, out.request_id)) {
      // Without a request id there was no question to reopen, and the flag stays down.
      core_.GoalSubmitPending().store(!out.request_id.empty());
    }
    if (confirmed->activated) core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    core_.NotifyWorkspaceStatus(ctx);
    out.not_saved = saved.error();
    return out;
  }
  core_.TakeSnapshot();
  core_.ApplyGoalTitle(ctx, confirmed->interpreted_goal, confirmed->condition);
  return out;
}

void GoalWing::ExpireGoalSubmit(const wa::ContextPtr& ctx, std::string_view request_id) {
  // Only the open question's own id expires it, so a stale request cannot lower the flag for a
  // later one.
  if (!core_.Session().ExpireGoalQuestion(request_id)) return;
  core_.GoalSubmitPending().store(false);
  core_.NotifyWorkspaceStatus(ctx);
}

// Applies the same circumstances as "turn_assess", having a parent agent and being bound to a
// card, to a bare decision.
zb::Status GoalWing::ValidateAssessDecision(std::string_view decision) {
  return goalrules::ValidateAssessDecision(decision, !core_.ParentAgentID().empty(), BoundTaskCard());
}

// Replaces the goal, activates the goal mode and creates the first turn, all in memory, and then
// stores them in a single save. Up to that save every step can be taken back; after it the turn is
// announced and scheduled.
zb::Result<domain::GoalSummary> GoalWing::AssignGoal(const wa::ContextPtr& ctx,
                                                     const domain::AgentInternalAssignGoalReq& req) {
  // The agent kind's configuration is fetched only when it is needed: a request for 5 turns gives
  // GoalBudget(5, 0), while a request for 0 gives GoalBudget(0, configured number).
  const std::int32_t max_turns =
      goalrules::GoalBudget(req.MaxTurns, req.MaxTurns >= 1 ? 0 : core_.FetchAgentKindConfig(ctx).MaxTurns);
  domain::SessionGoal goal = goalrules::AssignedGoal(req, max_turns);
  // Copied before the mode is activated, since the rollback puts these lists back whole.
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  const std::optional<domain::SessionGoal> goal_before = core_.Session().ReplaceGoal(goal);
  core_.Mounted().EnsureModeActive(ctx, components::kGoalModeCard);
  core_.Mounted().Invalidate(ctx);

  // The goal's turn is shown only once the store keeps it with the goal.
  domain::TurnInput input;
  input.Text = goalrules::AssignedTurnInput(req.PromptPrelude, req.Condition);
  const session::GoalTurn turn = core_.Session().MakeAssignedGoalTurn(input);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    core_.Session().TakeBackAssignedGoal(goal, goal_before, turn);
    // The turn's step is also held by the storage and has to be withdrawn there as well as from
    // the session.
    core_.Storage().TakeBackSteps({turn.made.step});
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixAssignGoal, saved.error()));
  }
  // Announced only now, so that no one sees a turn which a refused save would have withdrawn.
  session::AnnounceUserTurn(ctx, core_.Session(), turn.made);
  core_.TakeSnapshot();
  core_.ApplyGoalTitle(ctx, goal.InterpretedGoal, goal.Condition);

  const std::string name = core_.Session().NextTurnName();
  // Goal and turn are already stored here. A start that fails is reported to the caller, but
  // neither of them is taken back.
  if (zb::Status st = ScheduleStart(ctx, core_.Session(), input, name); !st) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(goalrules::kErrScheduleAssigned), st.error().Text()), st.error()));
  }
  return goalrules::SummaryOf(goal);
}

// Saves twice, first the goal's return to work and then the turn that carries the feedback, so
// that a refusal of the second does not undo the first.
zb::Status GoalWing::ResumeFromReview(const wa::ContextPtr& ctx, std::string_view feedback) {
  zb::Result<session::GoalReturned> returned = core_.Session().ReturnGoalToWork();
  if (!returned) return zb::Fail(returned.error());
  // No earlier state means that the session left the goal as it was. That is not an error: the
  // status is logged, and no turn is made.
  if (!returned->before) {
    ctx->Logger()->Info(goalrules::kLogResumeSkipped, {"status", returned->status});
    return {};
  }
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // This is the first save, so only the goal's return has to be undone; the turn does not exist
    // yet.
    core_.Session().TakeBackGoalReturn(*returned->before);
    return zb::Fail(ChangeNotSaved(kPrefixResumeFromReview, saved.error()));
  }
  core_.TakeSnapshot();

  // The turn that takes the feedback is shown and run only once the store
  // keeps it. Refused, it is withdrawn; the goal stays back at work, as the
  // save before stored it.
  domain::TurnInput input;
  input.Text = goalrules::ReviseTurnInput(feedback);
  const session::GoalTurn turn = core_.Session().MakeReviewRevisionTurn(input);
  // Refers into the turn made above, which has to stay alive until the start is scheduled at the
  // end.
  const std::string& name = turn.name;
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    core_.Session().WithdrawReviewRevisionTurn(turn);
    core_.Storage().TakeBackSteps({turn.made.step});
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixResumeFromReview, saved.error()));
  }
  session::AnnounceUserTurn(ctx, core_.Session(), turn.made);
  core_.TakeSnapshot();
  // Starts under the name given when the turn was made, where AssignGoal asks the session for the
  // next name.
  return ScheduleStart(ctx, core_.Session(), input, name);
}

// Removes the goal and switches its mode off together. If the store refuses, both come back and
// the error is returned as it is; with no goal set, the same path runs with an empty earlier
// value.
zb::Status GoalWing::ClearGoal(const wa::ContextPtr& ctx) {
  // Taken before the mode is switched off, so that the rollback restores the mounts exactly as
  // they were.
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  const std::optional<domain::SessionGoal> before = core_.Session().ReplaceGoal(std::nullopt);
  core_.Mounted().DeactivateMode(ctx, components::kGoalModeCard);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    core_.Session().TakeBackGoalRemoval(before);
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    core_.TakeSnapshot();
    return zb::Fail(saved.error());
  }
  return {};
}

// Used when a stored document still has an open question: the flag and the session's request id
// are set together, so that an answer or an expiry finds both.
void GoalWing::RestoreGoalSubmitWait(std::string request_id) {
  core_.GoalSubmitPending().store(true);
  core_.Session().RestoreGoalQuestion(std::move(request_id));
}

// Empty both when there is no goal and when the goal has no card; callers cannot tell the two
// apart.
std::string GoalWing::BoundTaskCard() const {
  const std::optional<domain::SessionGoal> goal = core_.Session().Goal();
  return goal ? goal->BoundTaskCardID : std::string();
}

}  // namespace quillnest::agent
