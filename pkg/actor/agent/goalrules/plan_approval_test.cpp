/*
 * Checks the plan approval rules and the card body rule through tables of input and expected text,
 * without an actor. Answers go through the decoder and are compared field by field, including the
 * two flags that tell an undecodable answer from an unknown decision. Payloads are built first and
 * then turned into request objects, which are compared as JSON so that key names and nesting are
 * pinned as well. The task merge is checked on both of its results, the list changed in place and
 * the tasks returned.
 */
#include "pkg/actor/agent/goalrules/plan_approval.h"

#include <gtest/gtest.h>

#include "pkg/actor/agent/goalrules/goal_card.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::goalrules {
namespace plan_approval_test {

TEST(PlanAnswerTest, OnlyTheFiveDecisionsDecideAndEverythingElseRejects) {
  struct Case {
    std::string answer;
    // "-" stands for no policy at all, which an empty string could not express, since a selected
    // policy may have an empty mode.
    std::string decision, edited, feedback, mode;  // mode: the selected policy's, "-" for none
    bool undecodable, unknown;
  };
  // Compare the two rows with editedPlan "x": an explicit "reject" keeps it, the unknown "later"
  // drops it. The repeated key is refused even though its last value is "reject", and it is
  // reported as undecodable, not as unknown.
  const Case cases[] = {
      {R"({"decision":"approve"})", "approve", "", "", "-", false, false},
      {R"({"decision":"edit","editedPlan":"new","selectedPolicy":{"Mode":"auto"}})", "edit", "new", "", "auto", false,
       false},
      {R"({"decision":"confirm_goal","feedback":"go"})", "confirm_goal", "", "go", "-", false, false},
      {R"({"decision":"start_workflow"})", "start_workflow", "", "", "-", false, false},
      {R"({"decision":"reject","editedPlan":"x","feedback":"no"})", "reject", "x", "no", "-", false, false},
      {R"({"decision":"later","feedback":"hm","editedPlan":"x"})", "reject", "", "hm", "-", false, true},
      {R"({"feedback":"hm"})", "reject", "", "hm", "-", false, true},
      {R"({"decision":"approve","decision":"reject"})", "reject", "", "", "-", true, false},
      {"not json", "reject", "", "", "-", true, false},
  };
  for (const Case& c : cases) {
    const PlanAnswer a = DecodePlanAnswer(c.answer);
    EXPECT_EQ(a.decision, c.decision) << c.answer;
    EXPECT_EQ(a.edited_plan, c.edited) << c.answer;
    EXPECT_EQ(a.feedback, c.feedback) << c.answer;
    EXPECT_EQ(a.selected_policy ? a.selected_policy->Mode : "-", c.mode) << c.answer;
    EXPECT_EQ(a.decode_error.has_value(), c.undecodable) << c.answer;
    EXPECT_EQ(a.unknown_decision, c.unknown) << c.answer;
  }
}

TEST(PlanApprovalRequestTest, CarriesEveryTaskKeyAndTheDefaultPolicy) {
  const domain::TurnPlanApprovalRequestedPayload payload =
      PlanApprovalPayload("req-1", "the plan", {domain::PlanTaskRef{"a", "first", "d", {"b"}, "", ""}}, std::nullopt);
  EXPECT_EQ(payload.TurnID, "");
  EXPECT_TRUE(payload.Editable);
  ASSERT_TRUE(payload.Policy);
  EXPECT_EQ(payload.Policy->Mode, "default");
  const auto request = PlanApprovalRequest(payload, false);
  // The keys come out sorted because the request is a std::map. The task's description "d" and its
  // dependency "b" must not appear, and the policy keeps its capitalised keys, unlike the
  // request's own.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(zarvo::schema::Any(request)),
            R"({"editable":true,"goalActive":false,"plan":"the plan","policy":{"Mode":"default","AllowedPrompts":[]},)"
            R"("tasks":[{"activeForm":"","id":"a","status":"","subject":"first"}]})");
  domain::PlanPolicy policy{"auto", {domain::AllowedPrompt{"bash", "run tests"}}};
  const auto with_policy = PlanApprovalRequest(PlanApprovalPayload("r", "p", {}, policy), true);
  EXPECT_EQ(*zarvo::transport::MarshalJSON(with_policy.at("policy")),
            R"({"Mode":"auto","AllowedPrompts":[{"Tool":"bash","Prompt":"run tests"}]})");
  EXPECT_EQ(*zarvo::transport::MarshalJSON(with_policy.at("goalActive")), "true");
  EXPECT_FALSE(with_policy.contains("title"));
  const auto titled = PlanApprovalRequest(payload, false, "Release notes");
  EXPECT_EQ(*zarvo::transport::MarshalJSON(titled.at("title")), R"("Release notes")");
}

TEST(PlanTasksTest, AListedIDIsOverwrittenAndAMissingOneIsMade) {
  std::vector<domain::TurnTask> active = {{"a", "old", "completed", "x"}, {"z", "other", "pending", ""}};
  // PlanTaskRef lists the active form before the status, the reverse of TurnTask above, so "doing"
  // is the active form here and "pending" in the second entry is the status.
  const std::vector<domain::PlanTaskRef> pending = {{"a", "new", "described", {"z"}, "doing", ""},
                                                    {"", "fresh", "", {}, "", "pending"}};
  int n = 0;
  // The counter shows that new_id is not called for a task that brings its own id: the second task
  // gets "id-1", not "id-2".
  const std::vector<domain::Task> created =
      MergePlanTasks(active, pending, [&] { return "id-" + std::to_string(++n); });
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].ID, "a");
  EXPECT_EQ(created[1].ID, "id-1");
  EXPECT_EQ(created[1].Status, "pending");
  // Two tasks were listed and one was appended; "a" was overwritten at index 0, so the new task
  // lands at index 2, behind the untouched "z".
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].Subject, "new");
  EXPECT_EQ(active[0].Status, "");  // as submitted, even when empty
  EXPECT_EQ(active[0].ActiveForm, "doing");
  EXPECT_EQ(active[2].ID, "id-1");
}

TEST(PlanGoalTextTest, TheSectionRunsToTheNextHeadingAsDeepOrShallower) {
  struct Case {
    std::string body, want;
  };
  // The sections end at a heading of the same depth in the first two rows and at a shallower one
  // in the third. "#Goal" lacks the blank and "# Goals" is another word, so neither opens a
  // section. The bare "##" in the seventh row is no heading and therefore stays in the text.
  const Case cases[] = {
      {"## Goal\n*Ship the importer*\n## Steps\n1. x", "*Ship the importer*"},
      {"intro\n### Goal\n  first\n#### Detail\nmore\n### Next\nno", "first\n#### Detail\nmore"},
      {"### goal\na\n# Top\nb", "a"},
      {"## GOAL\n\n done \n", "done"},
      {"#Goal\nx\n##  \ny", ""},
      {"# Goals\nx", ""},
      {"## Goal\nrest\n##\nstill", "rest\n##\nstill"},
      {"no heading", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanGoalText(c.body), c.want) << c.body;
  // Without a goal section the title is used, trimmed; in the next line the section wins over the
  // title "T".
  EXPECT_EQ(WorkflowMapDestination("  Data import ", "no heading"), "Data import");
  EXPECT_EQ(WorkflowMapDestination("T", "## Goal\nShip\n## Steps"), "Ship");
  EXPECT_EQ(WorkflowMapID("plan-data-import-abcdef"), "workflow-plan-data-import-abcdef");
  EXPECT_EQ(WorkflowMapNotes("plan-x-1", "body"), "**Plan:** [[plan-x-1]]\n\nbody");
  EXPECT_EQ(WorkflowMapNotes("", "body"), "body");
}

TEST(TaskCardBodyTest, TheFrontMatterIsDroppedAndTheRestTrimmed) {
  struct Case {
    std::string raw, want;
  };
  // Front matter without an end is returned whole, and so is a text whose first line goes on after
  // the dashes. In the last row the leading line break is trimmed before the opening marker is
  // looked for, and the '\r' left after the closing one goes with the final trim.
  const Case cases[] = {
      {"---\nid: t1\nstatus: todo\n---\n\nFix the upload retry.\n", "Fix the upload retry."},
      {"  plain body \n", "plain body"},
      {"---\nid: t1\nno end", "---\nid: t1\nno end"},
      {"---not front matter\n---\nx", "---not front matter\n---\nx"},
      {"\n---\r\nid: t\r\n---\r\nbody\r\n", "body"},
  };
  for (const Case& c : cases) EXPECT_EQ(TaskCardBody(c.raw), c.want) << c.raw;
}

}  // namespace plan_approval_test
}  // namespace quillnest::agent::goalrules
