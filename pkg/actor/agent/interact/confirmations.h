// What is particular to each of the four interactions that put a model's
// proposal to the user and wait for the decision: plan approval, goal
// submission, goal-card submission and workflow start. The shared flow
// (submit, publish, wait, answer) reads its hooks, texts and step ids from
// the member records here, and turns a resolved answer into the result
// text the model reads next.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::interact {

using Ctx = wendrel::actor::ContextPtr;

// What the resolve hook of a plan approval gives back.
struct PlanResolution {
  std::string decision;
  std::vector<domain::Task> tasks;
  std::string request_id;
  std::string feedback;
  // The store's refusal of the answer's change, already worded for whoever
  // applied it; the change was taken back.
  std::optional<zarvo::base::Error> not_saved;
};

// What the resolve hooks of goal and workflow submissions give back.
struct SubmitResolution {
  std::string decision;
  std::string request_id;
  std::string feedback;
  // The store's refusal of the answer's change, already worded for whoever
  // applied it; the change was taken back.
  std::optional<zarvo::base::Error> not_saved;
};

// What the resolve hook of a goal-card submission gives back; `claim_error`
// is the failure of claiming the card, if any.
struct GoalCardResolution {
  std::string decision;
  std::string request_id;
  std::string feedback;
  std::string card_id;
  std::optional<zarvo::base::Error> claim_error;
  // The store's refusal of the answer's change, already worded for whoever
  // applied it; the change was taken back.
  std::optional<zarvo::base::Error> not_saved;
};

// What the agent does for the four confirmations. The submit hooks are
// required by their tools. A submitted hook shows the request to the user
// and fails when it could not: the turn then does not wait for an answer.
struct ConfirmationHooks {
  std::function<zarvo::base::Result<std::string>(const Ctx&, std::string_view input)> onPlanSubmit;
  std::function<zarvo::base::Status(const Ctx&, std::string_view turn_id, std::string_view request_id)> onPlanSubmitted;
  std::function<PlanResolution(const Ctx&, std::string_view answer)> onPlanResolveApproval;
  std::function<void(const Ctx&, std::string_view request_id)> onPlanExpire;
  std::function<zarvo::base::Result<std::string>(const Ctx&, std::string_view input)> onGoalSubmit;
  std::function<zarvo::base::Status(const Ctx&, std::string_view turn_id, std::string_view request_id)> onGoalSubmitted;
  std::function<SubmitResolution(const Ctx&, std::string_view answer)> onGoalResolveSubmit;
  std::function<void(const Ctx&, std::string_view request_id)> onGoalExpire;
  std::function<zarvo::base::Result<std::string>(const Ctx&, std::string_view input)> onWorkflowStart;
  std::function<zarvo::base::Result<std::string>(const Ctx&, std::string_view input)> onWorkflowPlanSubmit;
  std::function<zarvo::base::Status(const Ctx&, std::string_view turn_id, std::string_view request_id)> onWorkflowStartSubmitted;
  std::function<SubmitResolution(const Ctx&, std::string_view answer)> onWorkflowStartResolveSubmit;
  std::function<void(const Ctx&, std::string_view request_id)> onWorkflowStartExpire;
  std::function<zarvo::base::Result<std::string>(const Ctx&, std::string_view input)> onGoalCardSubmit;
  std::function<zarvo::base::Status(const Ctx&, std::string_view turn_id, std::string_view request_id)> onGoalCardSubmitted;
  std::function<GoalCardResolution(const Ctx&, std::string_view answer)> onGoalCardResolveSubmit;
  std::function<void(const Ctx&, std::string_view request_id)> onGoalCardExpire;
};

inline constexpr std::string_view kPlanSubmit = "plan_submit";
inline constexpr std::string_view kGoalSubmit = "goal_submit";
inline constexpr std::string_view kGoalCardSubmit = "goal_card_submit";
inline constexpr std::string_view kWorkflowStart = "workflow_start";
inline constexpr std::string_view kWorkflowPlanSubmit = "workflow_plan_submit";
inline constexpr std::string_view kCreateTaskTool = "create_task";

// What an autonomous mode answers in the user's place.
inline constexpr std::string_view kAutoApproveAnswer = R"({"decision":"approve"})";

// Batches that mix these interactions are refused and fail the turn.
inline constexpr std::string_view kErrGoalAndGoalCard =
    "turnEngine: goal_submit and goal_card_submit cannot be called in the same batch";
inline constexpr std::string_view kErrWorkflowStartWithGoal =
    "turnEngine: workflow_start cannot be combined with goal_submit or goal_card_submit in the same batch";
inline constexpr std::string_view kErrWorkflowPlanCombined =
    "turnEngine: workflow_plan_submit cannot be combined with goal_submit, goal_card_submit, or workflow_start in "
    "the same batch";

enum class ConfirmationKind { kPlan, kGoal, kGoalCard, kWorkflow };

// One member of the confirmation flow: its step id infix, the interaction
// type of its resolved event and its log texts.
struct ConfirmationMember {
  ConfirmationKind kind;
  std::string_view step_infix;
  std::string_view interaction_type;
  std::string_view log_detected;
  std::string_view log_submit_failed;
  std::string_view log_publish;
  std::string_view log_flush_failed;
  std::string_view log_waiting;
  std::string_view log_answer;
  std::string_view log_auto_approve;
  std::string_view log_auto_flush_failed;
  std::string_view log_result;
  std::string_view log_step_missing;
};
const ConfirmationMember& MemberOf(ConfirmationKind kind);

// The interaction a batch starts and its call; nullopt when it starts none.
struct ChosenConfirmation {
  ConfirmationKind kind;
  tools::PendingToolCall call;
  // The callable that triggered it: the workflow member is started by two.
  std::string source;
};
// Refuses the forbidden mixes, else picks the interaction by precedence:
// goal, goal card, workflow start, workflow plan, plan.
zarvo::base::Result<std::optional<ChosenConfirmation>> ChooseConfirmation(std::span<const tools::PendingToolCall> calls);

// The submit hook of a chosen interaction; unset when the agent has none.
std::function<zarvo::base::Result<std::string>(const Ctx&, std::string_view)> SubmitHook(
    const ConfirmationHooks& hooks, const ChosenConfirmation& chosen);

// A resolved answer: what the resolve hook said and the text for the
// model. `tasks` holds the plan's approved tasks to be written as if the
// model had created them.
struct ConfirmationOutcome {
  std::string decision;
  std::string request_id;
  std::string feedback;
  std::string card_id;
  std::string result_text;
  std::vector<domain::Task> tasks;
  // The store's refusal of the answer's change, already worded for whoever
  // applied it; the change was taken back.
  std::optional<zarvo::base::Error> not_saved;
};
// Runs the member's resolve hook (none: every result empty) on the answer.
ConfirmationOutcome ResolveConfirmation(const ConfirmationHooks& hooks, const Ctx& ctx, ConfirmationKind kind,
                                        std::string_view answer);

std::string PlanApprovalResultText(std::string_view decision, std::string_view feedback);
std::string GoalSubmitResultText(std::string_view decision, std::string_view feedback);
std::string GoalCardSubmitResultText(const GoalCardResolution& resolution);
std::string WorkflowStartResultText(std::string_view decision, std::string_view feedback);

// The assistant "create_task" use and its tool result for one approved
// task, with fresh message ids and tool use id from `new_id`.
std::vector<domain::ChatMessage> SyntheticTaskCreation(const domain::Task& task,
                                                       const std::function<std::string()>& new_id);

}  // namespace quillnest::agent::interact
