/*
 * Checks the session's turn-end operations on real sessions, reading the record back after each
 * call. Each test builds a small list of turns or tasks, runs one operation and compares the head,
 * the status, the goal or the task lists. The paired cases show where two operations differ: an
 * ended turn against a waiting one, a turn's end against a cancel, and a take-back with and
 * without a newer change. Sessions are made anew for each case, so no state passes between them
 * through the session.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {
namespace {

// Joins the two lists without dropping anything, so the number of segments shows whether the merge
// ran and what it was given.
AgentSession::SegmentMerge KeepBothSegments() {
  return [](std::span<const domain::SummarySegment> kept, std::span<const domain::SummarySegment> incoming) {
    std::vector<domain::SummarySegment> out(kept.begin(), kept.end());
    out.insert(out.end(), incoming.begin(), incoming.end());
    return out;
  };
}

// The default input is plain text, which the startable filter below accepts for a user turn; a
// test passes "/compact" to get a turn that is refused.
domain::Turn EndTurnOf(std::string id, std::string role, std::string user_input = "hi") {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.UserInput = std::move(user_input);
  return t;
}

// Fills each of the three parts a fold can take over: one segment, one compaction event and a
// message index above 0, since an index of 0 would not be stored.
domain::AgentTurnCompleteReq EngineDelta() {
  domain::AgentTurnCompleteReq delta;
  delta.SummarySegments.push_back(domain::SummarySegment{0, 3, 1, "new", 0, 0, ""});
  domain::CompactionEvent event;
  event.TurnID = "turn-2";
  delta.CompactionEvents.push_back(event);
  delta.NextIdx = 7;
  return delta;
}

// The end of a finished turn moves the head to the last turn, keeps the
// engine's results and lets the live turn go unless the turn still waits.
TEST(TurnEndOpsTest, AFinishedTurnIsFoldedIntoTheRecord) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting" : "ended");
    AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
    s.AppendTurnRecord(EndTurnOf("user-turn-1", "user"));
    s.AppendTurnRecord(EndTurnOf("turn-2", "assistant"));
    // The head is put back to the first turn so that the fold has to move it from 0 to 1, and the
    // returned old head can be told from the new one.
    s.MoveHeadTo(0);
    s.ShowRunningTurn("turn-2");
    domain::UsageData usage;
    usage.InputTokens = 12;
    const std::int32_t previous = s.FoldFinishedTurn(EngineDelta(), usage, waiting, KeepBothSegments());
    EXPECT_EQ(previous, 0);
    s.Read([&](const SessionRecord& rec, const DocumentState&) {
      EXPECT_EQ(rec.Turns().ActiveHead, 1);
      // The only value that depends on `waiting`; all other checks hold for both runs.
      EXPECT_EQ(rec.Status().TurnID, waiting ? "turn-2" : "");
      ASSERT_TRUE(rec.Status().Usage.has_value());
      EXPECT_EQ(rec.Status().Usage->InputTokens, 12);
      ASSERT_EQ(rec.Raw().SummarySegments.size(), 1u);
      EXPECT_EQ(rec.Raw().SummarySegments[0].Text, "new");
      EXPECT_EQ(rec.Raw().CompactionEvents.size(), 1u);
      EXPECT_EQ(rec.Raw().NextIdx, 7);
    });
  }
}

// A cancelled turn's fold rebuilds the published turn list even when the
// head does not move: the page learns of the cancel through it.
TEST(TurnEndOpsTest, ACancelledTurnsFoldRebuildsThePublishedTurns) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  s.AppendTurnRecord(EndTurnOf("user-turn-1", "user"));
  s.AppendTurnRecord(EndTurnOf("turn-2", "assistant"));
  // The head is already on the last turn, so a new version cannot come from the head having moved.
  s.MoveHeadTo(1);
  // This snapshot takes in all the changes so far. The version noted after it can then differ from
  // the next one only through the fold.
  s.TakeSnapshot();
  const std::uint64_t before = s.Snapshot()->session_version;
  s.FoldCancelledTurn(EngineDelta(), KeepBothSegments());
  s.TakeSnapshot();
  EXPECT_NE(s.Snapshot()->session_version, before);
  s.Read([](const SessionRecord& rec, const DocumentState&) {
    EXPECT_EQ(rec.Turns().ActiveHead, 1);
    EXPECT_EQ(rec.Raw().SummarySegments.size(), 1u);
    EXPECT_EQ(rec.Raw().CompactionEvents.size(), 1u);
    EXPECT_EQ(rec.Raw().NextIdx, 0) << "a cancel keeps no message index";
  });
}

// The user turn that starts next: a queued one between the finished turn's
// head and the last turn, or, while nothing runs, the head itself or the
// first startable turn after it.
TEST(TurnEndOpsTest, TheNextUserTurnBecomesTheHead) {
  // Stands in for the caller's rule on which turns may start: user turns, except for the one
  // command.
  const AgentSession::TurnFilter startable = [](const domain::Turn& t) {
    return t.Role == "user" && t.UserInput != "/compact";
  };
  struct Case {
    std::string name;
    std::vector<domain::Turn> turns;
    std::int32_t head;
    std::string goal_status;
    std::optional<std::string> started;  // the turn picked, none when none
    std::int32_t head_after;
  };
  // The third case has head 0 and skips the command turn at index 1, so "u3" at index 2 is picked
  // although "u4" could start too. In the fourth, "u2" could start, and only the goal's status
  // holds it back. With a head of -1 nothing is started, though the only turn could be.
  const std::vector<Case> cases = {
      {"the head is the last startable turn", {EndTurnOf("u1", "user")}, 0, "", "u1", 0},
      {"a command turn is not started", {EndTurnOf("u1", "user", "/compact")}, 0, "", std::nullopt, 0},
      {"the first startable turn after the head",
       {EndTurnOf("t1", "assistant"), EndTurnOf("u2", "user", "/compact"), EndTurnOf("u3", "user"),
        EndTurnOf("u4", "user")},
       0,
       "",
       "u3",
       2},
      {"a goal under review starts nothing",
       {EndTurnOf("t1", "assistant"), EndTurnOf("u2", "user")},
       0,
       "ready_for_review",
       std::nullopt,
       0},
      {"no head", {EndTurnOf("u1", "user")}, -1, "", std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
    for (const domain::Turn& t : c.turns) s.AppendTurnRecord(t);
    s.MoveHeadTo(c.head);
    // Without a status no goal is set at all, so those cases also cover a session that has none.
    if (!c.goal_status.empty()) {
      domain::SessionGoal goal;
      goal.Status = c.goal_status;
      (void)s.ReplaceGoal(goal);
    }
    const std::optional<domain::Turn> next = s.MoveHeadToNextStartable(startable, "ready_for_review");
    EXPECT_EQ(next ? std::optional<std::string>(next->ID) : std::nullopt, c.started);
    // The head is checked even when nothing starts, as a failed search must leave it where it was.
    EXPECT_EQ(s.Read([](const SessionRecord& rec, const DocumentState&) { return rec.Turns().ActiveHead; }),
              c.head_after);
  }

  // After a finished turn, the queued turn is looked for before the last
  // one, which is the finished turn's own.
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  for (const domain::Turn& t : {EndTurnOf("u1", "user"), EndTurnOf("u2", "user"), EndTurnOf("t3", "assistant")}) {
    s.AppendTurnRecord(t);
  }
  // With an old head of 0 and the last turn at index 2, index 1 is the only one tried.
  auto [queued, goal] = s.MoveHeadToQueuedTurn(0, startable);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->first, 1);
  EXPECT_EQ(queued->second.ID, "u2");
  EXPECT_FALSE(goal.has_value());
  // From an old head of 1 the search would begin at index 2, the last turn, which is left out; so
  // nothing is found.
  EXPECT_FALSE(s.MoveHeadToQueuedTurn(1, startable).first.has_value());
}

// A take-back undoes a refused change only while no newer change came.
TEST(TurnEndOpsTest, TakeBacksLeaveNewerChangesAlone) {
  struct Case {
    std::string name;
    std::function<void(AgentSession&)> change;     // the refused change
    std::function<void(AgentSession&)> newer;      // what came meanwhile; null: nothing
    std::function<void(AgentSession&)> take_back;  // the take-back
    std::function<std::string(const SessionRecord&)> read;
    std::string taken_back, kept_newer;
  };
  // A missing goal reads as "none", so it fails the comparison instead of reading an empty
  // optional.
  const auto goal_status = [](const SessionRecord& rec) { return rec.Raw().Goal ? rec.Raw().Goal->Status : "none"; };
  // Carries the old goal from the change to the take-back of the same run. It stands outside the
  // cases because both lambdas capture it by reference; each run writes it again before reading
  // it.
  std::optional<domain::SessionGoal> goal_before;
  const std::vector<Case> cases = {
      {"the goal's review mark",
       [&](AgentSession& s) {
         domain::SessionGoal goal;
         goal.Status = "active";
         (void)s.ReplaceGoal(goal);
         // The status goes from "active" to "ready_for_review". The take-back restores "active",
         // unless the newer mark has already made it "done".
         goal_before = s.MarkGoalStatus("ready_for_review", {});
       },
       [](AgentSession& s) { (void)s.MarkGoalStatus("done", {}); },
       [&](AgentSession& s) { s.TakeBackGoalStatus(goal_before, "ready_for_review"); }, goal_status, "active", "done"},
      {"a refused start's head and state",
       [](AgentSession& s) {
         s.AppendTurnRecord(EndTurnOf("u1", "user"));
         s.AppendTurnRecord(EndTurnOf("u2", "user"));
         // The newer change moves the head to 0, and the take-back then has to leave "running" in
         // place. Without it the state goes back to "idle".
         s.MoveHeadTo(1);
         s.SetLiveState("running");
       },
       [](AgentSession& s) { s.MoveHeadTo(0); }, [](AgentSession& s) { s.TakeBackRunningHead(0, "idle"); },
       [](const SessionRecord& rec) { return rec.Status().State; }, "idle", "running"},
  };
  for (const Case& c : cases) {
    // Each case runs twice, without and with the newer change, on a session of its own.
    for (const bool with_newer : {false, true}) {
      SCOPED_TRACE(c.name + (with_newer ? " after a newer change" : ""));
      AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
      c.change(s);
      if (with_newer) c.newer(s);
      c.take_back(s);
      EXPECT_EQ(s.Read([&](const SessionRecord& rec, const DocumentState&) { return c.read(rec); }),
                with_newer ? c.kept_newer : c.taken_back);
    }
  }
}

// A cancelled turn lets go of its completed tasks and its question; the
// turn's end also retires the cancelled ones.
TEST(TurnEndOpsTest, FinishedTasksMoveToTheHistory) {
  // One task for each outcome: completed, cancelled and still in progress. The ids differ from the
  // statuses, so the checks below can name them by their part in the test.
  const auto tasks = [] {
    std::vector<domain::TurnTask> out(3);
    out[0].ID = "done";
    out[0].Status = "completed";
    out[1].ID = "dropped";
    out[1].Status = "cancelled";
    out[2].ID = "open";
    out[2].Status = "in_progress";
    return out;
  };
  struct Case {
    std::string name;
    bool cancel;
    std::vector<std::string> open_after;
  };
  // The cancelled task tells the two operations apart: a turn's end moves it to the history, while
  // a cancel leaves it in the list, ahead of the open one.
  for (const Case& c : std::vector<Case>{{"a turn's end", false, {"open"}}, {"a cancel", true, {"dropped", "open"}}}) {
    SCOPED_TRACE(c.name);
    AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
    {
      // The tasks are written straight into the record, so the test takes the session lock itself.
      // The inner scope lets it go before the next session call.
      std::lock_guard lock(s.Mutex());
      s.Record().Raw().Tasks = tasks();
    }
    // A question is stored in both cases, so the last check shows that only the cancel removes it.
    s.AwaitInteraction(PendingInteraction{"turn-1", "s1", "r1", "ask", {}});
    std::vector<domain::TurnTask> before;
    if (c.cancel) {
      bool dropped = false;
      std::tie(before, dropped) = s.ReleaseCancelledTurn();
      EXPECT_TRUE(dropped);
    } else {
      before = s.RetireFinishedTasks();
    }
    // All three are expected in both cases, because the returned list is the one from before the
    // move.
    EXPECT_EQ(before.size(), 3u);
    s.Read([&](const SessionRecord& rec, const DocumentState& doc) {
      std::vector<std::string> open;
      for (const domain::TurnTask& t : rec.Raw().Tasks) open.push_back(t.ID);
      EXPECT_EQ(open, c.open_after);
      EXPECT_TRUE(rec.Raw().TaskHistory.contains("done"));
      EXPECT_EQ(doc.pending_interaction.has_value(), !c.cancel);
    });
  }
}

}  // namespace
}  // namespace quillnest::agent::session
