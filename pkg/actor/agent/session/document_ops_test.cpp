/*
 * Checks the undo side of the session's document changes: goal, permission mode, title, thinking
 * level, workflow start and plan approval. A change hands back what stood before it, and the
 * matching take-back call receives that together with a value or request ID naming the change to
 * undo. The first test puts a newer change in between and expects the take-back to do nothing; the
 * other two have no newer change and expect the earlier state to return. State is inspected
 * through Read, which passes both the record and the document.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {
namespace {

// The session is built directly in the caller's variable, so returning it by value involves no
// copy or move.
AgentSession MakeSession() { return AgentSession({"a1", "Scout", "coder", false}, nullptr, {}); }

// Confirmed is left at its default, so the goal still has to be interpreted and confirmed by the
// test.
domain::SessionGoal UnconfirmedGoal() {
  domain::SessionGoal goal;
  goal.Condition = "tests pass";
  return goal;
}

// A refused change is taken back only while no newer change came: the
// newer one is the next save's to write.
TEST(DocumentOpsTest, ATakeBackLeavesANewerChangeAlone) {
  // Lets one loop run the same rule over changes whose calls have different arguments and results.
  struct Case {
    const char* name;
    // Makes the first change, then a newer one, then takes the first back;
    // whether the take-back acted.
    std::function<bool(AgentSession&)> run;
    // Whether the session still holds the newer change.
    std::function<bool(const SessionRecord&, const DocumentState&)> newer_kept;
  };
  const std::vector<Case> cases = {
      {"goal interpretation",
       [](AgentSession& s) {
         s.ReplaceGoal(UnconfirmedGoal());
         // The result holds the goal's interpretation before this call. The request ID names the
         // change, so after "r2" has replaced "r1" a take-back for "r1" no longer matches.
         zarvo::base::Result<GoalInterpretationBefore> first = s.InterpretGoal("first", "r1");
         EXPECT_TRUE(first.has_value());
         EXPECT_TRUE(s.InterpretGoal("second", "r2").has_value());
         return s.TakeBackGoalInterpretation(*first, "r1");
       },
       [](const SessionRecord& rec, const DocumentState&) { return rec.Raw().Goal->InterpretedGoal == "second"; }},
      {"permission mode",
       [](AgentSession& s) {
         // The mode itself identifies the change: the take-back is for "plan", but the session now
         // holds "auto".
         auto before = s.OverridePermissionMode("plan");
         s.OverridePermissionMode("auto");
         return s.TakeBackPermissionMode("plan", before);
       },
       [](const SessionRecord&, const DocumentState& doc) { return doc.permission_mode == "auto"; }},
      {"title",
       [](AgentSession& s) {
         // The returned title is the one that was replaced. An empty optional would mean there is
         // nothing to take back, hence the check before it is used.
         std::optional<std::string> before = s.Retitle("first");
         EXPECT_TRUE(before.has_value());
         s.Retitle("second");
         return s.TakeBackRetitle("first", *before);
       },
       [](const SessionRecord&, const DocumentState& doc) { return doc.title == "second"; }},
      {"thinking level",
       [](AgentSession& s) {
         auto [before, unit] = s.SetThinkingLevel("p::m", {"low", "", 0});
         s.SetThinkingLevel("p::m", {"high", "", 0});
         // Compares the level as set with the one now stored for this model: "low" does not match
         // "high", so the earlier level is not restored.
         return s.TakeBackThinkingLevel("p::m", {"low", "", 0}, before);
       },
       [](const SessionRecord&, const DocumentState& doc) { return doc.thinking_registry.at("p::m").Mode == "high"; }},
      {"workflow start",
       [](AgentSession& s) {
         domain::PendingWorkflowStart first;
         first.MapCardID = "map-a";
         first.RequestID = "r1";
         std::string before = s.AwaitWorkflowStart(first);
         // The second start waits on the same map card and differs only in its request ID, so it
         // is the request ID that must protect it.
         domain::PendingWorkflowStart second = first;
         second.RequestID = "r2";
         s.AwaitWorkflowStart(second);
         return s.TakeBackWorkflowStartWait("r1", before);
       },
       [](const SessionRecord& rec, const DocumentState&) {
         return rec.Raw().PendingWorkflowStart && rec.Raw().PendingWorkflowStart->RequestID == "r2";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s = MakeSession();
    // Both checks are needed: the take-back must report that it did not act, and the newer value
    // must really be untouched.
    EXPECT_FALSE(c.run(s));
    EXPECT_TRUE(s.Read(c.newer_kept));
  }
}

// The goal's question lives with the goal: a refused confirmation reopens
// the question under its id, which then expires once.
TEST(DocumentOpsTest, ARefusedConfirmationReopensTheGoalsQuestion) {
  AgentSession s = MakeSession();
  s.ReplaceGoal(UnconfirmedGoal());
  ASSERT_TRUE(s.InterpretGoal("green build", "r1").has_value());
  // Closing returns the ID of the question that was open. It is kept as "r1" because the take-back
  // below needs it to open the same question again.
  ASSERT_EQ(s.CloseGoalQuestion(), "r1");
  const std::optional<GoalConfirmed> confirmed = s.ConfirmGoal();
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_TRUE(confirmed->activated);

  // Undoes the confirmation and reopens the question in one call, so the goal is not left
  // unconfirmed with no question to answer.
  ASSERT_TRUE(s.TakeBackGoalConfirmation(*confirmed, "r1"));
  s.Read([](const SessionRecord& rec, const DocumentState&) {
    EXPECT_FALSE(rec.Raw().Goal->Confirmed);
    EXPECT_EQ(rec.Raw().Goal->Status, "");
  });
  // An ID that is not the open question's has no effect. The right one succeeds once, and the
  // repeat returns false because the question is closed by then.
  EXPECT_FALSE(s.ExpireGoalQuestion("r2"));
  EXPECT_TRUE(s.ExpireGoalQuestion("r1"));
  EXPECT_FALSE(s.ExpireGoalQuestion("r1"));
}

// Taking back an approval puts back what its effects changed too: the plan
// waits again, without the tasks and the goal the approval made.
TEST(DocumentOpsTest, ATakenBackApprovalUndoesItsTasksAndGoal) {
  AgentSession s = MakeSession();
  domain::AgentComponentMount plan_skill;
  plan_skill.CardID = std::string(goalrules::kPlanModuleSkill);
  plan_skill.Enabled = true;
  s.StoreMounts({plan_skill}, std::nullopt);
  domain::PlanTaskRef task;
  task.ID = "t1";
  task.Subject = "write the parser";
  ASSERT_TRUE(s.SubmitPlanForApproval("Parser", "1. write it", {task}, std::nullopt, "p1").has_value());
  s.AttachPlanCardForApproval("plan-card");

  // Returned before the effects below take place, so it describes the state without the approved
  // tasks, the adopted goal and the ended wait.
  const PlanApprovalBefore before = s.AnswerPlanApproval(false, "", std::nullopt);
  EXPECT_EQ(s.ApprovePlanTasks([] { return std::string("unused"); }).size(), 1u);
  domain::SessionGoal goal;
  goal.Condition = "1. write it";
  EXPECT_TRUE(s.AdoptPlanGoal(goal));
  // The last effect of the approval; the pending flag checked below is therefore true only if the
  // take-back sets it again.
  s.EndPlanApprovalWait();

  ASSERT_TRUE(s.TakeBackPlanApproval(before));
  s.Read([](const SessionRecord& rec, const DocumentState& doc) {
    EXPECT_EQ(doc.plan.Status, goalrules::kPlanPendingApproval);
    EXPECT_TRUE(doc.plan_approval_pending);
    // The task is back among the plan's pending ones and gone from the session's list, so a second
    // approval would find it once and not twice.
    ASSERT_EQ(doc.plan.PendingTasks.size(), 1u);
    EXPECT_TRUE(rec.Raw().Tasks.empty());
    EXPECT_FALSE(rec.Raw().Goal.has_value());
  });
}

}  // namespace
}  // namespace quillnest::agent::session
