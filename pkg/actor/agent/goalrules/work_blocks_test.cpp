/*
 * Pins the exact wording of the goal, bound-task, workflow and task-board blocks by comparing the
 * returned strings with literal text. The Goal and Assistant helpers build the state that a case
 * then adjusts, and kPrompts supplies prompts short enough to recognise in the output. Where a
 * block is compared in full, its blank lines and the order of its parts are under test too, so a
 * change to the wording has to be made here as well. The other checks look only at the start, the
 * end or a missing piece of a block.
 */
#include "pkg/actor/agent/goalrules/work_blocks.h"

#include <gtest/gtest.h>

namespace quillnest::agent::goalrules {
namespace work_blocks_test {

// The slots of the third prompt are filled in order: decision, reason, evidence. The prompt has
// its own newline after the evidence, so the inserted list must not end with one. "CHECK" is also
// part of "CHECK-BOUND", so a search for "CHECK" that finds nothing rules out both check prompts.
const GoalPrompts kPrompts{"CHECK", "CHECK-BOUND", "## Previous\n- D: %s\n- R: %s\n- E:\n%s\n"};

// The condition and the interpreted goal differ on purpose here: the text in a block shows which
// of the two was used.
domain::SessionGoal Goal(bool confirmed, int max_turns, int used) {
  domain::SessionGoal g;
  g.Condition = "tests pass";
  g.InterpretedGoal = "All tests pass";
  g.Confirmed = confirmed;
  g.MaxTurns = max_turns;
  g.TurnCount = used;
  g.Status = "active";
  return g;
}

domain::Turn Assistant(std::optional<domain::TurnAssessment> assessment) {
  domain::Turn t;
  t.Role = "assistant";
  t.Assessment = std::move(assessment);
  return t;
}

TEST(GoalBlockTest, AConfirmedGoalShowsItsBudgetTheLatestAssessmentAndTheCheck) {
  domain::TurnAssessment earlier{"continue", "half done", {"a.go", "b.go"}, {}};
  // The newest turn has no assessment, so the block must look past it to the older one to print
  // "half done".
  const std::vector<domain::Turn> turns = {Assistant(earlier), Assistant(std::nullopt)};
  std::optional<std::string> block = GoalBlockText(Goal(true, 10, 9), turns, kPrompts);
  ASSERT_TRUE(block);
  // With 9 of 10 turns used there is no budget warning yet; the text ends with the check prompt.
  EXPECT_EQ(*block,
            "## Active Goal\n\nAll tests pass\n\n- Turn limit: 10\n- Turns used: 9\n- Status: active\n"
            "\n## Previous\n- D: continue\n- R: half done\n- E:\n- a.go\n- b.go\n"
            "\nCHECK\n");
  // The warning starts when the used turns reach the limit, here 10 of 10, and it stands after the
  // check prompt.
  block = GoalBlockText(Goal(true, 10, 10), {}, kPrompts);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->ends_with("\nCHECK\n\n⚠️ Turn budget exhausted. Wrap up and report status.\n")) << *block;
}

TEST(GoalBlockTest, NoEvidenceNoTextAndAnUnsubmittedGoal) {
  EXPECT_EQ(FormatGoalPreviousAssessment(kPrompts.previous_assessment, {"continue", "why", {}, {}}),
            "## Previous\n- D: continue\n- R: why\n- E:\n- (none provided)\n");
  domain::SessionGoal empty = Goal(true, 10, 0);
  // With neither a condition nor an interpreted goal there is nothing to show, so the result is
  // none even though the goal is confirmed.
  empty.Condition.clear();
  empty.InterpretedGoal.clear();
  EXPECT_FALSE(GoalBlockText(empty, {}, kPrompts));

  domain::SessionGoal unsubmitted = Goal(false, 10, 0);
  // An empty interpreted goal makes the block fall back to the condition, "tests pass", and an
  // empty status drops the status line.
  unsubmitted.InterpretedGoal.clear();
  unsubmitted.Status.clear();
  std::optional<std::string> block = GoalBlockText(
      unsubmitted, std::vector<domain::Turn>{Assistant(domain::TurnAssessment{"x", "y", {}, {}})}, kPrompts);
  ASSERT_TRUE(block);
  EXPECT_TRUE(
      block->starts_with("## Active Goal\n\ntests pass\n\n- Turn limit: 10\n- Turns used: 0\n\n"
                         "**The goal is not yet submitted.**"))
      << *block;
  EXPECT_NE(block->find("`goal_card_submit`"), std::string::npos);
  // An unconfirmed goal gets neither the check nor the previous assessment, although the turn
  // passed in carries one.
  EXPECT_EQ(block->find("CHECK"), std::string::npos);
  EXPECT_EQ(block->find("## Previous"), std::string::npos);
}

TEST(GoalBlockTest, ABoundGoalShowsTheCardAndTheWorkersOwnCheck) {
  // The budget is used up here too, 10 of 10, but the expected text of a bound goal has no warning
  // line.
  domain::SessionGoal g = Goal(true, 10, 10);
  g.BoundTaskCardID = "task-7";
  const std::string worker = BoundTaskGoalBlockText(g, "Do the thing.", "- task-7 (doing)", true, kPrompts);
  EXPECT_EQ(worker,
            "## Bound Task Card\n\n- Card ID: task-7\n- This goal is an existing task card.\n\n### Task card body\n\n"
            "Do the thing.\n\n### Card status tree\n\n- task-7 (doing)\n\n- Turn limit: 10\n- Turns used: 10\n"
            "- Status: active\n\nAfter completing this task card and every necessary child task, call "
            "`project.wiki_set_status` to set the current task card to `done` before calling completion "
            "assessment.\nCHECK-BOUND\n");
  // Only the closing prompt depends on the worker flag: a delegated agent gets the bound check,
  // another agent the ordinary one.
  const std::string top = BoundTaskGoalBlockText(g, "b", "t", false, kPrompts);
  EXPECT_TRUE(top.ends_with("assessment.\nCHECK\n")) << top;
  // Without confirmation the block stops after the status line, so the instruction to set the card
  // to done is left out along with the check.
  g.Confirmed = false;
  EXPECT_TRUE(BoundTaskGoalBlockText(g, "b", "t", true, kPrompts).ends_with("- Status: active\n"));
}

TEST(WorkflowBlockTest, EachProjectAnswerGivesItsLines) {
  std::vector<domain::FrontierTaskCard> two(2);
  two[0].ID = "t1";
  two[0].Status = "todo";
  two[1].ID = "t2";
  two[1].Status = "backlog";
  struct Case {
    const char* name;
    WorkflowView view;
    std::string tail;  // after the map line
  };
  // The rows follow the order in which the answers matter. An unreadable map hides the frontier
  // even when one is given, as the second row does with two cards. A frontier that could not be
  // read (nullopt) and one that is empty give different advice, and a card text without a status
  // simply loses the status line.
  const Case cases[] = {
      {"no project", {}, "- Progress: project state is temporarily unavailable; inspect the map before acting.\n"},
      {"map unreadable", {true, false, "", two}, "- Progress: unable to read map; inspect it before acting.\n"},
      {"frontier failed",
       {true, true, "---\nstatus: \"doing\"\n---\n", std::nullopt},
       "- Map status: doing\n- Frontier: unavailable; inspect task cards before assigning work.\n"},
      {"empty frontier",
       {true, true, "", std::vector<domain::FrontierTaskCard>{}},
       "- Frontier: none. Review current worker results and assess whether the overall goal is met; if not, extend "
       "the task tree.\n"},
      {"frontier",
       {true, true, "# no status\n", two},
       "- Frontier:\n  - t1 (todo)\n  - t2 (backlog)\n- Next: review pending workers, then assign only appropriate "
       "frontier tasks.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ActiveWorkflowBlockText("map-1", c.view), "## Active Workflow\n\n- Map: map-1\n" + c.tail) << c.name;
  }
  EXPECT_TRUE(PendingWorkflowBlockText().starts_with("## Active Workflow\n\n- No workflow started yet.\n"));
}

TEST(TaskBoardTest, OpenTasksAreMarkedByStatus) {
  // Only "in_progress" gets the half-filled mark and the active wording in brackets. "blocked" and
  // "pending" share the other mark, and the two closed tasks vanish without leaving a gap.
  const std::vector<domain::TurnTask> tasks = {
      {"1", "Write tests", "in_progress", "Writing tests"},
      {"2", "Ship", "blocked", ""},
      {"3", "Plan", "completed", ""},
      {"4", "Dropped", "cancelled", ""},
      {"5", "Review", "pending", ""},
  };
  std::optional<std::string> board = TaskBoardText(tasks);
  ASSERT_TRUE(board);
  EXPECT_EQ(*board, "## Current Task Board\n\n◐ Write tests (Writing tests)\n◯ Ship\n◯ Review\n");
  // When every task is closed the result is none, not a heading with nothing under it.
  EXPECT_FALSE(TaskBoardText({{"3", "Plan", "completed", ""}, {"4", "x", "cancelled", ""}}));
}

}  // namespace work_blocks_test
}  // namespace quillnest::agent::goalrules
