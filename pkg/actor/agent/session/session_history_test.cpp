// Tests of the history calls' core: undo and the two imports on a session
// record, the fork, export, summary and turn pages from hand-built
// snapshots, and the reconnect window.
#include "pkg/actor/agent/session/session_history.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session::history_test {
namespace {

// TurnOrder and Seq both take `order`, so the two agree unless a test sets one afterwards. The
// import test does this with Seq = 30 on a turn of order 2, to tell which counter follows which
// field.
domain::Turn MakeTurn(std::string id, std::string role, std::int64_t order, std::string state = "completed") {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.TurnOrder = order;
  t.Seq = order;
  t.State = std::move(state);
  return t;
}

// Steps come out closed, so they stand for finished work; the tests that need a taken-back step
// pass `discarded` and name a turn that the session does not list.
domain::Step MakeStep(std::string id, std::string turn, std::int64_t seq, bool discarded = false) {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Seq = seq;
  s.Closed = true;
  s.Discarded = discarded;
  return s;
}

// Reduces a list to its ids in list order, so one comparison checks the selection, the order and
// the absence of duplicates together.
std::vector<std::string> IDs(zarvo::base::ListRef<domain::Turn> turns) {
  std::vector<std::string> out;
  for (const domain::Turn& t : turns) out.push_back(t.ID);
  return out;
}
std::vector<std::string> IDs(const std::vector<domain::Step>& steps) {
  std::vector<std::string> out;
  for (const domain::Step& s : steps) out.push_back(s.ID);
  return out;
}

// `n` turns "t0".."t<n-1>" alternating user and assistant, each with one step.
SessionSnapshot Snapshot(int n) {
  SessionSnapshot snap;
  snap.ready = true;
  domain::Session session;
  std::vector<domain::Step> steps;
  for (int i = 0; i < n; ++i) {
    // Names count from 0 but orders and Seq from 1: for n = 4 the last turn is "t3", an assistant
    // turn with Seq 4, and its step "s3" has Seq 4 too. That leaves n + 1 as the next free number
    // below.
    session.Turns.push_back(MakeTurn("t" + std::to_string(i), i % 2 ? "assistant" : "user", i + 1));
    steps.push_back(MakeStep("s" + std::to_string(i), "t" + std::to_string(i), i + 1));
  }
  // The head sits on the newest turn; with n = 0 it becomes -1, the value for an empty
  // conversation.
  session.ActiveHead = n - 1;
  snap.session = SharedTurnRecords{SharedList<domain::Turn>(session.Turns), session.ActiveHead};
  snap.steps = SharedList<domain::Step>(steps);
  snap.active_head = n - 1;
  snap.next_seq = n + 1;
  snap.next_idx = 7;
  return snap;
}

struct SessionHarness {
  SessionHarness() : session(Identity{"", "Scout", "coder", false}, nullptr, nullptr) {}
  // Writes the list and the head as given, without a range check, so a test can pair turns with a
  // head of -1. No sequence counter is raised either; a test that needs NextSeq sets it itself.
  void SetTurns(std::vector<domain::Turn> turns, std::int32_t head) {
    std::lock_guard lock(session.Mutex());
    session.Record().Turns().Turns = std::move(turns);
    session.Record().Turns().ActiveHead = head;
  }
  // Takes the session lock itself, so the tests call it outside their own locked blocks.
  std::int32_t Head() {
    std::lock_guard lock(session.Mutex());
    return session.Record().Turns().ActiveHead;
  }
  AgentSession session;
};

// Head 3 is "a2", so the first undo lands on 2. The second starts at "u2", passes over that user
// turn to "a1" at index 1 and lands on 0; dropping then removes both "a1" and "u2", which leaves
// "u1".
TEST(UndoSession, StepsBackOneAssistantTurnAtATimeAndTakesTheTurnsAfterTheHead) {
  SessionHarness h;
  h.SetTurns({MakeTurn("u1", "user", 1), MakeTurn("a1", "assistant", 2), MakeTurn("u2", "user", 3),
              MakeTurn("a2", "assistant", 4)},
             3);
  zarvo::base::Result<UndoOutcome> first = UndoSession(h.session, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session.ActiveHead, 2);
  EXPECT_EQ(first->undone_turn, "a2");
  // The outcome already shows the shortened conversation, while the record gives up "a2" in the
  // separate DropUndoneTurns step that follows.
  EXPECT_EQ(IDs(first->session.Turns), (std::vector<std::string>{"u1", "a1", "u2"}));
  DropUndoneTurns(h.session, *first);
  zarvo::base::Result<UndoOutcome> second = UndoSession(h.session, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session.ActiveHead, 0);
  EXPECT_EQ(second->undone_turn, "a1");
  DropUndoneTurns(h.session, *second);
  {
    // The block ends this lock before SetTurns below takes the same mutex.
    std::lock_guard lock(h.session.Mutex());
    EXPECT_EQ(IDs(h.session.Record().Turns().Turns), (std::vector<std::string>{"u1"}));
  }
  // The first assistant turn undone leaves an empty conversation.
  h.SetTurns({MakeTurn("a0", "assistant", 1)}, 0);
  // No drop follows here, so the -1 read next shows that UndoSession itself moves the head.
  ASSERT_TRUE(UndoSession(h.session, false));
  EXPECT_EQ(h.Head(), -1);
}

// Each case isolates one reason to refuse. "active" has a turn that could be undone, so the flag
// alone stops it; "empty" and "head -1" share the head but differ in their turns, and so in the
// error text.
TEST(UndoSession, Refusals) {
  struct Case {
    const char* name;
    std::vector<domain::Turn> turns;
    std::int32_t head;
    bool active;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"active", {MakeTurn("a", "assistant", 1)}, 0, true, kErrUndoWhileActive},
      {"empty", {}, -1, false, kErrNothingToUndo},
      {"head -1", {MakeTurn("a", "assistant", 1)}, -1, false, kErrNoAssistantTurnToUndo},
      {"users only", {MakeTurn("u", "user", 1), MakeTurn("v", "user", 2)}, 1, false, kErrNoAssistantTurnToUndo},
  };
  for (const Case& c : cases) {
    SessionHarness h;
    h.SetTurns(c.turns, c.head);
    zarvo::base::Result<UndoOutcome> r = UndoSession(h.session, c.active);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    // A refused undo must leave the head where it was.
    EXPECT_EQ(h.Head(), c.head) << c.name;
  }
}

// A head outside the imported list falls back to the last turn: with three turns both -5 and 9
// give 2. With no turns there is no last one, and 0 becomes -1.
TEST(ImportSession, HeadCountersAndPresentLists) {
  struct Case {
    const char* name;
    int turns;
    std::int32_t head;
    std::int32_t want_head;
  };
  for (const Case& c :
       std::vector<Case>{{"in range", 3, 1, 1}, {"negative", 3, -5, 2}, {"past end", 3, 9, 2}, {"empty", 0, 0, -1}}) {
    SessionHarness h;
    {
      // Seeds one summary and a counter of 40, so that the checks below can tell a kept value from
      // a replaced one.
      std::lock_guard lock(h.session.Mutex());
      h.session.Record().Raw().SummarySegments.push_back(domain::SummarySegment{});
      h.session.Record().Raw().NextSeq = 40;
    }
    domain::AgentSessionImportReq req;
    for (int i = 0; i < c.turns; ++i) req.Session.Turns.push_back(MakeTurn("t" + std::to_string(i), "user", i + 1));
    req.Session.ActiveHead = c.head;
    req.ExploreResults = std::vector<domain::ExploreResult>{};  // present though empty
    req.NextIdx = 5;
    ImportOutcome out = ImportSession(h.session, req);
    EXPECT_EQ(out.accepted, c.turns) << c.name;
    EXPECT_EQ(out.head, c.want_head) << c.name;
    // The head is checked twice, as reported to the caller and as stored, because the caller's
    // follow-up works from the outcome and later calls from the record.
    EXPECT_EQ(h.Head(), c.want_head) << c.name;
    EXPECT_FALSE(out.steps_replaced) << c.name;
    EXPECT_TRUE(out.derive_turn_orders) << c.name;
    std::lock_guard lock(h.session.Mutex());
    const domain::RawSession& raw = h.session.Record().Raw();
    EXPECT_EQ(raw.SummarySegments.size(), 1u) << c.name;  // absent: kept
    EXPECT_EQ(raw.NextIdx, 5) << c.name;
    EXPECT_EQ(raw.NextSeq, 40) << c.name;  // 0 given: kept
  }
  SessionHarness h;
  domain::AgentSessionImportReq req;
  // Presence decides, not length: an empty but given step list still counts as a replacement,
  // whereas the unset one in the cases above does not.
  req.Steps = std::vector<domain::Step>{};
  req.NextTurnOrder = 12;
  ImportOutcome out = ImportSession(h.session, req);
  EXPECT_TRUE(out.steps_replaced);
  EXPECT_FALSE(out.derive_turn_orders);
  std::lock_guard lock(h.session.Mutex());
  EXPECT_EQ(h.session.Record().Raw().NextTurnOrder, 12);
}

// The request mixes new, present and repeated ids. Of four turns two are taken: "t5" is already in
// the session and the second "t1" repeats an id from the same request.
TEST(ImportTurns, TakesNewTurnsInFrontOnceAndRaisesCounters) {
  SessionHarness h;
  h.SetTurns({MakeTurn("t5", "assistant", 5)}, 0);
  {
    std::lock_guard lock(h.session.Mutex());
    // Puts a step with the id "live" in the record's own step list, so that the request's step of
    // that id has something to collide with.
    h.session.Record().AppendStep(MakeStep("live", "t5", 5));
    h.session.Record().Raw().NextSeq = 6;
  }
  domain::AgentSessionImportTurnsReq req;
  // Same id but another role and a much higher order, so an overwrite of the present turn or a
  // counter raised by it would show in the checks.
  domain::Turn present = MakeTurn("t5", "user", 99);
  req.Turns = {MakeTurn("t1", "user", 1), MakeTurn("t2", "assistant", 2), present, MakeTurn("t1", "assistant", 8)};
  // Moves Seq away from TurnOrder, so the NextTurnOrder of 3 expected below can come from the
  // order 2 of this turn but not from its Seq.
  req.Turns[1].Seq = 30;
  req.Steps = {MakeStep("live", "t5", 50), MakeStep("old", "t1", 3), MakeStep("old", "t1", 4)};
  domain::SummarySegment seg;
  seg.SourceStartIndex = 0;
  seg.SourceEndIndex = 4;
  // The same range twice: one copy must survive, although the session had no summary to compare
  // with beforehand.
  req.SummarySegments = {seg, seg};
  req.NextIdx = 9;
  EXPECT_EQ(ImportTurns(h.session, req), 2);
  std::lock_guard lock(h.session.Mutex());
  const SessionRecord& rec = h.session.Record();
  EXPECT_EQ(IDs(rec.Turns().Turns), (std::vector<std::string>{"t1", "t2", "t5"}));
  EXPECT_EQ(rec.Turns().Turns[0].Role, "user");       // the first of a repeated id
  EXPECT_EQ(rec.Turns().Turns[2].Role, "assistant");  // the present record untouched
  EXPECT_EQ(rec.Turns().ActiveHead, 0);               // head kept
  // Imported steps land in Raw().Steps, apart from the list that AppendStep fills. The live step
  // is therefore not here, and neither is the request's copy of it.
  EXPECT_EQ(IDs(rec.Raw().Steps), (std::vector<std::string>{"old"}));
  EXPECT_EQ(rec.Raw().SummarySegments.size(), 1u);
  // 50 + 1, from the refused "live" step. The refused turn "t5" carries Seq 99 and does not count,
  // or this would be 100.
  EXPECT_EQ(rec.Raw().NextSeq, 51);  // every request step counts, taken or not
  // The highest order among the turns taken is 2, hence 3; the refused entries with orders 99 and
  // 8 have no say.
  EXPECT_EQ(rec.Raw().NextTurnOrder, 3);
  EXPECT_EQ(rec.Raw().NextIdx, 9);
}

TEST(ImportTurns, FourEmptyListsChangeNothing) {
  SessionHarness h;
  domain::AgentSessionImportTurnsReq req;
  req.IsFinal = true;
  // A counter and the final mark without any list must not reach the record, even though the same
  // field would raise NextSeq beside a list.
  req.NextSeq = 100;
  EXPECT_EQ(ImportTurns(h.session, req), 0);
  std::lock_guard lock(h.session.Mutex());
  EXPECT_NE(h.session.Record().Raw().NextSeq, 100);
}

TEST(CloneSource, FirstSourceSticksAndFinishEndsPending) {
  CloneSource clone;
  EXPECT_FALSE(clone.MoreHistory(0));
  clone.Arm("src", 10);
  clone.Arm("other", 50);
  EXPECT_EQ(clone.SourceActorID(), "src");
  EXPECT_TRUE(clone.MoreHistory(5));
  // The comparison is strict: a source of 10 turns has nothing more for a session that owns 10. It
  // also proves the second Arm was ignored, since a total of 50 would give true here.
  EXPECT_FALSE(clone.MoreHistory(10));
  clone.Finish();
  EXPECT_FALSE(clone.MoreHistory(5));
}

TEST(ForkSession, CutsAtATurnWithDiscardedSteps) {
  SessionSnapshot snap = Snapshot(4);
  std::vector<domain::Step> steps = snap.steps.ToVector();
  // The discarded step belongs to no listed turn, so it cannot be selected by turn; both forks
  // below must carry it all the same.
  steps.push_back(MakeStep("gone", "t9", 9, /*discarded=*/true));
  snap.steps = SharedList<domain::Step>(steps);
  domain::SummarySegment near, far;
  near.SourceEndIndex = 2;
  far.SourceEndIndex = 9;
  snap.summary_segments = {near, far};

  domain::AgentSessionForkReq at_last;
  at_last.AtTurnID = "t3";
  zarvo::base::Result<domain::AgentSessionForkResp> last = ForkSession(&snap, at_last, 17);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Session.Turns.size(), 4u);
  EXPECT_EQ(last->Session.ActiveHead, 3);
  EXPECT_EQ(IDs(last->Steps), (std::vector<std::string>{"s0", "s1", "s2", "s3", "gone"}));
  EXPECT_EQ(last->NextTurnOrder, 17);
  // Equals the snapshot's next_seq, n + 1 for four turns, although the carried step "gone" has Seq
  // 9.
  EXPECT_EQ(last->NextSeq, 5);

  domain::AgentSessionForkReq at_one;
  at_one.AtTurnID = "t1";
  zarvo::base::Result<domain::AgentSessionForkResp> one = ForkSession(&snap, at_one, 17);
  ASSERT_TRUE(one);
  // The cut includes the named turn. Three steps travel with it, so the summary that ends at 2
  // fits and the one that ends at 9 does not.
  EXPECT_EQ(IDs(one->Session.Turns), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(IDs(one->Steps), (std::vector<std::string>{"s0", "s1", "gone"}));
  EXPECT_EQ(one->SummarySegments.size(), 1u);  // the far one reaches past the carried steps

  domain::AgentSessionForkReq unknown;
  unknown.AtTurnID = "nope";
  zarvo::base::Result<domain::AgentSessionForkResp> missing = ForkSession(&snap, unknown, 17);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "agent: turn nope not found");

  // No snapshot is an empty answer and not an error, and the turn order passed in (17) is not
  // handed on.
  zarvo::base::Result<domain::AgentSessionForkResp> none = ForkSession(nullptr, at_last, 17);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Session.Turns.empty());
  EXPECT_EQ(none->NextTurnOrder, 0);
}

TEST(ExportRange, PagesBackwardsWithTheRunningTurnOnTheNewestPage) {
  SessionSnapshot snap = Snapshot(5);
  std::vector<domain::Step> steps = snap.steps.ToVector();
  steps.push_back(MakeStep("gone", "t9", 9, /*discarded=*/true));
  snap.steps = SharedList<domain::Step>(steps);
  // The running turn lives in turn_status and not in the turn list, which is why the page below
  // can hold three turns under a limit of two.
  snap.turn_status.Turn = MakeTurn("live", "assistant", 6, "running");
  snap.turn_status.Turn.Timestamp = "2026-01-01T00:00:00Z";

  domain::AgentSessionExportRangeReq newest;
  newest.Limit = 2;
  domain::AgentSessionExportRangeResp page = ExportRange(&snap, newest, 41, 8, "now");
  EXPECT_EQ(IDs(page.Turns), (std::vector<std::string>{"t3", "t4", "live"}));
  EXPECT_EQ(page.Turns.back().State, "completed");
  // The turn's own timestamp is used for the missing end time, ahead of the "now" argument.
  EXPECT_EQ(page.Turns.back().CompletedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(page.HasMore);
  // The cursor names the oldest turn on this page; the next request asks for what lies before it,
  // so no turn is repeated.
  EXPECT_EQ(page.NextBeforeTurnID, "t3");
  EXPECT_EQ(IDs(page.Steps), (std::vector<std::string>{"s3", "s4"}));  // discarded only on the last page
  EXPECT_EQ(page.TotalTurns, 5);
  // The counters come from the arguments 41 and 8, not from the snapshot, which holds 6 and 7.
  EXPECT_EQ(page.NextSeq, 41);
  EXPECT_EQ(page.NextIdx, 8);
  EXPECT_EQ(page.NextTurnOrder, 0);

  domain::AgentSessionExportRangeReq older;
  older.BeforeTurnID = page.NextBeforeTurnID;
  older.Limit = 20;
  domain::AgentSessionExportRangeResp rest = ExportRange(&snap, older, 41, 8, "now");
  EXPECT_EQ(IDs(rest.Turns), (std::vector<std::string>{"t0", "t1", "t2"}));
  EXPECT_FALSE(rest.HasMore);
  EXPECT_EQ(IDs(rest.Steps), (std::vector<std::string>{"s0", "s1", "s2", "gone"}));

  // Nothing lies before "t0". The answer is then empty throughout, total and counters included, so
  // those fields say nothing about the session on such a page.
  domain::AgentSessionExportRangeReq before_oldest;
  before_oldest.BeforeTurnID = "t0";
  domain::AgentSessionExportRangeResp empty = ExportRange(&snap, before_oldest, 41, 8, "now");
  EXPECT_TRUE(empty.Turns.empty());
  EXPECT_FALSE(empty.HasMore);
  EXPECT_EQ(empty.TotalTurns, 0);
  EXPECT_EQ(empty.NextSeq, 0);
}

TEST(ReconnectWindow, GrowsToTheOldestTurnWithUnseenSteps) {
  auto build = [](int turns, int unseen_from_newest) {
    SessionSnapshot snap = Snapshot(turns);
    std::vector<domain::Step> steps = snap.steps.ToVector();
    // A step the page has not seen, in the turn `unseen_from_newest` before the newest.
    steps.push_back(MakeStep("late", "t" + std::to_string(turns - 1 - unseen_from_newest), 100));
    snap.steps = SharedList<domain::Step>(steps);
    snap.next_seq = 101;
    return snap;
  };
  // With 40 turns the ordinary steps have Seq 40 at most, below the known 50, so "late" at 100 is
  // the one unseen step. With 80 turns some newer steps are unseen too, but "late" is in the
  // oldest such turn and still decides.
  const std::map<std::string, std::int32_t> known = {{"s1", 50}};
  struct Case {
    const char* name;
    int turns;
    int unseen;
    std::int32_t want;
  };
  // For 30 back the late step is in turn 40 - 1 - 30 = 9, and reaching it takes the newest 31
  // turns. For 60 back in 80 it would take 61, which the cap cuts to 50.
  for (const Case& c :
       std::vector<Case>{{"newest turn", 40, 0, 5}, {"30 back", 40, 30, 31}, {"past cap", 80, 60, 50}}) {
    SessionSnapshot snap = build(c.turns, c.unseen);
    std::int32_t w = ComputeReconnectTurnWindow(snap.turns(), snap.steps, snap.next_seq, known, 5, kReconnectWindowCap);
    // The result is compared after applying the ordinary window of 5 as a floor, so a smaller
    // need, such as just the newest turn, passes as 5.
    EXPECT_EQ(std::max(5, w), c.want) << c.name;
  }
  SessionSnapshot snap = build(40, 30);
  // 100 is the last number handed out when next_seq is 101, so nothing is unseen and the window
  // comes back unchanged. An empty map of known steps, checked next, leaves it unchanged as well.
  EXPECT_EQ(ComputeReconnectTurnWindow(snap.turns(), snap.steps, snap.next_seq, {{"s1", 100}}, 5, 50),
            5);  // up to date
  EXPECT_EQ(ComputeReconnectTurnWindow(snap.turns(), snap.steps, snap.next_seq, {}, 5, 50), 5);
  std::vector<domain::Step> stray = snap.steps.ToVector();
  // A step whose turn cannot be found gives no position to stop at, so the window widens to all 40
  // turns, still under the cap.
  stray.back().TurnID = "unlisted";
  EXPECT_EQ(ComputeReconnectTurnWindow(snap.turns(), SharedList<domain::Step>(stray), snap.next_seq, known, 5, 50), 40);
}

TEST(SessionSummary, PageAndWindowModes) {
  CloneSource clone;
  SessionSnapshot snap = Snapshot(12);
  domain::AgentSessionSummaryReq page;
  page.Offset = 10;
  page.Limit = 5;
  domain::AgentSessionSummaryResp r = SessionSummary(snap, page, clone);
  EXPECT_EQ(IDs(r.Turns), (std::vector<std::string>{"t10", "t11"}));
  // The page reaches the newest turn, yet more history exists because ten older turns lie before
  // the offset.
  EXPECT_TRUE(r.HasMoreHistory);
  EXPECT_EQ(r.TotalTurns, 12);
  EXPECT_EQ(IDs(r.Steps), (std::vector<std::string>{"s10", "s11"}));

  SessionSnapshot small = Snapshot(3);
  domain::AgentSessionSummaryResp all = SessionSummary(small, {}, clone);
  EXPECT_EQ(all.Turns.size(), 3u);
  EXPECT_FALSE(all.HasMoreHistory);
  // All three turns were on the page; the armed clone alone, with 10 turns at the source against 3
  // here, turns the flag on.
  clone.Arm("src", 10);
  EXPECT_TRUE(SessionSummary(small, {}, clone).HasMoreHistory);

  domain::AgentSessionSummaryReq known;
  known.KnownStepIDs = {"s0", "s2"};
  EXPECT_EQ(IDs(SessionSummary(small, known, clone).MissingSteps), (std::vector<std::string>{"s1"}));

  // Three events spread over two steps, one left at its default EventSeq. They must come back as
  // one list ordered by EventSeq (0, 4, 9), not grouped by step.
  small.open_step_events["x"] = {domain::StepEvent{}, domain::StepEvent{}};
  small.open_step_events["x"][0].EventSeq = 9;
  small.open_step_events["y"] = {domain::StepEvent{}};
  small.open_step_events["y"][0].EventSeq = 4;
  domain::AgentSessionSummaryReq seqs;
  // "s1" is listed with 0 and still comes back as missing, like "s2", which is not listed at all;
  // a known event number above 0 is what spares "s0".
  seqs.KnownStepEventSeqs = {{"s0", 1}, {"s1", 0}};
  domain::AgentSessionSummaryResp re = SessionSummary(small, seqs, clone);
  EXPECT_EQ(IDs(re.MissingSteps), (std::vector<std::string>{"s1", "s2"}));
  ASSERT_EQ(re.OpenStepEvents.size(), 3u);
  EXPECT_EQ(re.OpenStepEvents[0].EventSeq, 0);
  EXPECT_EQ(re.OpenStepEvents[1].EventSeq, 4);
  EXPECT_EQ(re.OpenStepEvents[2].EventSeq, 9);
}

TEST(TurnsList, PagesAndUnknownBefore) {
  CloneSource clone;
  SessionSnapshot snap = Snapshot(5);
  domain::AgentTurnsListReq req;
  req.Limit = 2;
  domain::AgentTurnsListResp newest = TurnsList(&snap, req, clone);
  EXPECT_EQ(IDs(newest.Turns), (std::vector<std::string>{"t3", "t4"}));
  EXPECT_TRUE(newest.HasMore);
  EXPECT_EQ(IDs(newest.Steps), (std::vector<std::string>{"s3", "s4"}));
  // Exactly two turns are older than "t2", so the page is full and HasMore is still false: it
  // depends on what remains, not on a full page.
  req.BeforeTurnID = "t2";
  domain::AgentTurnsListResp older = TurnsList(&snap, req, clone);
  EXPECT_EQ(IDs(older.Turns), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_FALSE(older.HasMore);
  // An unknown cursor yields no turns instead of falling back to the newest page.
  req.BeforeTurnID = "nope";
  domain::AgentTurnsListResp unknown = TurnsList(&snap, req, clone);
  EXPECT_TRUE(unknown.Turns.empty());
  EXPECT_TRUE(unknown.HasMore);  // five turns, limit two
  EXPECT_TRUE(TurnsList(nullptr, req, clone).Turns.empty());
}

}  // namespace
}  // namespace quillnest::agent::session::history_test
