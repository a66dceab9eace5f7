// Plan approval through a running agent, the child of a fake project whose
// wiki works on the real card store: the request a waiting turn shows and
// its answer through the real turn engine on the loopback fake provider,
// the five decisions and the answers that decide none of them, the expiry,
// and an answer after a restart.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/plans/plans_wing.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/testing/tool_turns.h"
#include "pkg/actor/agent/testing/wiki_agent_fixture.h"
#include "pkg/actor/agent/testing/wiki_project.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace plan_approval_test {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

zs::Any Payload(std::string json) { return zs::Any(zs::Bytes(std::move(json))); }
std::string JSON(const zs::Any& v) { return *zarvo::transport::MarshalJSON(v); }

// The escapes here are real newlines, while in the raw string kSubmit they stay JSON escapes. Both
// give the same body once the request is decoded, so the tests can compare the stored plan with
// kBody.
constexpr std::string_view kBody = "## Goal\nShip the importer\n## Steps\n1. read";
// The first task brings the id "a" and the second brings none, which covers both ways a task joins
// the list: overwriting a listed one and getting a new id.
constexpr std::string_view kSubmit =
    R"({"Title":"Data import","Body":"## Goal\nShip the importer\n## Steps\n1. read","Tasks":[)"
    R"({"Id":"a","Subject":"first","Status":"pending","ActiveForm":"doing first"},{"Subject":"second","Status":"pending"}]})";

class PlanApprovalTest : public testing::WikiAgentTest {
 protected:
  void SetUp() override {
    WikiAgentTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this check keeps the code
    // below from using an agent that may not have started.
    if (HasFatalFailure()) return;
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::AgentComponentMount m;
    m.CardID = "skill:plan-module";
    m.Kind = "skill";
    m.Enabled = true;
    c.Agent()->Session().Document().component_mounts.push_back(m);
  }
  // Takes the session mutex itself, so a test must not call it while it holds that lock.
  bool PlanFlag() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Document().plan_approval_pending;
  }
  // A mount that is listed but disabled counts as not mounted.
  bool Mounted(std::string_view card) {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    for (const domain::AgentComponentMount& m : c.Agent()->Session().Document().component_mounts) {
      if (m.CardID == card && m.Enabled) return true;
    }
    return false;
  }
  // Submits through the "plan_submit" call, as a caller outside a turn does. A failed assertion
  // leaves only this helper, so a test that depends on the pending plan checks for it afterwards.
  void Submit() {
    zb::Result<std::string> made = c.Call<std::string>("plan_submit", Payload(std::string(kSubmit)));
    ASSERT_TRUE(made) << made.error().Text();
  }
  // Answers through the confirmations service without a turn, so only the resolution is exercised.
  // The lambda writes r by reference, so Run has to finish it before r is returned.
  interact::PlanResolution Resolve(std::string_view answer) {
    interact::PlanResolution r;
    c.Run([&](const wa::ContextPtr& ctx) {
      r = c.Agent()->Services().confirmations.plan->AnswerPlanApproval(ctx, answer);
    });
    return r;
  }
};

// All cases run on one agent and one card store, so each sets the tasks, the goal and the workflow
// anew and submits a fresh plan.
TEST_F(PlanApprovalTest, EachDecisionAndEveryAnswerThatDecidesNone) {
  struct Case {
    std::string name, answer;
    bool goal_before = false, workflow_before = false;
    std::string decision, status, body;
    // These count the plan's own tasks after the answer: 0 and 2 when they were approved, 2 and 0
    // when a workflow takes over the work, 0 and 0 after a rejection.
    std::size_t pending = 0, approved = 0;
    bool map = false;      // a workflow map made of the plan and taken
    std::string log = {};  // a line the resolution logs
  };
  const std::string body(kBody);
  // An empty editedPlan keeps the submitted body, and a rejection ignores an edited one. An answer
  // that cannot be decoded, or that names no known decision, counts as a rejection, so nothing
  // starts by mistake.
  const Case cases[] = {
      {"edit unchanged", R"({"decision":"edit","editedPlan":""})", false, false, "edit", "approved", body, 0, 2},
      {"approve edited", R"({"decision":"approve","editedPlan":"new body"})", false, false, "approve", "approved",
       "new body", 0, 2},
      {"reject keeps the body", R"({"decision":"reject","editedPlan":"new body","feedback":"no"})", false, false,
       "reject", "rejected", body, 0, 0},
      {"goal already active", R"({"decision":"confirm_goal"})", true, false, "confirm_goal", "approved", body, 0, 2,
       false, "agent: confirm_goal skipped — goal already active"},
      {"unknown decision", R"({"decision":"later","editedPlan":"x"})", false, false, "reject", "rejected", body, 0, 0,
       false, "agent: unknown plan approval decision, rejecting"},
      {"undecodable", "not json", false, false, "reject", "rejected", body, 0, 0, false,
       "agent: failed to unmarshal plan approval answer"},
      {"workflow already active", R"({"decision":"start_workflow"})", false, true, "start_workflow", "approved", body,
       2, 0, false, "agent: start_workflow skipped — workflow already active"},
      {"start workflow", R"({"decision":"start_workflow"})", false, false, "start_workflow", "approved", body, 2, 0,
       true, "agent: plan converted to workflow"},
  };
  for (const Case& k : cases) {
    {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      domain::RawSession& raw = c.Agent()->Session().Record().Raw();
      // The listed task shares the id "a" with the first submitted one but has another subject and
      // status, so an overwrite can be told from an addition.
      raw.Tasks = {domain::TurnTask{"a", "old", "completed", ""}};
      raw.Goal.reset();
      if (k.goal_before) {
        domain::SessionGoal g;
        g.Condition = "other";
        g.Confirmed = true;
        raw.Goal = g;
      }
      raw.ActiveWorkflow.reset();
      // A map id that is not empty is what makes the resolution skip the new workflow.
      if (k.workflow_before) raw.ActiveWorkflow = domain::ActiveWorkflow{"map-x", ""};
    }
    Submit();
    // The request id and the card id are taken before the answer, as the checks below compare
    // against them.
    const session::PlanState before = Plan();
    ASSERT_TRUE(PlanFlag()) << k.name;
    // The log grows over all cases, so the line is counted before and after instead of being
    // expected once.
    const int logged = c.LogCount(k.log);
    const interact::PlanResolution r = Resolve(k.answer);
    const session::PlanState after = Plan();
    EXPECT_EQ(r.decision, k.decision) << k.name;
    EXPECT_EQ(r.request_id, before.RequestID) << k.name;
    EXPECT_EQ(after.Status, k.status) << k.name;
    EXPECT_EQ(after.Plan, k.body) << k.name;
    EXPECT_EQ(after.PendingTasks.size(), k.pending) << k.name;
    EXPECT_EQ(after.ApprovedTasks.size(), k.approved) << k.name;
    // The resolution returns only tasks it approved. For start_workflow that is none, although two
    // stay pending in the plan.
    EXPECT_EQ(r.tasks.size(), k.approved) << k.name;
    EXPECT_FALSE(PlanFlag()) << k.name;
    if (!k.log.empty()) {
      EXPECT_EQ(c.LogCount(k.log), logged + 1) << k.name;
    }
    // The card follows the plan: its status, and its tasks while pending.
    const std::string card = wiki->Raw(before.PlanCardID);
    EXPECT_NE(card.find("  status: " + k.status + "\n"), std::string::npos) << k.name << card;
    // The card lists pending and approved tasks alike, so "a" is missing only after a rejection,
    // where both counts are 0.
    EXPECT_EQ(card.find("{\"id\":\"a\"") != std::string::npos, k.pending + k.approved > 0) << k.name << card;
    // Approved tasks join the list: "a" overwrites the listed one, the
    // other gets a new id.
    const std::vector<domain::TurnTask> tasks = Raw().Tasks;
    if (k.approved > 0) {
      // One listed task plus two approved ones makes 2, not 3, because "a" replaces the old entry
      // in its place.
      ASSERT_EQ(tasks.size(), 2u) << k.name;
      EXPECT_EQ(tasks[0].Subject, "first") << k.name;
      EXPECT_EQ(tasks[0].ActiveForm, "doing first") << k.name;
      EXPECT_EQ(tasks[1].ID.size(), 32u) << k.name;
      // The caller gets the same generated id that the session stored, so later updates of the
      // task find it.
      EXPECT_EQ(r.tasks[1].ID, tasks[1].ID) << k.name;
    } else {
      EXPECT_EQ(tasks.size(), 1u) << k.name;
    }
    const std::string map_id = "workflow-" + before.PlanCardID;
    // With a workflow already active the resolution returns before it asks for a map, so the
    // project must not see one either.
    EXPECT_EQ(wiki->Saw("map " + map_id), k.map) << k.name;
    if (k.map) {
      EXPECT_TRUE(map_id.starts_with("workflow-plan-data-import-")) << map_id;
      // The destination is the line under the body's "## Goal" heading, not the title "Data
      // import". The map links back to the plan card and repeats the whole body.
      EXPECT_EQ(wiki->Raw(map_id), "---\nid: " + map_id +
                                       "\ntype: workflow\nstatus: doing\ndestination: Ship the importer\n"
                                       "data:\n  coding: true\n---\n\n**Plan:** [[" +
                                       before.PlanCardID + "]]\n\n" + body + "\n");
      ASSERT_TRUE(Raw().ActiveWorkflow) << k.name;
      EXPECT_EQ(Raw().ActiveWorkflow->MapCardID, map_id);
      EXPECT_EQ(Raw().ActiveWorkflow->WorktreeID, "wt-" + map_id);
    }
    if (k.goal_before) {
      // The running goal is kept as it was, although the plan's tasks were still approved.
      EXPECT_EQ(Raw().Goal->Condition, "other") << k.name;
    }
  }
}

TEST_F(PlanApprovalTest, AConfirmedGoalIsMadeOfThePlan) {
  Submit();
  const std::string card = Plan().PlanCardID;
  EXPECT_EQ(Resolve(R"({"decision":"confirm_goal","feedback":"go"})").feedback, "go");
  const std::optional<domain::SessionGoal> goal = Raw().Goal;
  ASSERT_TRUE(goal);
  // Condition and interpreted goal both hold the plan's body word for word; no model rewrites it.
  EXPECT_EQ(goal->Condition, kBody);
  EXPECT_EQ(goal->InterpretedGoal, kBody);
  // The plan asks for no budget of its own: GoalBudget gets 0 and the agent kind's MaxTurns, which
  // comes to 200 here.
  EXPECT_EQ(goal->MaxTurns, 200);
  EXPECT_EQ(goal->TurnCount, 0);
  EXPECT_TRUE(goal->Confirmed);
  EXPECT_EQ(goal->Status, "active");
  // The goal keeps the card's id, which ties it to the plan it was made from.
  EXPECT_EQ(goal->PlanCardIDs, std::vector<std::string>{card});
  EXPECT_TRUE(Mounted(components::kGoalModeCard));
  EXPECT_EQ(Plan().ApprovedTasks.size(), 2u);
  EXPECT_EQ(c.LogCount("agent: plan confirmed as goal"), 1);
}

TEST_F(PlanApprovalTest, OnlyTheWaitingPlanOfTheGivenRequestIsShownOrExpires) {
  Submit();
  const session::PlanState plan = Plan();
  const interact::Confirmations& h = c.Agent()->Services().confirmations;
  // A request for another plan is not shown, so no turn waits for it.
  c.Run([&](const wa::ContextPtr& ctx) {
    // The request id is compared before anything is recorded, so the failure must leave no pending
    // interaction behind, as the next block checks.
    zb::Status shown = h.plan->ShowPlanApproval(ctx, "turn-1", "another-request");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().Text(), "plan_submit: no plan awaits approval");
  });
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    EXPECT_FALSE(c.Agent()->Session().Document().pending_interaction);
  }
  c.Run([&](const wa::ContextPtr& ctx) { h.plan->DropPlanApproval(ctx, "another-request"); });
  EXPECT_EQ(Plan().Status, "pending_approval");
  EXPECT_TRUE(PlanFlag());
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    // An approved task is put in by hand to show that expiry clears the pending tasks only.
    c.Agent()->Session().Document().plan.ApprovedTasks = {domain::Task{"k", "kept", "pending", ""}};
  }
  c.Run([&](const wa::ContextPtr& ctx) { h.plan->DropPlanApproval(ctx, plan.RequestID); });
  EXPECT_EQ(Plan().Status, "rejected");
  EXPECT_TRUE(Plan().PendingTasks.empty());
  EXPECT_EQ(Plan().ApprovedTasks.size(), 1u);
  EXPECT_FALSE(PlanFlag());
  // The card is not rewritten, and a plan no longer waiting does not expire.
  EXPECT_NE(wiki->Raw(plan.PlanCardID).find("  status: pending_approval\n"), std::string::npos);
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    // The status is set by hand so that the last drop meets a plan that is no longer waiting.
    c.Agent()->Session().Document().plan.Status = "approved";
  }
  c.Run([&](const wa::ContextPtr& ctx) { h.plan->DropPlanApproval(ctx, ""); });
  EXPECT_EQ(Plan().Status, "approved");
}

TEST_F(PlanApprovalTest, AnAnswerAfterARestartIsResolvedByTheAgent) {
  Submit();
  const session::PlanState plan = Plan();
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    // The empty turn id stands for the state after a restart: the session still remembers the
    // question, but no turn is waiting for its answer.
    c.Agent()->Session().Document().pending_interaction =
        session::PendingInteraction{"", "t-plan-" + plan.RequestID, plan.RequestID, "plan_approval", {}};
  }
  // AnswersJson is a JSON text inside a JSON string, hence the escaped quotes. The raw string is
  // broken off to insert the request id.
  zb::Result<zs::Any> answered = c.Call<zs::Any>(
      "turn_answer", Payload(R"({"AnswersJson":"{\"decision\":\"approve\"}","RequestId":")" + plan.RequestID + "\"}"));
  // The error text "EOF" is accepted as well as a value; whether the answer took effect is decided
  // by the checks below.
  ASSERT_TRUE(answered || answered.error().Text() == "EOF") << answered.error().Text();
  EXPECT_EQ(Plan().Status, "approved");
  EXPECT_EQ(Plan().ApprovedTasks.size(), 2u);
  EXPECT_FALSE(PlanFlag());
  // The lock is taken only now because PlanFlag() above locks the same mutex itself.
  std::lock_guard lock(c.Agent()->Session().Mutex());
  EXPECT_FALSE(c.Agent()->Session().Document().pending_interaction);
}

TEST_F(PlanApprovalTest, TheTurnShowsTheRequestAndWaitsForTheAnswer) {
  testing::RunTurnsOfferingAgentTool(
      c, "prov-plan-approval", "plan_submit",
      R"({"type":"object","properties":{"Title":{"type":"string"},"Body":{"type":"string"}}})");
  // The script gives the model two replies: the tool call, which makes the turn wait, and the text
  // that ends it after the answer.
  testing::ScriptToolCallThenText(
      "plan_submit",
      R"({"Title":"Retry","Body":"1. wrap","Tasks":[{"Id":"t1","Subject":"wrap","Status":"completed"}]})", "Working.");
  std::string turn_id;
  // The user's turn is recorded in the session before the run starts on the same input.
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "plan it";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    zb::Result<std::string> started = c.Agent()->Run().StartTurnWithName(ctx, "", in);
    ASSERT_TRUE(started) << started.error().Text();
    turn_id = *started;
  });
  // Returns a copy made under the lock, as the turn changes the field while the test polls it.
  auto pending = [&] {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Document().pending_interaction;
  };
  ASSERT_TRUE(Eventually([&] { return pending().has_value(); }));
  const session::PlanState plan = Plan();
  const session::PendingInteraction asked = *pending();
  EXPECT_EQ(asked.Type, "plan_approval");
  EXPECT_EQ(asked.RequestID, plan.RequestID);
  EXPECT_EQ(asked.StepID, asked.TurnID + "-plan-" + plan.RequestID);
  // The submission named no policy, yet the request carries the default one. goalActive is false
  // because the session has no goal.
  EXPECT_EQ(JSON(zs::Any(asked.Task)),
            R"({"editable":true,"goalActive":false,"plan":"1. wrap","policy":{"Mode":"default","AllowedPrompts":[]},)"
            R"("tasks":[{"activeForm":"","id":"t1","status":"completed","subject":"wrap"}],"title":"Retry"})");
  // The request is a step of the turn, numbered in the session's order.
  bool recorded = false;
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    for (const domain::Step& step : c.Agent()->Session().Record().Steps()) {
      // A step found with Seq 0 would have been recorded without a number from AllocSeq.
      recorded = recorded || (step.ID == asked.StepID && step.Seq > 0);
    }
  }
  EXPECT_TRUE(recorded);
  // The turn status carries the payload while the plan waits.
  std::optional<domain::TurnPlanApprovalRequestedPayload> shown = c.Agent()->Snapshot()->turn_status.PlanApproval;
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->RequestID, plan.RequestID);
  EXPECT_EQ(shown->Plan, "1. wrap");
  EXPECT_TRUE(shown->Editable);
  // The payload is built from the plan alone, which does not know the turn that shows it.
  EXPECT_EQ(shown->TurnID, "");

  zb::Result<zs::Any> answered = c.Call<zs::Any>(
      "turn_answer", Payload(R"({"AnswersJson":"{\"decision\":\"approve\"}","RequestId":")" + plan.RequestID + "\"}"));
  ASSERT_TRUE(answered || answered.error().Text() == "EOF") << answered.error().Text();
  // The answer's call may return before the turn is done, so the test waits for the end of the run
  // before it reads the results.
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  EXPECT_EQ(Plan().Status, "approved");
  EXPECT_FALSE(c.Agent()->Plans().BuildPlanApprovalPayload());
  EXPECT_FALSE(c.Agent()->Snapshot()->turn_status.PlanApproval);
  // The approved task joined the list (finished, it is archived at the
  // turn's end).
  ASSERT_EQ(Plan().ApprovedTasks.size(), 1u);
  EXPECT_EQ(Plan().ApprovedTasks[0].ID, "t1");
  EXPECT_TRUE(Raw().TaskHistory.contains("t1") || (Raw().Tasks.size() == 1 && Raw().Tasks[0].ID == "t1"));
  const std::vector<llmclient::testing::RecordedRequest> requests =
      llmclient::testing::FakeProvider::Shared().Requests();
  // The first request led to the tool call. The second was sent after the approval, so it is the
  // one that carries the tool's result.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Plan approved. Proceed with execution."), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[1].body.find("create_task"), std::string::npos) << requests[1].body;
}

}  // namespace plan_approval_test
}  // namespace quillnest::agent
