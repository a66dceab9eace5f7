// Tests of the step rebuild over hand-made step logs and documents in a
// temporary session folder, and of the compaction display steps.
#include "pkg/actor/agent/session/step_rebuild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session::rebuild_test {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

// Names the session folder below the store's base folder. It must not be empty: Persists() would
// turn false and SaveMailbox would return before writing.
constexpr std::string_view kActor = "0123456789abcdef0123456789abcdef";

// Builds a step that the rebuild never withdraws for being past NextSeq, since that rule takes
// user steps only. The last digit of the timestamp's seconds is seq % 10, so a step with Seq 12 is
// stamped 03:04:02.
domain::Step Step(std::string id, std::string turn, std::int64_t seq, bool closed = true) {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Seq = seq;
  s.Closed = closed;
  s.Role = "assistant";
  s.Type = "text";
  s.Timestamp = "2026-01-02T03:04:0" + std::to_string(seq % 10) + "Z";
  return s;
}

// Builds an event without rounds. A seq of 0 means not yet numbered, and RebuildSteps then assigns
// one if the event has a turn id. CreatedAt differs from every time Step() makes, so a test can
// tell which of the two a display step took.
domain::CompactionEvent Event(std::string turn, std::int64_t seq = 0) {
  domain::CompactionEvent e;
  e.TurnID = std::move(turn);
  e.Seq = seq;
  e.Trigger = "auto";
  e.CreatedAt = "2026-01-01T00:00:00Z";
  return e;
}

// One agent's session over a real file store below a temporary folder.
struct Folder {
  Folder() {
    persist::PersistConfig cfg;
    cfg.DataDir = dir / ".actors";
    cfg.Prefix = std::string(kAgentStorePrefix);
    store = *persist::New(cfg);
    session = std::make_unique<AgentSession>(Identity{std::string(kActor), "Scout", "coder", false}, nullptr, nullptr);
    // StoreBaseDir asks the store for its own folder, so the step logs and the documents lie under
    // the same base. The null hooks select the ones that do nothing.
    storage = std::make_unique<SessionStorage>(*session, store, SessionStorage::StoreBaseDir(*store, dir / ".actors"),
                                               nullptr);
  }
  // Writes a step log by hand, one line per step in the given order.
  void Log(const std::string& turn, const std::vector<domain::Step>& steps) {
    // The lines bypass the storage, so it does not know these ids as persisted until RebuildSteps
    // marks them.
    std::string text;
    for (const domain::Step& s : steps) text += *zarvo::transport::MarshalJSON(s) + "\n";
    fs::create_directories(storage->StepsDir());
    WriteFile(storage->StepsDir() + "/" + turn + ".jsonl", text);
  }
  // Adds turns to the record without a completion or start time, so TurnTime falls back to the
  // timestamp of the turn's last step, or to an empty string when it has none.
  void Turns(std::vector<std::string> ids) {
    std::lock_guard lock(session->Mutex());
    for (std::string& id : ids) {
      domain::Turn t;
      t.ID = std::move(id);
      t.Role = "assistant";
      session->Record().Turns().Turns.push_back(std::move(t));
    }
  }
  domain::RawSession& Raw() { return session->Record().Raw(); }
  std::vector<std::string> IDs() const {
    std::vector<std::string> out;
    for (const domain::Step& s : session->Record().Steps()) out.push_back(s.ID);
    return out;
  }
  std::vector<std::int64_t> Seqs() const {
    std::vector<std::int64_t> out;
    for (const domain::Step& s : session->Record().Steps()) out.push_back(s.Seq);
    return out;
  }

  // The order of these members matters, as they are destroyed in reverse: storage holds a
  // reference to *session and must go first, and the folder outlives everything that works in it.
  TempDir dir;
  std::shared_ptr<persist::Persist> store;
  std::unique_ptr<AgentSession> session;
  std::unique_ptr<SessionStorage> storage;
};

TEST(StepRebuildTest, LogsThenOpenStepsOrderedBySeqEachIdOnce) {
  Folder f;
  f.Log("turn-1", {Step("a", "turn-1", 5), Step("b", "turn-1", 3), Step("d", "turn-1", 6), Step("e", "turn-1", 6)});
  f.Log("turn-2", {Step("c", "turn-2", 4)});
  // The document's open copy of "a" loses to the log's closed one.
  domain::Step open_a = Step("a", "turn-1", 5, false);
  // The extra block marks the open copy, so that the empty Content checked below proves the logged
  // copy was kept.
  open_a.Content.push_back(domain::ContentBlock{});
  f.Raw().Steps = {open_a, Step("f", "turn-2", 7, false)};
  f.Raw().NextSeq = 8;
  EXPECT_FALSE(RebuildSteps(*f.session, *f.storage));
  // "d" and "e" share Seq 6 and keep their order in the log, because both sorts on the way are
  // stable.
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"b", "c", "a", "d", "e", "f"}));
  EXPECT_TRUE(f.session->Record().Steps()[2].Closed);
  EXPECT_TRUE(f.session->Record().Steps()[2].Content.empty());
  EXPECT_EQ(f.session->Record().Messages().size(), 6u);
  // The logged steps are known as logged: a save appends nothing again,
  // and the open step stays in the document.
  const std::string before = ReadFile(f.storage->StepsDir() + "/turn-1.jsonl");
  // The rebuild marked the five logged ids as persisted, so FlushClosedSteps has nothing to
  // append. It also called MarkStepsRebuilt, which lets this save replace the document's steps,
  // "a" and "f", with those still open in the live list: "f" alone.
  f.storage->SaveMailbox(nullptr);
  EXPECT_EQ(ReadFile(f.storage->StepsDir() + "/turn-1.jsonl"), before);
  EXPECT_EQ(f.Raw().Steps.size(), 1u);
  EXPECT_EQ(f.Raw().Steps[0].ID, "f");
}

TEST(StepRebuildTest, CompactionStepsFollowTheirTurnsLastStepNumberedAfterIt) {
  Folder f;
  f.Turns({"turn-1", "turn-2"});
  f.Log("turn-1", {Step("a", "turn-1", 10), Step("b", "turn-1", 12)});
  f.Log("turn-2", {Step("c", "turn-2", 20)});
  // "c" has Seq 20, past this number, and still stays in the list, because it is an assistant's
  // step.
  f.Raw().NextSeq = 13;
  f.Raw().CompactionEvents = {Event("turn-1"), Event("turn-1")};
  EXPECT_TRUE(RebuildSteps(*f.session, *f.storage));
  EXPECT_EQ(f.IDs(), (std::vector<std::string>{"a", "b", "compaction-turn-1-0", "compaction-turn-1-1", "c"}));
  // The highest Seq of turn-1 is 12, so its events get 12 + 0 + 1 = 13 and 12 + 1 + 1 = 14. Each
  // one also pushes NextSeq past itself, from 13 to 14 and then 15.
  EXPECT_EQ(f.Seqs(), (std::vector<std::int64_t>{10, 12, 13, 14, 20}));
  EXPECT_GE(f.Raw().NextSeq, 15);
  EXPECT_EQ(f.Raw().CompactionEvents[1].Seq, 14) << "the number is kept in the event";
  EXPECT_EQ(f.session->Record().Steps()[2].Timestamp, "2026-01-02T03:04:02Z") << "the turn's last step's time";
  // Numbered once: the next rebuild keeps them and asks for no save.
  EXPECT_FALSE(RebuildSteps(*f.session, *f.storage));
  EXPECT_EQ(f.Seqs(), (std::vector<std::int64_t>{10, 12, 13, 14, 20}));
}

// The display steps follow the turn's last step however many steps the turn
// has, and whether or not that step ends the list.
TEST(StepRebuildTest, CompactionStepFollowsTheTurnsLastStepWhereverTheTurnStands) {
  struct Case {
    int turn_steps;
    bool turn_last;
    std::vector<std::string> want;
  };
  // The cases with the turn last and several steps guard the separate found flag. With three steps
  // the insert position is 3, which equals steps.size(), the value that also stands for no step
  // found. A scan going by position alone would go on to "a2", settle on 2 and put the display
  // step before "a3".
  const std::vector<Case> cases = {
      {1, true, {"a1", "compaction-turn-1-0"}},
      {2, true, {"a1", "a2", "compaction-turn-1-0"}},
      {3, true, {"a1", "a2", "a3", "compaction-turn-1-0"}},
      {1, false, {"a1", "compaction-turn-1-0", "b"}},
      {2, false, {"a1", "a2", "compaction-turn-1-0", "b"}},
      {3, false, {"a1", "a2", "a3", "compaction-turn-1-0", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.turn_steps << " steps, turn last: " << c.turn_last);
    Folder f;
    f.Turns({"turn-1", "turn-2"});
    std::vector<domain::Step> turn;
    for (int i = 1; i <= c.turn_steps; ++i) turn.push_back(Step("a" + std::to_string(i), "turn-1", i));
    f.Log("turn-1", turn);
    if (!c.turn_last) f.Log("turn-2", {Step("b", "turn-2", 10)});
    f.Raw().NextSeq = 11;
    f.Raw().CompactionEvents = {Event("turn-1")};
    EXPECT_TRUE(RebuildSteps(*f.session, *f.storage));
    EXPECT_EQ(f.IDs(), c.want);
  }
}

TEST(StepRebuildTest, EventsWithoutATurnStepOrRecordGoLastAndEmptyTurnIdsAreNotShown) {
  Folder f;
  f.Turns({"turn-1", "turn-3"});
  f.Log("turn-1", {Step("a", "turn-1", 1)});
  f.Raw().NextSeq = 5;
  // The place in this list matters, as each display step's id ends in its event's index: turn-3
  // stands at 2 and gives compaction-turn-3-2.
  f.Raw().CompactionEvents = {Event("turn-zz"), Event(""), Event("turn-3"), Event("turn-aa", 2)};
  EXPECT_TRUE(RebuildSteps(*f.session, *f.storage));
  // turn-3 has no step: the next number, at the end as the list stands;
  // then the turns gone from the record, by turn id.
  EXPECT_EQ(f.IDs(),
            (std::vector<std::string>{"a", "compaction-turn-3-2", "compaction-turn-aa-3", "compaction-turn-zz-0"}));
  // The list is not in Seq order here, since display steps are put in after the sort. turn-3 has
  // no step to count from and takes 5 from NextSeq, turn-aa keeps its stored 2, and turn-zz takes
  // 6, which leaves NextSeq at 7.
  EXPECT_EQ(f.Seqs(), (std::vector<std::int64_t>{1, 5, 2, 6}));
  EXPECT_EQ(f.Raw().NextSeq, 7);
  EXPECT_EQ(f.Raw().CompactionEvents[1].Seq, 0) << "an event without a turn gets no number";
  EXPECT_EQ(f.session->Record().Steps()[3].Timestamp, "2026-01-01T00:00:00Z");
}

TEST(StepRebuildTest, EventsThatHaveTheirNumberAskForNoSave) {
  Folder f;
  f.Turns({"turn-1"});
  f.Log("turn-1", {Step("a", "turn-1", 1)});
  // A Seq other than 0 is kept as it is, so nothing in the document changes and the rebuild
  // returns false, though the display step is still shown.
  f.Raw().CompactionEvents = {Event("turn-1", 2)};
  EXPECT_FALSE(RebuildSteps(*f.session, *f.storage));
  EXPECT_EQ(f.Seqs(), (std::vector<std::int64_t>{1, 2}));
}

// Calls BuildCompactionStep directly on a bare record, which needs no session, storage or lock.
TEST(StepRebuildTest, TheDisplayStepCarriesTheEventsFrame) {
  domain::RawSession raw;
  raw.CompactionEvents = {Event("turn-1"), Event("turn-1"), Event("turn-7", 9)};
  domain::CompactionEvent& e = raw.CompactionEvents[2];
  e.BeforeTokens = 900;
  e.AfterTokens = 300;
  e.Unit.Model = "m1";
  domain::CompactionRoundRecord r1;
  r1.Round = 1;
  // The frame takes its BeforeLayout from the first round and its AfterLayout from the last, so
  // 900 and 300 are expected below; the 500 between them shows only in the first round's own
  // entry.
  r1.BeforeLayout = {domain::ContextSegment{"history", 900, 0}};
  r1.AfterLayout = {domain::ContextSegment{"summary", 500, 0}};
  domain::CompactionRoundRecord r2;
  r2.Round = 2;
  r2.AfterLayout = {domain::ContextSegment{"summary", 300, 0}};
  r2.CompactedMessageCount = 4;
  e.Rounds = {r1, r2};

  // With an empty time the step falls back to the event's CreatedAt.
  const domain::Step step = BuildCompactionStep(raw, 2, "");
  EXPECT_EQ(step.ID, "compaction-turn-7-2");
  EXPECT_EQ(step.Role, "system");
  EXPECT_EQ(step.Meta, "system");
  EXPECT_TRUE(step.Closed);
  EXPECT_EQ(step.Seq, 9);
  EXPECT_EQ(step.Timestamp, "2026-01-01T00:00:00Z");
  ASSERT_EQ(step.Content.size(), 1u);
  EXPECT_EQ(step.Content[0].Type, "compaction");
  domain::CompactionFrameData frame;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(step.Content[0].Text, frame));
  EXPECT_EQ(frame.Type, "compaction");
  EXPECT_EQ(frame.ID, "compaction-turn-7-2");
  EXPECT_EQ(frame.Status, "completed");
  EXPECT_EQ(frame.Trigger, "auto");
  // The event set no window size, so the default is shown.
  EXPECT_EQ(frame.ContextWindowSize, 128000);
  ASSERT_EQ(frame.BeforeLayout.size(), 1u);
  EXPECT_EQ(frame.BeforeLayout[0].Tokens, 900);
  ASSERT_EQ(frame.AfterLayout.size(), 1u);
  EXPECT_EQ(frame.AfterLayout[0].Tokens, 300);
  ASSERT_EQ(frame.Rounds.size(), 2u);
  EXPECT_EQ(frame.Rounds[1].CompactedMessageCount, 4);
  ASSERT_TRUE(frame.Unit.has_value());
  EXPECT_EQ(frame.Unit->Model, "m1");
  EXPECT_EQ(step.Content[0].Text.find("\"error\""), std::string::npos);

  const domain::Step bare = BuildCompactionStep(raw, 0, "2026-05-05T00:00:00Z");
  EXPECT_EQ(bare.Timestamp, "2026-05-05T00:00:00Z");
  // frame still holds the layouts and rounds of the event decoded before, so the checks below hold
  // only if this decode replaces them with empty lists.
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(bare.Content[0].Text, frame));
  EXPECT_TRUE(frame.BeforeLayout.empty());
  EXPECT_TRUE(frame.AfterLayout.empty());
  EXPECT_TRUE(frame.Rounds.empty());
}

}  // namespace
}  // namespace quillnest::agent::session::rebuild_test
