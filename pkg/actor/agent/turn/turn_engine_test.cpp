// Tests of the turn engine's run loop, states, pauses, cancellation and the
// turn-scoped context.
#include "pkg/actor/agent/turn/turn_engine.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/turn/turn_context.h"
#include "pkg/domain/gen/project_part1.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/select.h"

namespace quillnest::agent::turn {
namespace {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using testing::AgentContext;

// Builds a dispatch phase that returns success on each call and completes the turn on call number
// `calls`. With calls = 2 the first call leaves the state alone, so the run loop dispatches again,
// and the second sets kCompleted. `seen`, when given, receives the running call number and must
// outlive the phase.
TurnPhase CompleteAt(int calls, std::atomic<int>* seen = nullptr) {
  // The counter is on the heap and shared, so copies of the returned phase go on counting
  // together. A plain int captured by value would be read-only in the lambda and separate in each
  // copy.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    const int n = ++*count;
    if (seen) *seen = n;
    if (n >= calls) e.SetLoopState(ctx, id, TurnLoopState::kCompleted);
    return {};
  };
}

// The smallest setup the tests run with: turn "t1", one line of user input and a dispatch phase.
// No compiled messages are given, so the engine opens the history with a user message made from
// "hello". Tests that pass nullptr must fill in phases.dispatch before they build the engine.
TurnEngineSetup MakeSetup(TurnPhase dispatch) {
  TurnEngineSetup s;
  s.turn_id = "t1";
  s.start_req.Input.Text = "hello";
  s.phases.dispatch = std::move(dispatch);
  return s;
}

domain::StepEvent Event(std::string kind) {
  domain::StepEvent e;
  e.Kind = std::move(kind);
  return e;
}

domain::ModelUnit Unit(std::string model, std::string provider) {
  domain::ModelUnit u;
  u.Model = std::move(model);
  u.Provider = std::move(provider);
  return u;
}

// Checks the transition table without an engine. A terminal state accepts itself, so completing
// twice is no error, but refuses every other target tried here, even another terminal one such as
// failed to cancelled.
TEST(TurnStateTest, TerminalStatesAreNeverLeft) {
  struct Case {
    TurnLoopState from, to;
    bool allowed;
  };
  const Case cases[] = {
      {TurnLoopState::kDispatch, TurnLoopState::kAudit, true},
      {TurnLoopState::kPaused, TurnLoopState::kCancelled, true},
      {TurnLoopState::kExecute, TurnLoopState::kDispatch, true},
      {TurnLoopState::kCompleted, TurnLoopState::kCompleted, true},
      {TurnLoopState::kCompleted, TurnLoopState::kDispatch, false},
      {TurnLoopState::kFailed, TurnLoopState::kCancelled, false},
      {TurnLoopState::kCancelled, TurnLoopState::kPaused, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanTransition(c.from, c.to), c.allowed) << StateName(c.from) << " -> " << StateName(c.to);
  }
  EXPECT_EQ(StateName(TurnLoopState::kForcedDispatch), "forced_dispatch");
  // A value outside the enum, forced by the cast, still gets a printable name, so a log line can't
  // break on it.
  EXPECT_EQ(StateName(static_cast<TurnLoopState>(9)), "unknown");
}

// A cancel that arrives before Run makes Run return before it touches anything: no event, no
// checkpoint, no history. The loop state also stays at its starting value, kDispatch, and does not
// become kCancelled.
TEST(TurnEngineTest, CancelBeforeRunLogsAndEmitsNothing) {
  auto agent = std::make_shared<AgentContext>();
  // Counts checkpoints only; the other StepSink methods keep their defaults. The sink is a local
  // that the engine knows by raw pointer, so it is declared before the engine and is destroyed
  // after it.
  struct Sink final : StepSink {
    zb::Status Checkpoint(const Ctx&) override {
      ++checkpoints;
      return {};
    }
    int checkpoints = 0;
  } sink;
  const int& checkpoints = sink.checkpoints;
  TurnEngineSetup s = MakeSetup(CompleteAt(1));
  s.logger = agent->logger;
  s.hooks.steps = &sink;
  TurnEngine engine(std::move(s));
  engine.Cancel();
  engine.Run(agent);
  EXPECT_TRUE(agent->logger->Has("info turnEngine: cancelled before start"));
  EXPECT_TRUE(agent->Events().empty());
  EXPECT_EQ(checkpoints, 0);
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kDispatch);
  EXPECT_TRUE(engine.History().Messages().empty());
  engine.WaitExit();  // returns at once: run has exited
}

// Runs a turn with no hooks, logger or clock set, which shows that each of these is optional. The
// phase appends one answer and completes, and the delta must then hold that answer in full.
TEST(TurnEngineTest, HooklessEngineRunsToCompletion) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngine engine(MakeSetup([](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    domain::ChatMessage answer = testing::Message("assistant", "done");
    e.AppendMessage(std::move(answer));
    e.SetLoopState(ctx, id, TurnLoopState::kCompleted);
    return {};
  }));
  engine.Run(agent);
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kCompleted);
  const domain::AgentTurnCompleteReq delta = engine.GetDelta();
  EXPECT_EQ(delta.Turn.State, "completed");
  // One step, not two: the opening user message made from the input goes into the history but not
  // into the delta, which holds what the turn itself added.
  ASSERT_EQ(delta.Steps.size(), 1u);
  EXPECT_EQ(delta.Steps[0].Role, "assistant");
  EXPECT_FALSE(delta.Turn.CompletedAt.empty());
  // The setup gives neither a retry limit nor a retry strategy, so these are the engine's
  // defaults.
  EXPECT_EQ(engine.MaxDispatchRetries(), 5);
  EXPECT_TRUE(static_cast<bool>(engine.RetryStrategy()));
}

// Repeating the terminal state is accepted silently, while going back to dispatch is refused with
// a warning and leaves the state unchanged. The order matters: the first warning check must come
// before the refused transition, since the log keeps its lines.
TEST(TurnEngineTest, CompletedRefusesDispatchAndLogs) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngineSetup s = MakeSetup(CompleteAt(1));
  s.logger = agent->logger;
  TurnEngine engine(std::move(s));
  engine.Run(agent);
  engine.SetLoopState(agent, "t1", TurnLoopState::kCompleted);
  EXPECT_FALSE(agent->logger->Has("warn turnEngine: illegal state transition rejected"));
  engine.SetLoopState(agent, "t1", TurnLoopState::kDispatch);
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kCompleted);
  EXPECT_TRUE(agent->logger->Has("warn turnEngine: illegal state transition rejected"));
}

// The error a phase returns decides how the turn ends. A plain error fails the turn and its text
// becomes the turn error; a cancellation, even one wrapped in more text, ends the turn as
// cancelled and leaves the turn error empty.
TEST(TurnEngineTest, PhaseErrorsEndTheTurn) {
  struct Case {
    std::string name;
    zb::Error error;
    TurnLoopState state;
    std::string turn_error;
  };
  const Case cases[] = {
      {"plain", zb::Error("model exploded"), TurnLoopState::kFailed, "model exploded"},
      {"wrapped cancellation", zb::Wrapf(wc::kCanceled, "stream: {}", "context canceled"), TurnLoopState::kCancelled,
       ""},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<AgentContext>();
    TurnEngine engine(
        MakeSetup([&](TurnEngine&, const Ctx&, std::string_view) -> zb::Status { return zb::Fail(c.error); }));
    engine.Run(agent);
    EXPECT_EQ(engine.LoopState(), c.state) << c.name;
    EXPECT_EQ(engine.TurnError(), c.turn_error) << c.name;
    EXPECT_EQ(engine.GetDelta().Turn.Error, c.turn_error) << c.name;
  }
}

// FailTurn is called directly, without Run. The second call finds the turn already failed and must
// not replace the text, so the error that started the failure is the one reported.
TEST(TurnEngineTest, FirstErrorIsKept) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngine engine(MakeSetup(CompleteAt(1)));
  engine.FailTurn(agent, "t1", zb::Error("first"));
  engine.FailTurn(agent, "t1", zb::Error("second"));
  EXPECT_EQ(engine.TurnError(), "first");
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kFailed);
}

// A resume sent before any pause is remembered and used up by the next pause. The first dispatch
// asks for a pause, the queued resume ends the wait, and the second dispatch completes the turn.
// Without the queue, Run would block here for good, as no other thread sends a resume.
TEST(TurnEngineTest, QueuedResumeEndsTheNextPauseWait) {
  auto agent = std::make_shared<AgentContext>();
  struct Input final : InputPort {
    void OnPause() override { ++pauses; }
    void OnResume() override { ++resumes; }
    int pauses = 0, resumes = 0;
  } input;
  const int& pauses = input.pauses;
  const int& resumes = input.resumes;
  std::atomic<int> dispatches{0};
  TurnEngineSetup s = MakeSetup(nullptr);
  s.hooks.input = &input;
  // The phase has to be in the setup before the engine exists, so it reaches the engine through
  // this pointer. It is set right after construction and before Run, which is the first time the
  // phase is called.
  TurnEngine* self = nullptr;
  s.phases.dispatch = [&, inner = CompleteAt(2, &dispatches)](TurnEngine& e, const Ctx& ctx,
                                                              std::string_view id) -> zb::Status {
    // The counter is still 0 only on the first dispatch, because `inner` raises it afterwards. The
    // second dispatch sees 1 and asks for no further pause.
    if (dispatches == 0) self->RequestPause();
    return inner(e, ctx, id);
  };
  TurnEngine engine(std::move(s));
  self = &engine;
  // Called before the resumes and before Run, so that the turn's context already exists when the
  // first resume arrives.
  engine.InitTurnContext(agent->Lifecycle());
  engine.ResumeUserPause(agent->Lifecycle());  // sent while not paused: stays queued
  engine.ResumeUserPause(agent->Lifecycle());  // a second one is dropped
  engine.Run(agent);
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kCompleted);
  // One pause and one resume: both hooks run even though the wait ended at once on the queued
  // resume.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(dispatches, 2);
}

// Cancelling must wake a run that is blocked in a pause. Run needs its own thread because it stays
// in the wait until Cancel is called from here.
TEST(TurnEngineTest, CancelDuringPauseWaitEndsCancelled) {
  auto agent = std::make_shared<AgentContext>();
  struct Input final : InputPort {
    // Called on the run thread when the engine pauses. The signal lets the test thread go on only
    // when the pause has really begun, so no sleep is needed.
    void OnPause() override { paused.Notify(); }
    wc::Signal paused;
  } input;
  wc::Signal& paused = input.paused;
  TurnEngineSetup s = MakeSetup(nullptr);
  s.hooks.input = &input;
  TurnEngine* self = nullptr;
  s.phases.dispatch = [&](TurnEngine&, const Ctx&, std::string_view) -> zb::Status {
    self->RequestPause();
    return {};
  };
  TurnEngine engine(std::move(s));
  self = &engine;
  std::thread run([&] { engine.Run(agent); });
  ASSERT_TRUE(paused.WaitFor(std::chrono::seconds(30)));
  // A pause is visible in the delta but is not an end: the state reads "paused" and no completion
  // time is set, since GetDelta stamps one for terminal states only.
  EXPECT_EQ(engine.GetDelta().Turn.State, "paused");
  EXPECT_TRUE(engine.GetDelta().Turn.CompletedAt.empty());
  engine.Cancel();
  // Returns once Run has left its loop, so the state read below is final. The join is still
  // needed, as the thread object must not be destroyed while joinable.
  engine.WaitExit();
  run.join();
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kCancelled);
  EXPECT_FALSE(engine.AcceptingInjects());
}

// A pause stops the work in progress but not the turn. The context from LifecycleWithCancel ends
// as soon as a pause is requested, while the turn's own context stays open so the turn can go on
// after a resume.
TEST(TurnEngineTest, PauseEndsWorkOpenedWithLifecycleWithCancel) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngine engine(MakeSetup(CompleteAt(1)));
  engine.InitTurnContext(agent->Lifecycle());
  auto [work, cancel] = engine.LifecycleWithCancel(agent->Lifecycle());
  EXPECT_FALSE(work->Done().IsSet());
  engine.RequestPause();
  EXPECT_TRUE(work->Done().IsSet());
  EXPECT_FALSE(engine.TurnContext(nullptr)->Done().IsSet());
  cancel();
}

// The context handed to a phase has two sides. Its Lifecycle belongs to the turn and ends with it,
// while events, planner, logger, IDs and spawning go through to the agent. The phase saves the
// context so that it can be examined after the run.
TEST(TurnEngineTest, PhaseContextEndsWithTheTurnButActsAsTheAgent) {
  auto agent = std::make_shared<AgentContext>();
  agent->planner = std::make_shared<testing::StubPlanner>();
  Ctx seen;
  TurnEngine* self = nullptr;
  TurnEngine engine(MakeSetup([&](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    seen = ctx;
    EXPECT_TRUE(ctx->EmitEvent("step", zarvo::schema::Any(Event("probe"))));
    EXPECT_EQ(ctx->Planner(), agent->planner);
    // The agent turns the spawn down, but it still records the name "child", which is checked
    // below. That shows that the call was passed on and not answered by the turn's context itself.
    EXPECT_FALSE(
        ctx->Spawn(wendrel::actor::Props([]() -> std::shared_ptr<wendrel::actor::Actor> { return nullptr; }), "child"));
    // Cancels from inside the phase, on the run thread. The transition to dispatch that follows
    // doesn't keep the turn alive: the run still ends as cancelled.
    self->Cancel();
    e.SetLoopState(ctx, id, TurnLoopState::kDispatch);
    return {};
  }));
  self = &engine;
  engine.Run(agent);
  ASSERT_NE(seen, nullptr);
  // Three lifetimes are told apart here: the turn's lifecycle has ended, while the context's own
  // Done signal and the agent's lifecycle are still open. Ending a turn must not stop the agent.
  EXPECT_TRUE(seen->Lifecycle()->Done().IsSet());
  EXPECT_FALSE(seen->Done().IsSet());
  EXPECT_FALSE(agent->Lifecycle()->Done().IsSet());
  EXPECT_EQ(seen->Logger(), agent->Logger());
  // The expected number depends on how many IDs were drawn before. InitHistoryFromCompiledContext
  // takes one for the opening user message, so a change in the IDs drawn during a run shifts this
  // value.
  EXPECT_EQ(seen->NewID().String(), fmt::format("{:032x}", 0xabc000 + 2));  // the agent's own sequence
  ASSERT_FALSE(agent->Events().empty());
  EXPECT_EQ(agent->Events()[0].Kind, "probe");
  EXPECT_EQ(agent->spawned, (std::vector<std::string>{"child"}));
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kCancelled);
}

// The phase ends the agent's lifecycle and returns success without setting a state. The engine
// must notice the stop by itself; otherwise it would dispatch again without end.
TEST(TurnEngineTest, AgentStopEndsTheTurn) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngine engine(MakeSetup([&](TurnEngine&, const Ctx&, std::string_view) -> zb::Status {
    agent->EndLifecycle();
    return {};
  }));
  engine.Run(agent);
  EXPECT_EQ(engine.LoopState(), TurnLoopState::kCancelled);
}

// With an engine that never runs, WaitExit can only end by its time limit. The fake clock proves
// the limit exactly: silent at 9 seconds, warned at 9 + 1 = 10, with no real waiting.
TEST(TurnEngineTest, WaitExitGivesUpAfterTenSeconds) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  auto agent = std::make_shared<AgentContext>();
  TurnEngineSetup s = MakeSetup(CompleteAt(1));
  s.logger = agent->logger;
  s.clock = clock;
  TurnEngine engine(std::move(s));  // never run
  std::thread waiter([&] { engine.WaitExit(); });
  // The waiter must have set its timer before the clock moves. If the clock were advanced first,
  // the ten seconds would be counted from the later time and the waiter would not wake.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(9));
  EXPECT_FALSE(agent->logger->Has("warn turnEngine: waitExit timed out, engine run() may be stuck"));
  clock->Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_TRUE(agent->logger->Has("warn turnEngine: waitExit timed out, engine run() may be stuck"));
}

// WaitExit may give up, but destruction may not: the destructor has to stay until Run has left, as
// Run still uses the engine's members. The journal records the order in which the phase and the
// destructor finish.
TEST(TurnEngineTest, DestroyingTheEngineAfterWaitExitGaveUpWaitsForRun) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  auto agent = std::make_shared<AgentContext>();
  std::mutex mu;
  std::vector<std::string> journal;
  const auto note = [&](std::string line) {
    std::lock_guard lk(mu);
    journal.push_back(std::move(line));
  };
  // `in_phase` tells the test that the phase has started. `gate` is a second way out of the phase
  // and is notified only after the engine is gone, so the phase must have left through DoneSignal,
  // that is, because destruction cancelled the turn.
  const wc::Signal in_phase, gate;
  TurnEngineSetup s = MakeSetup([&](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    in_phase.Notify();
    // A phase that outlasts WaitExit: it ends once the turn is cancelled.
    wc::Select({gate, e.DoneSignal()});
    e.SetLoopState(ctx, id, TurnLoopState::kCompleted);
    note("phase left");
    return {};
  });
  s.clock = clock;
  auto engine = std::make_unique<TurnEngine>(std::move(s));
  // The raw pointer is captured by value because `engine` is reset on another thread while this
  // one runs; reading the unique_ptr here could race with that reset.
  std::thread runner([&, e = engine.get()] { e->Run(agent); });
  in_phase.Wait();
  std::thread waiter([&] { engine->WaitExit(); });
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(10));
  waiter.join();  // gave up while Run still runs
  std::thread destroyer([&] {
    engine.reset();
    note("destroyed");
  });
  destroyer.join();
  gate.Notify();
  runner.join();
  std::lock_guard lk(mu);
  // "phase left" has to come first. The other order would mean that the engine was freed while its
  // phase was still running.
  EXPECT_EQ(journal, (std::vector<std::string>{"phase left", "destroyed"}));
}

// Without a turn ID the phases still get a usable one, 32 characters long like the agent's IDs.
// The delta keeps the empty ID, so the fresh one serves the run only and isn't reported as the
// turn's.
TEST(TurnEngineTest, EmptyTurnIDRunsUnderAFreshID) {
  auto agent = std::make_shared<AgentContext>();
  std::string seen;
  TurnEngineSetup s = MakeSetup(nullptr);
  s.turn_id.clear();
  s.phases.dispatch = [&](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
    seen = std::string(id);
    e.SetLoopState(ctx, id, TurnLoopState::kCompleted);
    return {};
  };
  TurnEngine engine(std::move(s));
  engine.Run(agent);
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(engine.GetDelta().Turn.ID, "");
}

// Two rules are checked together. ask_user is added at the end of the tools unless the mode is
// "yolo" or "autopilot", and a spec with a Type, a provider's own tool, is left out. So {read,
// native} gives 1 tool in "yolo" and 2 in "permission". With no tools hook, the user can be asked.
TEST(TurnEngineTest, AskUserIsOfferedUnlessAutonomous) {
  struct Case {
    std::string mode;
    bool hook;
    bool ask_user;
  };
  const Case cases[] = {
      {"yolo", true, false}, {"autopilot", true, false}, {"permission", true, true}, {"", false, true}};
  for (const Case& c : cases) {
    TurnEngineSetup s = MakeSetup(CompleteAt(1));
    domain::ToolSpec read;
    read.Name = "project-read";
    read.EffectKind = "none";
    read.CallableID = "project.read";
    domain::ToolSpec native = read;
    native.Type = "web_search_20250305";
    s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{{read, native}};
    testing::FixedMode mode(c.mode);
    if (c.hook) s.hooks.tools = &mode;
    TurnEngine engine(std::move(s));
    engine.InitTools();
    ASSERT_EQ(engine.Tools().size(), c.ask_user ? 2u : 1u) << c.mode;
    EXPECT_EQ(engine.Tools()[0].Name, "project-read");
    if (c.ask_user) {
      EXPECT_EQ(engine.Tools().back().Name, "ask_user");
    }
  }
}

// Each failing phase writes its own log line and sets the turn error, but only execute and forced
// dispatch send a diagnostic from the run loop. A dispatch failure is expected to give no report
// here.
TEST(TurnEngineTest, PhaseFailuresAreReportedExceptTheDispatchOwn) {
  struct Case {
    std::string phase;
    std::string log;
    bool reported;
  };
  const Case cases[] = {{"dispatch", "error turnEngine: dispatch failed", false},
                        {"execute", "error turnEngine: execute failed", true},
                        {"forced", "error turnEngine: forced IO dispatch failed", true}};
  for (const Case& c : cases) {
    auto agent = std::make_shared<AgentContext>();
    struct Sink final : StepSink {
      void ReportDiagnostic(const Ctx&, const domain::OracleReportDiagnosticReq& r) override { reports.push_back(r); }
      std::vector<domain::OracleReportDiagnosticReq> reports;
    } sink;
    const std::vector<domain::OracleReportDiagnosticReq>& reports = sink.reports;
    TurnEngineSetup s = MakeSetup(nullptr);
    s.logger = agent->logger;
    s.start_req.Input.Unit = Unit("claude-x", "anthropic");
    s.start_req.Input.Unit->ThinkLevel = "high";
    s.hooks.steps = &sink;
    const TurnPhase fail = [](TurnEngine&, const Ctx&, std::string_view) -> zb::Status {
      return zb::Fail(zb::Error("it broke"));
    };
    if (c.phase == "dispatch") {
      s.phases.dispatch = fail;
    } else {
      // For the other two cases dispatch only moves the turn to the phase under test. Both phases
      // below are set to fail, but the loop reaches just the one chosen here.
      const TurnLoopState next = c.phase == "execute" ? TurnLoopState::kExecute : TurnLoopState::kForcedDispatch;
      s.phases.dispatch = [next](TurnEngine& e, const Ctx& ctx, std::string_view id) -> zb::Status {
        e.SetLoopState(ctx, id, next);
        return {};
      };
      s.phases.execute = fail;
      s.phases.forced_dispatch = fail;
    }
    TurnEngine engine(std::move(s));
    engine.Run(agent);
    EXPECT_TRUE(agent->logger->Has(c.log)) << c.phase;
    EXPECT_EQ(engine.TurnError(), "it broke");
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.phase;
    if (c.reported) {
      EXPECT_EQ(reports[0].Severity, "error");
      EXPECT_EQ(reports[0].Source, "agent");
      EXPECT_EQ(reports[0].Message, "it broke");
      EXPECT_EQ(reports[0].TurnID, "t1");
      ASSERT_TRUE(reports[0].Unit.has_value());
      EXPECT_EQ(reports[0].Unit->Model, "claude-x");
      EXPECT_EQ(reports[0].Unit->Provider, "anthropic");
      // The report names the model and provider only: the "high" set on the input unit isn't
      // passed on.
      EXPECT_TRUE(reports[0].Unit->ThinkLevel.empty());
    }
  }
}

// A pending change of tools is asked for after a dispatch that leaves the turn running.
// CompleteAt(2) gives two dispatches: the first is followed by the question for model "m1", the
// second completes the turn and is not. The answer replaces the tool list.
TEST(TurnEngineTest, ToolSurfaceChangesApplyAfterACommit) {
  auto agent = std::make_shared<AgentContext>();
  struct Units final : UnitPort {
    std::optional<std::vector<domain::ToolSpec>> TakePendingToolsChange(std::string_view model) override {
      asked.push_back(std::string(model));
      // Offers a change on the first call only. Later calls return nullopt, which means no change,
      // as opposed to an empty list.
      if (asked.size() > 1) return std::nullopt;
      domain::ToolSpec plain;
      plain.Name = "fresh";
      domain::ToolSpec native = plain;
      native.Type = "web_search";
      return std::vector<domain::ToolSpec>{plain, native};
    }
    std::vector<std::string> asked;
  } units;
  const std::vector<std::string>& asked = units.asked;
  testing::FixedMode yolo("yolo");
  TurnEngineSetup s = MakeSetup(CompleteAt(2));
  s.start_req.Input.Unit = Unit("m1", "p1");
  s.hooks.tools = &yolo;
  s.hooks.units = &units;
  TurnEngine engine(std::move(s));
  engine.Run(agent);
  EXPECT_EQ(asked, (std::vector<std::string>{"m1"}));  // a terminal state after the second commit asks no more
  // Of the two specs offered, the one with a Type is dropped, as at the start of a turn, and
  // "yolo" adds no ask_user tool, which leaves one.
  ASSERT_EQ(engine.Tools().size(), 1u);
  EXPECT_EQ(engine.Tools()[0].Name, "fresh");
}

// A unit change without a model is still taken as the turn's unit, but it must not become a
// candidate with an empty model name. The change is applied directly, so no run is needed.
TEST(TurnEngineTest, PendingUnitWithoutModelLeavesNoCandidates) {
  struct Units final : UnitPort {
    std::optional<domain::ModelUnit> TakePendingUnitChange() override { return Unit("", "anthropic"); }
  } units;
  TurnEngineSetup s = MakeSetup(CompleteAt(1));
  s.hooks.units = &units;
  TurnEngine engine(std::move(s));
  engine.ApplyPendingUnitChange();
  ASSERT_TRUE(engine.TurnUnit().has_value());
  EXPECT_EQ(engine.TurnUnit()->Provider, "anthropic");
  EXPECT_TRUE(engine.PrimarySlot().Candidates.empty());
}

}  // namespace
}  // namespace quillnest::agent::turn

namespace quillnest::agent::turn {
namespace {

// The project as the engine reaches it: a service reference and a planner
// whose "project.info" answers with the project's roots, counting calls.
class ProjectAgentContext final : public wendrel::actor::ForwardingContext {
 public:
  // Answers each call at once with the same three roots, whatever the call ID, and records the ID
  // so a test can check what was asked and how often. Plans and streams are refused, so a use of
  // them shows as an error.
  class InfoPlanner final : public wendrel::actor::Planner {
   public:
    wendrel::actor::ValuePromise Call(const wc::ContextPtr&, const wendrel::actor::RefPtr&, std::string_view call_id,
                                      const zarvo::schema::Any&) override {
      calls.push_back(std::string(call_id));
      return wendrel::actor::ValuePromise([](auto resolve, auto) {
        domain::ProjectInfoResp resp;
        // The three paths cover the clean-up of roots: doubled slashes and a "." part, an empty
        // path, and Windows separators.
        for (const char* path : {"/work//app/./src", "", "C:\\repo\\x"}) {
          domain::ProjectInfoRoot root;
          root.Path = path;
          resp.Roots.push_back(root);
        }
        resolve(zarvo::schema::Any(resp));
      });
    }
    zb::Result<wendrel::actor::NodePtr> Plan(const wendrel::actor::RefPtr&, std::string_view, const zarvo::schema::Any&,
                                             const std::vector<wendrel::plan::Option>&) override {
      return zb::Fail(zb::Error("no plans"));
    }
    wendrel::actor::ValuePromise Stream(const wc::ContextPtr&, const wendrel::actor::RefPtr&, std::string_view,
                                        const zarvo::schema::Any&, wendrel::actor::ChunkFunc) override {
      return wendrel::actor::ValuePromise([](auto, auto reject) { reject(zb::Error("no streams")); });
    }
    std::vector<std::string> calls;
  };

  // The project's reference; the engine only hands it to the planner.
  class ProjectRef final : public wendrel::actor::Ref {
   public:
    wendrel::id::ActorID ID() const override { return {}; }
    zb::Result<wendrel::actor::CallPtr> Invoke(const wc::ContextPtr&, std::string_view, const zarvo::schema::Any&,
                                               const std::vector<wendrel::message::Headers>&) const override {
      return zb::Fail(zb::Error("not reached"));
    }
    std::optional<std::string> Service() const override { return "project"; }
  };

  // Wraps the usual fake agent and replaces just the service lookup and the planner; everything
  // else is forwarded to the agent.
  explicit ProjectAgentContext(std::shared_ptr<AgentContext> agent) : ForwardingContext(std::move(agent)) {}
  wendrel::actor::RefPtr LookupService(std::string_view name) override {
    // Any name but "project" gives null.
    return name == "project" ? project_ref : nullptr;
  }
  wendrel::actor::PlannerPtr Planner() override { return planner; }

  wendrel::actor::RefPtr project_ref = std::make_shared<ProjectRef>();
  std::shared_ptr<InfoPlanner> planner = std::make_shared<InfoPlanner>();
};

// Every turn asks the project for its roots, one whose tools only read
// too: reads are judged against them as writes are.
TEST(TurnEngineTest, EveryTurnLearnsItsRootsFromTheProject) {
  for (const char* effect : {"none", "", "mutating"}) {
    // Made anew for each effect, so the recorded calls belong to one turn and the check below
    // means exactly one question per turn.
    auto ctx = std::make_shared<ProjectAgentContext>(std::make_shared<AgentContext>());
    testing::FixedMode yolo("yolo");  // no ask-user tool
    TurnEngineSetup s = MakeSetup(CompleteAt(1));
    s.hooks.tools = &yolo;
    domain::ToolSpec tool;
    tool.Name = "t";
    tool.EffectKind = effect;
    s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{{tool}};
    TurnEngine engine(std::move(s));
    engine.Run(ctx);
    EXPECT_EQ(ctx->planner->calls, std::vector<std::string>{"project.info"}) << effect;
    // Three roots in, two out: "/work//app/./src" becomes "/work/app/src", the empty path is
    // dropped, and "C:\repo\x" gets forward slashes. The order is kept.
    EXPECT_EQ(engine.Roots(), (std::vector<std::string>{"/work/app/src", "C:/repo/x"})) << effect;
  }
}

}  // namespace
}  // namespace quillnest::agent::turn
