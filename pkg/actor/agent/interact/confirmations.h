// What is particular to each of the four interactions that put a model's
// proposal to the user and wait for the decision: plan approval, goal
// submission, goal-card submission and workflow start. The shared flow
// (submit, publish, wait, answer) calls the confirmation the owning wing
// implements, reads its texts and step ids from the member records here,
// and turns a resolved answer into the result text the model reads next.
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

// What the answer to a plan approval gives back.
struct PlanResolution {
  std::string decision;
  std::vector<domain::Task> tasks;
  std::string request_id;
  std::string feedback;
  // The store's refusal of the answer's change, already worded for whoever
  // applied it; the change was taken back.
  std::optional<zarvo::base::Error> not_saved;
};

// What the answer to a goal or workflow submission gives back.
struct SubmitResolution {
  std::string decision;
  std::string request_id;
  std::string feedback;
  // The store's refusal of the answer's change, already worded for whoever
  // applied it; the change was taken back.
  std::optional<zarvo::base::Error> not_saved;
};

// What the answer to a goal-card submission gives back; `claim_error`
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

// What the agent does for each of the four confirmations, implemented by
// the wing that owns it. Submit records the model's proposal and returns
// the request id the answer must carry; the tool needs it. Show puts the
// request before the user and fails when it could not: the turn then does
// not wait for an answer. Answer applies the user's answer (an autonomous
// mode's too); a refusal of the store comes back in `not_saved`, worded for
// the turn. Drop forgets a request the turn stopped waiting for.
class PlanConfirmation {
 public:
  virtual ~PlanConfirmation() = default;
  virtual zarvo::base::Result<std::string> SubmitPlan(const Ctx& ctx, std::string_view input) = 0;
  virtual zarvo::base::Status ShowPlanApproval(const Ctx& ctx, std::string_view turn_id,
                                               std::string_view request_id) = 0;
  virtual PlanResolution AnswerPlanApproval(const Ctx& ctx, std::string_view answer) = 0;
  virtual void DropPlanApproval(const Ctx& ctx, std::string_view request_id) = 0;
};

class GoalConfirmation {
 public:
  virtual ~GoalConfirmation() = default;
  virtual zarvo::base::Result<std::string> SubmitGoal(const Ctx& ctx, std::string_view input) = 0;
  virtual zarvo::base::Status ShowGoalSubmit(const Ctx& ctx, std::string_view turn_id, std::string_view request_id) = 0;
  virtual SubmitResolution AnswerGoalSubmit(const Ctx& ctx, std::string_view answer) = 0;
  virtual void DropGoalSubmit(const Ctx& ctx, std::string_view request_id) = 0;
};

class GoalCardConfirmation {
 public:
  virtual ~GoalCardConfirmation() = default;
  virtual zarvo::base::Result<std::string> SubmitGoalCard(const Ctx& ctx, std::string_view input) = 0;
  virtual zarvo::base::Status ShowGoalCardSubmit(const Ctx& ctx, std::string_view turn_id,
                                                 std::string_view request_id) = 0;
  virtual GoalCardResolution AnswerGoalCardSubmit(const Ctx& ctx, std::string_view answer) = 0;
  virtual void DropGoalCardSubmit(const Ctx& ctx, std::string_view request_id) = 0;
};

// Two calls start a workflow: taking a map, and a plan that becomes one.
class WorkflowConfirmation {
 public:
  virtual ~WorkflowConfirmation() = default;
  virtual zarvo::base::Result<std::string> SubmitWorkflowStart(const Ctx& ctx, std::string_view input) = 0;
  virtual zarvo::base::Result<std::string> SubmitWorkflowPlan(const Ctx& ctx, std::string_view input) = 0;
  virtual zarvo::base::Status ShowWorkflowStart(const Ctx& ctx, std::string_view turn_id,
                                                std::string_view request_id) = 0;
  virtual SubmitResolution AnswerWorkflowStart(const Ctx& ctx, std::string_view answer) = 0;
  virtual void DropWorkflowStart(const Ctx& ctx, std::string_view request_id) = 0;
};

// The agent's confirmations. A missing one (null) fails its tool's call
// and resolves an answer to nothing.
struct Confirmations {
  PlanConfirmation* plan = nullptr;
  GoalConfirmation* goal = nullptr;
  GoalCardConfirmation* goal_card = nullptr;
  WorkflowConfirmation* workflow = nullptr;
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
zarvo::base::Result<std::optional<ChosenConfirmation>> ChooseConfirmation(
    std::span<const tools::PendingToolCall> calls);

// Submits a chosen interaction: its request id, or the submission's
// error; nullopt when the agent has no such confirmation.
std::optional<zarvo::base::Result<std::string>> SubmitConfirmation(const Confirmations& confirmations, const Ctx& ctx,
                                                                   const ChosenConfirmation& chosen);

// A resolved answer: what the confirmation said and the text for the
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
// Applies the answer through the member's confirmation (none: every
// result empty).
ConfirmationOutcome ResolveConfirmation(const Confirmations& confirmations, const Ctx& ctx, ConfirmationKind kind,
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
