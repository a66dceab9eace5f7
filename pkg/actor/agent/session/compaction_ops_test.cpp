/*
 * Drives the session's compaction operations on an AgentSession built in memory and checks the
 * record they leave behind. The tests follow one pattern: seed steps, turns, summaries or events,
 * run an operation, keep the earlier state or the IDs it hands back, and inspect the record
 * through Read. Where a change can be refused later, that earlier state is what the undo call
 * needs, so the order is change, keep, put back. Each test builds its own session, so no state
 * passes from one to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {
namespace {

// Builds a closed step with a single text block, so tests can tell steps apart by
// Content.at(0).Text. An empty turn_id makes a step that belongs to no turn.
domain::Step CompactStepOf(std::string id, std::string turn_id, std::string text) {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn_id);
  s.Type = "text";
  s.Closed = true;
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  s.Content.push_back(std::move(b));
  return s;
}

// Starts the turn at revision 1, so a test can count changes: one end of the turn must show as
// revision 2.
domain::Turn CompactTurnOf(std::string id, std::string role, std::string state) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.State = std::move(state);
  t.Revision = 1;
  return t;
}

// One run holds the compaction lock at a time; only its holder lets it go.
TEST(CompactionOpsTest, TheLockHasOneHolder) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  EXPECT_FALSE(s.TakeCompactionLock("turn-1", "auto").has_value());
  // An empty result means the lock was taken. A refusal returns the state of the present holder,
  // so the fields checked below are those of turn-1 and not of the asker.
  const std::optional<domain::CompactionLockState> held = s.TakeCompactionLock("turn-2", "user");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->TurnID, "turn-1");
  EXPECT_EQ(held->Trigger, "auto");
  // A drop by another turn reports false and must leave the lock in place; the drop by turn-1 that
  // follows succeeds only because it is still held.
  EXPECT_FALSE(s.DropCompactionLock("turn-2"));
  EXPECT_TRUE(s.DropCompactionLock("turn-1"));
  EXPECT_FALSE(s.TakeCompactionLock("turn-2", "user").has_value());
}

// A run's refused event and summaries go back together, unless another
// event came after it.
TEST(CompactionOpsTest, ARefusedRunIsTakenBackUnlessANewerOneCame) {
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "newer event" : "alone");
    AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
    // The summaries as they stood before the run. The session does not have to remember them: the
    // caller passes them back to TakeBackCompaction.
    const std::vector<domain::SummarySegment> before{domain::SummarySegment{0, 1, 1, "old", 0, 0, ""}};
    s.SetSummaries(before);
    s.SetSummaries({domain::SummarySegment{0, 4, 1, "run", 0, 0, ""}});
    domain::CompactionEvent event;
    event.TurnID = "turn-1";
    event.Seq = 5;
    s.AddCompactionEvent(event);
    // The newer event keeps the same turn ID and differs only in Seq, 6 against 5, so the turn ID
    // alone cannot decide whether the take-back may act.
    if (newer) {
      event.Seq = 6;
      s.AddCompactionEvent(event);
    }
    // Alone, event 5 is removed and the summaries return to "old". With event 6 behind it the call
    // returns false and changes nothing: both events stay and the summary is still "run".
    EXPECT_EQ(s.TakeBackCompaction(5, "turn-1", before), !newer);
    s.Read([&](const SessionRecord& rec, const DocumentState&) {
      EXPECT_EQ(rec.Raw().CompactionEvents.size(), newer ? 2u : 0u);
      EXPECT_EQ(rec.Raw().SummarySegments.at(0).Text, newer ? "run" : "old");
    });
  }
}

// The plan picks and rewrites steps under the lock; what it replaced goes
// back whole.
TEST(CompactionOpsTest, RewrittenStepsCanBePutBack) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  s.AppendStep(CompactStepOf("s1", "turn-1", "a"));
  s.AppendStep(CompactStepOf("s2", "turn-1", "b"));
  // The callback returns pairs of step index and new step. RewriteSteps answers with pairs of the
  // same shape holding the steps that were replaced, which is why its result can go straight into
  // PutBackSteps.
  AgentSession::StepReplacements before = s.RewriteSteps([](const SessionRecord& rec, const DocumentState&) {
    AgentSession::StepReplacements out;
    // A copy, because the callback sees the record as const and the stored step changes only
    // through the returned pair. Index 1 is s2; s1 is left alone.
    domain::Step step = rec.Steps()[1];
    step.Discarded = true;
    step.Content.clear();
    out.emplace_back(1, std::move(step));
    return out;
  });
  ASSERT_EQ(before.size(), 1u);
  // The replaced step still has its text although the new one was emptied, so the undo loses no
  // content.
  EXPECT_EQ(before[0].second.Content.at(0).Text, "b");
  EXPECT_TRUE(s.Read([](const SessionRecord& rec, const DocumentState&) { return rec.Steps()[1].Discarded; }));
  s.PutBackSteps(std::move(before));
  s.Read([](const SessionRecord& rec, const DocumentState&) {
    EXPECT_FALSE(rec.Steps()[1].Discarded);
    EXPECT_EQ(rec.Steps()[1].Content.at(0).Text, "b");
  });
}

// A discarded group's turns leave the record with their compaction events;
// the head moves back as far.
TEST(CompactionOpsTest, DroppedTurnsTakeTheirEventsAndMoveTheHead) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  // The first letter of the ID picks the role: u1 and u3 are user turns, t2 and t4 assistant
  // turns.
  for (const char* id : {"u1", "t2", "u3", "t4"})
    s.AppendTurnRecord(CompactTurnOf(id, id[0] == 'u' ? "user" : "assistant", ""));
  // Index 3 is t4, the last turn. After the two leading turns go, the same turn sits at index 1,
  // which is the head expected below.
  s.MoveHeadTo(3);
  s.AppendStep(CompactStepOf("s1", "u1", "a"));
  // A step without a turn; the empty string in the ID set below is what matches it.
  s.AppendStep(CompactStepOf("loose", "", "b"));
  s.AppendStep(CompactStepOf("s3", "u3", "c"));
  for (const char* turn : {"t2", "t4"}) {
    domain::CompactionEvent event;
    event.TurnID = turn;
    s.AddCompactionEvent(event);
  }
  const std::set<std::string, std::less<>> ids{"u1", "t2", ""};
  const AgentSession::DroppedTurns dropped = s.DropLeadingTurns(1, ids, {0, 2});
  // Steps without a turn are reported by their own ID, since no turn ID could name them.
  EXPECT_EQ(dropped.turnless_steps, std::vector<std::string>{"loose"});
  ASSERT_EQ(dropped.steps.size(), 2u);
  // Pairs of step ID and turn ID. The step of u3 is listed although u3 itself stays in the record.
  EXPECT_EQ(dropped.steps[1].first, "s3");
  EXPECT_EQ(dropped.steps[1].second, "u3");
  s.Read([](const SessionRecord& rec, const DocumentState&) {
    ASSERT_EQ(rec.Turns().Turns.size(), 2u);
    EXPECT_EQ(rec.Turns().Turns[0].ID, "u3");
    EXPECT_EQ(rec.Turns().ActiveHead, 1);
    // The event of t2 left with its turn, while that of t4 stays because t4 was not dropped.
    ASSERT_EQ(rec.Raw().CompactionEvents.size(), 1u);
    EXPECT_EQ(rec.Raw().CompactionEvents[0].TurnID, "t4");
  });
}

// The compaction turn ends once in its record; a refused end is put back
// and ended failed in one step.
TEST(CompactionOpsTest, TheCompactionTurnEndsInItsRecord) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  s.AppendTurnRecord(CompactTurnOf("u1", "user", std::string(domain::kTurnRunning)));
  s.AppendTurnRecord(CompactTurnOf("u2", "user", std::string(domain::kTurnCompleted)));

  // The two ways of ending nothing can be told apart: an unknown turn has no earlier state, while
  // a finished one returns its earlier state but no ended turn.
  EXPECT_FALSE(s.EndTurnInRecord("missing", nullptr).before.has_value());
  const AgentSession::RecordTurnEnd finished = s.EndTurnInRecord("u2", nullptr);
  EXPECT_TRUE(finished.before.has_value());
  EXPECT_FALSE(finished.ended.has_value()) << "a finished turn ends no more";

  // Without an error the turn ends as completed, and the revision goes from 1 to 2. The earlier
  // running state comes back with it and is what the second end below needs.
  const AgentSession::RecordTurnEnd ended = s.EndTurnInRecord("u1", nullptr);
  ASSERT_TRUE(ended.ended.has_value()) << (ended.refused ? ended.refused->Text() : "");
  EXPECT_EQ(ended.ended->first.State, domain::kTurnCompleted);
  EXPECT_EQ(ended.ended->first.Revision, 2);
  ASSERT_TRUE(ended.before.has_value());
  EXPECT_EQ(ended.before->State, domain::kTurnRunning);

  const zarvo::base::Error failed("turn not saved");
  // Passing the earlier turn puts the record back to running at revision 1 before it is ended
  // again. That is why a turn already completed can end once more here, and why the revision is 2
  // and not 3.
  const AgentSession::RecordTurnEnd redone = s.EndTurnInRecord("u1", &failed, &*ended.before);
  ASSERT_TRUE(redone.ended.has_value()) << (redone.refused ? redone.refused->Text() : "");
  EXPECT_EQ(redone.ended->first.State, domain::kTurnFailed);
  EXPECT_EQ(redone.ended->first.Error, "turn not saved");
  EXPECT_EQ(redone.ended->first.Revision, 2);
}

}  // namespace
}  // namespace quillnest::agent::session
