// Tests of steering a turn: cancel, pause, resume and answer, called on the
// agent's handlers with a context that records what they schedule, with a
// live turn engine run on a thread of the test where the turn runs, and
// over an agent restarted from its stored document where it ran before.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/chat/chat_wing.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/agent_harness.h"
#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"

namespace quillnest::agent::steer_test {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using session::testing::RecordingContext;
using wendrel::concurrency::testing::Eventually;

using testing::FakeRef;
using testing::Harness;
using testing::kActorID;
using testing::kParentID;
using testing::SteerContext;

// A turn engine running on a thread of the test, waiting in its dispatch
// phase for the answer to "req-1" (or for its cancellation).
struct LiveEngine {
  // Returns once the engine's dispatch phase has signalled `entered`, so a handler called after
  // construction meets an engine that already expects "req-1". `on_cancel` runs on the engine's
  // thread, between its noticing the cancel and leaving dispatch.
  explicit LiveEngine(Actor& agent, std::string turn_id, std::function<void()> on_cancel = {}) {
    turn::TurnEngineSetup s;
    s.turn_id = std::move(turn_id);
    s.start_req.Input.Text = "hello";
    // The lambda captures these shared pointers by value rather than `this`, so the engine's phase
    // keeps the signal and the string alive by itself.
    auto entered = this->entered;
    auto answered = this->answered;
    s.phases.dispatch = [entered, answered, on_cancel](turn::TurnEngine& e, const Ctx& ctx,
                                                       std::string_view id) -> zb::Status {
      // The request is registered before `entered` is notified. The other way round, a test could
      // answer "req-1" while the engine does not expect it yet and see the answer refused.
      e.Interaction().Expect("req-1");
      const wc::Signal ready = e.Interaction().Ready();
      entered->Notify();
      // Wakes on whichever comes first, an answer or the engine's done signal; without the second,
      // a cancel would leave the thread blocked here and the join would hang.
      wc::Select({ready, e.DoneSignal()});
      // Cancellation is checked before the answer is taken, so a cancelled engine leaves
      // `answered` empty and never sets itself completed.
      if (e.IsCancelled()) {
        if (on_cancel) on_cancel();
        return {};
      }
      if (std::optional<std::string> answer = e.Interaction().Take()) answered->assign(*answer);
      e.SetLoopState(ctx, id, turn::TurnLoopState::kCompleted);
      return {};
    };
    engine = std::make_shared<turn::TurnEngine>(std::move(s));
    // Attached before the thread starts: the handlers find the engine through the agent, not
    // through this struct.
    agent.SetTurnEngine(engine);
    // The thread holds its own references to the engine and the context, so neither depends on the
    // members while Run is going.
    run = std::thread([engine = engine, ctx = agent_ctx] { engine->Run(ctx); });
    // An EXPECT, because gtest's fatal assertions cannot be used in a constructor. The bound turns
    // an engine that never reaches dispatch into a failure instead of a hang.
    EXPECT_TRUE(entered->WaitFor(std::chrono::seconds(30)));
  }
  // Cancel comes first to wake a dispatch that is still waiting; then the join, since destroying a
  // joinable std::thread terminates the program. It also runs when an ASSERT leaves a test early
  // and after an engine has already exited. Tests declare the engine after the Harness, so it is
  // gone before the agent is.
  ~LiveEngine() {
    engine->Cancel();
    run.join();
  }
  // The engine runs with a context of its own, apart from the `h.ctx` that tests pass to the
  // handlers and read events, logs and starts from.
  std::shared_ptr<testing::AgentContext> agent_ctx = std::make_shared<testing::AgentContext>();
  std::shared_ptr<wc::Signal> entered = std::make_shared<wc::Signal>();
  std::shared_ptr<std::string> answered = std::make_shared<std::string>();
  std::shared_ptr<turn::TurnEngine> engine;
  std::thread run;
};

// ---- Cancel ----

TEST(TurnCancelTest, AnIdleAgentWritesNothing) {
  TempDir dir;
  Harness h(dir);
  // Counted after the harness is up, so that events of the start itself do not matter; the cancel
  // must add none to this number.
  const std::size_t events = h.rec->Events().size();
  EXPECT_TRUE(h.agent->Run().HandleTurnCancel(h.ctx));
  EXPECT_TRUE(h.ctx->HasLog(kLogCancelNoActiveTurn));
  EXPECT_EQ(h.rec->Events().size(), events);
  EXPECT_TRUE(h.Steps().empty());
  // Looks at the disk as well as at memory: an idle cancel must not even create the agent's turns
  // directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir / ".actors") / "agent" / kActorID / "turns"));
}

// Sets up one of each thing a cancel has to clean up, with no engine attached: tracked children,
// an open question, tasks in three states and a queued message. What is left of each is then
// checked.
TEST(TurnCancelTest, ATurnWithoutStepsIsClosedByTheCancelStepAndRecordedCancelled) {
  TempDir dir;
  Harness h(dir);
  h.RunningTurn("turn-1");
  auto child = std::make_shared<FakeRef>();
  auto dreamer = std::make_shared<FakeRef>();
  h.agent->ActiveChildren().Track("tu-1", child);
  // The key is what marks this child as the dream. It gets the same turn_cancel call as "tu-1",
  // but it alone leads to the CancelDream hook.
  h.agent->ActiveChildren().Track(std::string(kMemorySleepChild), dreamer);
  h.agent->ActiveChildren().Track("tu-2", nullptr);  // a child whose id never resolved
  h.SetPending({"turn-1", "q-1", "req-1", "ask_user", {}});
  // The open question is held twice, as the pending interaction and as this flag; the cancel has
  // to clear both.
  h.agent->PendingAskUser().store(true);
  {
    // The block ends the lock before the handler is called, so the session mutex is not held
    // across the cancel.
    std::lock_guard lock(h.agent->Session().Mutex());
    domain::RawSession& raw = h.agent->Session().Record().Raw();
    // One task per outcome: "a" is completed and moves to the task history, while "b" and "c" stay
    // in the session's list.
    for (auto [id, status] : {std::pair{"a", "completed"}, {"b", "cancelled"}, {"c", "in_progress"}}) {
      domain::TurnTask t;
      t.ID = id;
      t.Status = status;
      raw.Tasks.push_back(t);
    }
    domain::PendingSubmit queued;
    queued.ID = "m-1";
    queued.Text = "and then this";
    // The queue is keyed by the turn the message waits behind, so cancelling "turn-1" is what
    // releases it.
    h.agent->Session().Document().pending_submits["turn-1"].push_back(queued);
  }

  EXPECT_TRUE(h.agent->Run().HandleTurnCancel(h.ctx));

  const std::vector<domain::Step> steps = h.Steps();
  ASSERT_FALSE(steps.empty());
  const domain::Step& cancel = steps.front();
  EXPECT_EQ(cancel.TurnID, "turn-1");
  EXPECT_EQ(cancel.Role, "assistant");
  EXPECT_TRUE(cancel.Closed);
  ASSERT_EQ(cancel.Content.size(), 1u);
  EXPECT_EQ(cancel.Content[0].Text, kCancelStepText);
  EXPECT_EQ(cancel.ID.size(), 32u);

  std::optional<domain::Turn> turn = h.TurnRecord("turn-1");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->State, "cancelled");
  // The cancelled record carries the sequence number of the cancel step, so the step has to be
  // numbered before the turn is closed.
  EXPECT_EQ(turn->Seq, cancel.Seq);
  // The turn keeps all three tasks although the session is left with two: its copy has to be taken
  // before the completed ones are moved to the history.
  EXPECT_EQ(turn->Tasks.size(), 3u);
  EXPECT_TRUE(h.agent->GetActiveTurnRef().empty());
  EXPECT_FALSE(h.HasPending());
  EXPECT_FALSE(h.agent->PendingAskUser().load());
  {
    std::lock_guard lock(h.agent->Session().Mutex());
    const domain::RawSession& raw = h.agent->Session().Record().Raw();
    ASSERT_EQ(raw.Tasks.size(), 2u);
    EXPECT_EQ(raw.Tasks[0].ID, "b");  // cancelled tasks stay
    EXPECT_EQ(raw.Tasks[1].ID, "c");
    EXPECT_TRUE(raw.TaskHistory.contains("a"));
    EXPECT_TRUE(h.agent->Session().Document().pending_submits.empty());
  }
  // The queued message became a user turn of its own, not started.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[1].Role, "user");
  EXPECT_EQ(steps[1].Content[0].Text, "and then this");
  EXPECT_TRUE(h.ctx->Starts().empty());

  EXPECT_EQ(child->CallIDs(), (std::vector<std::string>{"turn_cancel"}));
  EXPECT_EQ(dreamer->CallIDs(), (std::vector<std::string>{"turn_cancel"}));
  // The registry ends up empty, including the "tu-2" entry with a null ref, which has nothing to
  // call and must not stop the others from being cancelled.
  EXPECT_EQ(h.agent->ActiveChildren().Size(), 0u);
  // The hook log joins the hook's name and its argument with a colon, so this is one CancelDream
  // call with kDreamCancelledText.
  EXPECT_EQ(h.hooks_log->All(), (std::vector<std::string>{"dream:Memory dream cancelled."}));

  std::vector<std::string> kinds;
  for (const domain::StepEvent& e : h.ctx->StepEvents()) {
    // Filtered by the cancel step's id, because the queued message's user step is also written
    // during this cancel.
    if (e.StepID == cancel.ID) kinds.push_back(e.Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"step.opened", "step.closed"}));
  EXPECT_EQ(h.ctx->TurnEventKinds(), (std::vector<std::string>{"turn.cancelled"}));
}

TEST(TurnCancelTest, ALiveEngineStopsAndATurnThatEndedMeanwhileGetsOnlyTheCancelStep) {
  for (bool ends_meanwhile : {false, true}) {
    TempDir dir;
    Harness h(dir);
    h.RunningTurn("turn-1");
    Actor* agent = h.agent.get();
    std::function<void()> on_cancel;
    if (ends_meanwhile) {
      // Runs on the engine's thread while the handler is cancelling. Marking the turn completed
      // and clearing the active ref at this point makes the race come out the same way on each
      // run.
      on_cancel = [agent] {
        // The turn's own end won the race: it is recorded and no longer active.
        std::lock_guard lock(agent->Session().Mutex());
        agent->Session().Record().Turns().Turns.MutableBack().State = "completed";
        agent->SetActiveTurnRef({});
      };
    }
    LiveEngine live(*h.agent, "turn-1", on_cancel);
    EXPECT_TRUE(h.agent->Run().HandleTurnCancel(h.ctx));
    EXPECT_TRUE(live.engine->IsCancelled());
    // Read straight after the handler returns, with no WaitExit in between: the handler must not
    // return before the engine has reached its final state.
    EXPECT_EQ(live.engine->LoopState(), turn::TurnLoopState::kCancelled) << ends_meanwhile;
    // A state recorded by the turn's own end must survive; the cancel may overwrite it only while
    // the turn is still active.
    EXPECT_EQ(h.TurnRecord("turn-1")->State, ends_meanwhile ? "completed" : "cancelled");
    ASSERT_EQ(h.Steps().size(), 1u) << ends_meanwhile;
    EXPECT_EQ(h.Steps()[0].Content[0].Text, kCancelStepText);
    // The two events are the opening and closing of the cancel step, which is written in both
    // cases.
    EXPECT_EQ(h.ctx->StepEvents().size(), 2u) << ends_meanwhile;
    // A turn that had already ended is not announced as cancelled, so its turn event list stays
    // empty; in the other case there is one.
    EXPECT_EQ(h.ctx->TurnEventKinds().empty(), ends_meanwhile);
  }
}

TEST(TurnCancelTest, AChildEndsItselfAfterTheCancel) {
  // With the terminate hook the child ends through it and the context destroys nothing; without it
  // the agent falls back to destroying itself through the context, exactly once.
  for (bool hook : {true, false}) {
    TempDir dir;
    Harness h(dir, /*child=*/true, /*with_terminate=*/hook);
    h.RunningTurn("turn-1");
    EXPECT_TRUE(h.agent->Run().HandleTurnCancel(h.ctx));
    EXPECT_EQ(h.TurnRecord("turn-1")->State, "cancelled");
    if (hook) {
      EXPECT_EQ(h.hooks_log->All(), (std::vector<std::string>{"terminate:"}));
      EXPECT_EQ(h.ctx->destroyed.load(), 0);
    } else {
      EXPECT_EQ(h.ctx->destroyed.load(), 1);
    }
  }
}

// ---- Pause ----

TEST(TurnPauseTest, AnOpenQuestionIgnoresThePauseNoEngineRefusesItAndAnEngineIsAsked) {
  {
    TempDir dir;
    Harness h(dir);
    h.RunningTurn("turn-1");
    // The question is looked at before the engine: the same call with no engine and no question,
    // in the next block, is an error.
    h.SetPending({"turn-1", "q-1", "req-1", "ask_user", {}});
    EXPECT_TRUE(h.agent->Run().HandleTurnPause(h.ctx));  // no engine, yet no error
    EXPECT_TRUE(h.ctx->HasLog(kLogPauseIgnored));
    EXPECT_TRUE(h.HasPending());
    EXPECT_EQ(h.TurnRecord("turn-1")->State, "running");
  }
  {
    TempDir dir;
    Harness h(dir);
    zb::Status st = h.agent->Run().HandleTurnPause(h.ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kErrNoActiveTurnToPause);
  }
  {
    TempDir dir;
    Harness h(dir);
    h.RunningTurn("turn-1");
    LiveEngine live(*h.agent, "turn-1");
    EXPECT_TRUE(h.agent->Run().HandleTurnPause(h.ctx));
    // The pause is a request that the engine picks up later; here it still sits in dispatch, so
    // the test reads the flag and not a paused state.
    EXPECT_TRUE(live.engine->PauseRequested());
  }
}

// ---- Resume ----

TEST(TurnResumeTest, ARecoveryPausedTurnAfterARestartIsResumedAndStartedWithNoInput) {
  TempDir dir;
  {
    Harness before(dir);
    before.RunningTurn("turn-1");
    // Writes the document that the second harness loads. The block then destroys the first agent,
    // so two agents never share the directory.
    before.agent->Storage().SaveMailbox(before.ctx);
  }
  Harness h(dir);  // the restart pauses the turn it finds running
  ASSERT_EQ(h.TurnRecord("turn-1")->State, "paused");
  ASSERT_EQ(h.TurnRecord("turn-1")->PauseReason, "recovery");

  EXPECT_TRUE(h.agent->Run().HandleTurnResume(h.ctx));
  EXPECT_EQ(h.TurnRecord("turn-1")->State, "running");
  EXPECT_EQ(h.agent->GetActiveTurnRef(), "turn-1");
  const std::vector<StartTurnInternalReq> starts = h.ctx->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].TurnName, "turn-1");
  // A plain resume carries no text, unlike a resume by answer, which passes the answer or a
  // placeholder such as "[answered]".
  EXPECT_TRUE(starts[0].TurnInput.Text.empty());
  EXPECT_EQ(h.ctx->TurnEventKinds().back(), "turn.resumed");
  std::lock_guard lock(h.agent->Session().Mutex());
  EXPECT_EQ(h.agent->Session().Record().Turns().ActiveHead, 0);
}

TEST(TurnResumeTest, AWorkflowTurnPausedAfterWaitingWaitsAgainAndItsChildrenAreResumed) {
  TempDir dir;
  // The services are in place before the start: the agent's own tasks look
  // them up from then on.
  Harness h(dir, false, true, /*start=*/false);
  // Ids of 32 digits parse as actor ids, whereas "not-an-id" further down does not and exercises
  // the skipped child.
  const std::string loaded_id = "11111111111111111111111111111111";
  const std::string lazy_id = "22222222222222222222222222222222";
  auto loaded = std::make_shared<FakeRef>(loaded_id);
  auto lazy = std::make_shared<FakeRef>(lazy_id);
  h.ctx->actors = {{loaded_id, loaded}, {lazy_id, lazy}};
  // The parent's id is sent as the project id when the workspace is asked for this agent's
  // children.
  h.ctx->parent = std::make_shared<FakeRef>(kParentID);
  auto workspace = std::make_shared<FakeRef>();
  domain::AgentRefListResp children;
  // Three children for three paths: a loaded one is called directly, an unloaded one is loaded
  // first and then called, and one with an unparsable actor id is logged and skipped.
  children.Items.resize(3);
  children.Items[0].ID = "a-loaded";
  children.Items[0].ActorID = loaded_id;
  children.Items[0].LoadState = "loaded";
  children.Items[1].ID = "a-lazy";
  children.Items[1].ActorID = lazy_id;
  children.Items[1].LoadState = "unloaded";
  children.Items[2].ID = "a-bad";
  children.Items[2].ActorID = "not-an-id";
  workspace->replies = {{"workspace.list_agents", zs::Any(children)}, {"workspace.load_agent", zs::Any()}};
  h.rec->services["workspace"] = workspace;
  h.Start();
  h.RunningTurn("turn-1");
  {
    std::lock_guard lock(h.agent->Session().Mutex());
    session::SessionRecord& record = h.agent->Session().Record();
    // The turn record and the session status both say paused by the user, so the two agree as they
    // would after a real pause, but no engine is attached.
    record.Turns().Turns.MutableBack().State = "paused";
    record.Turns().Turns.MutableBack().PauseReason = "user";
    record.Turns().Turns.MutableBack().CompletedAt = "2026-01-01T00:00:00Z";
    record.Status().State = "paused";
    record.Status().PauseKind = "user";
    // The active workflow is what sends the turn back to waiting; a paused turn without one goes
    // to running and gets a start scheduled, as in the restart test above.
    record.Raw().ActiveWorkflow = domain::ActiveWorkflow{};
    record.Raw().ActiveWorkflow->MapCardID = "map-1";
  }

  EXPECT_TRUE(h.agent->Run().HandleTurnResume(h.ctx));
  EXPECT_EQ(h.TurnRecord("turn-1")->State, "waiting");
  EXPECT_TRUE(h.ctx->Starts().empty());
  EXPECT_EQ(h.ctx->TurnEventKinds(), (std::vector<std::string>{"turn.waiting"}));
  {
    std::lock_guard lock(h.agent->Session().Mutex());
    EXPECT_TRUE(h.agent->Session().Record().Status().PauseKind.empty());
  }

  // The children are resumed by work that may go on after the handler has returned, hence the
  // polling. Waiting for the lazy child's call also ensures that its load request has been made
  // before the calls are counted.
  ASSERT_TRUE(Eventually([&] { return !loaded->CallIDs().empty() && !lazy->CallIDs().empty(); }));
  EXPECT_EQ(loaded->CallIDs(), (std::vector<std::string>{"turn_resume"}));
  EXPECT_EQ(lazy->CallIDs(), (std::vector<std::string>{"turn_resume"}));
  ASSERT_TRUE(Eventually([&] { return h.ctx->HasLog(kLogChildIDUnparsed); }));
  // The status pushes to the same workspace are left out.
  std::vector<std::pair<std::string, zs::Any>> calls;
  for (auto& call : workspace->Calls()) {
    if (call.first != "workspace.agent_status_update") calls.push_back(std::move(call));
  }
  // One listing and one load: the loaded child and the one with the bad id cause no load request.
  // The ASSERT also guards the indexing below.
  ASSERT_EQ(calls.size(), 2u);
  const auto* listed = calls[0].second.Get<domain::WorkspaceListAgentsReq>();
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->ProjectID, kParentID);
  EXPECT_EQ(listed->ParentAgentID, kActorID);
  const auto* load = calls[1].second.Get<domain::WorkspaceLoadAgentReq>();
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->AgentID, "a-lazy");
}

// A question blocks a resume while its own turn can still use the answer. Once that turn is
// completed, the question is stale and another paused turn may go ahead.
TEST(TurnResumeTest, AnOpenQuestionBlocksUnlessItsTurnIsOver) {
  struct Case {
    const char* name;
    std::string question_turn_state;
    std::string error;  // empty: the paused turn resumes
  };
  const std::vector<Case> cases = {
      {"open", "paused", "agent: turn has a pending ask_user interaction awaiting your response"},
      {"answered turn completed", "completed", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Harness h(dir);
    h.AddTurn("turn-q", "assistant", c.question_turn_state, 1);
    // A second paused turn, so that the completed case has something to resume; the start must
    // name "turn-p" and not the question's turn.
    h.AddTurn("turn-p", "assistant", "paused", 2);
    h.SetPending({"turn-q", "q-1", "req-1", "ask_user", {}});
    zb::Status st = h.agent->Run().HandleTurnResume(h.ctx);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
      EXPECT_TRUE(h.ctx->Starts().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    ASSERT_EQ(h.ctx->Starts().size(), 1u) << c.name;
    EXPECT_EQ(h.ctx->Starts()[0].TurnName, "turn-p") << c.name;
  }
}

TEST(TurnResumeTest, NothingPausedAndAFailedScheduleAreErrors) {
  {
    TempDir dir;
    Harness h(dir);
    zb::Status st = h.agent->Run().HandleTurnResume(h.ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kErrNoPausedTurn);
  }
  TempDir dir;
  Harness h(dir);
  h.AddTurn("turn-p", "assistant", "paused", 1);
  // Makes the context refuse to schedule the delayed start; "timer gone" in the expected text is
  // its error, wrapped by kErrScheduleResume.
  h.ctx->refuse_after = true;
  zb::Status st = h.agent->Run().HandleTurnResume(h.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent: schedule resume turn: timer gone");
  // The turn moves to running before its start is scheduled. When scheduling fails the active ref
  // is cleared again, while the record keeps the running state.
  EXPECT_TRUE(h.agent->GetActiveTurnRef().empty());
  EXPECT_EQ(h.TurnRecord("turn-p")->State, "running");
}

TEST(TurnResumeTest, AUserPausedEngineIsResumedInPlace) {
  TempDir dir;
  Harness h(dir);
  h.RunningTurn("turn-1");
  // With an engine attached the resume goes to that engine, so no start is scheduled; a second
  // start would run the same turn twice.
  LiveEngine live(*h.agent, "turn-1");
  EXPECT_TRUE(h.agent->Run().HandleTurnResume(h.ctx));
  EXPECT_TRUE(h.ctx->HasLog(kLogResumingUserPaused));
  EXPECT_TRUE(h.ctx->Starts().empty());
}

// Between a resume and its scheduled start no engine runs the turn: a
// message in that gap waits for the resumed turn, as it would for any turn
// on its way to running, instead of cancelling it and starting its own. So
// do the answered turn after a restart and a turn resumed from a pause.
TEST(TurnResumeTest, AMessageBeforeTheResumedStartWaitsForTheResumedTurn) {
  const std::vector<std::string> how = {"resume", "answer"};
  for (const std::string& c : how) {
    TempDir dir;
    {
      Harness before(dir);
      before.RunningTurn("turn-1");
      // The saved question decides how the turn can continue after the restart: with it the turn
      // takes an answer, without it a plain resume.
      if (c == "answer") before.SetPending({"turn-1", "q-1", "req-1", "ask_user", {}});
      before.agent->Storage().SaveMailbox(before.ctx);
    }
    Harness h(dir);
    if (c == "resume") {
      ASSERT_TRUE(h.agent->Run().HandleTurnResume(h.ctx)) << c;
    } else {
      ASSERT_TRUE(h.agent->Run().HandleTurnAnswer(h.ctx, "yes", "")) << c;
    }
    // Establishes the gap under test: the start is scheduled, but the recording context does not
    // run it, so "turn-1" is active with no engine.
    ASSERT_EQ(h.ctx->Starts().size(), 1u) << c;

    domain::AgentChatSubmitReq req;
    req.Text = "and one more thing";
    zb::Result<domain::AgentChatSubmitResp> got = chat::HandleChatSubmit(h.ctx, h.agent->Chat(), req);
    ASSERT_TRUE(got) << c << ": " << got.error().Text();
    EXPECT_EQ(h.TurnRecord("turn-1")->State, "running") << c;
    EXPECT_EQ(h.agent->GetActiveTurnRef(), "turn-1") << c;
    EXPECT_EQ(h.ctx->Starts().size(), 1u) << c;  // the message's turn starts when turn-1 ends
  }
}

// ---- Answer ----

TEST(TurnAnswerTest, TheEngineTakesOnlyTheRequestItAwaits) {
  TempDir dir;
  Harness h(dir);
  h.RunningTurn("turn-1");
  h.SetPending({"turn-1", "q-1", "req-1", "ask_user", {}});
  h.agent->PendingAskUser().store(true);
  LiveEngine live(*h.agent, "turn-1");
  // A live engine needs the exact request id, so even an empty one is refused. With no engine an
  // empty id is accepted, as the restart tests show.
  for (std::string id : {"", "req-9"}) {
    zb::Status st = h.agent->Run().HandleTurnAnswer(h.ctx, "{\"a\":1}", id);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Text(), "agent: turn not waiting for answer (requestId=\"" + id + "\")");
    // A refused answer must leave the question and its flag untouched, or the right answer sent
    // afterwards would find nothing to close.
    EXPECT_TRUE(h.HasPending()) << id;
    EXPECT_TRUE(h.agent->PendingAskUser().load()) << id;
  }
  EXPECT_TRUE(h.agent->Run().HandleTurnAnswer(h.ctx, "{\"a\":1}", "req-1"));
  EXPECT_FALSE(h.HasPending());
  EXPECT_FALSE(h.agent->PendingAskUser().load());
  // The engine's thread writes `answered` without a lock, so the string may be read only after the
  // engine has exited.
  live.engine->WaitExit();
  EXPECT_EQ(*live.answered, "{\"a\":1}");
  EXPECT_EQ(live.engine->LoopState(), turn::TurnLoopState::kCompleted);
}

// An answer to a live turn's question whose close the store refuses to
// save fails its call with the store's error and ends the turn at once,
// failed and saying why: the engine never acts on the answer.
TEST(TurnAnswerTest, AnAnswerTheStoreRefusesEndsTheLiveTurnFailedAtOnce) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  // Shared by the test and the wrapped store. It starts false so that the harness can start and
  // the turn and its question can be set up normally.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Harness h(dir, false, true, true, [refuse, kReadOnly](Actor::Config& cfg) {
    cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kReadOnly));
  });
  h.RunningTurn("turn-1");
  h.SetPending({"turn-1", "q-1", "req-1", "ask_user", {}});
  LiveEngine live(*h.agent, "turn-1");
  // Saves are refused only for the duration of the answer, so the later shutdown runs against a
  // working store.
  refuse->store(true);
  zb::Status st = h.agent->Run().HandleTurnAnswer(h.ctx, "{\"a\":1}", "req-1");
  refuse->store(false);
  ASSERT_FALSE(st);
  // The caller and the turn get different texts around the same store error: the call's error also
  // carries the kPrefixTurnAnswer prefix, the turn's does not.
  EXPECT_EQ(st.error().Text(), fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixTurnAnswer, kReadOnly));
  live.engine->WaitExit();
  EXPECT_EQ(*live.answered, "");
  EXPECT_EQ(live.engine->LoopState(), turn::TurnLoopState::kFailed);
  EXPECT_EQ(live.engine->TurnError(), fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly));
}

TEST(TurnAnswerTest, AQuestionKeptAcrossARestartResumesItsTurnWithTheAnswer) {
  TempDir dir;
  {
    Harness before(dir);
    before.RunningTurn("turn-1");
    before.SetPending({"turn-1", "q-1", "req-1", "ask_user", {}});
    before.agent->Storage().SaveMailbox(before.ctx);
  }
  Harness h(dir);
  ASSERT_TRUE(h.HasPending());
  // The question changes how the restart pauses the turn: "interaction" here, against "recovery"
  // for a running turn that had none.
  ASSERT_EQ(h.TurnRecord("turn-1")->PauseReason, "interaction");

  // The answer is two spaces, which counts as blank, so the turn starts with "[answered]" rather
  // than with empty text. No engine runs, so the request id may be left out.
  EXPECT_TRUE(h.agent->Run().HandleTurnAnswer(h.ctx, "  ", ""));
  EXPECT_FALSE(h.HasPending());
  EXPECT_EQ(h.TurnRecord("turn-1")->State, "running");
  const std::vector<StartTurnInternalReq> starts = h.ctx->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].TurnName, "turn-1");
  EXPECT_EQ(starts[0].TurnInput.Text, kAnsweredInput);
}

// Whether the answer resumes the turn or is resolved by the agent, the
// question step recovery re-opened is closed and announced.
TEST(TurnAnswerTest, TheQuestionStepOfAnAnswerAfterARestartIsClosed) {
  // "ask_user" resumes the turn, while the other two go to a hook of the agent; closing the
  // question step must not depend on which path is taken.
  for (std::string_view type : {"ask_user", "goal_submit", "plan_approval"}) {
    TempDir dir;
    {
      Harness before(dir);
      before.RunningTurn("turn-1");
      before.SetPending({"turn-1", "q-1", "req-1", std::string(type), {}});
      before.agent->Storage().SaveMailbox(before.ctx);
    }
    Harness h(dir);
    ASSERT_TRUE(h.HasPending()) << type;
    EXPECT_TRUE(h.agent->Run().HandleTurnAnswer(h.ctx, "ok", "")) << type;
    bool resolved = false;
    for (const domain::Step& s : h.Steps()) {
      if (s.ID == "q-1") resolved = s.Closed && s.InteractionStatus == "resolved";
    }
    EXPECT_TRUE(resolved) << type;
    bool announced = false;
    for (const domain::StepEvent& e : h.ctx->StepEvents()) {
      // The sequence number must be above zero, so an event sent without the step's number does
      // not count as the announcement.
      announced = announced || (e.Kind == "step.interaction_resolved" && e.StepID == "q-1" && e.Seq > 0);
    }
    EXPECT_TRUE(announced) << type;
  }
}

// Runs each kind of question over a paused "turn-1" with no engine, where the kind decides between
// resuming the turn, starting a new one and calling a hook.
TEST(TurnAnswerTest, PendingInteractionsWithoutAnEngineByType) {
  struct Case {
    const char* name;
    session::PendingInteraction pending;
    std::string answers;
    std::string request_id;
    std::string error;       // empty: success
    std::string start_text;  // empty: nothing started
    bool fresh_turn = false;
    std::vector<std::string> hooks;
  };
  // For example, "permission blank" gives an empty answer and starts "turn-1" with "[permission
  // denied]", whereas an empty answer to "ask_user" becomes "[answered]". In "goal" the answer
  // "ok" reaches the hook as "goal:ok" and nothing is started.
  const std::vector<Case> cases = {
      {"permission blank", {"turn-1", "q-1", "r-1", "permission", {}}, "", "r-1", "", "[permission denied]", false, {}},
      {"ask_user text", {"turn-1", "q-1", "r-1", "ask_user", {}}, "yes", "", "", "yes", false, {}},
      {"no turn id", {"", "q-1", "r-1", "ask_user", {}}, "", "r-1", "", "[answered]", true, {}},
      {"goal", {"turn-1", "q-1", "r-1", "goal_submit", {}}, "ok", "r-1", "", "", false, {"goal:ok"}},
      {"plan", {"turn-1", "q-1", "r-1", "plan_approval", {}}, "go", "", "", "", false, {"plan:go"}},
      {"mismatch",
       {"turn-1", "q-1", "r-1", "ask_user", {}},
       "",
       "r-2",
       "agent: answer requestId \"r-2\" does not match pending interaction \"r-1\"",
       "",
       false,
       {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Harness h(dir);
    h.AddTurn("turn-1", "assistant", "paused", 1);
    h.SetPending(c.pending);
    zb::Status st = h.agent->Run().HandleTurnAnswer(h.ctx, c.answers, c.request_id);
    // Checked before the error branch, so the mismatch case also proves that a refused answer
    // reaches no hook.
    EXPECT_EQ(h.hooks_log->All(), c.hooks) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
      EXPECT_TRUE(h.HasPending()) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_FALSE(h.HasPending()) << c.name;
    const std::vector<StartTurnInternalReq> starts = h.ctx->Starts();
    if (c.start_text.empty()) {
      EXPECT_TRUE(starts.empty()) << c.name;
      // The agent resolves these kinds through the hook, which only records the call here, so the
      // turn must stay as it was.
      EXPECT_EQ(h.TurnRecord("turn-1")->State, "paused") << c.name;
      continue;
    }
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0].TurnInput.Text, c.start_text) << c.name;
    if (c.fresh_turn) {
      // A question without a turn id has nothing to resume, so the answer starts a turn under a
      // newly made 32-character name and leaves the paused "turn-1" alone.
      EXPECT_EQ(starts[0].TurnName.size(), 32u) << c.name;
      EXPECT_EQ(h.TurnRecord("turn-1")->State, "paused") << c.name;
    } else {
      EXPECT_EQ(starts[0].TurnName, "turn-1") << c.name;
      EXPECT_EQ(h.TurnRecord("turn-1")->State, "running") << c.name;
    }
    EXPECT_EQ(h.agent->GetActiveTurnRef(), starts[0].TurnName) << c.name;
  }
  TempDir dir;
  Harness h(dir);
  // With neither an engine nor a question there is nothing to answer, which is a different error
  // from a request id that does not match.
  zb::Status st = h.agent->Run().HandleTurnAnswer(h.ctx, "x", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kErrNoActiveTurnToAnswer);
}

}  // namespace
}  // namespace quillnest::agent::steer_test
