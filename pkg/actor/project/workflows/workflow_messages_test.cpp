// The workflow updater's chat texts: the status update, the hints, the
// frontier message, the nudges and their endings.
#include "pkg/actor/project/workflows/workflow_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::project::wfmessages_test {
namespace {

// An empty agent leaves both the actor and the agent id empty, the shape of an orphaned card.
// Otherwise the actor id is derived from the agent, so "w1" shows up as "actor-w1".
WfWorkerEvent Ev(std::string agent, std::string task, std::string_view type, std::string branch = "") {
  WfWorkerEvent e;
  if (!agent.empty()) {
    e.ActorID = "actor-" + agent;
    e.AgentID = agent;
  }
  e.TaskCardID = std::move(task);
  e.EventType = std::string(type);
  e.WorktreeBranch = std::move(branch);
  return e;
}

// Written out again because the original is local to its source file; a change of wording there
// then fails here.
constexpr std::string_view kMandatory =
    "\nMandatory: every item above must reach an explicit disposition this turn \u2014 see your Workflow Tools for "
    "the review procedure and edge-case handling.";

// Pins the full text for one case. With no branch to name, the command falls back to "git merge
// <branch>" and the note on branchless workers closes the paragraph.
TEST(WorkflowMessages, LoneReadyWorkerWithoutBranch) {
  EXPECT_EQ(FormatWorkerEventSummary({Ev("w1", "t1", kWfEventReadyForReview)}),
            "Workflow status update (1 item):\n\n"
            "- Agent w1 (actor: actor-w1, task: t1): ready for review\n"
            "\nFor each ready_for_review worker above: first merge its branch into your own worktree (git merge "
            "<branch> \u2014 a true merge, not cherry-pick/squash), resolve conflicts, verify, then call "
            "workspace.agent_review to approve. The approve call verifies the merge landed and cleans up the child "
            "worktree. To reject with feedback, no git operation is needed \u2014 the system rebases the child for "
            "you. Workers without a branch (no-worktree / main-repo edits) write directly into the trunk \u2014 no "
            "merge is needed for them; just review and approve.");
}

// Checks fragments instead of whole texts, so each case shows only what it is about: what must
// appear, what must not, and whether the general closing paragraph is there.
TEST(WorkflowMessages, StatusUpdateParts) {
  struct Case {
    const char* name;
    std::vector<WfWorkerEvent> events;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
    bool mandatory;
  };
  // In the first case "git merge feat;" must be absent: the semicolon would only follow if the
  // shared branch were listed a second time. In the last, the failed worker has a branch that must
  // not show.
  const std::vector<Case> cases = {
      {"two ready workers on one branch",
       {Ev("w1", "t1", kWfEventReadyForReview, "feat"), Ev("w2", "t2", kWfEventReadyForReview, "feat")},
       {"Workflow status update (2 items):\n\n",
        "- Agent w1 (actor: actor-w1, task: t1): ready for review branch: feat\n",
        "worktree (git merge feat \u2014 a true merge"},
       {"git merge feat;", "Workers without a branch"},
       false},
      {"two branches in order",
       {Ev("w1", "t1", kWfEventReadyForReview, "b1"), Ev("w2", "t2", kWfEventReadyForReview, "b2")},
       {"(git merge b1; git merge b2 \u2014"},
       {},
       false},
      {"orphaned card",
       {Ev("", "t3", kWfEventOrphanedCard)},
       {"- Task card t3: orphaned review card\n", "\nFor each orphaned review card above: its worker agent no longer"},
       {"ready_for_review worker"},
       false},
      {"orphaned review",
       {Ev("w1", "t1", kWfEventOrphanReview)},
       {"- Agent w1 (actor: actor-w1, task: t1): orphaned review\n",
        "Call workspace.agent_terminate on the worker's ActorID"},
       {},
       false},
      {"failed and dead only",
       {Ev("w1", "t1", kWfEventFailed, "b1"), Ev("w2", "t2", kWfEventDead)},
       {"- Agent w1 (actor: actor-w1, task: t1): failed\n", "- Agent w2 (actor: actor-w2, task: t2): unresponsive\n"},
       {"branch: b1", "git merge"},
       true},
  };
  for (const Case& c : cases) {
    const std::string text = FormatWorkerEventSummary(c.events);
    for (const std::string& part : c.contains) EXPECT_NE(text.find(part), std::string::npos) << c.name << "\n" << text;
    for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.name << "\n" << text;
    // Two checks, because the ending alone would miss a general paragraph that slipped in before
    // another one.
    EXPECT_EQ(text.ends_with(kMandatory), c.mandatory) << c.name;
    EXPECT_EQ(text.find("Mandatory") != std::string::npos, c.mandatory) << c.name;
  }
}

// The ready events are first and third, yet they form one group, placed where the first of them
// stood.
TEST(WorkflowMessages, EventHints) {
  EXPECT_EQ(NudgeHintForEvents({Ev("w1", "t1", kWfEventReadyForReview), Ev("w2", "t2", kWfEventFailed),
                                Ev("w3", "t3", kWfEventReadyForReview)}),
            "review 2 ready for review, retry 1 failed");
  // The two orphan kinds share the verb "dispose" but have different labels, so they stay separate
  // groups. Both failed events name task "t2" and still count as two: the hint counts events, not
  // tasks.
  EXPECT_EQ(NudgeHintForEvents({Ev("", "t1", kWfEventOrphanedCard), Ev("", "t2", kWfEventOrphanedCard),
                                Ev("w1", "t1", kWfEventOrphanReview), Ev("w2", "t2", kWfEventFailed),
                                Ev("w3", "t2", kWfEventFailed), Ev("w4", "t4", kWfEventDead)}),
            "dispose 2 orphaned review cards, dispose 1 orphaned review, retry 2 failures, handle 1 unresponsive");
}

TEST(WorkflowMessages, FrontierMessageAndHints) {
  EXPECT_EQ(FormatFrontierMessage("m", {"a", "b", "c"}),
            "Map [[m]] has 3 frontier tickets ready:\n\n- [[a]]\n- [[b]]\n- [[c]]\n"
            "\nCheck: are these truly the right next tickets? Reorder if dependencies or priorities have shifted "
            "(depends_on via project.wiki_set_task_dependencies), defer any you do not start, then advance per your "
            "Workflow Tools.");
  // One id switches the heading to "ticket"; the start is enough here, since the closing check was
  // compared in full above.
  EXPECT_TRUE(FormatFrontierMessage("m", {"a"}).starts_with("Map [[m]] has 1 frontier ticket ready:\n\n- [[a]]\n"));
  EXPECT_EQ(NudgeHintForFrontier(0), "");
  EXPECT_EQ(NudgeHintForFrontier(1), "advance 1 frontier ticket");
  EXPECT_EQ(NudgeHintForFrontier(3), "advance 3 frontier tickets");
  EXPECT_EQ(WorkflowDoneMessage("m"),
            "Workflow m is done but still bound to you. Call workflow_stop (or have it unbound) to release the "
            "workflow.");
}

TEST(WorkflowMessages, NudgesAndEndings) {
  // Blank hints, whether empty or made of spaces and tabs, must give the prefix without a colon.
  // The last case shows that outer blanks are trimmed before the full stop is added.
  const std::vector<std::pair<std::string, std::string>> nudges = {
      {"", "We'll continue."},
      {" \t ", "We'll continue."},
      {NudgeHintForFrontier(3), "We'll continue: advance 3 frontier tickets."},
      {"  retry 1 failed ", "We'll continue: retry 1 failed."},
  };
  for (const auto& [hint, want] : nudges) EXPECT_EQ(MakeNudge(hint), want) << "[" << hint << "]";
  const std::string nudge = MakeNudge(NudgeHintForFrontier(3));
  // Plays the random source itself, so each ending is reached in turn instead of by chance.
  for (std::size_t i = 0; i < kNudgeEndings.size(); ++i) {
    std::size_t asked = 0;
    const std::string varied = VaryNudge(nudge, [&](std::size_t n) {
      asked = n;
      return i;
    });
    // The source must be offered the full range; a smaller bound would leave the later endings
    // undrawn without failing the next check.
    EXPECT_EQ(asked, 6u);
    EXPECT_EQ(varied, nudge + std::string(kNudgeEndings[i]));
  }
  EXPECT_EQ(VaryNudge(nudge, [](std::size_t) { return std::size_t{0}; }), nudge);
  // The loop compares against the same table that the code reads, so it can't notice a changed
  // text; this line pins one entry by its wording.
  EXPECT_EQ(kNudgeEndings[4], " (progress is stalled \u2014 we'll re-check what is actually blocking it)");
}

}  // namespace
}  // namespace quillnest::project::wfmessages_test
