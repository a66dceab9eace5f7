// The plans wing's approval: a submitted plan put to the user and what the
// answer starts: the approval request the page shows, the payload turn-status
// queries return, the five decisions (approve, edit, reject, confirm_goal,
// start_workflow) and what an approved plan becomes (tasks on the task list, a
// confirmed goal or a workflow on a new map), and the approval that expires
// with its turn. The engine's callbacks run on the turn loop; an answer after
// a restart is resolved on the owner queue. Both change the plan under the
// session lock only; project calls, events and saves come after it is
// released.
#include "pkg/actor/agent/plans/plans_wing.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

zb::Status PlansWing::ShowPlanApproval(const wa::ContextPtr& ctx, std::string_view turn_id,
                                       std::string_view request_id) {
  return EmitPlanApprovalEvent(ctx, turn_id, request_id);
}

interact::PlanResolution PlansWing::AnswerPlanApproval(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::PlanResolution r = ResolvePlanApproval(ctx, answer);
  if (r.not_saved) r.not_saved = TurnNotSaved(*r.not_saved);
  return r;
}

void PlansWing::DropPlanApproval(const wa::ContextPtr& ctx, std::string_view request_id) {
  ExpirePlanApproval(ctx, request_id);
}

std::optional<domain::TurnPlanApprovalRequestedPayload> PlansWing::BuildPlanApprovalPayload() const {
  return core_.Session().Read(
      [](const session::SessionRecord&,
         const session::DocumentState& doc) -> std::optional<domain::TurnPlanApprovalRequestedPayload> {
        const session::PlanState& plan = doc.plan;
        if (plan.Status != goalrules::kPlanPendingApproval) return std::nullopt;
        return goalrules::PlanApprovalPayload(plan.RequestID, plan.Plan, plan.PendingTasks, plan.Policy);
      });
}

zb::Status PlansWing::EmitPlanApprovalEvent(const wa::ContextPtr& ctx, std::string_view turn_id,
                                            std::string_view request_id) {
  domain::StepEvent event;
  const bool shown = core_.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    const session::PlanState& plan = doc.plan;
    if (plan.Status != goalrules::kPlanPendingApproval || plan.RequestID != request_id) return false;
    event.Task = goalrules::PlanApprovalRequest(
        goalrules::PlanApprovalPayload(plan.RequestID, plan.Plan, plan.PendingTasks, plan.Policy),
        rec.Raw().Goal.has_value(), plan.Title);
    return true;
  });
  // A request the turn would wait for in vain is not shown: the engine then
  // does not wait.
  if (!shown) return zb::Fail(zb::Error(std::string(goalrules::kErrPlanNotPending)));
  event.Kind = std::string(domain::kStepInteractionRequested);
  event.StepID = fmt::format("{}{}{}", turn_id, goalrules::kPlanStepInfix, request_id);
  event.TurnID = std::string(turn_id);
  event.RequestID = std::string(request_id);
  event.InteractionType = std::string(goalrules::kPlanApprovalInteraction);
  event.Seq = core_.Session().AllocSeq();
  core_.Session().ApplyStepEvent(event);
  core_.Session().AwaitInteraction(
      session::PendingInteraction{std::string(turn_id), event.StepID, std::string(request_id),
                                  std::string(goalrules::kPlanApprovalInteraction), event.Task});
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    return zb::Fail(InteractionNotSaved(core_.Session(), request_id, saved.error()));
  }
  zb::Status published = core_.Session().EmitActorStepEvent(ctx, event);
  // The agent list says the agent waits for the user from here on.
  core_.NotifyWorkspaceStatus(ctx);
  core_.TakeSnapshot();
  return published;
}

interact::PlanResolution PlansWing::ResolvePlanApproval(const wa::ContextPtr& ctx, std::string_view answer) {
  goalrules::PlanAnswer decided = goalrules::DecodePlanAnswer(answer);
  if (decided.decode_error) {
    ctx->Logger()->Warn(goalrules::kLogPlanAnswerUndecodable,
                        {"error", *decided.decode_error, "answer", std::string(answer)});
  } else if (decided.unknown_decision) {
    ctx->Logger()->Warn(goalrules::kLogPlanAnswerUnknown, {"answer", std::string(answer)});
  }
  interact::PlanResolution out;
  out.decision = decided.decision;
  out.feedback = decided.feedback;
  // What the answer changes in the agent, to be put back if the store
  // refuses it; the plan card and a workflow map written meanwhile stay.
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  const session::PlanApprovalBefore before = core_.Session().AnswerPlanApproval(
      out.decision == goalrules::kDecisionReject, std::move(decided.edited_plan), std::move(decided.selected_policy));
  out.request_id = before.plan.RequestID;
  ctx->Logger()->Info(goalrules::kLogResolvingPlan,
                      {"decision", out.decision, "feedback", out.feedback, "planRequestID", out.request_id});
  core_.Mounted().Invalidate(ctx);
  if (out.decision == goalrules::kDecisionStartWorkflow) {
    // The pending tasks stay with the plan: the workflow's cards carry the
    // work, and the plan card still lists them.
    UpdatePlanCard(ctx);
    ActivateWorkflowFromPlan(ctx);
  } else if (out.decision != goalrules::kDecisionReject) {
    out.tasks = CreatePlanTasks(ctx);
    UpdatePlanCard(ctx);
    if (out.decision == goalrules::kDecisionConfirmGoal) ActivateGoalFromPlan(ctx);
  } else {
    UpdatePlanCard(ctx);
  }
  core_.Session().EndPlanApprovalWait();
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    core_.Session().TakeBackPlanApproval(before);
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    out.tasks.clear();
    out.not_saved = saved.error();
  }
  core_.TakeSnapshot();
  core_.NotifyWorkspaceStatus(ctx);
  return out;
}

std::vector<domain::Task> PlansWing::CreatePlanTasks(const wa::ContextPtr& ctx) {
  const std::vector<domain::Task> created = core_.Session().ApprovePlanTasks([&] { return ctx->NewID().String(); });
  for (const domain::Task& t : created) {
    if (zb::Status st = tasks_->EmitTaskEvent(ctx, domain::kStepTaskCreated,
                                              domain::TurnTask{t.ID, t.Subject, t.Status, t.ActiveForm}, false);
        !st) {
      ctx->Logger()->Warn(goalrules::kLogTaskEventFailed, {"error", st.error().Text()});
      break;
    }
  }
  return created;
}

void PlansWing::ActivateGoalFromPlan(const wa::ContextPtr& ctx) {
  const auto [active_condition, body, card] =
      core_.Session().Read([](const session::SessionRecord& rec, const session::DocumentState& doc) {
        std::optional<std::string> condition;
        if (const auto& goal = rec.Raw().Goal) condition = goal->Condition;
        return std::tuple(std::move(condition), doc.plan.Plan, doc.plan.PlanCardID);
      });
  if (active_condition) {
    ctx->Logger()->Info(goalrules::kLogGoalSkipped, {"condition", *active_condition});
    return;
  }
  domain::SessionGoal goal;
  goal.Condition = body;
  goal.InterpretedGoal = body;
  goal.MaxTurns = goalrules::GoalBudget(0, core_.FetchAgentKindConfig(ctx).MaxTurns);
  goal.TurnCount = 0;
  goal.Confirmed = true;
  goal.Status = std::string(goalrules::kStatusActive);
  if (!card.empty()) goal.PlanCardIDs.push_back(card);
  // A goal that arrived while the budget was read is not replaced.
  if (!core_.Session().AdoptPlanGoal(std::move(goal))) return;
  core_.Mounted().EnsureModeActive(ctx, components::kGoalModeCard);
  core_.Mounted().Invalidate(ctx);
  core_.ApplyGoalTitle(ctx, body, body);
  ctx->Logger()->Info(goalrules::kLogPlanConfirmedAsGoal, {"planCardID", card});
}

void PlansWing::ActivateWorkflowFromPlan(const wa::ContextPtr& ctx) {
  const auto [active, title, body, request_id, card] =
      core_.Session().Read([](const session::SessionRecord& rec, const session::DocumentState& doc) {
        const std::optional<domain::ActiveWorkflow>& workflow = rec.Raw().ActiveWorkflow;
        const session::PlanState& plan = doc.plan;
        return std::tuple(workflow ? workflow->MapCardID : std::string(), plan.Title, plan.Plan, plan.RequestID,
                          plan.PlanCardID);
      });
  if (!active.empty()) {
    ctx->Logger()->Info(goalrules::kLogWorkflowSkipped, {"mapCardID", active});
    return;
  }
  const std::string map_id = goalrules::WorkflowMapID(goalrules::DerivePlanCardID(title, request_id));
  zb::Result<std::string> made = CallWikiCreateMap(ctx, map_id, goalrules::WorkflowMapDestination(title, body),
                                                   goalrules::WorkflowMapNotes(card, body), core_.Clock());
  if (!made) {
    ctx->Logger()->Warn(goalrules::kLogWorkflowMapFailed, {"error", made.error().Text(), "mapID", map_id});
    return;
  }
  if (zb::Status st = workflows_->ActivateWorkflow(ctx, *made, false); !st) {
    ctx->Logger()->Warn(goalrules::kLogWorkflowActivationFailed, {"error", st.error().Text(), "mapID", map_id});
    return;
  }
  ctx->Logger()->Info(goalrules::kLogPlanConvertedToWorkflow, {"mapCardID", *made, "planCardID", card});
}

void PlansWing::ExpirePlanApproval(const wa::ContextPtr& ctx, std::string_view request_id) {
  if (!core_.Session().ExpirePlanApproval(request_id)) return;
  core_.Mounted().Invalidate(ctx);
  core_.TakeSnapshot();
  ctx->Logger()->Info(goalrules::kLogPlanExpired, {"requestID", std::string(request_id)});
}

}  // namespace quillnest::agent
