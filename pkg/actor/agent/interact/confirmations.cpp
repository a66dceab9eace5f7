// The members of the confirmation flow and their result texts.
#include "pkg/actor/agent/interact/confirmations.h"

#include <fmt/format.h>

#include "zarvo/transport/json.h"

namespace quillnest::agent::interact {
namespace {

namespace zb = zarvo::base;

constexpr ConfirmationMember kMembers[] = {
    {ConfirmationKind::kPlan, "-plan-", "plan_approval",
     "turnEngine: plan.submit detected, submitting plan for approval", "turnEngine: plan.submit submission failed",
     "turnEngine: emitting plan_approval_requested", "turnEngine: plan approval flushEvents failed",
     "turnEngine: waiting for plan approval answer", "turnEngine: plan approval answer received",
     "turnEngine: autonomous mode — auto-approving plan", "turnEngine: yolo plan auto-approve flushEvents failed",
     "agent: plan approval result text",
     "turnEngine: plan.submit step not found in batchSteps; tool_result already written, skipping step closure"},
    {ConfirmationKind::kGoal, "-goal-submit-", "goal_submit",
     "turnEngine: goal.submit detected, submitting goal for confirmation", "turnEngine: goal.submit submission failed",
     "turnEngine: emitting goal_submit_requested", "turnEngine: goal_submit flushEvents failed",
     "turnEngine: waiting for goal_submit answer", "turnEngine: goal_submit answer received",
     "turnEngine: autonomous mode — auto-approving goal", "turnEngine: yolo goal auto-approve flushEvents failed",
     "agent: goal_submit result text",
     "turnEngine: goal.submit step not found in batchSteps; tool_result already written, skipping step closure"},
    {ConfirmationKind::kGoalCard, "-goal-card-submit-", "goal_card_submit",
     "turnEngine: goal_card_submit detected, submitting task-card proposal for confirmation",
     "turnEngine: goal_card_submit submission failed", "turnEngine: emitting goal_card_submit_requested",
     "turnEngine: goal_card_submit flushEvents failed", "turnEngine: waiting for goal_card_submit answer",
     "turnEngine: goal_card_submit answer received", "turnEngine: autonomous mode — auto-approving goal card",
     "turnEngine: yolo goal card auto-approve flushEvents failed", "agent: goal_card_submit result text",
     "turnEngine: goal_card_submit step not found in batchSteps; tool_result already written, skipping step "
     "closure"},
    // The workflow's resolved event keeps the goal interaction type: the
    // request the agent publishes for it is of that type.
    {ConfirmationKind::kWorkflow, "-workflow-start-", "goal_submit", "turnEngine: workflow confirmation detected",
     "turnEngine: workflow submission failed", "turnEngine: emitting confirmation request",
     "turnEngine: confirmation flushEvents failed", "turnEngine: waiting for answer", "turnEngine: answer received",
     "turnEngine: autonomous mode — auto-approving", "turnEngine: yolo auto-approve flushEvents failed",
     "agent: workflow_start result text",
     "turnEngine: workflow_start step not found in batchSteps; tool_result already written, skipping step "
     "closure"},
};

constexpr std::string_view kWorkflowHandOver =
    "Plan converted to workflow. Workflow mode is now active and the map card is bound to you.\n"
    "Do NOT execute the plan tasks yourself. Your role is now orchestrator, not executor.\n"
    "Next steps:\n"
    "1. Create task cards from the plan's tasks via project.wiki_create_task_card, wiring depends_on edges.\n"
    "2. Read the frontier with project.wiki_frontier to find unblocked tasks.\n"
    "3. Spawn workers for frontier tasks via workspace.agent_spawn_assign (one worker per task card).\n"
    "4. Review completed workers with workspace.agent_review, then drain the next frontier round.\n"
    "When the overall goal is met and all workers are resolved, call workflow_stop.";

bool Approves(std::string_view decision) { return decision == "approve" || decision == "edit"; }

const tools::PendingToolCall* First(std::span<const tools::PendingToolCall> calls, std::string_view callable) {
  for (const tools::PendingToolCall& c : calls) {
    if (c.CallableID == callable) return &c;
  }
  return nullptr;
}

}  // namespace

const ConfirmationMember& MemberOf(ConfirmationKind kind) {
  for (const ConfirmationMember& m : kMembers) {
    if (m.kind == kind) return m;
  }
  return kMembers[0];
}

zb::Result<std::optional<ChosenConfirmation>> ChooseConfirmation(std::span<const tools::PendingToolCall> calls) {
  const tools::PendingToolCall* goal = First(calls, kGoalSubmit);
  const tools::PendingToolCall* goal_card = First(calls, kGoalCardSubmit);
  const tools::PendingToolCall* workflow = First(calls, kWorkflowStart);
  const tools::PendingToolCall* workflow_plan = First(calls, kWorkflowPlanSubmit);
  const tools::PendingToolCall* plan = First(calls, kPlanSubmit);
  if (goal && goal_card) return zb::Fail(zb::Error(std::string(kErrGoalAndGoalCard)));
  if (workflow && (goal || goal_card)) return zb::Fail(zb::Error(std::string(kErrWorkflowStartWithGoal)));
  if (workflow_plan && (goal || goal_card || workflow)) {
    return zb::Fail(zb::Error(std::string(kErrWorkflowPlanCombined)));
  }
  if (goal) return ChosenConfirmation{ConfirmationKind::kGoal, *goal, std::string(kGoalSubmit)};
  if (goal_card) return ChosenConfirmation{ConfirmationKind::kGoalCard, *goal_card, std::string(kGoalCardSubmit)};
  if (workflow) return ChosenConfirmation{ConfirmationKind::kWorkflow, *workflow, std::string(kWorkflowStart)};
  if (workflow_plan) {
    return ChosenConfirmation{ConfirmationKind::kWorkflow, *workflow_plan, std::string(kWorkflowPlanSubmit)};
  }
  if (plan) return ChosenConfirmation{ConfirmationKind::kPlan, *plan, std::string(kPlanSubmit)};
  return std::optional<ChosenConfirmation>();
}

std::optional<zb::Result<std::string>> SubmitConfirmation(const Confirmations& confirmations, const Ctx& ctx,
                                                          const ChosenConfirmation& chosen) {
  const std::string& input = chosen.call.Input;
  switch (chosen.kind) {
    case ConfirmationKind::kPlan:
      if (confirmations.plan) return confirmations.plan->SubmitPlan(ctx, input);
      break;
    case ConfirmationKind::kGoal:
      if (confirmations.goal) return confirmations.goal->SubmitGoal(ctx, input);
      break;
    case ConfirmationKind::kGoalCard:
      if (confirmations.goal_card) return confirmations.goal_card->SubmitGoalCard(ctx, input);
      break;
    case ConfirmationKind::kWorkflow:
      if (!confirmations.workflow) break;
      return chosen.source == kWorkflowPlanSubmit ? confirmations.workflow->SubmitWorkflowPlan(ctx, input)
                                                  : confirmations.workflow->SubmitWorkflowStart(ctx, input);
  }
  return std::nullopt;
}

std::string PlanApprovalResultText(std::string_view decision, std::string_view feedback) {
  if (Approves(decision)) return "Plan approved. Proceed with execution.";
  if (decision == "reject") {
    if (feedback.empty()) return "Plan rejected. Please revise and submit again.";
    return fmt::format("Plan rejected. User feedback: {}", feedback);
  }
  if (decision == "confirm_goal") return "Plan confirmed as goal. Proceed with autonomous goal-driven execution.";
  if (decision == "start_workflow") return std::string(kWorkflowHandOver);
  return "Unknown approval decision.";
}

std::string GoalSubmitResultText(std::string_view decision, std::string_view feedback) {
  if (Approves(decision)) return "Goal confirmed. Proceed with execution toward the confirmed goal.";
  if (decision == "reject") {
    if (feedback.empty()) {
      return "Goal interpretation rejected. Please revise your understanding and call goal_submit again.";
    }
    return fmt::format(
        "Goal interpretation rejected. User feedback: {} Please revise your understanding and call goal_submit "
        "again.",
        feedback);
  }
  return "Unknown goal_submit decision.";
}

std::string GoalCardSubmitResultText(const GoalCardResolution& r) {
  if (r.claim_error) {
    return fmt::format("Task card creation failed: {} You may call goal_card_submit again with a revised proposal.",
                       r.claim_error->Text());
  }
  if (Approves(r.decision)) {
    if (!r.card_id.empty()) {
      return fmt::format("Task card created and bound. You are now executing the confirmed goal bound to task card {}.",
                         r.card_id);
    }
    return "Goal card approved, but no task card was created.";
  }
  if (r.decision == "reject") {
    if (r.feedback.empty()) {
      return "Task card proposal rejected. Please revise your understanding and call goal_card_submit again.";
    }
    return fmt::format(
        "Task card proposal rejected. User feedback: {} Please revise your understanding and call goal_card_submit "
        "again.",
        r.feedback);
  }
  return "Unknown goal_card_submit decision.";
}

std::string WorkflowStartResultText(std::string_view decision, std::string_view feedback) {
  if (Approves(decision)) return "Workflow started. The map is now active and can be orchestrated.";
  if (decision == "reject") {
    if (feedback.empty()) {
      return "Workflow start rejected. Please revise and call workflow_start again if you still want to start this "
             "map.";
    }
    return fmt::format(
        "Workflow start rejected. User feedback: {} Please revise and call workflow_start again if you still want "
        "to start this map.",
        feedback);
  }
  return "Unknown workflow_start decision.";
}

ConfirmationOutcome ResolveConfirmation(const Confirmations& confirmations, const Ctx& ctx, ConfirmationKind kind,
                                        std::string_view answer) {
  ConfirmationOutcome out;
  switch (kind) {
    case ConfirmationKind::kPlan: {
      PlanResolution r;
      if (confirmations.plan) r = confirmations.plan->AnswerPlanApproval(ctx, answer);
      out.decision = r.decision;
      out.request_id = r.request_id;
      out.feedback = r.feedback;
      out.not_saved = r.not_saved;
      out.result_text = PlanApprovalResultText(r.decision, r.feedback);
      // Only a plain approval turns the plan's tasks into the model's own.
      if (Approves(r.decision)) out.tasks = std::move(r.tasks);
      break;
    }
    case ConfirmationKind::kGoal: {
      SubmitResolution r;
      if (confirmations.goal) r = confirmations.goal->AnswerGoalSubmit(ctx, answer);
      out.decision = r.decision;
      out.request_id = r.request_id;
      out.feedback = r.feedback;
      out.not_saved = r.not_saved;
      out.result_text = GoalSubmitResultText(r.decision, r.feedback);
      break;
    }
    case ConfirmationKind::kGoalCard: {
      GoalCardResolution r;
      if (confirmations.goal_card) r = confirmations.goal_card->AnswerGoalCardSubmit(ctx, answer);
      out.decision = r.decision;
      out.request_id = r.request_id;
      out.feedback = r.feedback;
      out.not_saved = r.not_saved;
      out.card_id = r.card_id;
      out.result_text = GoalCardSubmitResultText(r);
      break;
    }
    case ConfirmationKind::kWorkflow: {
      SubmitResolution r;
      if (confirmations.workflow) r = confirmations.workflow->AnswerWorkflowStart(ctx, answer);
      out.decision = r.decision;
      out.request_id = r.request_id;
      out.feedback = r.feedback;
      out.not_saved = r.not_saved;
      out.result_text = WorkflowStartResultText(r.decision, r.feedback);
      break;
    }
  }
  return out;
}

std::vector<domain::ChatMessage> SyntheticTaskCreation(const domain::Task& task,
                                                       const std::function<std::string()>& new_id) {
  domain::AgentTaskCreateReq req;
  req.Subject = task.Subject;
  req.ActiveForm = task.ActiveForm;
  domain::AgentTaskCreateResp resp;
  resp.Task = task;
  const std::string tool_use_id = new_id();

  domain::ChatMessage use;
  use.ID = new_id();
  use.Role = "assistant";
  domain::ContentBlock use_block;
  use_block.Type = "tool_use";
  use_block.ToolUseID = tool_use_id;
  use_block.ToolName = std::string(kCreateTaskTool);
  use_block.Input = zarvo::transport::MarshalJSON(req).value_or("{}");
  use.Content.push_back(std::move(use_block));

  domain::ChatMessage result;
  result.ID = new_id();
  result.Role = "tool";
  domain::ContentBlock result_block;
  result_block.Type = "tool_result";
  result_block.ToolUseID = tool_use_id;
  result_block.Text = zarvo::transport::MarshalJSON(resp).value_or("{}");
  result.Content.push_back(std::move(result_block));
  return {std::move(use), std::move(result)};
}

}  // namespace quillnest::agent::interact
