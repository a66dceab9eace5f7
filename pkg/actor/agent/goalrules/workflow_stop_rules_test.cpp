/*
 * Tests the rules for stopping a workflow on plain values: reading the stamp from a card, picking
 * the live children, and the two texts shown on refusal and on a failed merge. The children case
 * chains two functions, filtering a list with LiveChildOf and handing the result to
 * WorkflowChildrenError. The refusal is compared in full, since it tells its reader which calls to
 * make next.
 */
#include "pkg/actor/agent/goalrules/workflow_stop_rules.h"

#include <gtest/gtest.h>

namespace quillnest::agent::goalrules {
namespace workflow_stop_rules_test {

TEST(WorkflowStopRulesTest, TheStampIsReadFromTheFrontMatterOnly) {
  struct Case {
    std::string raw;
    std::string value;
    bool block;
  };
  // The second and third rows both expect an empty value with the flag set: a key that is present
  // but empty reads the same as one that is absent from the block. The remaining rows have no
  // complete block, so the flag is false even when a stamp line follows.
  const Case cases[] = {
      {"---\nid: m\ndata:\n  ownerWorktreeId: \"wt-1\"\n---\n\n# m\n", "wt-1", true},
      {"---\nid: m\nownerWorktreeId: ''\n---\n", "", true},
      {"---\nid: m\n---\n\nownerWorktreeId: wt-2\n", "", true},  // below the block: not the stamp
      {"---\nid: m\n", "", false},                               // no closing fence
      {"# m\nownerWorktreeId: wt-3\n", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    const auto [value, block] = OwnerWorktreeStampFromRaw(c.raw);
    EXPECT_EQ(value, c.value) << c.raw;
    EXPECT_EQ(block, c.block) << c.raw;
  }
}

TEST(WorkflowStopRulesTest, LiveChildrenAreListedInTheRefusal) {
  std::vector<domain::AgentRef> listed(4);
  // Of the four agents only the first qualifies: the second is being deleted, the third has
  // another parent, and the fourth is the owner itself, which has no parent set.
  listed[0].ID = "a-1";
  listed[0].ActorID = "aa";
  // The quotes in the name check that it appears escaped in the refusal.
  listed[0].DisplayName = "Worker \"one\"";
  listed[0].ParentAgentID = "owner";
  listed[1].ID = "a-2";
  listed[1].ParentAgentID = "owner";
  listed[1].DeletionStatus = "deleting";
  listed[2].ID = "a-3";
  listed[2].ParentAgentID = "someone-else";
  listed[3].ID = "owner";
  std::vector<domain::AgentRef> live;
  for (const domain::AgentRef& a : listed) {
    if (LiveChildOf(a, "owner")) live.push_back(a);
  }
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(WorkflowChildrenError(live, "owner"),
            "agent.workflow_stop: 1 workflow child agent(s) still exist: id=a-1 name=\"Worker \\\"one\\\"\" "
            "actorId=aa. Terminate each child before stopping: call workspace.agent_terminate with "
            "AgentActorId=<actorId above> and CallerAgentId=\"owner\" (an agent_review-approved worker is already "
            "cleaned up; approve instead only if its output should be kept), then retry workflow_stop");
}

TEST(WorkflowStopRulesTest, TheMergeFailureStepNamesTheCauseAndTheWayOut) {
  // The cause must stand between the fixed opening and the closing advice, set off by blank lines.
  const std::string text = WorktreeMergeFailureText("rebase conflict in a.go");
  EXPECT_TRUE(text.starts_with("Worktree auto-merge failed after goal completion.\n\nrebase conflict in a.go\n\n"))
      << text;
  EXPECT_TRUE(text.ends_with("(e.g. with /worktree exit or project.worktree_exit).")) << text;
}

}  // namespace workflow_stop_rules_test
}  // namespace quillnest::agent::goalrules
