// The choice of a batch's confirmation, the result texts of resolved
// answers and the tasks an approved plan writes into the conversation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/testing/confirmation_fakes.h"
#include "pkg/actor/agent/testing/engine_fixture.h"

namespace quillnest::agent::interact {
namespace {

// Makes a call whose id follows from its name, so "plan_submit" gets the id "tu-plan_submit". Two
// calls of the same name in one batch would share an id.
tools::PendingToolCall BatchCall(std::string callable) {
  tools::PendingToolCall c;
  // The id is built first because the next line moves the name away; swapped, the prefix would be
  // joined to a moved-from string.
  c.ID = "tu-" + callable;
  c.CallableID = std::move(callable);
  return c;
}

// Keeps the order of the list, so a row can put a call of lower precedence ahead of one that
// should win.
std::vector<tools::PendingToolCall> Calls(std::initializer_list<const char*> callables) {
  std::vector<tools::PendingToolCall> out;
  for (const char* c : callables) out.push_back(BatchCall(c));
  return out;
}

// In the mixed rows that choose something, plan_submit comes first in the batch and still loses.
// Picking the first matching call would therefore fail them; only precedence passes.
TEST(ChooseConfirmationTest, RefusesMixesAndOrdersByPrecedence) {
  struct Case {
    std::vector<tools::PendingToolCall> calls;
    std::string error;   // empty: no error
    std::string source;  // empty: nothing chosen
  } cases[] = {
      {Calls({"project.read"}), "", ""},
      {Calls({"plan_submit", "project.read"}), "", "plan_submit"},
      {Calls({"goal_submit", "goal_card_submit"}), std::string(kErrGoalAndGoalCard), ""},
      {Calls({"goal_card_submit", "workflow_start"}), std::string(kErrWorkflowStartWithGoal), ""},
      {Calls({"workflow_start", "workflow_plan_submit"}), std::string(kErrWorkflowPlanCombined), ""},
      {Calls({"workflow_plan_submit", "goal_submit"}), std::string(kErrWorkflowPlanCombined), ""},
      {Calls({"plan_submit", "goal_submit"}), "", "goal_submit"},
      {Calls({"plan_submit", "goal_card_submit"}), "", "goal_card_submit"},
      {Calls({"plan_submit", "workflow_start"}), "", "workflow_start"},
      {Calls({"plan_submit", "workflow_plan_submit"}), "", "workflow_plan_submit"},
  };
  for (const Case& c : cases) {
    const auto got = ChooseConfirmation(c.calls);
    if (!c.error.empty()) {
      // ASSERT leaves the whole test on failure, which keeps error() on the next line from being
      // read on a result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // There are two layers to tell apart: the outer result says the batch was not refused, the
    // inner optional says whether an interaction was found. A batch with only project.read
    // succeeds with an empty optional.
    if (c.source.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.source;
    EXPECT_EQ((*got)->source, c.source);
    // The chosen call must be the batch's own entry for that source, not merely one with the right
    // kind.
    EXPECT_EQ((*got)->call.CallableID, c.source);
  }
  // Both workflow callables share one kind, so the source is what still tells workflow_plan_submit
  // from workflow_start.
  const auto plan_from_workflow = ChooseConfirmation(Calls({"workflow_plan_submit"}));
  EXPECT_EQ((*plan_from_workflow)->kind, ConfirmationKind::kWorkflow);
}

// The three functions share one signature and fit one table through a function pointer; the
// goal-card text takes a whole resolution and has its own test. Feedback is inserted as it stands,
// with no punctuation added: "no" gives "User feedback: no Please revise". An empty decision falls
// to the unknown text like any unlisted word.
TEST(ConfirmationResultTextTest, DecisionsGiveTheirTexts) {
  struct Case {
    std::string (*fn)(std::string_view, std::string_view);
    std::string decision, feedback, want;
  } cases[] = {
      {PlanApprovalResultText, "approve", "", "Plan approved. Proceed with execution."},
      {PlanApprovalResultText, "edit", "", "Plan approved. Proceed with execution."},
      {PlanApprovalResultText, "reject", "", "Plan rejected. Please revise and submit again."},
      {PlanApprovalResultText, "reject", "too big", "Plan rejected. User feedback: too big"},
      {PlanApprovalResultText, "confirm_goal", "",
       "Plan confirmed as goal. Proceed with autonomous goal-driven execution."},
      {PlanApprovalResultText, "", "", "Unknown approval decision."},
      {GoalSubmitResultText, "edit", "", "Goal confirmed. Proceed with execution toward the confirmed goal."},
      {GoalSubmitResultText, "reject", "no",
       "Goal interpretation rejected. User feedback: no Please revise your understanding and call goal_submit "
       "again."},
      {GoalSubmitResultText, "maybe", "", "Unknown goal_submit decision."},
      {WorkflowStartResultText, "approve", "", "Workflow started. The map is now active and can be orchestrated."},
      {WorkflowStartResultText, "reject", "",
       "Workflow start rejected. Please revise and call workflow_start again if you still want to start this map."},
      {WorkflowStartResultText, "reject", "later",
       "Workflow start rejected. User feedback: later Please revise and call workflow_start again if you still want "
       "to start this map."},
      {WorkflowStartResultText, "", "", "Unknown workflow_start decision."},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed decision and feedback
  // name the row that failed.
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.decision, c.feedback), c.want) << c.decision << "/" << c.feedback;
  // The long hand-over text is pinned by its start, its end and its line count: seven line breaks
  // with text after the last make eight lines.
  const std::string hand_over = PlanApprovalResultText("start_workflow", "");
  EXPECT_TRUE(hand_over.starts_with("Plan converted to workflow. Workflow mode is now active"));
  EXPECT_TRUE(hand_over.ends_with("call workflow_stop."));
  EXPECT_EQ(std::count(hand_over.begin(), hand_over.end(), '\n'), 7);
}

// The initializers are positional: decision, request id, feedback, card id, claim error, store
// refusal. A new field in the middle of GoalCardResolution would shift them.
TEST(ConfirmationResultTextTest, GoalCardClaimFailureWins) {
  GoalCardResolution bound{"approve", "r1", "", "card-9", std::nullopt, std::nullopt};
  EXPECT_EQ(GoalCardSubmitResultText(bound),
            "Task card created and bound. You are now executing the confirmed goal bound to task card card-9.");
  // An approving decision with an empty card id must not claim that a card was bound.
  GoalCardResolution none{"edit", "r1", "", "", std::nullopt, std::nullopt};
  EXPECT_EQ(GoalCardSubmitResultText(none), "Goal card approved, but no task card was created.");
  // Carries both an approval with a card id and a claim error, so it would also fit the bound text
  // above; the error has to be looked at first.
  GoalCardResolution failed{"approve", "r1", "", "card-9", zarvo::base::Error("card busy"), std::nullopt};
  EXPECT_EQ(GoalCardSubmitResultText(failed),
            "Task card creation failed: card busy You may call goal_card_submit again with a revised proposal.");
  GoalCardResolution rejected{"reject", "r1", "wrong card", "", std::nullopt, std::nullopt};
  EXPECT_EQ(GoalCardSubmitResultText(rejected),
            "Task card proposal rejected. User feedback: wrong card Please revise your understanding and call "
            "goal_card_submit again.");
}

// The status is fixed to "pending", which the tool result in the last test repeats. An empty
// active form stands for a task without one.
domain::Task MakeTask(std::string id, std::string subject, std::string active = "") {
  domain::Task t;
  t.ID = std::move(id);
  t.Subject = std::move(subject);
  t.Status = "pending";
  t.ActiveForm = std::move(active);
  return t;
}

// The fake hands back two tasks whatever the decision is, so an empty list in the outcome can only
// come from ResolveConfirmation dropping them.
TEST(ResolveConfirmationTest, OnlyApprovalKeepsThePlansTasks) {
  Ctx ctx = std::make_shared<testing::AgentContext>();
  struct Plan final : testing::NoPlanConfirmation {
    PlanResolution AnswerPlanApproval(const Ctx&, std::string_view answer) override {
      // Assigning to a string copies the view, so the answer can still be compared after the call
      // has returned.
      seen_answer = answer;
      return PlanResolution{decision, {MakeTask("1", "a"), MakeTask("2", "b")}, "req-1", "", std::nullopt};
    }
    std::string seen_answer;
    std::string decision;
  } plan;
  // These names refer into the same object that hooks points to, so setting decision here changes
  // what the next answer returns.
  std::string& seen_answer = plan.seen_answer;
  std::string& decision = plan.decision;
  Confirmations hooks{.plan = &plan};
  for (const char* d : {"approve", "edit"}) {
    decision = d;
    const ConfirmationOutcome out = ResolveConfirmation(hooks, ctx, ConfirmationKind::kPlan, kAutoApproveAnswer);
    EXPECT_EQ(out.tasks.size(), 2u) << d;
    EXPECT_EQ(out.request_id, "req-1");
  }
  // Holds the answer of the last pass and shows that the text reaches the confirmation unchanged.
  EXPECT_EQ(seen_answer, R"({"decision":"approve"})");
  // These decisions do not execute the plan as a task list, so its tasks must not be written into
  // the conversation.
  for (const char* d : {"confirm_goal", "start_workflow", "reject"}) {
    decision = d;
    EXPECT_TRUE(ResolveConfirmation(hooks, ctx, ConfirmationKind::kPlan, "{}").tasks.empty()) << d;
  }
  // Without the member's confirmation the decision is empty.
  const ConfirmationOutcome none = ResolveConfirmation(Confirmations{}, ctx, ConfirmationKind::kWorkflow, "{}");
  // A null confirmation leaves the decision empty, and the text is still built from it, which
  // gives the unknown wording.
  EXPECT_EQ(none.result_text, "Unknown workflow_start decision.");
  EXPECT_EQ(none.request_id, "");
}

// The counter makes each id new, so equal ids in the messages can only come from deliberate reuse.
TEST(SyntheticTaskCreationTest, WritesAUseAndItsResult) {
  int n = 0;
  const auto msgs = SyntheticTaskCreation(MakeTask("7", "Write docs"), [&] { return std::to_string(++n); });
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "assistant");
  EXPECT_EQ(msgs[0].Content[0].Type, "tool_use");
  EXPECT_EQ(msgs[0].Content[0].ToolName, "create_task");
  EXPECT_EQ(msgs[0].Content[0].Input, R"({"Subject":"Write docs"})");
  EXPECT_EQ(msgs[1].Role, "tool");
  EXPECT_EQ(msgs[1].Content[0].Type, "tool_result");
  // The shared tool use id ties the result to its use, while the two messages need ids of their
  // own.
  EXPECT_EQ(msgs[1].Content[0].ToolUseID, msgs[0].Content[0].ToolUseID);
  EXPECT_EQ(msgs[1].Content[0].Text, R"({"Task":{"Id":"7","Subject":"Write docs","Status":"pending"}})");
  EXPECT_NE(msgs[0].ID, msgs[1].ID);
  // ActiveForm shows up in the input only when the task has one; task 7 above left the key out
  // altogether.
  const auto with_form = SyntheticTaskCreation(MakeTask("8", "Test", "Testing"), [&] { return std::to_string(++n); });
  EXPECT_EQ(with_form[0].Content[0].Input, R"({"Subject":"Test","ActiveForm":"Testing"})");
}

}  // namespace
}  // namespace quillnest::agent::interact
