// Tests of the agent's history calls over its real session folder: clearing
// the session, the whole and the chunked import with the clone's pending
// history, the export of a running turn, the undo of a running agent and
// the summary that waits for the end of the start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/agent/chat/chat.h"
#include "pkg/actor/agent/chat/chat_wing.h"
#include "pkg/actor/agent/session/session_history.h"
#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/actor/agent/testing/agent_harness.h"
#include "pkg/domain/step_fold.h"
#include "pkg/actor/agent/run/run_wing.h"

namespace quillnest::agent::history_test {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using persist::testing::TempDir;
using testing::Harness;
using testing::kActorID;

fs::path StepsDir(const TempDir& dir) { return fs::path(dir / ".actors") / "agent" / kActorID / "steps"; }

// A closed assistant step of `turn`, recorded as the actor records its own.
void RecordStep(Harness& h, std::string id, std::string turn) {
  domain::StepEvent opened;
  opened.Kind = std::string(domain::kStepOpened);
  opened.StepID = id;
  opened.TurnID = turn;
  opened.Role = "assistant";
  opened.StepType = "text";
  ASSERT_TRUE(h.agent->RecordActorStepEvent(h.ctx, opened));
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = id;
  closed.TurnID = turn;
  ASSERT_TRUE(h.agent->RecordActorStepEvent(h.ctx, closed));
}

domain::Turn MakeTurn(std::string id, std::int64_t order) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = "assistant";
  t.State = "completed";
  t.TurnOrder = order;
  t.Seq = order;
  return t;
}

TEST(ClearSessionTest, EmptiesTheSessionButKeepsCountersMailboxAndLedger) {
  TempDir dir;
  Harness h(dir);
  h.AddTurn("turn-0", "assistant", "completed", 1);
  RecordStep(h, "s-0", "turn-0");
  h.RunningTurn("turn-1", 2);
  {
    std::lock_guard lock(h.agent->Session().Mutex());
    session::DocumentState& doc = h.agent->Session().Document();
    doc.title = "Old title";
    doc.mailbox.push_back(domain::AgentMessage{});
    doc.pending_submits["elsewhere"].push_back(domain::PendingSubmit{});
    domain::RawSession& raw = h.agent->Session().Record().Raw();
    raw.NextIdx = 5;
    raw.NextSeq = 20;
    raw.NextTurnOrder = 7;
    raw.SummarySegments.push_back(domain::SummarySegment{});
    raw.Goal = domain::SessionGoal{};
    raw.Tasks.push_back(domain::TurnTask{});
    h.agent->Session().Record().Status().Unit.Model = "m-1";
  }
  h.agent->Storage().SaveMailbox(h.ctx);
  ASSERT_TRUE(fs::exists(StepsDir(dir)));

  ASSERT_TRUE(h.agent->Run().ClearSession(h.ctx));

  EXPECT_TRUE(h.agent->GetActiveTurnRef().empty());
  EXPECT_TRUE(fs::exists(fs::path(dir / ".actors")));
  EXPECT_FALSE(fs::exists(StepsDir(dir)));
  EXPECT_EQ(h.agent->Title(), "");
  std::lock_guard lock(h.agent->Session().Mutex());
  const session::SessionRecord& record = h.agent->Session().Record();
  EXPECT_TRUE(record.Turns().Turns.empty());
  EXPECT_EQ(record.Turns().ActiveHead, -1);
  EXPECT_TRUE(record.Steps().empty());
  const domain::RawSession& raw = record.Raw();
  EXPECT_TRUE(raw.SummarySegments.empty());
  EXPECT_TRUE(raw.Tasks.empty());
  EXPECT_FALSE(raw.Goal.has_value());
  EXPECT_EQ(raw.NextIdx, 5);
  EXPECT_GE(raw.NextSeq, 20);  // the cancel step drew one more
  EXPECT_GE(raw.NextTurnOrder, 7);
  EXPECT_EQ(record.Status().Unit.Model, "m-1");
  EXPECT_TRUE(record.Status().TurnID.empty());
  const session::DocumentState& doc = h.agent->Session().Document();
  EXPECT_EQ(doc.mailbox.size(), 1u);
  EXPECT_TRUE(doc.pending_submits.empty());
}

TEST(SessionImportTest, ReplacesTheSessionAndRefusesWhileATurnRuns) {
  TempDir dir;
  Harness h(dir);
  h.AddTurn("turn-0", "assistant", "completed", 1);
  RecordStep(h, "s-0", "turn-0");
  h.agent->Storage().SaveMailbox(h.ctx);
  ASSERT_TRUE(fs::exists(StepsDir(dir)));

  domain::AgentSessionImportReq req;
  req.Session.Turns = {MakeTurn("a", 1), MakeTurn("b", 2), MakeTurn("c", 3)};
  req.Session.ActiveHead = -5;
  req.NextSeq = 50;

  h.RunningTurn("turn-1", 2);
  zb::Result<domain::AgentSessionImportResp> refused = h.agent->Run().HandleSessionImport(h.ctx, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), session::kErrImportWhileActive);
  EXPECT_TRUE(h.TurnRecord("turn-0"));
  h.agent->SetActiveTurnRef({});

  // Steps absent: the step folder stays.
  zb::Result<domain::AgentSessionImportResp> kept = h.agent->Run().HandleSessionImport(h.ctx, req);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->AcceptedTurns, 3);
  EXPECT_EQ(kept->ActiveHead, 2);
  EXPECT_TRUE(fs::exists(StepsDir(dir)));
  EXPECT_FALSE(h.TurnRecord("turn-0"));
  EXPECT_EQ(h.ctx->TurnEventKinds().back(), "turn.history_imported");

  // Steps present, though empty: the step folder goes with the old steps.
  req.Steps = std::vector<domain::Step>{};
  ASSERT_TRUE(h.agent->Run().HandleSessionImport(h.ctx, req));
  EXPECT_FALSE(fs::exists(StepsDir(dir)));
  EXPECT_TRUE(h.Steps().empty());
  {
    std::lock_guard lock(h.agent->Session().Mutex());
    EXPECT_EQ(h.agent->Session().Record().Raw().NextSeq, 50);
    EXPECT_EQ(h.agent->Session().Record().Raw().NextTurnOrder, 4);  // derived from the turns
  }

  // An empty list leaves an empty session and publishes nothing.
  const std::size_t events = h.ctx->TurnEventKinds().size();
  zb::Result<domain::AgentSessionImportResp> empty = h.agent->Run().HandleSessionImport(h.ctx, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->AcceptedTurns, 0);
  EXPECT_EQ(empty->ActiveHead, -1);
  EXPECT_EQ(h.ctx->TurnEventKinds().size(), events);
}

// A whole import, as a fork sends it: two turns with their steps.
domain::AgentSessionImportReq ForkImport() {
  domain::AgentSessionImportReq req;
  req.Session.Turns = {MakeTurn("fork-a", 1), MakeTurn("fork-b", 2)};
  req.Session.Turns[0].Role = "user";
  req.Session.ActiveHead = 1;
  domain::Step step;
  step.ID = "fork-step";
  step.TurnID = "fork-b";
  step.Role = "assistant";
  step.Type = "text";
  step.Closed = true;
  step.Seq = 3;
  req.Steps = std::vector<domain::Step>{step};
  req.NextSeq = 4;
  return req;
}

std::vector<std::string> TurnIDs(Harness& h) {
  std::lock_guard lock(h.agent->Session().Mutex());
  std::vector<std::string> ids;
  for (const domain::Turn& t : std::as_const(h.agent->Session().Record()).Turns().Turns) ids.push_back(t.ID);
  return ids;
}

std::vector<std::string> StepIDs(Harness& h) {
  std::vector<std::string> ids;
  for (const domain::Step& s : h.Steps()) ids.push_back(s.ID);
  return ids;
}

// Whatever is left beside the session folder: staging folders.
std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(dir / ".actors") / "agent")) {
    const std::string name = e.path().filename().string();
    if (name != kActorID && name != std::string(kActorID) + ".json") out.push_back(name);
  }
  return out;
}

// An import lands whole or not at all: a kill while the imported session is
// being written (the staging folder incomplete) leaves the session as it was
// at the next start; a kill once it was complete, in the middle of moving it
// into place, is finished at the next start. Each cut is left on disk as a
// kill leaves it, then the agent starts again on the folder.
TEST(SessionImportTest, AnImportCutByAKillIsWholeOrAbsentAtTheNextStart) {
  enum class Cut { kWhileStaging, kCompleteNothingMoved, kCompleteTurnsMoved, kNone };
  struct Case {
    Cut cut;
    bool imported;  // what the next start finds
  };
  const Case cases[] = {{Cut::kWhileStaging, false},
                        {Cut::kCompleteNothingMoved, true},
                        {Cut::kCompleteTurnsMoved, true},
                        {Cut::kNone, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cut));
    TempDir dir;
    const fs::path base = fs::path(dir / ".actors") / "agent";
    {
      Harness h(dir);
      h.AddTurn("old", "assistant", "completed", 1);
      RecordStep(h, "old-step", "old");
      ASSERT_TRUE(h.agent->Storage().SaveMailbox(h.ctx));
      if (c.cut == Cut::kNone) {
        ASSERT_TRUE(h.agent->Run().HandleSessionImport(h.ctx, ForkImport()));
      } else {
        // The import's own steps, stopped where the kill came.
        std::unique_ptr<session::SessionStorage> staged = h.agent->Storage().NewImportStaging();
        ASSERT_NE(staged, nullptr);
        (void)session::ImportSession(h.agent->Session(), ForkImport());
        (void)session::RebuildSteps(h.agent->Session(), *staged);
        ASSERT_TRUE(staged->SaveMailbox(nullptr));
        if (c.cut != Cut::kWhileStaging) {
          const fs::path ready = base / (std::string(kActorID) + ".imported");
          fs::create_directories(base / (std::string(kActorID) + ".importing") / kActorID / "steps");
          fs::rename(base / (std::string(kActorID) + ".importing"), ready);
          if (c.cut == Cut::kCompleteTurnsMoved) {
            fs::remove_all(base / kActorID / "turns");
            fs::rename(ready / kActorID / "turns", base / kActorID / "turns");
          }
        }
      }
    }
    Harness again(dir);
    if (c.imported) {
      EXPECT_EQ(TurnIDs(again), (std::vector<std::string>{"fork-a", "fork-b"}));
      EXPECT_EQ(StepIDs(again), std::vector<std::string>{"fork-step"});
    } else {
      EXPECT_EQ(TurnIDs(again), std::vector<std::string>{"old"});
      EXPECT_EQ(StepIDs(again), std::vector<std::string>{"old-step"});
    }
    EXPECT_TRUE(Leftovers(dir).empty()) << Leftovers(dir).front();
  }
}

TEST(SessionImportTurnsTest, TheCloneReportsMoreHistoryUntilTheFinalChunk) {
  TempDir dir;
  Harness h(dir);
  domain::AgentSessionImportTurnsReq first;
  first.SourceAgentID = "src";
  first.SourceTotalTurns = 4;
  first.Turns = {MakeTurn("c", 3), MakeTurn("d", 4)};
  EXPECT_EQ(h.agent->Run().HandleSessionImportTurns(h.ctx, first).AcceptedTurns, 2);
  EXPECT_TRUE(h.agent->Run().HandleTurnsList(h.ctx, {})->HasMore);
  zb::Result<domain::AgentSessionSummaryResp> summary = h.agent->Run().HandleSessionSummary(h.ctx, {});
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->HasMoreHistory);

  // A final mark without any list is not the end of the copy.
  domain::AgentSessionImportTurnsReq bare;
  bare.IsFinal = true;
  EXPECT_EQ(h.agent->Run().HandleSessionImportTurns(h.ctx, bare).AcceptedTurns, 0);
  EXPECT_TRUE(h.agent->Run().HandleTurnsList(h.ctx, {})->HasMore);

  domain::AgentSessionImportTurnsReq last;
  last.Turns = {MakeTurn("a", 1), MakeTurn("b", 2), MakeTurn("c", 3)};
  last.IsFinal = true;
  EXPECT_EQ(h.agent->Run().HandleSessionImportTurns(h.ctx, last).AcceptedTurns, 2);
  domain::AgentTurnsListResp all = *h.agent->Run().HandleTurnsList(h.ctx, {});
  EXPECT_FALSE(all.HasMore);
  ASSERT_EQ(all.Turns.size(), 4u);
  EXPECT_EQ(all.Turns.front().ID, "a");
  EXPECT_EQ(h.agent->Run().CloneSourceState().SourceActorID(), "src");
}

TEST(SessionReadsTest, ARunningTurnEndsTheExportAndBlocksTheUndo) {
  TempDir dir;
  Harness h(dir);
  h.AddTurn("turn-0", "assistant", "completed", 1);
  h.RunningTurn("turn-1", 2);
  h.agent->TakeSnapshot();
  domain::AgentSessionExportRangeResp page = h.agent->Run().HandleSessionExportRange({});
  ASSERT_FALSE(page.Turns.empty());
  EXPECT_EQ(page.Turns.back().ID, "turn-1");
  EXPECT_EQ(page.Turns.back().State, "completed");
  EXPECT_FALSE(page.Turns.back().CompletedAt.empty());

  zb::Result<domain::Session> undo = h.agent->Run().HandleSessionUndo(h.ctx);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().Text(), session::kErrUndoWhileActive);
}

// An undo takes the newest answer out of what the readers answer, saved
// (a restart reads it so) and told to the page; the next message follows
// the turns that are left, not the ones taken back.
TEST(SessionUndoTest, TheUndoneAnswerIsGoneFromTheListSavedAndPublished) {
  TempDir dir;
  {
    Harness h(dir);
    for (auto [id, role] : {std::pair{"u1", "user"}, {"a1", "assistant"}, {"u2", "user"}, {"a2", "assistant"}}) {
      h.AddTurn(id, role, "completed");
      RecordStep(h, std::string("s-") + id, id);
    }
    {
      std::lock_guard lock(h.agent->Session().Mutex());
      h.agent->Session().Record().Turns().ActiveHead = 3;
    }
    ASSERT_TRUE(h.agent->Storage().SaveMailbox(h.ctx));
    auto listed = [&h] {
      zb::Result<domain::AgentTurnsListResp> page = h.agent->Run().HandleTurnsList(h.ctx, {});
      EXPECT_TRUE(page);
      std::vector<std::string> ids;
      if (!page) return ids;
      for (const domain::Turn& t : page->Turns) ids.push_back(t.ID);
      for (const domain::Step& s : page->Steps) ids.push_back(s.ID);
      return ids;
    };
    EXPECT_EQ(listed().size(), 8u);

    zb::Result<domain::Session> first = h.agent->Run().HandleSessionUndo(h.ctx);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->ActiveHead, 2);
    EXPECT_EQ(listed(), (std::vector<std::string>{"u1", "a1", "u2", "s-u1", "s-a1", "s-u2"}));
    EXPECT_EQ(h.ctx->TurnEventKinds().back(), "turn.undone");
    const std::vector<domain::StepEvent> steps = h.ctx->StepEvents();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().StepID, "s-a2");
    EXPECT_TRUE(steps.back().Discarded);

    ASSERT_TRUE(h.agent->Run().HandleSessionUndo(h.ctx));
    EXPECT_EQ(listed(), (std::vector<std::string>{"u1", "s-u1"}));
  }
  // What a restart reads is what the undo left.
  Harness again(dir);
  std::lock_guard lock(again.agent->Session().Mutex());
  const auto& turns = again.agent->Session().Record().Turns();
  ASSERT_EQ(turns.Turns.size(), 1u);
  EXPECT_EQ(turns.Turns[0].ID, "u1");
  EXPECT_EQ(turns.ActiveHead, 0);
}

TEST(SessionUndoTest, TheNextMessageFollowsTheTurnsLeft) {
  TempDir dir;
  Harness h(dir);
  for (auto [id, role] : {std::pair{"u1", "user"}, {"a1", "assistant"}, {"u2", "user"}, {"a2", "assistant"}}) {
    h.AddTurn(id, role, "completed");
  }
  {
    std::lock_guard lock(h.agent->Session().Mutex());
    h.agent->Session().Record().Turns().ActiveHead = 3;
  }
  ASSERT_TRUE(h.agent->Run().HandleSessionUndo(h.ctx));
  domain::AgentChatSubmitReq next;
  next.Text = "again";
  ASSERT_TRUE(chat::HandleChatSubmit(h.ctx, h.agent->Chat(), next));
  std::lock_guard lock(h.agent->Session().Mutex());
  const auto& turns = h.agent->Session().Record().Turns();
  EXPECT_EQ(turns.Turns.size(), 4u);
  EXPECT_EQ(turns.ActiveHead, 3);
}

TEST(SessionSummaryTest, WaitsForTheStartUpOrFailsWhenTheActorEndsFirst) {
  {
    TempDir dir;
    Harness h(dir, false, true, /*start=*/false);
    auto answer = std::async(std::launch::async, [&] { return h.agent->Run().HandleSessionSummary(h.ctx, {}); });
    h.Start();
    zb::Result<domain::AgentSessionSummaryResp> r = answer.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->TotalTurns, 0);
  }
  TempDir dir;
  Harness h(dir, false, true, /*start=*/false);
  h.ctx->done.Notify();
  zb::Result<domain::AgentSessionSummaryResp> r = h.agent->Run().HandleSessionSummary(h.ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), session::kErrSnapshotNotReady);
}

}  // namespace
}  // namespace quillnest::agent::history_test
