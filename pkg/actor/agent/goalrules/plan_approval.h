// The rules of a plan's approval that read only texts and lists: the answer
// the user sends and what it decides, the request the page shows, the plan
// tasks that join the agent's task list, the goal section of a plan body
// and the workflow map a plan becomes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kPlanApprovalInteraction = "plan_approval";
inline constexpr std::string_view kPlanStepInfix = "-plan-";
inline constexpr std::string_view kPlanApproved = "approved";
inline constexpr std::string_view kPlanRejected = "rejected";
inline constexpr std::string_view kPolicyModeDefault = "default";

inline constexpr std::string_view kDecisionApprove = "approve";
inline constexpr std::string_view kDecisionEdit = "edit";
inline constexpr std::string_view kDecisionReject = "reject";
inline constexpr std::string_view kDecisionConfirmGoal = "confirm_goal";
inline constexpr std::string_view kDecisionStartWorkflow = "start_workflow";

inline constexpr std::string_view kErrPlanNotPending = "plan_submit: no plan awaits approval";
inline constexpr std::string_view kErrWorkflowPlanPending =
    "workflow_plan_submit: plan approval pending (requestId={}); await resolution first";
inline constexpr std::string_view kErrWorkflowPlanActive = "workflow_plan_submit: workflow {} is already active";
inline constexpr std::string_view kErrWorkflowPlanTitle = "workflow_plan_submit: Title is required";
inline constexpr std::string_view kErrWorkflowPlanBody = "workflow_plan_submit: Body is required";
inline constexpr std::string_view kErrWorkflowPlanMap = "workflow_plan_submit: create workflow map failed: {}";
inline constexpr std::string_view kErrWorkflowPlanConfirm =
    "workflow_plan_submit: enter workflow confirmation failed: {}";

inline constexpr std::string_view kLogPlanAnswerUndecodable = "agent: failed to unmarshal plan approval answer";
inline constexpr std::string_view kLogPlanAnswerUnknown = "agent: unknown plan approval decision, rejecting";
inline constexpr std::string_view kLogResolvingPlan = "agent: resolving plan approval";
inline constexpr std::string_view kLogTaskEventFailed = "agent: failed to emit task_create event";
inline constexpr std::string_view kLogGoalSkipped = "agent: confirm_goal skipped — goal already active";
inline constexpr std::string_view kLogPlanConfirmedAsGoal = "agent: plan confirmed as goal";
inline constexpr std::string_view kLogWorkflowSkipped = "agent: start_workflow skipped — workflow already active";
inline constexpr std::string_view kLogWorkflowMapFailed = "agent: failed to create workflow map from plan";
inline constexpr std::string_view kLogWorkflowActivationFailed = "agent: workflow activation from plan failed";
inline constexpr std::string_view kLogPlanConvertedToWorkflow = "agent: plan converted to workflow";
inline constexpr std::string_view kLogPlanExpired = "agent: plan approval expired (turn cancelled)";

// What an answer to a plan approval decides. An answer that does not
// decode, or whose decision is none of the five, is a rejection: the plan
// is closed so the model may submit another instead of being refused until
// the agent restarts.
struct PlanAnswer {
  std::string decision;
  std::string edited_plan;
  std::string feedback;
  std::optional<domain::PlanPolicy> selected_policy;
  std::optional<std::string> decode_error;  // set when the text did not decode
  bool unknown_decision = false;            // decoded, but the decision was none of the five
};
PlanAnswer DecodePlanAnswer(std::string_view answer);

// The policy as the page shows it: the plan's, or mode "default" without
// allowed prompts.
domain::TurnPlanPolicy ShownPolicy(const std::optional<domain::PlanPolicy>& policy);
// The payload of a plan waiting for approval (its turn id left empty).
domain::TurnPlanApprovalRequestedPayload PlanApprovalPayload(std::string_view request_id, std::string_view body,
                                                             const std::vector<domain::PlanTaskRef>& pending,
                                                             const std::optional<domain::PlanPolicy>& policy);
// The request object of the approval's step event: "plan", "tasks" (each
// with "id", "subject", "status" and "activeForm"), "policy", "editable"
// and "goalActive", and the plan's "title" when it has one.
std::map<std::string, zarvo::schema::Any> PlanApprovalRequest(const domain::TurnPlanApprovalRequestedPayload& payload,
                                                              bool goal_active, std::string_view title = {});

// The plan tasks written into the task list, in order: each under its id,
// or a new one (`new_id`) when it has none, replacing the listed task with
// that id, else appended. Description and dependencies are not carried.
std::vector<domain::Task> MergePlanTasks(std::vector<domain::TurnTask>& active,
                                         const std::vector<domain::PlanTaskRef>& pending,
                                         const std::function<std::string()>& new_id);

// The section under the plan's first "goal" heading ("# Goal" to any depth,
// in any case), up to the next heading as deep or shallower, trimmed; empty
// without one.
std::string PlanGoalText(std::string_view body);

// The workflow map a plan becomes: its id ("workflow-" + the plan card id),
// its destination (the goal section, else the trimmed title) and its notes
// (a link to the plan card, when there is one, above the body).
std::string WorkflowMapID(std::string_view plan_card_id);
std::string WorkflowMapDestination(std::string_view title, std::string_view body);
std::string WorkflowMapNotes(std::string_view plan_card_id, std::string_view body);

}  // namespace quillnest::agent::goalrules
