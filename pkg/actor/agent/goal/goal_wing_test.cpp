// The agent's goal: the engine's confirmation operations on an agent driven
// through a recording context, and the goal calls through a running
// container with a fake workspace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/goal/goal_wing.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/calls_container.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace goal_test {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

using testing::kActorID;

// Calls the fixture's function of the same name by its qualified name; unqualified, the call would
// pick this overload and recurse. Leaving `parent` empty gives a top-level agent, and the card
// review test passes "parent-agent" to get a child.
Actor::Config AgentConfig(const TempDir& dir, std::string parent = "") {
  Actor::Config cfg = testing::AgentConfig(dir);
  cfg.parent_agent_id = std::move(parent);
  return cfg;
}

// Writes the goal straight into the session record under the session lock, passing by the checks
// and the request id that the wing's own operations bring. The lock is taken here, so the tests
// call it before they open their own lock scope.
void SetGoal(Actor& a, domain::SessionGoal goal) {
  std::lock_guard lock(a.Session().Mutex());
  a.Session().Record().Raw().Goal = std::move(goal);
}
// Hands back a copy made under the lock, so an assertion reads one consistent snapshot and holds
// no reference into the record. A second call may see a newer state.
std::optional<domain::SessionGoal> GoalOf(Actor& a) {
  std::lock_guard lock(a.Session().Mutex());
  return a.Session().Record().Raw().Goal;
}

// Leaves `Confirmed` and `Status` at their defaults, the state in which an interpretation may
// still be submitted. Tests that need another starting point change the returned value before they
// install it.
domain::SessionGoal Unconfirmed(std::string condition = "make it faster") {
  domain::SessionGoal g;
  g.Condition = std::move(condition);
  g.MaxTurns = 200;
  return g;
}

TEST(AgentGoalTest, SubmittingAnInterpretationChecksTheGoalAndReplacesAnEarlierOne) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  const interact::Confirmations& hooks = a.Services().confirmations;
  ASSERT_NE(hooks.goal, nullptr);

  // No goal has been installed yet, so even a well-formed interpretation is refused.
  zb::Result<std::string> none = hooks.goal->SubmitGoal(ctx, R"({"InterpretedGoal":"x"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "goal_submit: no active goal");

  SetGoal(a, Unconfirmed());
  // An interpretation of spaces alone counts as empty, so the check can't be a plain test for zero
  // length.
  zb::Result<std::string> blank = hooks.goal->SubmitGoal(ctx, R"({"InterpretedGoal":"   "})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "goal_submit: InterpretedGoal is empty");
  EXPECT_FALSE(a.GoalSubmitPending().load()) << "nothing changes before a check fails";

  // Two submissions with no answer in between: the second is accepted while the first still waits,
  // and it replaces both the stored interpretation and the awaited request id.
  zb::Result<std::string> first = hooks.goal->SubmitGoal(ctx, R"({"InterpretedGoal":" p95 under 10ms "})");
  zb::Result<std::string> second = hooks.goal->SubmitGoal(ctx, R"({"InterpretedGoal":"p99 under 20ms"})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  // The ids must differ, because the id is all that tells a late expiry of the replaced question
  // from one for the current question.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(a.GoalSubmitPending().load());
  EXPECT_EQ(GoalOf(a)->InterpretedGoal, "p99 under 20ms");

  // The request step is announced with the goal as its task.
  ASSERT_TRUE(hooks.goal->ShowGoalSubmit(ctx, "turn-1", *second));
  // The expectations in the loop run only for a matching event. Without this flag, a run that
  // announced nothing would pass.
  bool announced = false;
  for (const auto& [kind, payload] : ctx->Events()) {
    const domain::StepEvent* e = payload.Get<domain::StepEvent>();
    // `Get` yields null for a payload of another type, so the null test has to come before `Kind`
    // is read.
    if (!e || e->Kind != "step.interaction_requested") continue;
    announced = true;
    EXPECT_EQ(e->StepID, "turn-1-goal-submit-" + *second);
    EXPECT_EQ(e->RequestID, *second);
    EXPECT_EQ(e->InteractionType, "goal_submit");
    // Asserted rather than expected, because the `at` lookups below rely on both entries being
    // there. The task carries the user's original condition beside the latest interpretation, not
    // the replaced one.
    ASSERT_EQ(e->Task.size(), 2u);
    EXPECT_EQ(*e->Task.at("condition").Get<std::string>(), "make it faster");
    EXPECT_EQ(*e->Task.at("interpretedGoal").Get<std::string>(), "p99 under 20ms");
  }
  EXPECT_TRUE(announced);

  // Another request id expires nothing; the pending one does.
  hooks.goal->DropGoalSubmit(ctx, *first);
  // The first id was superseded by the second submission, so dropping it must leave the newer wait
  // in place. Otherwise a stale expiry would cancel a question the user can still answer.
  EXPECT_TRUE(a.GoalSubmitPending().load());
  hooks.goal->DropGoalSubmit(ctx, *second);
  EXPECT_FALSE(a.GoalSubmitPending().load());
}

TEST(AgentGoalTest, OnlyAnExplicitApprovalOrEditConfirmsTheGoal) {
  // `status_before` is a column of its own because confirming fills in a status only where there
  // is none: "" becomes "active", while "ready_for_review" stays as it was.
  struct Case {
    std::string answer;
    std::string status_before;
    bool confirmed;
    std::string status_after;
  };
  // The last two rows, an object without a decision and text that isn't JSON, must act like a
  // rejection. Confirmation needs a decision that was actually read, never a default.
  const Case cases[] = {
      {R"({"decision":"approve"})", "", true, "active"},
      {R"({"decision":"edit","feedback":"ok"})", "", true, "active"},
      {R"({"decision":"approve"})", "ready_for_review", true, "ready_for_review"},
      {R"({"decision":"reject","feedback":"no"})", "", false, ""},
      {R"({})", "", false, ""},
      {"{not json", "", false, ""},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh agent, since a goal confirmed by one row would refuse the submission
    // of the next.
    TempDir dir;
    Actor a(AgentConfig(dir));
    auto ctx = std::make_shared<session::testing::RecordingContext>();
    domain::SessionGoal g = Unconfirmed();
    g.Status = c.status_before;
    SetGoal(a, g);
    zb::Result<std::string> id = a.Goal().ApplyGoalSubmit(ctx, "p95 under 10ms");
    ASSERT_TRUE(id) << id.error().Text();
    const interact::SubmitResolution r = a.Goal().ResolveGoalSubmit(ctx, c.answer);
    // The id matches even for the unparsable answer, so it comes from the recorded wait and not
    // from the answer text.
    EXPECT_EQ(r.request_id, *id) << c.answer;
    // A rejection or an unreadable answer ends the wait just as an approval does; only the
    // confirmed mark and the status tell them apart.
    EXPECT_FALSE(a.GoalSubmitPending().load()) << c.answer;
    EXPECT_EQ(GoalOf(a)->Confirmed, c.confirmed) << c.answer;
    EXPECT_EQ(GoalOf(a)->Status, c.status_after) << c.answer;
  }

  // A confirmed goal names its interpretation when submitted again.
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  domain::SessionGoal g = Unconfirmed();
  g.Confirmed = true;
  g.InterpretedGoal = "p95 under 10ms";
  SetGoal(a, g);
  // The error must quote the stored "p95 under 10ms", not the "other" passed here, so the model
  // learns which interpretation is in force.
  zb::Result<std::string> again = a.Goal().ApplyGoalSubmit(ctx, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), R"(goal_submit: goal already confirmed (interpretedGoal="p95 under 10ms"))");
}

// A goal or plan request whose save the store refuses is not shown to the
// user: the turn's hook fails with the turn's error naming the store's, so
// the turn ends instead of waiting, and no answer is left pending.
TEST(AgentGoalTest, ARequestTheStoreCannotSaveIsNotShownAndFailsTheTurn) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  struct Case {
    std::string_view kind;
    std::string_view input;
  };
  for (const Case& c : {Case{"goal", R"({"InterpretedGoal":"p95 under 10ms"})"},
                        Case{"plan", R"({"Title":"The plan","Body":"1. do it"})"}}) {
    TempDir dir;
    // A switch shared by the test and the store. It starts off so that the submission itself goes
    // through, and the refusal then strikes only the step that shows the request.
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    Actor::Config cfg = AgentConfig(dir);
    // The right-hand side is evaluated before the assignment, so the refusing store wraps the one
    // the configuration already held.
    cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kReadOnly));
    Actor a(cfg);
    auto ctx = std::make_shared<session::testing::RecordingContext>();
    SetGoal(a, Unconfirmed());
    {
      std::lock_guard lock(a.Session().Mutex());
      // Mounted for both rows to keep the setup alike, though only the "plan" row submits a plan.
      domain::AgentComponentMount plan_skill;
      plan_skill.CardID = std::string(goalrules::kPlanModuleSkill);
      plan_skill.Enabled = true;
      a.Session().Document().component_mounts.push_back(plan_skill);
    }
    const interact::Confirmations& hooks = a.Services().confirmations;
    const bool goal = c.kind == "goal";
    zb::Result<std::string> id = goal ? hooks.goal->SubmitGoal(ctx, c.input) : hooks.plan->SubmitPlan(ctx, c.input);
    ASSERT_TRUE(id) << c.kind << ": " << id.error().Text();
    // Turned on only after the request id exists: from here a save fails, which is the moment
    // between recording a question and putting it before the user.
    refuse->store(true);
    zb::Status shown =
        goal ? hooks.goal->ShowGoalSubmit(ctx, "turn-1", *id) : hooks.plan->ShowPlanApproval(ctx, "turn-1", *id);
    ASSERT_FALSE(shown) << c.kind;
    EXPECT_EQ(shown.error().Text(), fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly)) << c.kind;
    std::lock_guard lock(a.Session().Mutex());
    EXPECT_FALSE(a.Session().Document().pending_interaction) << c.kind;
    // No announcement may have gone out either. The save therefore has to come before the event;
    // in the reverse order the user would see a question that the agent never stored.
    for (const auto& [kind, payload] : ctx->Events()) {
      const domain::StepEvent* e = payload.Get<domain::StepEvent>();
      EXPECT_FALSE(e && e->Kind == domain::kStepInteractionRequested) << c.kind;
    }
  }
}

// After a restart no turn waits for these answers: the agent applies them
// itself, so the decision is not lost with the closed question.
TEST(AgentGoalTest, AnAnswerKeptAcrossARestartIsAppliedByTheAgent) {
  {
    TempDir dir;
    Actor a(AgentConfig(dir));
    auto ctx = std::make_shared<session::testing::RecordingContext>();
    SetGoal(a, Unconfirmed());
    {
      std::lock_guard lock(a.Session().Mutex());
      // Puts the pending question in place by hand, with no turn running and no interpretation
      // submitted. The kind "goal_submit" and the request id "r-1" are what link the answer below
      // to the goal.
      a.Session().Document().pending_interaction = session::PendingInteraction{"", "q-1", "r-1", "goal_submit", {}};
    }
    ASSERT_TRUE(a.Run().HandleTurnAnswer(ctx, R"({"decision":"approve"})", "r-1"));
    EXPECT_TRUE(GoalOf(a)->Confirmed);
    EXPECT_EQ(GoalOf(a)->Status, "active");
  }
  // A workflow start that is declined drops its pending start.
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  {
    std::lock_guard lock(a.Session().Mutex());
    domain::PendingWorkflowStart start;
    start.MapCardID = "m";
    start.RequestID = "r-2";
    // The start and the pending question carry the same id, "r-2", which is also the id the answer
    // names. Declining has to remove both records, as checked at the end.
    a.Session().Record().Raw().PendingWorkflowStart = start;
    a.Session().Document().pending_interaction = session::PendingInteraction{"", "q-2", "r-2", "workflow_start", {}};
  }
  ASSERT_TRUE(a.Run().HandleTurnAnswer(ctx, R"({"decision":"reject"})", "r-2"));
  std::lock_guard lock(a.Session().Mutex());
  EXPECT_FALSE(a.Session().Record().Raw().PendingWorkflowStart.has_value());
  EXPECT_FALSE(a.Session().Document().pending_interaction.has_value());
}

TEST(AgentGoalTest, TheCompletionStepAndClearingTheGoal) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  SetGoal(a, Unconfirmed());
  a.Run().TurnEnd().ClearGoal(ctx);
  EXPECT_FALSE(GoalOf(a));
  a.Run().TurnEnd().EmitGoalCompletedStep(ctx, "turn-3", "");
  {
    std::lock_guard lock(a.Session().Mutex());
    const auto& steps = a.Session().Record().Steps();
    // Stops the test on an empty list, because `back` on an empty container is undefined.
    ASSERT_FALSE(steps.empty());
    const domain::Step& s = steps.back();
    EXPECT_EQ(s.Role, "system");
    EXPECT_EQ(s.Meta, "system");
    EXPECT_EQ(s.TurnID, "turn-3");
    EXPECT_TRUE(s.Closed);
    ASSERT_EQ(s.Content.size(), 1u);
    EXPECT_EQ(s.Content[0].Text, "Goal completed.");
  }
  std::vector<std::string> kinds;
  for (const auto& [kind, payload] : ctx->Events()) {
    // Filtering by turn id keeps events of the earlier goal removal out of the list, so the exact
    // comparison below covers the completion step alone: opened first, then closed.
    if (const domain::StepEvent* e = payload.Get<domain::StepEvent>(); e && e->TurnID == "turn-3") {
      kinds.push_back(e->Kind);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"step.opened", "step.closed"}));
}

// ---- The goal calls through a running container ----

struct AssignResp {
  domain::GoalSummary Goal;
};
ZARVO_RECORD(AssignResp, "goaltest", ZARVO_FIELD(Goal, "Goal", R"(json:"Goal")"));
struct SubmitReq {
  std::string InterpretedGoal;
};
ZARVO_RECORD(SubmitReq, "goaltest", ZARVO_FIELD(InterpretedGoal, "InterpretedGoal", R"(json:"InterpretedGoal")"));
struct ResumeReq {
  std::string Feedback;
};
ZARVO_RECORD(ResumeReq, "goaltest", ZARVO_FIELD(Feedback, "Feedback", R"(json:"Feedback")"));

using Container = testing::CallsContainer;

// Searches from the newest step backwards, skipping steps of other roles and user steps without
// content, and takes the first content part. When nothing matches, the result is empty and `meta`
// is left untouched.
std::string LastUserText(Actor& a, std::string* meta = nullptr) {
  std::lock_guard lock(a.Session().Mutex());
  const auto& steps = a.Session().Record().Steps();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->Role != "user" || it->Content.empty()) continue;
    if (meta) *meta = it->Meta;
    return it->Content[0].Text;
  }
  return {};
}

TEST(AgentGoalContainerTest, AnAssignedGoalIsConfirmedWithItsBudgetAndFirstTurn) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  domain::AgentInternalAssignGoalReq req;
  // `MaxTurns` is left unset, and the goal is still expected to come back with a budget of 200.
  req.Condition = "Fix the flaky test";
  req.PromptPrelude = "You work on card-7.";
  zb::Result<AssignResp> resp = c.Call<AssignResp>("internal_assign_goal", zs::Any(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Goal.MaxTurns, 200);
  EXPECT_TRUE(resp->Goal.Confirmed);
  EXPECT_EQ(resp->Goal.Status, "active");
  EXPECT_EQ(resp->Goal.Condition, "Fix the flaky test");
  // The prelude comes first and the condition last, divided by a rule line, as the user message
  // that opens the first turn.
  EXPECT_EQ(LastUserText(c.Agent()), "You work on card-7.\n\n---\n\nFix the flaky test");

  zb::Result<std::string> submit = c.Call<std::string>("goal_submit", zs::Any(SubmitReq{"x"}));
  ASSERT_FALSE(submit);
  // Looks for the message within the error text, where the direct calls of the earlier tests
  // compare the whole text.
  EXPECT_NE(submit.error().Text().find("goal_submit: goal already confirmed (interpretedGoal=\"\")"), std::string::npos)
      << submit.error().Text();

  // A top-level agent completes by itself and has no reviewer.
  domain::TurnAssessment assess;
  // The surrounding spaces are deliberate: a decision is accepted with padding around it.
  assess.Decision = " complete_candidate ";
  zb::Result<std::string> done = c.Call<std::string>("turn_assess", zs::Any(assess));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, "Turn assessment recorded.");
  assess.Decision = "ready_for_review";
  EXPECT_FALSE(c.Call<std::string>("turn_assess", zs::Any(assess)));

  // Resuming an active goal changes nothing.
  ASSERT_TRUE(c.Call<zs::Any>("internal_resume_from_review", zs::Any(ResumeReq{})));
  EXPECT_EQ(GoalOf(c.Agent())->Status, "active");
}

TEST(AgentGoalContainerTest, AGoalGivenAtCreationIsAssignedAtTheEndOfTheStart) {
  TempDir dir;
  Container c;
  Actor::Config cfg = AgentConfig(dir, "parent-agent");
  domain::AgentInternalAssignGoalReq goal;
  goal.Condition = "ship it";
  goal.MaxTurns = 5;
  goal.BoundTaskCardID = "card-1";
  cfg.spawn_goal = goal;
  c.Spawn(cfg);
  // The goal is assigned at the end of the start, which may come after `Spawn` returns, so the
  // test polls. It must stop here on failure because the next lines dereference the goal.
  ASSERT_TRUE(Eventually([&] { return GoalOf(c.Agent()).has_value(); }));
  EXPECT_EQ(GoalOf(c.Agent())->MaxTurns, 5);
  EXPECT_TRUE(GoalOf(c.Agent())->Confirmed);

  // A child bound to a card hands its work to review.
  domain::TurnAssessment assess;
  // The same decision that the top-level agent could record is refused here, and the error names
  // the card the goal is bound to.
  assess.Decision = "complete_candidate";
  zb::Result<std::string> refused = c.Call<std::string>("turn_assess", zs::Any(assess));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("goal is bound to task card \"card-1\""), std::string::npos);

  // A goal in review returns to work with the revise text.
  {
    // Sets the review state by hand, with a turn count of 3 so that the reset to 0 is visible. The
    // scope ends before the next call, whose handler needs the same lock.
    std::lock_guard lock(c.Agent().Session().Mutex());
    c.Agent().Session().Record().Raw().Goal->Status = "ready_for_review";
    c.Agent().Session().Record().Raw().Goal->TurnCount = 3;
  }
  ASSERT_TRUE(c.Call<zs::Any>("internal_resume_from_review", zs::Any(ResumeReq{})));
  EXPECT_EQ(GoalOf(c.Agent())->Status, "active");
  EXPECT_EQ(GoalOf(c.Agent())->TurnCount, 0);
  std::string meta;
  // The request carried no feedback, so a stock text stands in for it. The "review_reject" mark
  // sets the message apart from one typed by the user.
  EXPECT_EQ(LastUserText(c.Agent(), &meta), "Your previous work was rejected. Please revise.");
  EXPECT_EQ(meta, "review_reject");
}

struct TaskResp {
  domain::Task Task;
};
ZARVO_RECORD(TaskResp, "goaltest", ZARVO_FIELD(Task, "Task", R"(json:"Task")"));
struct TaskUpdate {
  std::string Id;
  std::string Status;
};
ZARVO_RECORD(TaskUpdate, "goaltest", ZARVO_FIELD(Id, "Id", R"(json:"Id")"),
             ZARVO_FIELD(Status, "Status", R"(json:"Status")"));
struct TaskID {
  std::string Id;
};
ZARVO_RECORD(TaskID, "goaltest", ZARVO_FIELD(Id, "Id", R"(json:"Id")"));

std::string PlanStatus(Actor& a) {
  std::lock_guard lock(a.Session().Mutex());
  return a.Session().Document().plan.Status;
}

TEST(AgentGoalContainerTest, TheTaskCallsChangeTheListAndCompleteAnApprovedPlanOnTheNextUpdate) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  domain::AgentTaskCreateReq blank;
  blank.Subject = "  ";
  zb::Result<TaskResp> refused = c.Call<TaskResp>("task_create", zs::Any(blank));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("create_task requires a non-empty Subject"), std::string::npos);

  std::vector<std::string> ids;
  // Three tasks are made, but only A and B go into the approved plan below. C stays outside it and
  // later serves as an unrelated update.
  for (std::string subject : {"A", "B", "C"}) {
    domain::AgentTaskCreateReq req;
    req.Subject = subject;
    zb::Result<TaskResp> made = c.Call<TaskResp>("task_create", zs::Any(req));
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->Task.Status, "pending");
    ids.push_back(made->Task.ID);
  }
  {
    std::lock_guard lock(c.Agent().Session().Mutex());
    session::PlanState& plan = c.Agent().Session().Document().plan;
    plan.Status = "approved";
    plan.ApprovedTasks = {{ids[0], "A", "pending", ""}, {ids[1], "B", "pending", ""}};
  }
  // A is completed while B is still pending, so the plan must stay "approved".
  ASSERT_TRUE(c.Call<TaskResp>("task_update", zs::Any(TaskUpdate{ids[0], "completed"})));
  EXPECT_EQ(PlanStatus(c.Agent()), "approved");
  zb::Result<TaskResp> cancelled = c.Call<TaskResp>("task_cancel", zs::Any(TaskID{ids[1]}));
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->Task.Status, "cancelled");
  EXPECT_EQ(PlanStatus(c.Agent()), "approved") << "cancelling does not complete the plan";
  // The plan is weighed again on an update, not on a cancel. With A completed and B cancelled,
  // this update of C completes the plan: a cancelled task counts as settled, and C being in
  // progress doesn't hold it back.
  ASSERT_TRUE(c.Call<TaskResp>("task_update", zs::Any(TaskUpdate{ids[2], "in_progress"})));
  EXPECT_EQ(PlanStatus(c.Agent()), "completed");

  ASSERT_TRUE(c.Call<zs::Any>("task_delete", zs::Any(TaskID{ids[2]})));
  // Deleting the same id twice is an error rather than a silent success.
  zb::Result<zs::Any> gone = c.Call<zs::Any>("task_delete", zs::Any(TaskID{ids[2]}));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("task not found: " + ids[2]), std::string::npos);
  std::lock_guard lock(c.Agent().Session().Mutex());
  // Three created less one deleted leaves two: cancelling B changed its status but kept it in the
  // list.
  EXPECT_EQ(c.Agent().Session().Record().Raw().Tasks.size(), 2u);
}

}  // namespace goal_test
}  // namespace quillnest::agent
