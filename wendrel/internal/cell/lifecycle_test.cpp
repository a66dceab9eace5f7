// An actor's life in its cell: hook order, lifecycle records, supervision,
// restarts, the failed mark and the system lane's admission.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "wendrel/internal/cell/testing/test_app.h"

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test app's helpers
using actor::ContextPtr;
using supervisor::Decision;
using ::testing::ElementsAre;
using zb::Result;
using zb::Status;
using namespace std::chrono_literals;

// Actors "a1", "a2", ... made fresh at each restart; `script` sets up the
// hooks of each.
actor::ActorFactory Scripted(TestApp& app, std::function<void(ScriptedActor&, const std::string& name)> script) {
  auto gen = std::make_shared<std::atomic<int>>(0);
  return [&app, script, gen] {
    const std::string name = "a" + std::to_string(++*gen);
    auto a = std::make_shared<ScriptedActor>(name, app.journal);
    script(*a, name);
    return a;
  };
}

actor::ActorFactory Plain(TestApp& app) {
  return Scripted(app, [](ScriptedActor&, const std::string&) {});
}

std::string CellIdOf(const std::shared_ptr<Cell>& cell) { return cell->Self()->ID().String(); }

void Launch(const std::shared_ptr<Cell>& cell) {
  cell->Launch(concurrency::Background());
  EXPECT_TRUE(TestApp::Post(cell, actor::Init{}));
  EXPECT_TRUE(TestApp::Post(cell, actor::Start{}));
}

TEST(LifecycleTest, FailedStartStopsWithoutAStartedRecord) {
  TestApp app;
  auto cell = app.Spawn(Scripted(app,
                                 [](ScriptedActor& a, const std::string&) {
                                   a.on_start = [](const ContextPtr&) -> Status { return zb::Fail("start failed"); };
                                 }),
                        {.launch = false});
  auto feed = app.Watch(cell);
  Launch(cell);
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_TRUE(cell->StartDone().IsSet());
  EXPECT_TRUE(cell->InitDone().IsSet());
  EXPECT_EQ(cell->State(), CellState::kStopped);
  EXPECT_THAT(TestApp::KindsUntilEnd(*feed), ElementsAre("stopped", "terminated"));
  EXPECT_THAT(app.journal->Lines(),
              ElementsAre("a1 OnInit", "a1 OnStart", "a1 OnStop", "unexpose scoped", "a1 OnDestroy"));
  EXPECT_THAT(app.supervisor->Failures(), ElementsAre("start failed"));
  EXPECT_EQ(app.logger->With("wendrel/cell: actor OnStart error").size(), 1u);
}

TEST(LifecycleTest, ActorWithoutOnInitIsInitializedAtOnce) {
  struct Bare final : actor::Actor {
    Status OnStart(const ContextPtr&) override { return {}; }
    Status OnStop(const ContextPtr&) override { return {}; }
    std::string Type() const override { return "bare"; }
  };
  TestApp app;
  auto cell = app.Spawn([] { return std::make_shared<Bare>(); }, {.launch = false});
  cell->Launch(concurrency::Background());
  ASSERT_TRUE(TestApp::Post(cell, actor::Init{}));
  ASSERT_TRUE(cell->InitDone().WaitFor(kSafety));
  EXPECT_EQ(cell->StateName(), "initialized");
}

TEST(LifecycleTest, OnInitPanicStopsTheCellAndNeverSignalsInit) {
  TestApp app;
  auto cell = app.Spawn(Scripted(app,
                                 [](ScriptedActor& a, const std::string&) {
                                   a.on_init = [](const ContextPtr&) -> Status { throw std::runtime_error("boom"); };
                                 }),
                        {.launch = false});
  cell->Launch(concurrency::Background());
  ASSERT_TRUE(TestApp::Post(cell, actor::Init{}));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_FALSE(cell->InitDone().IsSet());
  EXPECT_EQ(cell->State(), CellState::kStopped);
  EXPECT_THAT(app.supervisor->Failures(), ElementsAre("actor panic in OnInit: boom"));
  const auto logged = app.logger->With("wendrel/cell: actor panic in OnInit");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Fields(logged[0]), (std::map<std::string, std::string>{{"actorID", CellIdOf(cell)}, {"reason", "boom"}}));
}

TEST(LifecycleTest, DestroyStopsThenWithdrawsServicesThenDestroysOnce) {
  TestApp app;
  auto cell = app.Spawn(Plain(app));
  cell->Registered().AddService("svc");
  auto feed = app.Watch(cell);
  ASSERT_TRUE(TestApp::Post(cell, actor::Destroy{}));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  const std::vector<std::string> after_first = app.journal->Lines();
  EXPECT_THAT(after_first,
              ElementsAre("a1 OnInit", "a1 OnStart", "a1 OnStop", "unexpose svc", "unexpose scoped", "a1 OnDestroy"));

  const Status again = TestApp::Post(cell, actor::Destroy{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrSystemQueueClosed));
  EXPECT_EQ(app.journal->Lines(), after_first);
  EXPECT_THAT(TestApp::KindsUntilEnd(*feed), ElementsAre("stopped", "terminated"));
  EXPECT_TRUE(cell->Registered().Services().empty());
}

// A lifecycle record names the actor and the time of the change, and
// nothing else; read from the history and from a feed alike.
TEST(LifecycleTest, LifecycleRecordsNameTheActorAndTheTime) {
  TestApp app;
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  auto cell = app.Spawn(Plain(app), {.clock = clock});
  const id::ActorID self = cell->Self()->ID();
  const auto plain = [&](const events::Record& r) {
    EXPECT_EQ(r.ActorID, self);
    EXPECT_EQ(r.Timestamp, clock->Now());
    EXPECT_TRUE(r.Caller.IsZero());
    EXPECT_TRUE(r.CallID.empty());
    EXPECT_TRUE(r.ErrorMsg.empty());
  };
  const std::vector<events::Record> kept = app.events->Recent(self, 0, {}, 0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Kind, actor::WatchKind::kStarted);
  plain(kept[0]);

  auto feed = app.Watch(cell);
  ASSERT_TRUE(TestApp::Post(cell, actor::Destroy{}));
  std::vector<std::string> kinds;
  while (auto r = feed->Recv()) {
    kinds.emplace_back(actor::String(r->Kind));
    plain(*r);
  }
  EXPECT_THAT(kinds, ElementsAre("stopped", "terminated"));
}

TEST(LifecycleTest, DestroyAfterIdleStillDestroys) {
  TestApp app;
  auto cell = app.Spawn(Plain(app));
  ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_EQ(cell->StateName(), "idle");
  ASSERT_TRUE(TestApp::Post(cell, actor::Destroy{}));  // the run is over: done on this task
  EXPECT_EQ(cell->StateName(), "stopped");
  EXPECT_THAT(app.journal->Lines(),
              ElementsAre("a1 OnInit", "a1 OnStart", "a1 OnStop", "unexpose scoped", "a1 OnDestroy"));
}

// The run may end while the system lane is still inside a step (here the
// start): its drain closes the lane and waits. A Destroy that then meets the
// closed lane is done by its sender, but only once that step has returned:
// OnStop never runs beside OnStart.
TEST(LifecycleTest, DestroyAfterTheRunEndedWaitsForTheStepStillRunning) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  gate->Close();
  auto cell = app.Spawn(Scripted(app,
                                 [gate, journal = app.journal](ScriptedActor& a, const std::string&) {
                                   a.on_start = [gate, journal](const ContextPtr&) -> Status {
                                     gate->Pass();
                                     journal->Add("start returns");
                                     return {};
                                   };
                                 }),
                        {.launch = false});
  auto [run, end_run] = concurrency::WithCancel(concurrency::Background());
  cell->Launch(run);
  ASSERT_TRUE(TestApp::Post(cell, actor::Init{}));
  ASSERT_TRUE(TestApp::Post(cell, actor::Start{}));
  ASSERT_TRUE(gate->AwaitEntered(1));
  end_run();
  // A no-op message is refused once the drain has closed the lane.
  ASSERT_TRUE(Eventually([&] { return !TestApp::Post(cell, actor::Suspend{}); }));
  std::thread destroyer([&] { EXPECT_TRUE(TestApp::Post(cell, actor::Destroy{})); });
  // Time for a destruction that did not wait to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(app.journal->Lines(), ElementsAre("a1 OnInit", "a1 OnStart"));
  gate->Open();
  destroyer.join();
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_THAT(app.journal->Lines(),
              ElementsAre("a1 OnInit", "a1 OnStart", "start returns", "a1 OnStop", "unexpose scoped", "a1 OnDestroy"));
  EXPECT_EQ(cell->State(), CellState::kStopped);
}

TEST(LifecycleTest, ForcedCleanupDuringDestroyRunsEachHookOnce) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  auto cell = app.Spawn(Scripted(app, [gate](ScriptedActor& a, const std::string&) {
    a.on_stop = [gate](const ContextPtr&) -> Status {
      gate->Pass();
      return {};
    };
  }));
  gate->Close();
  ASSERT_TRUE(TestApp::Post(cell, actor::Destroy{}));
  gate->AwaitEntered(1);  // OnStop is running on the system lane
  cell->ForceCleanup();
  gate->Open();
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  const std::vector<std::string> lines = app.journal->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a1 OnStop"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a1 OnDestroy"), 1);
  EXPECT_EQ(cell->State(), CellState::kStopped);
}

TEST(LifecycleTest, RunEndsOnlyOnceNothingRunsInsideTheCell) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  auto cell = app.Spawn(Scripted(app, [gate](ScriptedActor& a, const std::string&) {
    a.on_start = [gate](const ContextPtr& ctx) -> Status {
      return ctx->Register("t.slow", [gate](actor::PureContextPtr) { gate->Pass(); });
    };
  }));
  Client client = app.NewClient();
  gate->Close();
  const id::CorID cor = client.Send(cell, "t.slow").first;
  gate->AwaitEntered(1);
  ASSERT_TRUE(TestApp::Post(cell, actor::Destroy{}));
  ASSERT_TRUE(Eventually([&] { return cell->IsStopped(); }));
  EXPECT_FALSE(cell->Done().IsSet());  // the stateless call still runs inside
  gate->Open();
  EXPECT_THAT(Describe(client.Await(cor)), ElementsAre("end"));
  EXPECT_TRUE(cell->Done().WaitFor(kSafety));
}

TEST(LifecycleTest, EscalationGoesToTheParentAndPastTheRoot) {
  TestApp app(Decision::kEscalate);
  auto parent = app.Spawn(Plain(app));
  auto child = app.Spawn(Scripted(app,
                                  [](ScriptedActor& a, const std::string&) {
                                    a.on_start = [](const ContextPtr& ctx) -> Status {
                                      return ctx->Register(
                                          "t.boom", [](ContextPtr) -> Status { throw std::runtime_error("boom"); });
                                    };
                                  }),
                         {.parent = parent->Self()});
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(child, "t.boom")), ElementsAre("error: actor panic: boom", "end"));
  ASSERT_TRUE(child->Done().WaitFor(kSafety));
  ASSERT_TRUE(Eventually([&] { return app.host->RootEscalations() > 0; }));
  EXPECT_EQ(app.host->RootEscalations(), 1);
  EXPECT_THAT(app.journal->Lines(), ::testing::Contains("root escalated: actor panic: boom"));
  EXPECT_EQ(child->State(), CellState::kStopped);
  EXPECT_EQ(parent->State(), CellState::kStarted);  // an escalating parent does not stop itself
}

// A call that arrives while the actor is still starting waits for the
// start: one its start registers later is served, not refused as unknown
// (a parent that spawned the actor answers its own caller at once, and
// that caller's next call may come first); one never registered is refused
// once the start is over.
TEST(LifecycleTest, ACallDuringTheStartWaitsForHandlersTheStartRegistersLater) {
  TestApp app;
  Gate starting;
  starting.Close();
  auto cell = app.Spawn(Scripted(app,
                                 [&starting](ScriptedActor& a, const std::string&) {
                                   a.on_start = [&starting](const ContextPtr& ctx) -> Status {
                                     starting.Pass();
                                     return ctx->Register(
                                         "t.late", [](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes("late"); });
                                   };
                                 }),
                        {.launch = false});
  Launch(cell);
  ASSERT_TRUE(starting.AwaitEntered(1));
  Client client = app.NewClient();
  const id::CorID late = client.Send(cell, "t.late").first;
  const id::CorID none = client.Send(cell, "t.none").first;
  starting.Open();
  EXPECT_THAT(Describe(client.Await(late)), ElementsAre("reply: late", "end"));
  const std::vector<std::string> refused = Describe(client.Await(none));
  ASSERT_FALSE(refused.empty());
  EXPECT_THAT(refused[0], ::testing::HasSubstr("t.none"));
  EXPECT_THAT(refused[0], ::testing::HasSubstr("not registered"));
}

// Stateful handlers and hooks of every instance, counted: they must never
// run side by side. Each stays a millisecond, long enough for an overlap
// to show; a thousand yields instead took seconds each on a loaded
// machine, where every yield hands the core to another process.
struct OneAtATime {
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  void Run() {
    if (active.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    active.fetch_sub(1);
  }
};

struct RestartFixture {
  explicit RestartFixture(bool second_start_fails) {
    cell = app.Spawn(Scripted(app, [this, second_start_fails](ScriptedActor& a, const std::string& name) {
      a.on_stop = [this](const ContextPtr&) -> Status {
        serial.Run();
        stopping.Pass();
        return {};
      };
      a.on_start = [this, name, second_start_fails](const ContextPtr& ctx) -> Status {
        Register(ctx, "t.boom", [](ContextPtr) -> Status { throw std::runtime_error("boom"); });
        Register(ctx, "t.work", [this, name](ContextPtr) -> Result<zs::Bytes> {
          serial.Run();
          worked.fetch_add(1);
          return zs::Bytes(name);
        });
        if (second_start_fails && name == "a2") return zb::Fail("no second life");
        return {};
      };
    }));
  }
  static void Register(const ContextPtr& ctx, std::string_view id, actor::Handler h) {
    EXPECT_TRUE(ctx->Register(id, std::move(h)));
  }
  // A fault, and calls that arrive while the restart it caused has stopped
  // the old actor.
  std::vector<id::CorID> CallsDuringARestart(Client& client, id::CorID& boom) {
    stopping.Close();
    boom = client.Send(cell, "t.boom").first;
    stopping.AwaitEntered(1);
    std::vector<id::CorID> work;
    for (int i = 0; i < 5; ++i) work.push_back(client.Send(cell, "t.work").first);
    stopping.Open();
    return work;
  }

  Gate stopping;  // holds OnStop; outlives the app, whose end stops the actor
  OneAtATime serial;
  std::atomic<int> worked{0};  // t.work calls run
  TestApp app;
  std::shared_ptr<Cell> cell;
};

TEST(RestartTest, CallsDuringARestartMeetTheNewActorAndNothingOverlaps) {
  RestartFixture f(false);
  Client client = f.app.NewClient();
  id::CorID boom = 0;
  const std::vector<id::CorID> work = f.CallsDuringARestart(client, boom);
  EXPECT_THAT(Describe(client.Await(boom)), ElementsAre("error: actor panic: boom", "end"));
  for (id::CorID cor : work) EXPECT_THAT(Describe(client.Await(cor)), ElementsAre("reply: a2", "end"));
  EXPECT_FALSE(f.serial.overlapped.load());
  EXPECT_THAT(f.app.EventKinds(f.cell), ::testing::Contains("restarted"));
}

// A call held while a restart drains is answered as soon as its sender
// gives up (its cancel frame, its context cancelled, its deadline passing,
// or a context that had ended before the call arrived), while the restart
// still holds admission, and it never runs afterwards.
TEST(RestartTest, HeldCallIsAnsweredAtOnceWhenItsSenderGivesUp) {
  struct Case {
    std::string name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"cancel frame", "error: context canceled"},
      {"context cancelled", "error: context canceled"},
      {"deadline", "error: context deadline exceeded"},
      {"context ended before", "error: context canceled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RestartFixture f(false);
    Client client = f.app.NewClient();
    f.stopping.Close();
    const id::CorID boom = client.Send(f.cell, "t.boom").first;
    f.stopping.AwaitEntered(1);  // the restart holds admission from here on

    actor::Envelope call = client.CallEnvelope(f.cell, "t.work");
    const id::CorID cor = call.Frame.CorID;
    auto [ctx, cancel] = tc.name == "deadline" ? concurrency::WithTimeout(concurrency::Background(), 20ms)
                                               : concurrency::WithCancel(concurrency::Background());
    if (tc.name == "context ended before") cancel();
    if (tc.name != "cancel frame") call.Context = ctx;
    ASSERT_TRUE(f.cell->Recv(std::move(call)));
    if (tc.name == "context cancelled") cancel();
    if (tc.name == "cancel frame") {
      actor::Envelope frame;
      frame.Frame.Kind = FrameKind::kCancel;
      frame.Frame.CorID = cor;
      frame.Frame.From = client.Ref()->ID();
      ASSERT_TRUE(f.cell->Recv(std::move(frame)));
    }
    // Answered while OnStop is still held: an answer that waited for the
    // restart would never come here.
    EXPECT_THAT(Describe(client.Await(cor)), ElementsAre(tc.answer, "end"));

    f.stopping.Open();
    EXPECT_THAT(Describe(client.Await(boom)), ElementsAre("error: actor panic: boom", "end"));
    // Served by the new actor, after which the held call would have run.
    EXPECT_THAT(Describe(client.Call(f.cell, "t.work")), ElementsAre("reply: a2", "end"));
    EXPECT_EQ(f.worked.load(), 1);
    cancel();
  }
}

TEST(RestartTest, CallsAfterARestartLiveInTheNewLife) {
  // The first call never looks at its lifecycle, so a context handed on to
  // later calls still holds the actor's lifecycle of that time, which the
  // restart ends.
  TestApp app;
  auto cell =
      app.Spawn(Scripted(app,
                         [](ScriptedActor& a, const std::string&) {
                           a.on_start = [](const ContextPtr& ctx) -> Status {
                             EXPECT_TRUE(ctx->Register("t.plain", [](ContextPtr) -> Status { return {}; }));
                             EXPECT_TRUE(ctx->Register("t.alive", [](ContextPtr call) -> Result<zs::Bytes> {
                               return zs::Bytes(std::string(call->Lifecycle()->Done().IsSet() ? "ended" : "live"));
                             }));
                             return {};
                           };
                         }),
                {.contexts = NewContextFactory()});
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Await(client.Send(cell, "t.plain").first)), ElementsAre("end"));
  ASSERT_TRUE(TestApp::Post(cell, actor::Restart{zb::Error("again")}));
  Eventually([&] { return ::testing::Matches(::testing::Contains("restarted"))(app.EventKinds(cell)); });
  ASSERT_THAT(app.EventKinds(cell), ::testing::Contains("restarted"));
  EXPECT_THAT(Describe(client.Await(client.Send(cell, "t.alive").first)), ElementsAre("reply: live", "end"));
}

TEST(RestartTest, CallsHeldForAFailedRestartAreAnswered) {
  RestartFixture f(true);
  Client client = f.app.NewClient();
  id::CorID boom = 0;
  const std::vector<id::CorID> work = f.CallsDuringARestart(client, boom);
  const std::string not_ready =
      fmt::format("error: wendrel.cell: owner queue not ready (actor={}, call=t.work)", CellIdOf(f.cell));
  for (id::CorID cor : work) EXPECT_THAT(Describe(client.Await(cor)), ElementsAre(not_ready, "end"));
  ASSERT_TRUE(f.cell->Done().WaitFor(kSafety));
  EXPECT_EQ(f.cell->State(), CellState::kStopped);
  EXPECT_THAT(f.app.supervisor->Failures(), ElementsAre("actor panic: boom", "no second life"));
}

// Four clients keep a 20 ms stateless call busy without pause while the
// actor fails: admission of stateless calls stops during the restart's
// drain, so the restart happens, and the held calls are served after it.
TEST(RestartTest, StatelessLoadDoesNotHoldOffARestart) {
  TestApp app;
  auto cell = app.Spawn(Scripted(app, [](ScriptedActor& a, const std::string&) {
    a.on_start = [](const ContextPtr& ctx) -> Status {
      EXPECT_TRUE(ctx->Register("t.boom", [](ContextPtr) -> Status { throw std::runtime_error("boom"); }));
      EXPECT_TRUE(ctx->Register("t.busy", [](actor::PureContextPtr) -> Status {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return {};
      }));
      return {};
    };
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::vector<Client> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(app.NewClient());
  std::vector<std::thread> clients;
  for (Client& client : callers) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        const std::vector<std::string> got = Describe(client.Call(cell, "t.busy"));
        (got == std::vector<std::string>{"end"} ? answered : failed).fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return answered.load() >= 8; }));
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(cell, "t.boom")), ElementsAre("error: actor panic: boom", "end"));
  const bool restarted =
      Eventually([&] { return ::testing::Matches(::testing::Contains("restarted"))(app.EventKinds(cell)); });
  const int before = answered.load();
  const bool served_after = Eventually([&] { return answered.load() >= before + 8; });
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(restarted) << "stateless load held the restart off";
  EXPECT_TRUE(served_after);
  EXPECT_EQ(failed.load(), 0);
}

// Neither the actor factory nor the old actor's release runs under the
// cell's actor lock: both may call back into the cell (here: read its
// current actor), and the restart still completes.
TEST(RestartTest, FactoryAndOldActorMayReenterTheCell) {
  TestApp app;
  auto weak_cell = std::make_shared<std::weak_ptr<Cell>>();
  auto released = std::make_shared<std::atomic<int>>(0);
  struct Reentering final : ScriptedActor {
    Reentering(std::string name, std::shared_ptr<Journal> journal, std::shared_ptr<std::weak_ptr<Cell>> cell,
               std::shared_ptr<std::atomic<int>> released)
        : ScriptedActor(std::move(name), journal), cell_(std::move(cell)), released_(std::move(released)) {}
    ~Reentering() override {
      if (auto cell = cell_->lock()) (void)cell->Actor();
      released_->fetch_add(1);
    }
    std::shared_ptr<std::weak_ptr<Cell>> cell_;
    std::shared_ptr<std::atomic<int>> released_;
  };
  auto gen = std::make_shared<std::atomic<int>>(0);
  actor::ActorFactory factory = [&app, weak_cell, released, gen]() -> actor::ActorPtr {
    if (auto cell = weak_cell->lock()) (void)cell->Actor();  // the factory re-enters
    return std::make_shared<Reentering>("a" + std::to_string(++*gen), app.journal, weak_cell, released);
  };
  auto cell = app.Spawn(factory);
  *weak_cell = cell;
  ASSERT_TRUE(TestApp::Post(cell, actor::Restart{zb::Error("again")}));
  EXPECT_TRUE(Eventually([&] { return ::testing::Matches(::testing::Contains("restarted"))(app.EventKinds(cell)); }));
  EXPECT_TRUE(Eventually([&] { return released->load() >= 1; }));  // the first actor, let go of
}

TEST(SystemQueueTest, OnlyBookkeepingMessagesAreRefusedWhenFull) {
  TestApp app;
  auto cell = app.Spawn(Plain(app), {.launch = false});
  // The first watcher hears of the end; the others are not reachable.
  const id::ActorID watcher_id = MakeID(777);
  app.host->Transport().Register(watcher_id, [&](actor::Envelope env) -> Status {
    if (const auto* t = env.Payload.As<actor::Terminated>()) app.journal->Add("terminated " + t->Of->ID().String());
    return {};
  });
  for (int i = 0; i < 64; ++i) {
    actor::Watch watch{std::make_shared<TestRef>(i == 0 ? watcher_id : MakeID(800 + i))};
    ASSERT_TRUE(TestApp::Post(cell, watch)) << i;
  }
  const Status refused = TestApp::Post(cell, actor::Watch{std::make_shared<TestRef>(MakeID(999))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("cell: system queue full, dropped non-critical (actor={}, queued=64/64)", CellIdOf(cell)));
  for (actor::SystemMsg msg :
       {actor::SystemMsg(actor::Init{}), actor::SystemMsg(actor::Start{}), actor::SystemMsg(actor::Destroy{})}) {
    EXPECT_TRUE(TestApp::Post(cell, msg));
  }
  cell->Launch(concurrency::Background());
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_THAT(app.journal->Lines(), ElementsAre("a1 OnInit", "a1 OnStart", "a1 OnStop", "unexpose scoped",
                                                "terminated " + CellIdOf(cell), "a1 OnDestroy"));
}

// An actor that marks itself failed stays up: each of its calls, of every
// kind, is answered with the first cause and never run, the cell says what
// its container lists, and a restart's fresh actor serves again.
TEST(FailedTest, AMarkedActorAnswersEveryCallWithItsCauseUntilARestart) {
  TestApp app;
  auto ran = std::make_shared<std::atomic<int>>(0);
  const zb::Error cause("notes: cannot start: notes.json cannot be read (Permission denied)");
  auto cell =
      app.Spawn(Scripted(app,
                         [ran, cause](ScriptedActor& a, const std::string& name) {
                           if (name == "a1") {
                             a.on_init = [cause](const ContextPtr& ctx) -> Status {
                               EXPECT_TRUE(ctx->MarkFailed(cause));
                               return ctx->MarkFailed(zb::Error("a later cause"));
                             };
                           }
                           a.on_start = [ran](const ContextPtr& ctx) -> Status {
                             EXPECT_TRUE(ctx->Register("t.state", [ran](ContextPtr) -> zb::Result<zs::Bytes> {
                               ++*ran;
                               return zs::Bytes(std::string("state"));
                             }));
                             EXPECT_TRUE(ctx->Register("t.pure", [ran](actor::PureContextPtr) -> zb::Result<zs::Bytes> {
                               ++*ran;
                               return zs::Bytes(std::string("pure"));
                             }));
                             EXPECT_TRUE(ctx->RegisterLoop("io", actor::kStateful));
                             EXPECT_TRUE(ctx->Register("t.lane",
                                                       [ran](ContextPtr) -> zb::Result<zs::Bytes> {
                                                         ++*ran;
                                                         return zs::Bytes(std::string("lane"));
                                                       },
                                                       {actor::WithLoop("io")}));
                             EXPECT_TRUE(ctx->Register("t.stream",
                                                       [ran](ContextPtr, actor::EmitterPtr out) -> Status {
                                                         ++*ran;
                                                         return out->Send(zs::Bytes(std::string("chunk")));
                                                       },
                                                       {actor::Streaming<zs::Bytes>()}));
                             return {};
                           };
                         }),
                {.contexts = NewContextFactory()});
  Client client = app.NewClient();
  for (std::string_view call : {"t.state", "t.pure", "t.lane", "t.stream"}) {
    EXPECT_THAT(Describe(client.Call(cell, std::string(call))), ElementsAre("error: " + cause.Text(), "end")) << call;
  }
  EXPECT_THAT(Describe(client.Call(cell, "t.missing")),
              ElementsAre("error: " + NotRegisteredAnswer("t.missing"), "end"))
      << "a call it has no handler for is not there, as before";
  EXPECT_EQ(ran->load(), 0);
  EXPECT_TRUE(cell->IsStarted()) << "it stays up";
  std::optional<actor::FailedActor> failed = cell->Failure();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ID, cell->Self()->ID());
  EXPECT_EQ(failed->Type, "scripted");
  EXPECT_EQ(failed->Cause.Text(), cause.Text());
  EXPECT_FALSE(failed->Since.IsZero());

  ASSERT_TRUE(TestApp::Post(cell, actor::Restart{zb::Error("again")}));
  Eventually([&] { return ::testing::Matches(::testing::Contains("restarted"))(app.EventKinds(cell)); });
  EXPECT_FALSE(cell->Failure());
  EXPECT_THAT(Describe(client.Call(cell, "t.state")), ElementsAre("reply: state", "end"));
  EXPECT_THAT(Describe(client.Call(cell, "t.pure")), ElementsAre("reply: pure", "end"));
  EXPECT_EQ(ran->load(), 2);
}

}  // namespace
}  // namespace wendrel::internal::cell
