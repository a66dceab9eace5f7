/*
 * Boots whole containers from scripted actors and checks the order of their hooks, the opening of
 * the gateway, the deadlines that keep boot moving and the teardown. The actors write their hooks
 * to a shared Journal, and the tests read its lines back as the record of what ran when. A Running
 * drives the container's Run while the test thread waits on signals, holds actors at a Gate or
 * advances a FakeClock. Tests that use RootSpawning must fill the shared host pointer after New
 * and before the run begins.
 */
#include <atomic>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A root actor whose OnInit spawns `children` (each a scripted actor named
// after itself, `setup` scripting it) and names `order` as the start order,
// with `extra` entries added to the name map.
Option RootSpawning(std::shared_ptr<Journal> journal, std::shared_ptr<App*> host, std::vector<std::string> children,
                    std::vector<std::string> order, std::map<std::string, std::string> extra = {},
                    std::function<void(const std::string&, ScriptedActor&)> setup = {}) {
  // Captures by copy, because the factory and the hooks inside it run long after this function has
  // returned.
  return WithRootActor([=] {
    auto root = std::make_shared<ScriptedActor>("root", journal);
    root->on_init = [=](const actor::ContextPtr& ctx) -> zb::Status {
      std::map<std::string, std::string> ids = extra;
      for (const std::string& name : children) {
        zb::Result<actor::RefPtr> ref = ctx->Spawn(Scripted(name, journal,
                                                            [name, setup](ScriptedActor& a) {
                                                              if (setup) setup(name, a);
                                                            }),
                                                   name);
        // The first child that can't be spawned fails the root's OnInit, and no start order is
        // set.
        if (!ref) return zb::Fail(ref.error());
        // The order names actors, but the container needs ids, which exist only once Spawn has
        // returned. A child replaces an extra entry of the same name.
        ids[name] = (*ref)->ID().String();
      }
      // The value given for "root" in extra is only a marker: the root's id is not known until it
      // has a context, so it is filled in here.
      if (extra.contains("root")) ids["root"] = ctx->Self()->ID().String();
      // Reads the host at the time of the hook, so a host still null would be dereferenced here.
      // An empty order skips the call altogether, which is how a test boots without one.
      if (!order.empty()) (*host)->SetChildStartOrder(order, ids);
      return {};
    };
    return root;
  });
}

// Gives null for a gateway of another type, and the callers dereference the result unchecked, so
// use it only on containers made with WithFakeGateway.
std::shared_ptr<FakeGateway> GatewayOf(const std::shared_ptr<App>& app) {
  return std::dynamic_pointer_cast<FakeGateway>(app->GatewayServer());
}

TEST(BootTest, StartsInOrderThenFreezesAndOpensTheGateway) {
  auto journal = std::make_shared<Journal>();
  // A pointer to a pointer, since the root's factory is an argument of New and so is built before
  // there is an App to point at.
  auto host = std::make_shared<App*>(nullptr);
  auto spawn_kid = [journal](const std::string& name, ScriptedActor& a) {
    // The setup runs for each child, so it picks out the one it wants by name.
    if (name != "a") return;
    a.on_start = [journal](const actor::ContextPtr& ctx) -> zb::Status {
      zb::Result<actor::RefPtr> kid = ctx->Spawn(Scripted("kid", journal), "kid");
      return kid ? zb::Status() : zb::Fail(kid.error());
    };
  };
  // Unknown, malformed, cell-less and root entries are passed over.
  const std::map<std::string, std::string> extra = {
      {"bad", "xyz"}, {"gone", "0000000000000000000000000000abcd"}, {"root", ""}};
  // Of the seven names in the order, "ghost" has no entry in the map, "bad" is no id, "gone" is an
  // id without a cell and "root" is the root itself. That leaves c, a, b, which differs from the
  // spawn order a, b, c, so the two can't be confused.
  auto app = *New({WithNamespace("qn"), WithFakeGateway(), WithResource<int>("answer", 42),
                   RootSpawning(journal, host, {"a", "b", "c"}, {"c", "ghost", "bad", "gone", "root", "a", "b"}, extra,
                                spawn_kid)});
  *host = app.get();
  Running run(app);
  ASSERT_TRUE(GatewayOf(app)->Ready().WaitFor(kSafety));

  EXPECT_TRUE(GatewayOf(app)->RegistryFrozenAtStart());
  EXPECT_EQ(resource::Get(*app->Resources(), resource::Key<int>{"answer"}), 42);
  // A Status is true on success, so the refused write shows up as a false one that carries the
  // error.
  zb::Status late = resource::Set(*app->Resources(), resource::Key<int>{"late"}, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(resource::kErrFrozen));
  EXPECT_EQ(late.error().Text(), "wendrel/resource: registry frozen");

  // The child "a" spawned while starting is started after every named actor.
  EXPECT_THAT(journal->Lines(), ElementsAre("root OnInit", "a OnInit", "b OnInit", "c OnInit", "root OnStart",
                                            "c OnStart", "a OnStart", "kid OnInit", "b OnStart", "kid OnStart"));
  // After boot a spawn is started at once, and once.
  ASSERT_TRUE(app->Spawn(Scripted("late", journal), "late"));
  // There is no Await here: the count is read as soon as Spawn returns, so OnStart must have run
  // by then and not merely be queued.
  EXPECT_EQ(journal->Count("late OnStart"), 1);
  EXPECT_TRUE(app->WaitForAllCellsStart(std::chrono::seconds(1)));

  // An ordinary stop also ends the run with an error, kCanceled, so a false status is the expected
  // outcome.
  zb::Status ended = run.Stop();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(concurrency::kCanceled));
  EXPECT_TRUE(app->Shutdown(concurrency::Background()));  // a second time does nothing
  for (const char* name : {"root", "a", "b", "c", "kid", "late"}) {
    EXPECT_EQ(journal->Count(fmt::format("{} OnStart", name)), 1) << name;
    EXPECT_EQ(journal->Count(fmt::format("{} OnDestroy", name)), 1) << name;
  }
  // Children are torn down before their parents.
  const std::vector<std::string> lines = journal->Lines();
  // A missing line gets the index lines.size() and would pass as the later of two, so these
  // comparisons lean on the counts checked above.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("kid OnDestroy"), at("a OnDestroy"));
  // "late" was spawned through the app and not by the root, yet it must be gone before the root
  // too.
  EXPECT_LT(at("late OnDestroy"), at("root OnDestroy"));
  EXPECT_EQ(lines.back(), "root OnDestroy");
}

// With an empty order the root never calls SetChildStartOrder, so the test adds up the starts, 1 +
// 1 + 1, and expects nothing of their sequence.
TEST(BootTest, WithoutAnOrderEveryCellIsStarted) {
  auto journal = std::make_shared<Journal>();
  auto host = std::make_shared<App*>(nullptr);
  auto app = *New({WithNamespace("qn"), WithFakeGateway(), RootSpawning(journal, host, {"x", "y"}, {})});
  *host = app.get();
  Running run(app);
  ASSERT_TRUE(GatewayOf(app)->Ready().WaitFor(kSafety));
  EXPECT_TRUE(app->WaitForAllCellsStart(std::chrono::seconds(1)));
  EXPECT_EQ(journal->Count("x OnStart") + journal->Count("y OnStart") + journal->Count("root OnStart"), 3);
}

// A gateway that lingers on its way out, as a real one does while it lets
// its last calls end and releases its gate session in the container.
class LingeringGateway final : public app::GatewayServer {
 public:
  LingeringGateway(concurrency::Signal run_returned, concurrency::Signal returned)
      : run_returned_(std::move(run_returned)), returned_(std::move(returned)) {}
  // Reports ready at once, stays until its context ends, then lingers for 200 ms or until the
  // container's Run has returned, whichever comes first.
  zb::Status Run(const concurrency::ContextPtr& ctx) override {
    ready_.Notify();
    ctx->Done().Wait();
    // Gives a container that does not wait the time to return first.
    (void)run_returned_.WaitFor(std::chrono::milliseconds(200));
    // Comes last, so that a set signal means nothing of this Run is left but its return.
    returned_.Notify();
    return {};
  }
  concurrency::Signal Ready() const override { return ready_; }

 private:
  // Copies of a Signal share one state, so the test sees through its own copies what is notified
  // here.
  const concurrency::Signal run_returned_, returned_, ready_;
};

// The caller may destroy the container as soon as its Run returns, so the
// gateway's Run, which still reaches the container, must be over by then.
TEST(BootTest, TheRunReturnsOnlyOnceTheGatewaysRunHasReturned) {
  const concurrency::Signal run_returned, gateway_returned;
  auto app = *New({WithNamespace("qn"), WithGateway([=](App&, const Config&) {
                     return zb::Result<std::shared_ptr<app::GatewayServer>>(
                         std::make_shared<LingeringGateway>(run_returned, gateway_returned));
                   })});
  auto gateway = app->GatewayServer();
  // Shared with the task below and not a local, because a failed ASSERT leaves the test while that
  // task may still be running.
  auto gateway_over_first = std::make_shared<std::atomic<bool>>(false);
  concurrency::DefaultRunner().Go([app, run_returned, gateway_returned, gateway_over_first] {
    (void)app->Run(concurrency::Background());
    // Must be sampled before run_returned is notified: that signal wakes a lingering gateway,
    // which could then set its own signal in time to hide a Run that returned too early.
    gateway_over_first->store(gateway_returned.IsSet());
    run_returned.Notify();
  });
  ASSERT_TRUE(gateway->Ready().WaitFor(kSafety));
  (void)app->Shutdown(concurrency::Background());
  // The flag is stored before this signal is set, so the load below reads the final value.
  ASSERT_TRUE(run_returned.WaitFor(kSafety));
  EXPECT_TRUE(gateway_over_first->load()) << "the container's run returned while its gateway still ran";
}

TEST(BootTest, ChildrenSpawnedWhileBootDeliversStartsAreInitialisedFirst) {
  // Cells spawned from OnStart while boot hands out the deferred starts:
  // each must run OnInit before OnStart, and every spawn must return. A
  // start delivered ahead of the Init would run OnStart on an uninitialised
  // cell and leave its spawner waiting for an Init that never runs.
  constexpr int kBoots = 50, kSpawners = 8, kKids = 12;
  // The race depends on thread timing, so one boot proves little: 50 boots with 8 spawners of 12
  // kids each give 4800 chances to hit it.
  for (int boot = 0; boot < kBoots; ++boot) {
    auto journal = std::make_shared<Journal>();
    auto host = std::make_shared<App*>(nullptr);
    std::vector<std::string> spawners;
    for (int s = 0; s < kSpawners; ++s) spawners.push_back(fmt::format("s{}", s));
    auto spawn_kids = [journal](const std::string& name, ScriptedActor& a) {
      a.on_start = [journal, name](const actor::ContextPtr& ctx) -> zb::Status {
        for (int k = 0; k < kKids; ++k) {
          const std::string kid = fmt::format("{}k{}", name, k);
          if (zb::Result<actor::RefPtr> ref = ctx->Spawn(Scripted(kid, journal), kid); !ref)
            return zb::Fail(ref.error());
        }
        // Reached only when all twelve spawns have returned, so this line is the proof that no
        // spawner was left waiting.
        journal->Add(name + " spawned");
        return {};
      };
    };
    auto app =
        *New({WithNamespace("qn"), WithFakeGateway(), RootSpawning(journal, host, spawners, {}, {}, spawn_kids)});
    *host = app.get();
    Running run(app);
    ASSERT_TRUE(GatewayOf(app)->Ready().WaitFor(kSafety)) << "boot " << boot;
    const std::vector<std::string> lines = journal->Lines();
    for (const std::string& s : spawners) {
      ASSERT_EQ(journal->Count(s + " spawned"), 1) << "boot " << boot;
      for (int k = 0; k < kKids; ++k) {
        const std::string kid = fmt::format("{}k{}", s, k);
        const auto init = std::find(lines.begin(), lines.end(), kid + " OnInit");
        const auto start = std::find(lines.begin(), lines.end(), kid + " OnStart");
        ASSERT_NE(init, lines.end()) << kid << ", boot " << boot;
        // A kid not yet started when the lines were copied has start equal to lines.end(), which
        // still lies after its OnInit. Only a start recorded ahead of the init fails.
        EXPECT_LT(init, start) << kid << ", boot " << boot;
      }
    }
  }
}

TEST(BootTest, DeadlinesAreLoggedAndBootGoesOn) {
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  auto journal = std::make_shared<Journal>();
  auto host = std::make_shared<App*>(nullptr);
  auto gate = std::make_shared<Gate>();
  gate->Close();
  // Only "a" is held. It comes first in the order, so boot has to run into the deadline before it
  // can finish with "b".
  auto hold_a = [gate](const std::string& name, ScriptedActor& a) {
    if (name == "a")
      a.on_start = [gate](const actor::ContextPtr&) -> zb::Status {
        gate->Pass();
        return {};
      };
  };
  auto app = *New({WithNamespace("qn"), WithClock(clock), WithFakeGateway(),
                   RootSpawning(journal, host, {"a", "b"}, {"a", "b"}, {}, hold_a)});
  *host = app.get();
  ::testing::internal::CaptureStderr();
  Running run(app);
  // The timer must be armed before the clock moves, since a deadline set after the advance would
  // count from the new time and never be reached.
  ASSERT_TRUE(clock->WaitForTimers(1));  // the shared ordered-start deadline
  // Makes sure "a" is inside its OnStart, so the timeout is met by a start under way and not by
  // one still to be delivered.
  ASSERT_TRUE(gate->AwaitEntered(1));
  clock->Advance(kOrderedStartDeadline);
  // This deadline is armed only after the first has run out, so the two need separate advances.
  ASSERT_TRUE(clock->WaitForTimers(1));  // the all-cells deadline
  clock->Advance(kAllCellsStartDeadline);
  ASSERT_TRUE(GatewayOf(app)->Ready().WaitFor(kSafety));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("wendrel/app: timed out waiting for cell \"a\" to start\n"));
  EXPECT_THAT(log, HasSubstr("wendrel/app: timed out waiting for all cells to start\n"));
  EXPECT_TRUE(GatewayOf(app)->RegistryFrozenAtStart());
  EXPECT_TRUE(journal->Await("b OnStart"));  // started, though no longer waited for
  gate->Open();
  // Running out of time ends the wait and not the start itself: once the gate opens, "a" finishes
  // its OnStart.
  EXPECT_TRUE(journal->Await("a OnStart"));
}

TEST(BootTest, WaitForAllCellsStartNamesTheUnsettledCells) {
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  auto journal = std::make_shared<Journal>();
  // This container is never run, so nothing delivers the start of "stuck" and the wait below can
  // end only by its timeout.
  auto app = *New({WithNamespace("qn"), WithClock(clock)});
  // Spawned before Run: initialised, and left for boot to start.
  zb::Result<actor::RefPtr> stuck = app->Spawn(Scripted("stuck", journal), "stuck");
  ASSERT_TRUE(stuck);
  EXPECT_THAT(journal->Lines(), ElementsAre("stuck OnInit"));

  concurrency::Signal done;
  zb::Status got;
  // The wait blocks until the fake clock moves, so it needs a thread of its own while the test
  // advances the clock.
  concurrency::Go([&] {
    got = app->WaitForAllCellsStart(std::chrono::seconds(5));
    done.Notify();
  });
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(5));
  // Also orders the threads: got is written before done is notified and read only after this wait.
  ASSERT_TRUE(done.WaitFor(kSafety));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            fmt::format("wendrel/app: timeout waiting for all cells to start: unsettled cells: [{}(scripted)]",
                        (*stuck)->ID()));
  // No run will tear this tree down, so the test destroys the cell itself.
  EXPECT_TRUE(app->Tree()->Destroy(*stuck));
}

TEST(BootTest, RootFailingOnInitEndsTheRunWithoutTheGateway) {
  auto journal = std::make_shared<Journal>();
  auto app = *New({WithNamespace("qn"), WithFakeGateway(), WithRootActor([journal] {
                     auto root = std::make_shared<ScriptedActor>("root", journal);
                     root->on_init = [](const actor::ContextPtr&) -> zb::Status { return zb::Fail("no"); };
                     return root;
                   })});
  ::testing::internal::CaptureStderr();
  Running run(app);
  // Waits without stopping anything, because the run has to end by itself once the root has
  // failed.
  zb::Status ended = run.Wait();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ended);
  // The root's own error "no" is not what the run returns: the caller sees kCanceled, and the log
  // tells why.
  EXPECT_TRUE(ended.error().Is(concurrency::kCanceled));
  EXPECT_EQ(journal->Count("root OnStart"), 0);
  EXPECT_FALSE(GatewayOf(app)->Ready().IsSet()) << "the gateway opened on a tree whose root never initialised";
  // The registry is frozen only after the root's init has succeeded, so an aborted boot leaves it
  // open.
  EXPECT_FALSE(app->Resources()->Frozen());
  EXPECT_THAT(log, HasSubstr("wendrel/app: root cell ended during init; aborting boot\n"));
}

TEST(BootTest, AFailedStartReturnsOnlyOnceADestroyedChildHasEnded) {
  // The root destroys its child before it fails, so the child has left the
  // container's table before the teardown begins, and is still in its
  // OnDestroy when the root has ended.
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  gate->Close();
  auto app = *New({WithNamespace("qn"), WithRootActor([journal, gate] {
                     auto root = std::make_shared<ScriptedActor>("root", journal);
                     root->on_init = [journal, gate](const actor::ContextPtr& ctx) -> zb::Status {
                       zb::Result<actor::RefPtr> kid =
                           ctx->Spawn(Scripted("kid", journal,
                                               [gate](ScriptedActor& a) {
                                                 a.on_destroy = [gate](const actor::ContextPtr&) {
                                                   gate->Pass();
                                                   return zb::Status();
                                                 };
                                               }),
                                      "kid");
                       if (!kid) return zb::Fail(kid.error());
                       // Has to return while the kid is still held at the gate, or the root would
                       // never get to its failure below.
                       if (zb::Status st = ctx->Destroy(*kid); !st) return st;
                       return zb::Fail("no");
                     };
                     return root;
                   })});
  ::testing::internal::CaptureStderr();
  Running run(app);
  ASSERT_TRUE(gate->AwaitEntered(1));
  // Shows that something does not happen, so it waits a short real time: the kid is known to be
  // held, and the run must not be over.
  EXPECT_FALSE(run.Done().WaitFor(std::chrono::milliseconds(100)))
      << "Run returned while a child's OnDestroy was still running";
  gate->Open();
  EXPECT_FALSE(run.Wait());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(journal->Count("kid OnDestroy"), 1);
}

// However many actors are stuck in a handler, the stop waits for them until
// one deadline for the whole teardown, not one each: after a single bound
// on the container's clock it has ended them by force and named them.
TEST(BootTest, TheStopWaitsOneBoundForEveryStuckActorAndNamesThem) {
  // With eight actors and a 5 s bound, a wait for each in turn would need 40 s. The clock is
  // advanced by 5 s only, so such a stop would not end.
  constexpr int kStuck = 8;
  constexpr concurrency::Duration kBound = std::chrono::seconds(5);
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  gate->Close();
  auto app = *New({WithNamespace("qn"), WithClock(clock), WithFakeGateway(), WithTerminateTimeout(kBound)});
  Running run(app);
  ASSERT_TRUE(GatewayOf(app)->Ready().WaitFor(kSafety));
  std::vector<std::string> stuck;
  for (int i = 0; i < kStuck; ++i) {
    const std::string name = fmt::format("stuck{}", i);
    zb::Result<actor::RefPtr> ref =
        app->Spawn(Scripted(name, journal,
                            [gate](ScriptedActor& a) {
                              a.on_start = [gate](const actor::ContextPtr& ctx) {
                                // Registered in OnStart, which a spawn after boot completes before
                                // it returns, so the call made below finds its handler.
                                MustRegister(ctx, "t.hold", [gate](actor::ContextPtr) { gate->Pass(); });
                                return zb::Status();
                              };
                            }),
                   name);
    ASSERT_TRUE(ref) << ref.error().Text();
    stuck.push_back(fmt::format("{}(scripted)", (*ref)->ID()));
    (void)app->InvokeAsCaller(nullptr, *ref, "t.hold", {});
  }
  // All eight must be inside the handler before the stop begins, or some could end without being
  // forced.
  ASSERT_TRUE(gate->AwaitEntered(kStuck));
  // Other timers may be pending already, so the stop's own deadline is recognised as one more than
  // this number.
  const std::size_t armed = clock->PendingTimers();

  ::testing::internal::CaptureStderr();
  (void)app->Shutdown(concurrency::Background());
  ASSERT_TRUE(clock->WaitForTimers(armed + 1));  // the stop's deadline
  clock->Advance(kBound);
  // Kept in a variable so that stderr is released before a failed check prints its message.
  const bool ended = run.Done().WaitFor(kSafety);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended) << "the stop still waits after its bound";
  EXPECT_THAT(log, HasSubstr("wendrel/app: stop passed its 5s bound waiting for actors to end: ended by force: ["));
  for (const std::string& actor : stuck) EXPECT_THAT(log, HasSubstr(actor));
  // Opened only after the run is over: sooner, the handlers could return by themselves and nothing
  // would be ended by force.
  gate->Open();
}

TEST(BootTest, ContextEndingDuringInitAbortsBoot) {
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  gate->Close();
  auto app = *New({WithNamespace("qn"), WithRootActor([journal, gate] {
                     auto root = std::make_shared<ScriptedActor>("root", journal);
                     root->on_init = [gate](const actor::ContextPtr&) -> zb::Status {
                       gate->Pass();
                       return {};
                     };
                     return root;
                   })});
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  ::testing::internal::CaptureStderr();
  Running run(app, nullptr, ctx);
  // Cancelling before the root is in its OnInit would end the run at some other point of boot than
  // the one tested.
  ASSERT_TRUE(gate->AwaitEntered(1));
  cancel();
  // The gate is still closed, so the run returns while the root's OnInit has not.
  zb::Status ended = run.Wait();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(concurrency::kCanceled));
  EXPECT_THAT(log, HasSubstr("wendrel/app: context cancelled during init; aborting boot\n"));
  gate->Open();
}

}  // namespace
}  // namespace wendrel::app
