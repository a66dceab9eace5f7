// Tests of the start-up repair pass: sessions written by the session writer
// into temporary folders, crash states made by hand in memory or on disk,
// then a new agent that loads them and runs both stages.
#include "pkg/actor/agent/core/repair.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::repair_test {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using session::testing::RecordingContext;

// Fixed, so that DocPath can build the document's file name without asking an agent for it.
constexpr std::string_view kActorID = "0123456789abcdef0123456789abcdef";

// Two agents made from the same folder share identity and store, which is how these tests play a
// restart. The name "Scout" shows up again in the meta of synthetic result steps.
Actor::Config AgentConfig(const TempDir& dir) {
  persist::PersistConfig store;
  store.DataDir = dir / ".actors";
  store.Prefix = std::string(session::kAgentStorePrefix);
  Actor::Config cfg;
  cfg.identity = session::Identity{std::string(kActorID), "Scout", "coder", false};
  cfg.workspace_id = "ws-1";
  cfg.store = *persist::New(store);
  cfg.actor_data_dir = dir / ".actors";
  return cfg;
}

// A turn record whose Seq equals its order unless the test changes it. Revision starts at 2, so a
// test can tell a turn the pass left alone (2) from one it changed once (3) and from a record it
// made itself (1).
domain::Turn Turn(std::string id, std::string state, std::int64_t order, std::string role = "assistant") {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.State = std::move(state);
  t.TurnOrder = order;
  t.Seq = order;
  t.Revision = 2;
  t.StartedAt = "2026-01-02T03:04:05Z";
  // A paused turn gets the reason "user", which is neither of the two reasons the pass sets,
  // "recovery" and "interaction".
  if (t.State == "paused") t.PauseReason = "user";
  return t;
}

domain::ContentBlock Block(std::string type, std::string tool_use_id = "", std::string text = "") {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.ToolUseID = std::move(tool_use_id);
  b.Text = std::move(text);
  if (b.Type == "tool_use") b.ToolName = "read_file";
  return b;
}

// Type is "text" whatever the content holds, so the tool tests depend on the content blocks alone.
// Steps are closed unless a test asks otherwise.
domain::Step Step(std::string id, std::string turn, std::int64_t seq, bool closed = true,
                  std::vector<domain::ContentBlock> content = {}, std::string role = "assistant") {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Seq = seq;
  s.Closed = closed;
  s.Role = std::move(role);
  s.Type = "text";
  s.Content = std::move(content);
  return s;
}

// The agent's folder, written by one agent and read by the next.
struct Stored {
  TempDir dir;
  // The writer and each restart share this context, so its log lines add up over all of them.
  std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();

  // Writes a session through the writer of a running agent: `fill` sets it
  // up under the session lock; open steps go to the document, closed ones
  // to their step logs.
  void Write(const std::function<void(session::AgentSession&)>& fill) {
    Actor writer(AgentConfig(dir));
    // The writer goes through no repair pass, so its storage is told by hand that the steps count
    // as rebuilt.
    writer.Storage().MarkStepsRebuilt();
    {
      // The lock covers only `fill`; the inner block releases it before the mailbox is saved.
      std::lock_guard lock(writer.Session().Mutex());
      fill(writer.Session());
    }
    writer.Storage().SaveMailbox(ctx);
  }

  // A new agent that loads the folder and runs the whole pass.
  std::unique_ptr<Actor> Restart(RestoredWaits* waits = nullptr) {
    // Follows the start-up order: the first stage on a still empty agent, then the loads, then the
    // second stage. `mounts_changed` is false, so a save after the first group can only come from
    // the repairs themselves.
    auto a = std::make_unique<Actor>(AgentConfig(dir));
    RepairBeforeRegistration(*a);
    a->Storage().LoadMailbox(ctx);
    a->Storage().LoadRequestRecords();
    RestoredWaits w = RepairLoadedSession(ctx, *a, false);
    if (waits != nullptr) *waits = std::move(w);
    return a;
  }

  std::string DocPath() const { return dir / (".actors/agent/" + std::string(kActorID) + ".json"); }
  // Compared before and after a restart to see whether the document file was replaced. It is 0
  // when stat fails, for example because the file does not exist.
  ino_t DocInode() const {
    struct stat st {};
    return ::stat(DocPath().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& l : ctx->Logs()) {
      if (l.level == "warn") out.push_back(l.message);
    }
    return out;
  }
};

// Appends in the order given, which need not be Seq order. The tests call it with the session lock
// held.
void AddSteps(session::AgentSession& s, std::vector<domain::Step> steps) {
  for (domain::Step& step : steps) s.Record().AppendStep(std::move(step));
}

// Returns a pointer into the agent's own turn list, or null when the id is absent. It is good only
// while the agent lives and the list is unchanged, so tests look a turn up again after each
// further step.
const domain::Turn* Find(const Actor& a, std::string_view id) {
  for (const domain::Turn& t : a.Session().Record().Turns().Turns) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

const domain::Step* FindStep(const Actor& a, std::string_view id) {
  for (const domain::Step& s : a.Session().Record().Steps()) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

TEST(RepairTest, AFreshAgentGetsItsCountersAndNothingIsWritten) {
  Stored st;
  std::unique_ptr<Actor> a = st.Restart();
  EXPECT_EQ(a->Session().Record().Raw().NextSeq, 1);
  EXPECT_EQ(a->Session().Record().Raw().NextTurnOrder, 1);
  EXPECT_TRUE(a->Session().Record().Turns().Turns.empty());
  EXPECT_TRUE(a->Session().Record().Steps().empty());
  EXPECT_EQ(a->Session().Record().Status().State, "");
  // Setting the counters to 1 does not count as a change. If it did, each start of an empty agent
  // would write a document.
  EXPECT_FALSE(fs::exists(st.DocPath())) << "recovery asked for no write";
}

TEST(RepairTest, TheFirstStageRepairsWhatAnActorStartedAgainStillHolds) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  {
    // The block ends the lock before the repair runs, because the repair operations take the
    // session lock themselves.
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Record().Turns().Turns.push_back(Turn("turn-1", "running", 1));
    // A tool call with no result, at Seq 7. It gives the first stage something to reconcile
    // without any load from disk.
    AddSteps(a.Session(), {Step("s1", "turn-1", 7, true, {Block("tool_use", "tu-1")})});
  }
  RepairBeforeRegistration(a);
  // The id of a synthetic result is built from the turn id and the tool call id, so each
  // unanswered call has an id of its own.
  const domain::Step* synthetic = FindStep(a, "reconciled-turn-1-tu-1");
  ASSERT_NE(synthetic, nullptr);
  EXPECT_EQ(synthetic->Seq, 8) << "NextSeq was set above 7 first";
  EXPECT_EQ(a.Session().Record().Raw().NextSeq, 9);
}

// Two records share the id "t-9", and the first is failed with order 3. The later one wins with
// order 4, and also with order 3 when it is running. A later completed record with order 3 loses
// to the first.
TEST(RepairTest, DuplicateTurnRecordsKeepTheLargerOrderOrALaterRunningOne) {
  struct Case {
    std::string name;
    std::int64_t second_order;
    std::string second_state;
    std::string kept_state;
  };
  for (const Case& c : std::vector<Case>{{"same order, later running", 3, "running", "running"},
                                         {"same order, later completed", 3, "completed", "failed"},
                                         {"later has the larger order", 4, "completed", "completed"}}) {
    TempDir dir;
    Actor a(AgentConfig(dir));
    {
      std::lock_guard lock(a.Session().Mutex());
      auto& turns = a.Session().Record().Turns().Turns;
      // The orders are listed as 1, 3, 2, so the checks below also show that the kept turns come
      // back sorted.
      turns = {Turn("t-1", "completed", 1), Turn("t-9", "failed", 3), Turn("t-2", "completed", 2),
               Turn("t-9", c.second_state, c.second_order)};
      // The later record has the larger Seq in each case and still loses in the second one, so Seq
      // does not decide which record is kept.
      turns.Mutable(3).Seq = 9;
    }
    EXPECT_TRUE(NormalizeSessionTurns(a)) << c.name;
    const auto& turns = a.Session().Record().Turns().Turns;
    ASSERT_EQ(turns.size(), 3u) << c.name;
    EXPECT_EQ(turns[0].ID, "t-1");
    EXPECT_EQ(turns[1].ID, "t-2");
    EXPECT_EQ(turns[2].ID, "t-9");
    EXPECT_EQ(turns[2].State, c.kept_state) << c.name;
    // ActiveHead is an index into the turn list: 2 is the last of the three turns kept.
    EXPECT_EQ(a.Session().Record().Turns().ActiveHead, 2);
    // A second run must report no change, or each start would save the document again.
    EXPECT_FALSE(NormalizeSessionTurns(a)) << "settled";
  }
}

TEST(RepairTest, TurnOrdersBecomeStrictlyIncreasing) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  {
    std::lock_guard lock(a.Session().Mutex());
    auto& turns = a.Session().Record().Turns().Turns;
    // An order that is not above the one before it becomes that one plus 1. So 0 becomes 1, the
    // first 5 stays, the second 5 becomes 6 and the 2 becomes 7, which leaves 8 as the next order.
    const std::int64_t orders[] = {0, 5, 5, 2};
    for (int i = 0; i < 4; ++i) {
      turns.push_back(Turn("t-" + std::to_string(i), "completed", orders[i]));
      // Turn() copies the order into Seq. Setting Seq to run from 1 to 4 keeps the repeated order
      // from also producing a repeated Seq.
      turns.MutableBack().Seq = i + 1;
    }
  }
  EXPECT_TRUE(MigrateTurnOrders(a));
  std::vector<std::int64_t> got;
  for (const auto& t : a.Session().Record().Turns().Turns) got.push_back(t.TurnOrder);
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 5, 6, 7}));
  EXPECT_EQ(a.Session().Record().Raw().NextTurnOrder, 8);
  // Find on the order index goes through a Locked accessor, so the test takes the lock, and only
  // after MigrateTurnOrders has returned and given it back.
  std::lock_guard lock(a.Session().Mutex());
  ASSERT_NE(a.Session().TurnOrderByIDLocked().Find("t-3"), nullptr);
  EXPECT_EQ(*a.Session().TurnOrderByIDLocked().Find("t-3"), 7);
}

TEST(RepairTest, ARunningTurnLeftByACrashIsPausedForRecovery) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    s.Record().Turns().Turns = {Turn("user-turn-1", "completed", 1, "user"), Turn("turn-2", "running", 2)};
    AddSteps(s, {Step("a1", "turn-2", 2)});
    s.Record().Raw().NextSeq = 3;
  });
  std::unique_ptr<Actor> a = st.Restart();
  const domain::Turn* t = Find(*a, "turn-2");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->State, "paused");
  EXPECT_EQ(t->PauseReason, "recovery");
  // One pause raises the revision once, from 2 to 3.
  EXPECT_EQ(t->Revision, 3);
  EXPECT_EQ(a->GetActiveTurnRef(), "turn-2");
  EXPECT_EQ(a->GetActiveTurnOrder(), 2);
  EXPECT_EQ(a->Session().Record().Status().State, "paused");
  EXPECT_EQ(a->Session().Record().Status().PauseKind, "recovery");
  // And it was written: the next start reads it paused.
  std::unique_ptr<Actor> again = st.Restart();
  // The second start finds the turn already paused for recovery and leaves it alone, so the
  // revision stays at 3 and does not climb with each restart.
  EXPECT_EQ(Find(*again, "turn-2")->State, "paused");
  EXPECT_EQ(Find(*again, "turn-2")->Revision, 3);
}

TEST(RepairTest, AWaitingTurnCompletesUnlessAWorkflowMapIsActive) {
  for (bool workflow : {false, true}) {
    Stored st;
    st.Write([&](session::AgentSession& s) {
      s.Record().Turns().Turns = {Turn("turn-1", "waiting", 1)};
      // Given a value in advance, so the checks can show that neither outcome overwrites a
      // completion time that is already there.
      s.Record().Turns().Turns.Mutable(0).CompletedAt = "2026-01-02T03:05:00Z";
      // The active workflow is the only difference between the two runs: with it the waiting turn
      // is paused for recovery and stays active, without it the turn completes and the agent lets
      // go of it.
      if (workflow) s.Record().Raw().ActiveWorkflow = domain::ActiveWorkflow{"map-1", ""};
    });
    std::unique_ptr<Actor> a = st.Restart();
    const domain::Turn* t = Find(*a, "turn-1");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Revision, 3);
    EXPECT_EQ(t->CompletedAt, "2026-01-02T03:05:00Z");
    if (workflow) {
      EXPECT_EQ(t->State, "paused");
      EXPECT_EQ(t->PauseReason, "recovery");
      EXPECT_EQ(a->GetActiveTurnRef(), "turn-1");
      EXPECT_EQ(a->Session().Record().Status().PauseKind, "recovery");
    } else {
      EXPECT_EQ(t->State, "completed");
      EXPECT_EQ(a->GetActiveTurnRef(), "");
      EXPECT_EQ(a->Session().Record().Status().State, "") << "the agent is idle";
      EXPECT_EQ(a->Session().Record().Status().TurnID, "");
    }
  }
}

TEST(RepairTest, OpenStepsOfTerminalTurnsAreClosedAndWritten) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    // Two terminal turns and one live turn, each with an open step. Being open, all three steps
    // begin in the document and not in a step log.
    s.Record().Turns().Turns = {Turn("turn-1", "abandoned", 1), Turn("turn-2", "completed", 2),
                                Turn("turn-3", "paused", 3)};
    AddSteps(s, {Step("a", "turn-1", 1, false), Step("b", "turn-2", 2, false), Step("c", "turn-3", 3, false)});
    s.Record().Raw().NextSeq = 4;
  });
  std::unique_ptr<Actor> a = st.Restart();
  EXPECT_TRUE(FindStep(*a, "a")->Closed);
  EXPECT_TRUE(FindStep(*a, "b")->Closed);
  EXPECT_FALSE(FindStep(*a, "c")->Closed) << "a live turn's step stays open";
  // Closed now, the two went to their step logs.
  EXPECT_TRUE(fs::exists(a->Storage().StepsDir() + "/turn-1.jsonl"));
  EXPECT_TRUE(fs::exists(a->Storage().StepsDir() + "/turn-2.jsonl"));
  std::unique_ptr<Actor> again = st.Restart();
  EXPECT_TRUE(FindStep(*again, "a")->Closed);
  // On this start the closed steps come from their logs and the open one from the document. A
  // count of 3 shows that no step is read from both places.
  EXPECT_EQ(again->Session().Record().Steps().size(), 3u) << "each step once";
}

TEST(RepairTest, OrphanStepsGetATurnRecordPausedWhenTheirToolCallsHaveResults) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    // Only the user turn has a record. The steps below belong to four further turn ids that have
    // none, and each id shows a different outcome.
    s.Record().Turns().Turns = {Turn("user-turn-1", "completed", 1, "user")};
    AddSteps(s, {Step("u", "user-turn-1", 1, true, {}, "user"),
                 // Complete: the call has its result.
                 Step("c1", "turn-ok", 4, true, {Block("tool_use", "tu-1")}),
                 Step("c2", "turn-ok", 6, true, {Block("tool_result", "tu-1", "ok")}, "tool"),
                 // Incomplete: no result.
                 Step("i1", "turn-lost", 3, true, {Block("tool_use", "tu-2")}),
                 // No record for these either.
                 Step("x1", "turn-user", 7, true, {}, "user"), [] {
                   // The only step of "turn-gone" is discarded, so nothing is left that would
                   // deserve a turn record.
                   domain::Step d = Step("x2", "turn-gone", 8);
                   d.Discarded = true;
                   return d;
                 }()});
    // Set below the Seqs 6, 7 and 8 in use, so the restart has to raise it before it numbers
    // anything new.
    s.Record().Raw().NextSeq = 5;
    // The first order free after the user turn's 1. The two records the pass makes draw 2 and 3
    // from it.
    s.Record().Raw().NextTurnOrder = 2;
  });
  std::unique_ptr<Actor> a = st.Restart();
  const domain::Turn* ok = Find(*a, "turn-ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->Role, "assistant");
  EXPECT_EQ(ok->State, "paused");
  EXPECT_EQ(ok->PauseReason, "recovery");
  // A record made by the pass starts at revision 1, unlike the 2 that Turn() gives.
  EXPECT_EQ(ok->Revision, 1);
  // The larger Seq of the group's two steps, 4 and 6.
  EXPECT_EQ(ok->Seq, 6);
  EXPECT_EQ(ok->TurnOrder, 3) << "the lost group, smaller Seq, drew first";
  const domain::Turn* lost = Find(*a, "turn-lost");
  ASSERT_NE(lost, nullptr);
  // The call "tu-2" is still without a result at this point. Synthetic results go only to turns
  // that have a record, and this group had none when the reconciliation ran.
  EXPECT_EQ(lost->State, "abandoned");
  EXPECT_EQ(lost->Error, fmt::format(session::kErrOrphanIncomplete, "turn-lost"));
  EXPECT_EQ(lost->TurnOrder, 2);
  // A group with nothing but a user step gets no record, and neither does one whose only step was
  // discarded.
  EXPECT_EQ(Find(*a, "turn-user"), nullptr);
  EXPECT_EQ(Find(*a, "turn-gone"), nullptr);
  EXPECT_EQ(a->GetActiveTurnRef(), "turn-ok");
  EXPECT_EQ(a->GetActiveTurnOrder(), 3);
  EXPECT_EQ(a->Session().Record().Status().PauseKind, "recovery");
  // The highest stored Seq is 8, so the next free one is 9 or more.
  EXPECT_GE(a->Session().Record().Raw().NextSeq, 9);
}

TEST(RepairTest, ATurnWhoseStepsWereAllDiscardedDisappears) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    s.Record().Turns().Turns = {Turn("turn-1", "completed", 1), Turn("turn-2", "completed", 2)};
    domain::Step gone = Step("a", "turn-1", 1);
    // It takes discarded steps to remove a turn. One with no steps at all, like the one in the
    // waiting-turn test, keeps its record.
    gone.Discarded = true;
    AddSteps(s, {gone, Step("b", "turn-2", 2)});
  });
  std::unique_ptr<Actor> a = st.Restart();
  ASSERT_EQ(a->Session().Record().Turns().Turns.size(), 1u);
  EXPECT_EQ(a->Session().Record().Turns().Turns[0].ID, "turn-2");
}

TEST(RepairTest, AStoredQuestionIsOfferedAgainOnTheNewestRunningTurn) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    s.Record().Turns().Turns = {Turn("turn-1", "running", 1), Turn("turn-2", "running", 2)};
    AddSteps(s, {Step("a", "turn-1", 1), Step("b", "turn-2", 2)});
    s.Record().Raw().NextSeq = 3;
    // The fields are the turn, the step id, the request id, the type and the task. No step "ask-1"
    // is added above, so the pass has to create it from these values.
    s.Document().pending_interaction = session::PendingInteraction{"turn-2", "ask-1", "req-1", "ask_user", {}};
  });
  std::unique_ptr<Actor> a = st.Restart();
  const domain::Turn* newest = Find(*a, "turn-2");
  EXPECT_EQ(newest->State, "paused");
  EXPECT_EQ(newest->PauseReason, "interaction");
  EXPECT_EQ(Find(*a, "turn-1")->PauseReason, "recovery") << "the older one, in the same pass";
  const domain::Step* ask = FindStep(*a, "ask-1");
  ASSERT_NE(ask, nullptr) << "the question's step is made again";
  EXPECT_EQ(ask->Type, "ask_user");
  EXPECT_EQ(ask->TurnID, "turn-2");
  EXPECT_EQ(ask->RequestID, "req-1");
  // The wait for an ask_user question lives on the core itself, not in the RestoredWaits that the
  // pass returns.
  EXPECT_TRUE(a->PendingAskUser().load());
  EXPECT_EQ(a->GetActiveTurnRef(), "turn-2");
  EXPECT_EQ(a->Session().Record().Status().PauseKind, "interaction");
  std::lock_guard lock(a->Session().Mutex());
  // Re-opening a question keeps it stored, so that another restart before the answer can offer it
  // once more.
  EXPECT_TRUE(a->Session().Document().pending_interaction.has_value());
}

TEST(RepairTest, AQuestionWhoseTurnEndedIsDroppedAndTheDocumentWritten) {
  // "gone" is not a turn state: that run writes no turn record at all, so the question points at a
  // turn that does not exist.
  for (std::string state : {"completed", "cancelled", "gone"}) {
    Stored st;
    st.Write([&](session::AgentSession& s) {
      if (state != "gone") s.Record().Turns().Turns = {Turn("turn-1", state, 1)};
      s.Document().pending_interaction = session::PendingInteraction{"turn-1", "ask-1", "req-1", "ask_user", {}};
    });
    // Guards the test itself. If the question had not reached the file, its absence after the
    // restart would prove nothing.
    ASSERT_NE(persist::testing::ReadFile(st.DocPath()).find("pendingInteraction"), std::string::npos);
    std::unique_ptr<Actor> a = st.Restart();
    EXPECT_FALSE(a->PendingAskUser().load()) << state;
    EXPECT_EQ(FindStep(*a, "ask-1"), nullptr) << state;
    // Reads the file and not the agent's memory, since the drop has to reach the disk or the next
    // start would meet the same question.
    EXPECT_EQ(persist::testing::ReadFile(st.DocPath()).find("pendingInteraction"), std::string::npos) << state;
  }
}

TEST(RepairTest, AGoalCardQuestionGetsItsProposalBack) {
  for (bool with_card : {true, false}) {
    Stored st;
    st.Write([&](session::AgentSession& s) {
      s.Record().Turns().Turns = {Turn("turn-1", "paused", 1)};
      // Replaces the "user" reason from Turn(), so the turn looks exactly as the pass would leave
      // it and needs no change.
      s.Record().Turns().Turns.Mutable(0).PauseReason = "interaction";
      std::map<std::string, zs::Any> task;
      // Only the card id varies between the runs. The interpreted goal is present in both, which
      // shows that it cannot bring a proposal back alone.
      if (with_card) task["cardId"] = std::string("card-7");
      task["interpretedGoal"] = std::string("ship it");
      s.Document().pending_interaction = session::PendingInteraction{"turn-1", "", "req-9", "goal_card_submit", task};
    });
    RestoredWaits waits;
    std::unique_ptr<Actor> a = st.Restart(&waits);
    // The wait is restored in both runs; a missing card id costs the proposal, not the question.
    EXPECT_TRUE(waits.goal_card_submit_pending);
    EXPECT_EQ(waits.goal_card_submit_request_id, "req-9");
    EXPECT_EQ(waits.goal_card_proposal.has_value(), with_card);
    if (with_card) {
      EXPECT_EQ(waits.goal_card_proposal->card_id, "card-7");
      EXPECT_EQ(waits.goal_card_proposal->interpreted_goal, "ship it");
    }
    EXPECT_EQ(Find(*a, "turn-1")->Revision, 2) << "already paused for its question";
    EXPECT_EQ(a->GetActiveTurnRef(), "turn-1");
  }
}

TEST(RepairTest, EachQuestionTypeRestoresItsAnswerWait) {
  struct Case {
    std::string type;
    // Whether the session also holds a PendingWorkflowStart. A workflow_start question without one
    // is dropped.
    bool workflow_start_stored;
    // Whether the question is expected to survive the restart.
    bool kept;
  };
  // The last case is a type with no wait of its own. It is kept and pauses its turn for
  // "interaction", yet each wait checked below stays unset.
  for (const Case& c : std::vector<Case>{{"permission", false, true},
                                         {"goal_submit", false, true},
                                         {"workflow_start", true, true},
                                         {"workflow_start", false, false},
                                         {"plan_approval", false, true}}) {
    Stored st;
    st.Write([&](session::AgentSession& s) {
      s.Record().Turns().Turns = {Turn("turn-1", "running", 1)};
      if (c.workflow_start_stored) s.Record().Raw().PendingWorkflowStart = domain::PendingWorkflowStart{};
      s.Document().pending_interaction = session::PendingInteraction{"turn-1", "", "req-3", c.type, {}};
    });
    RestoredWaits waits;
    std::unique_ptr<Actor> a = st.Restart(&waits);
    const std::string name = c.type + (c.workflow_start_stored ? " with its start" : "");
    EXPECT_EQ(a->PendingApproval().load(), c.type == "permission") << name;
    EXPECT_EQ(waits.goal_submit_pending, c.type == "goal_submit") << name;
    // The request id is filled only together with its flag; for the other types it stays empty.
    EXPECT_EQ(waits.goal_submit_request_id, c.type == "goal_submit" ? "req-3" : "") << name;
    EXPECT_EQ(waits.workflow_start_pending, c.type == "workflow_start" && c.kept) << name;
    EXPECT_EQ(persist::testing::ReadFile(st.DocPath()).find("pendingInteraction") != std::string::npos, c.kept) << name;
    // A dropped question leaves the running turn to the recovery pause.
    EXPECT_EQ(Find(*a, "turn-1")->PauseReason, c.kept ? "interaction" : "recovery") << name;
  }
}

TEST(RepairTest, WithoutALiveTurnAFailedLastTurnShowsAsFailedAndNothingIsWritten) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    s.Record().Turns().Turns = {Turn("turn-1", "completed", 1), Turn("turn-2", "failed", 2)};
    s.Record().Turns().Turns.Mutable(1).Error = "boom";
    // This and the two counters are set to what the pass would work out itself: the last index is
    // 1, and Seqs and orders run to 2, so the next is 3. Any other value would be repaired and
    // saved, and the inode check below would fail.
    s.Record().Turns().ActiveHead = 1;
    s.Record().Raw().NextSeq = 3;
    s.Record().Raw().NextTurnOrder = 3;
  });
  const ino_t before = st.DocInode();
  std::unique_ptr<Actor> a = st.Restart();
  // The failed status is shown in memory without counting as a change, which is why the document
  // can stay as it was.
  EXPECT_EQ(a->Session().Record().Status().State, "failed");
  EXPECT_EQ(a->Session().Record().Status().TurnID, "turn-2");
  EXPECT_EQ(a->GetActiveTurnRef(), "");
  EXPECT_EQ(st.DocInode(), before);
}

TEST(RepairTest, AfterTheRebuildNextSeqRisesAboveEverySeqAndLoadedToolCallsGetResults) {
  Stored st;
  st.Write([](session::AgentSession& s) {
    s.Record().Turns().Turns = {Turn("turn-1", "completed", 1)};
    // One step makes two calls and only "tu-2" has a result, so exactly one synthetic result is
    // due. The gap up to Seq 40 makes a counter left at 1 easy to notice.
    AddSteps(s, {Step("a", "turn-1", 40, true, {Block("tool_use", "tu-1"), Block("tool_use", "tu-2")}),
                 Step("b", "turn-1", 41, true, {Block("tool_result", "tu-2", "ok")}, "tool")});
    // As a document that did not decode leaves it.
    s.Record().Raw().NextSeq = 1;
  });
  std::unique_ptr<Actor> a = st.Restart();
  const domain::Step* synthetic = FindStep(*a, "reconciled-turn-1-tu-1");
  ASSERT_NE(synthetic, nullptr);
  // The highest Seq in use is 41, so NextSeq is raised to 42. The synthetic result takes that
  // number and leaves 43.
  EXPECT_EQ(synthetic->Seq, 42);
  EXPECT_EQ(synthetic->Role, "tool");
  EXPECT_EQ(synthetic->Meta, "agent|" + std::string(kActorID) + "|Scout");
  ASSERT_EQ(synthetic->Content.size(), 1u);
  EXPECT_TRUE(synthetic->Content[0].IsError);
  EXPECT_EQ(synthetic->Content[0].ToolUseID, "tu-1");
  // A call that already has its result gets no second one.
  EXPECT_EQ(FindStep(*a, "reconciled-turn-1-tu-2"), nullptr);
  EXPECT_EQ(a->Session().Record().Raw().NextSeq, 43);
  // Saved: the next start finds the result in the log and adds none.
  std::unique_ptr<Actor> again = st.Restart();
  // The two stored steps and the one synthetic result. A fourth step would mean the call had been
  // reconciled again.
  EXPECT_EQ(again->Session().Record().Steps().size(), 3u);
  EXPECT_EQ(again->Session().Record().Raw().NextSeq, 43);
}

// The pass ends these turns, so nothing would take their queued messages:
// they become user turns, not started.
TEST(RepairTest, ATurnThePassEndsHandsItsPendingSubmitsOnAsUserTurns) {
  struct Case {
    std::string state;
    std::string ended;
    std::string status;
  };
  // Two ways for the pass to end a turn: a waiting turn completes and leaves the agent idle with
  // an empty status, while a turn in an unknown state is abandoned and the status says so.
  for (const Case& c : std::vector<Case>{{"waiting", "completed", ""}, {"bogus", "abandoned", "abandoned"}}) {
    TempDir dir;
    Actor a(AgentConfig(dir));
    auto ctx = std::make_shared<RecordingContext>();
    {
      std::lock_guard lock(a.Session().Mutex());
      a.Session().Record().Turns().Turns = {Turn("turn-1", c.state, 1)};
      a.Session().Record().Raw().NextSeq = 2;
      a.Session().Record().Raw().NextTurnOrder = 2;
      domain::PendingSubmit p1;
      p1.ID = "p1";
      p1.Text = "also this";
      domain::PendingSubmit p2;
      p2.ID = "p2";
      p2.Text = "from a peer";
      p2.Meta = "agent|peer-1|Helper";
      // Submits are queued under the id of the turn they wait for, in arrival order. The second
      // one has a Meta, to show that it travels with the message.
      a.Session().Document().pending_submits["turn-1"] = {p1, p2};
    }
    // An actor started again still holds its active turn.
    a.SetActiveTurnRef("turn-1");
    EXPECT_TRUE(RecoverTurnStatus(ctx, a)) << c.state;
    EXPECT_EQ(Find(a, "turn-1")->State, c.ended) << c.state;
    EXPECT_EQ(a.Session().Record().Status().State, c.status) << c.state;
    EXPECT_EQ(a.GetActiveTurnRef(), "") << "nothing is started";
    // Both counters start at 2, and the two messages become turns 2 and 3 in the order they were
    // queued.
    const domain::Turn* u2 = Find(a, "user-turn-2");
    const domain::Turn* u3 = Find(a, "user-turn-3");
    ASSERT_NE(u2, nullptr) << c.state;
    ASSERT_NE(u3, nullptr) << c.state;
    EXPECT_EQ(u2->UserInput, "also this");
    EXPECT_EQ(u3->UserInput, "from a peer");
    // The step of such a user turn has the same id as the turn and keeps the Meta of the submit it
    // came from.
    EXPECT_EQ(FindStep(a, "user-turn-3")->Meta, "agent|peer-1|Helper");
    std::lock_guard lock(a.Session().Mutex());
    // The queue is emptied in the same step that makes the user turns; entries left behind could
    // be handed on a second time.
    EXPECT_TRUE(a.Session().Document().pending_submits.empty());
  }
}

TEST(RepairTest, AnActiveTurnInAnUnknownStateIsAbandonedWithItsError) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<RecordingContext>();
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Record().Turns().Turns = {Turn("turn-1", "bogus", 1)};
  }
  // The turn is made active by hand because the status step is called directly here, without the
  // stages that would normally come first.
  a.SetActiveTurnRef("turn-1");
  EXPECT_TRUE(RecoverTurnStatus(ctx, a));
  // The error text holds the state in quotation marks, while the warning checked below carries it
  // bare.
  EXPECT_EQ(Find(a, "turn-1")->Error, fmt::format(session::kErrUnknownTurnState, "\"bogus\""));
  EXPECT_EQ(Find(a, "turn-1")->Revision, 3);
  std::vector<std::string> warned;
  // Collects lines of every level, so the comparison also fails if the pass logs anything besides
  // the one warning.
  for (const auto& l : ctx->Logs()) warned.push_back(l.message);
  EXPECT_EQ(warned, std::vector<std::string>{std::string(kLogUnknownTurnState)});
  // The warning names the turn and the state it was found in.
  const std::vector<session::testing::LogLine> logs = ctx->Logs();
  ASSERT_FALSE(logs.empty());
  std::vector<std::string> fields;
  for (const zs::Any& arg : logs.front().args) {
    const std::string* text = arg.Get<std::string>();
    // An argument that is not a string shows up as "?", so the comparison fails on it instead of
    // reading through a null pointer.
    fields.push_back(text ? *text : "?");
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"turn", "turn-1", "state", "bogus"}));
}

TEST(RepairTest, AChildAgentRunsNoRepair) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir);
  // The single difference from the other agents here. Both stages test this flag before they do
  // anything else.
  cfg.identity.child = true;
  Actor a(std::move(cfg));
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Record().Turns().Turns = {Turn("turn-1", "running", 1)};
  }
  auto ctx = std::make_shared<RecordingContext>();
  RepairBeforeRegistration(a);
  (void)RepairLoadedSession(ctx, a, true);
  // NextSeq still at 0 shows that not even the counter was set. The running turn is also
  // untouched, where the pass would pause it for recovery in an agent that is not a child.
  EXPECT_EQ(a.Session().Record().Raw().NextSeq, 0);
  EXPECT_EQ(Find(a, "turn-1")->State, "running");
}

}  // namespace
}  // namespace quillnest::agent::repair_test
