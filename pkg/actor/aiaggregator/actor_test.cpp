#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/actor/aimanager/api.h"
#include "pkg/actor/aimanager/testing/manager_client.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aiaggregator {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::Gate;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;
using wendrel::concurrency::testing::FakeClock;

domain::ManualCallableUnit Entry(std::string provider, std::string model) {
  return domain::ManualCallableUnit{
      .Model = std::move(model), .Endpoint = "http://e", .ProviderName = std::move(provider), .Protocol = "openai"};
}
domain::ManualCallableUnit NestedEntry(std::string pool) {
  return domain::ManualCallableUnit{.AggregatorID = std::move(pool)};
}

std::vector<std::string> IDs(const std::vector<CallableUnit>& units) {
  std::vector<std::string> out;
  for (const CallableUnit& u : units) out.push_back(u.ID);
  return out;
}

zb::Status Push(const wa::RefPtr& pool, std::string_view call_id, const zs::Any& payload) {
  zb::Result<wa::CallPtr> call = pool->Invoke(wendrel::concurrency::Background(), call_id, payload);
  if (!call) return zb::Fail(call.error());
  zb::Result<zs::Any> v = (*call)->Final(wendrel::concurrency::Background());
  // A call answered without a value ends with the end-of-stream mark.
  if (!v && !v.error().Is(zb::kEOF)) return zb::Fail(v.error());
  return {};
}

// A stand-in manager that spawns pool actors as its children (one unless
// `pools` says more) and answers their calls from what the test scripts,
// counting the configuration reads; and a statistics actor, counting its
// queries. Time is a fake clock the test moves.
class Fixture {
 public:
  explicit Fixture(std::function<wa::ActorPtr()> factory = {}, bool wait_started = true, int pools = 1) {
    if (!factory)
      factory = [this] {
        auto a = std::make_shared<Actor>();
        std::lock_guard lk(mu);
        actor = a;
        return a;
      };
    auto* self = this;
    stats_ref =
        *b.app->Spawn(Scripted("aistats", std::make_shared<Journal>(),
                               [self](wa::testing::ScriptedActor& a) {
                                 a.on_start = [self](const wa::ContextPtr& ctx) -> zb::Status {
                                   if (zb::Status st = ctx->RegisterDomain(kStatsServiceName).Expose(); !st) return st;
                                   return ctx->Register(aistatsquery::kCallAggregates,
                                                        [self](const wa::PureContextPtr&, domain::AIStatsAggregatesReq)
                                                            -> zb::Result<domain::AIStatsAggregatesResp> {
                                                          ++self->stats_reads;
                                                          std::lock_guard lk(self->mu);
                                                          if (!self->stats) return zb::Fail(zb::Error("stats down"));
                                                          return *self->stats;
                                                        });
                                 };
                               }),
                      "aistats");
    manager = *b.app->Spawn(
        Scripted("manager", std::make_shared<Journal>(),
                 [self, factory, pools](wa::testing::ScriptedActor& a) {
                   a.on_start = [self, factory, pools](const wa::ContextPtr& ctx) -> zb::Status {
                     ctx->Register(aimanager::kCallAggregatorResolve,
                                   [self](const wa::PureContextPtr&, domain::AIManagerAggregatorResolveReq req)
                                       -> zb::Result<domain::AIManagerAggregatorResolveResp> {
                                     {
                                       std::lock_guard lk(self->mu);
                                       self->asked_id = req.ID;
                                     }
                                     ++self->reads;
                                     self->read_gate.Pass();
                                     std::lock_guard lk(self->mu);
                                     if (self->fail_reads) return zb::Fail(zb::Error("manager says no"));
                                     return self->config;
                                   });
                     ctx->Register(aimanager::kCallProviderAssignments,
                                   [self](const wa::PureContextPtr&) -> zb::Result<aimanager::ProviderAssignmentsResp> {
                                     std::lock_guard lk(self->mu);
                                     return self->assignments;
                                   });
                     ctx->Register(aimanager::kCallProviderResolveModel,
                                   [self](const wa::PureContextPtr&, domain::AIManagerProviderResolveModelReq r)
                                       -> zb::Result<domain::AIManagerProviderResolveModelResp> {
                                     ++self->model_reads;
                                     if (r.Name == "P" && r.Model == "m") {
                                       return domain::AIManagerProviderResolveModelResp{.Endpoint = "http://p",
                                                                                        .Protocol = "openai"};
                                     }
                                     return domain::AIManagerProviderResolveModelResp{};
                                   });
                     for (int i = 0; i < pools; ++i) {
                       zb::Result<wa::RefPtr> child =
                           ctx->Spawn(wa::Props(factory).WithPlanner(), i == 0 ? "pool" : fmt::format("pool{}", i));
                       if (!child) return zb::Fail(child.error());
                       std::lock_guard lk(self->mu);
                       if (i == 0) self->pool = *child;
                     }
                     return {};
                   };
                 }),
        "manager");
    // Calls are served once the pool actor has started.
    // Written under mu by the manager's start; read here under it once, so
    // that the test's later reads see them.
    if (!wait_started) return;
    EXPECT_TRUE(Eventually([&] {
      wa::RefPtr ref;
      {
        std::lock_guard lk(mu);
        ref = pool;
      }
      return ref && Push(ref, kCallProviderHealthReset, aimanager::ProviderHealthResetReq{});
    }));
    // A call is served as soon as its own handler is registered, while the
    // start may still be arming the first poll: wait for the whole start.
    wa::RefPtr ref;
    {
      std::lock_guard lk(mu);
      ref = pool;
    }
    if (!ref) return;
    const zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(ref->ID().String());
    EXPECT_TRUE(id && Eventually([&] { return wendrel::app::testing::ActorStarted(b.app, *id); }));
  }

  void SetConfig(domain::AIManagerAggregatorResolveResp c) {
    std::lock_guard lk(mu);
    config = std::move(c);
  }
  // Moves time on a second at a time until `done` holds.
  bool AdvanceUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      if (done()) return true;
      clock->Advance(std::chrono::seconds(1));
      return done();
    });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::atomic<int> reads{0}, model_reads{0}, stats_reads{0};
  std::atomic<bool> fail_reads{false};
  Gate read_gate;
  std::mutex mu;
  std::shared_ptr<Actor> actor;  // set under mu by the spawn
  wa::RefPtr manager, pool, stats_ref;
  domain::AIManagerAggregatorResolveResp config;       // guarded by mu
  aimanager::ProviderAssignmentsResp assignments;      // guarded by mu
  std::optional<domain::AIStatsAggregatesResp> stats;  // guarded by mu
  std::string asked_id;                                // guarded by mu
  // Last, so that the container stops before the state its actors use goes.
  Booted b{{wendrel::app::WithClock(clock)}};
};

TEST(AggregatorStartTest, FirstPollFifteenSecondsAfterStartThenAfterEachPoll) {
  Fixture f;
  f.read_gate.Open();
  ASSERT_TRUE(f.actor);
  f.clock->Advance(std::chrono::seconds(14));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.reads, 0) << "no configuration is read at start";
  f.read_gate.Close();
  f.clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.read_gate.AwaitEntered(1));
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.asked_id, f.pool->ID().String());
  }
  // The read runs from 15 s to 29 s; the next poll is due 15 s after it
  // ended, not 30 s after start.
  f.clock->Advance(std::chrono::seconds(14));
  f.fail_reads = true;
  f.read_gate.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.clock->Advance(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.reads, 1);
  // A failed poll keeps the chain going.
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.reads == 2; }));
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.reads == 3; }));
  EXPECT_TRUE(f.actor->Units().empty());
}

TEST(AggregatorSyncTest, VersionPushRereadsOnAnyOtherValue) {
  Fixture f;
  f.read_gate.Open();
  f.SetConfig({.ID = "pool1", .Name = "One", .Units = {Entry("A", "m1")}});
  ASSERT_TRUE(Push(f.pool, kCallConfigVersion, domain::ConfigVersionPush{5}));
  EXPECT_EQ(f.reads, 1);
  EXPECT_EQ(f.actor->Internals().LocalVersion(), 5);
  EXPECT_EQ(f.actor->Internals().Name(), "One");
  EXPECT_EQ(f.actor->AggHealthKey(), "pool1");
  ASSERT_TRUE(Push(f.pool, kCallConfigVersion, domain::ConfigVersionPush{5}));
  EXPECT_EQ(f.reads, 1) << "the stored version does nothing";
  ASSERT_TRUE(Push(f.pool, kCallConfigVersion, domain::ConfigVersionPush{3}));
  EXPECT_EQ(f.reads, 2) << "a lower version re-reads too";
  EXPECT_EQ(f.actor->Internals().LocalVersion(), 3);
  // A failed re-read keeps the version, so the same push tries again.
  f.fail_reads = true;
  zb::Status st = Push(f.pool, kCallConfigVersion, domain::ConfigVersionPush{9});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("resolve: call failed: "), std::string::npos) << st.error().Text();
  EXPECT_EQ(f.actor->Internals().LocalVersion(), 3);
  f.fail_reads = false;
  ASSERT_TRUE(Push(f.pool, kCallConfigVersion, domain::ConfigVersionPush{9}));
  EXPECT_EQ(f.reads, 4);
  EXPECT_EQ(f.actor->Internals().LocalVersion(), 9);
  // A pushed configuration changes the units, never the version.
  ASSERT_TRUE(
      Push(f.pool, kCallConfigApply,
           domain::AIManagerAggregatorResolveResp{.ID = "pool1", .Units = {Entry("A", "m1"), Entry("B", "x")}}));
  EXPECT_EQ(IDs(f.actor->Units()), (std::vector<std::string>{"A::m1", "B::x"}));
  EXPECT_EQ(f.actor->Internals().LocalVersion(), 9);
  // The reset notice is taken and changes nothing.
  EXPECT_TRUE(Push(f.pool, kCallProviderHealthReset, aimanager::ProviderHealthResetReq{"A"}));
}

// A read and a push race: whichever arrives last, the configuration with
// the later revision stays in force.
TEST(AggregatorSyncTest, AnOlderConfigurationNeverReplacesANewerOne) {
  const domain::AIManagerAggregatorResolveResp older{.ID = "pool1", .Units = {Entry("A", "old")}, .Revision = 4};
  const domain::AIManagerAggregatorResolveResp newer{.ID = "pool1", .Units = {Entry("B", "new")}, .Revision = 7};
  struct Case {
    std::string name;
    domain::AIManagerAggregatorResolveResp read, pushed;
  };
  const Case cases[] = {
      // The read is answered with the older configuration, then waits; the
      // newer one is pushed meanwhile.
      {"a push overtakes a slow read", older, newer},
      // The read brings the newer configuration; an older push comes late.
      {"a late push after a read", newer, older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SetConfig(c.read);
    std::thread reader([&] { EXPECT_TRUE(f.actor->Internals().ResolveConfig()); });
    ASSERT_TRUE(f.read_gate.AwaitEntered(1));
    const bool push_first = c.pushed.Revision > c.read.Revision;
    if (push_first) {
      EXPECT_TRUE(Push(f.pool, kCallConfigApply, c.pushed));
    }
    f.read_gate.Open();
    reader.join();
    if (!push_first) {
      EXPECT_TRUE(Push(f.pool, kCallConfigApply, c.pushed));
    }
    EXPECT_EQ(IDs(f.actor->Units()), (std::vector<std::string>{"B::new"}));
    // A later revision still applies, and so does the same one again.
    ASSERT_TRUE(Push(f.pool, kCallConfigApply,
                     domain::AIManagerAggregatorResolveResp{.ID = "pool1", .Units = {Entry("C", "x")}, .Revision = 9}));
    EXPECT_EQ(IDs(f.actor->Units()), (std::vector<std::string>{"C::x"}));
    EXPECT_TRUE(f.actor->Internals().ApplyResolvedConfig({.ID = "pool1", .Units = {Entry("C", "y")}, .Revision = 9}));
    EXPECT_EQ(IDs(f.actor->Units()), (std::vector<std::string>{"C::y"}));
  }
}

TEST(AggregatorSyncTest, ConcurrentFirstRequestsShareOneLazyRead) {
  Fixture f;
  f.SetConfig({.ID = "pool1"});  // no units at all
  f.read_gate.Close();
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { f.actor->Internals().EnsureConfigLoaded(); });
  ASSERT_TRUE(f.read_gate.AwaitEntered(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.read_gate.Open();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(f.reads, 1);
  // An empty pool counts as configured: no further lazy read.
  f.actor->Internals().EnsureConfigLoaded();
  EXPECT_EQ(f.reads, 1);
  // The request handlers read first as well; the status never fails.
  zb::Status st = Push(f.pool, kCallStatus, zs::Any());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(f.reads, 1);
}

TEST(AggregatorSyncTest, FailedLazyReadLeavesThePoolUnconfigured) {
  Fixture f;
  f.read_gate.Open();
  f.fail_reads = true;
  f.actor->Internals().EnsureConfigLoaded();
  f.actor->Internals().EnsureConfigLoaded();
  EXPECT_EQ(f.reads, 2) << "each request tries again";
  EXPECT_EQ(f.actor->AggHealthKey(), f.pool->ID().String());
}

TEST(AggregatorApplyTest, APoolNeverListsItself) {
  Fixture f;
  const std::string own = f.pool->ID().String();
  f.actor->Internals().ApplyResolvedConfig({.ID = "", .Units = {NestedEntry(own), Entry("A", "m")}});
  EXPECT_EQ(IDs(f.actor->Units()), (std::vector<std::string>{"A::m"}));
  f.actor->Internals().ApplyResolvedConfig(
      {.ID = "pool1", .Units = {NestedEntry("pool1"), NestedEntry(own), NestedEntry("other"), Entry("A", "m")}});
  EXPECT_EQ(IDs(f.actor->Units()), (std::vector<std::string>{"agg:other", "A::m"}));
}

TEST(AggregatorApplyTest, DisabledPoolsOtherThanSystemAreMarkedForThirtySeconds) {
  Fixture f;
  const zb::Time t0 = f.clock->Now();
  f.actor->Internals().ApplyResolvedConfig({.ID = "apply-test-pool", .Disabled = true});
  EXPECT_TRUE(f.actor->Internals().Disabled());
  EXPECT_FALSE(llmclient::IsAggregatorAvailable("apply-test-pool", t0.Add(std::chrono::seconds(29))));
  EXPECT_TRUE(llmclient::IsAggregatorAvailable("apply-test-pool", t0.Add(std::chrono::seconds(30))));

  Fixture system;
  system.actor->Internals().ApplyResolvedConfig({.ID = "system", .Disabled = true});
  EXPECT_TRUE(llmclient::IsAggregatorAvailable("system", system.clock->Now()));
  // The automatic pool's actor answers as the service, published once.
  EXPECT_EQ(system.b.app->LookupService(kServiceName)->ID(), system.pool->ID());
  system.actor->Internals().ApplyResolvedConfig({.ID = "system"});
  EXPECT_EQ(system.b.app->LookupService(kServiceName)->ID(), system.pool->ID());
  EXPECT_EQ(f.b.app->LookupService(kServiceName), nullptr);
}

TEST(AggregatorApplyTest, ThePinSurvivesRereadsOfTheSameConfiguration) {
  Fixture f;
  const domain::AIManagerAggregatorResolveResp config{
      .ID = "p", .Strategy = "standard", .Units = {Entry("A", "m"), Entry("B", "m")}};
  f.read_gate.Open();
  f.SetConfig(config);  // what the polls read while the clock moves on
  f.actor->Internals().ApplyResolvedConfig(config);
  const StrategyPtr first = f.actor->Internals().CurrentStrategy();
  SelectRequest agent;
  agent.AgentID = "agent";
  auto pinned = first->Select(agent, f.actor->Internals().ChatUnits());
  ASSERT_TRUE(pinned);
  // The same configuration again (a push or a poll): the pin survives.
  f.actor->Internals().ApplyResolvedConfig(config);
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.reads >= 1; }));  // a poll re-read it
  f.clock->Advance(std::chrono::minutes(20));
  f.actor->Internals().ApplyResolvedConfig(config);
  EXPECT_EQ(f.actor->Internals().CurrentStrategy(), first);
  EXPECT_EQ(f.actor->Internals().CurrentStrategy()->Select(agent, f.actor->Internals().ChatUnits())->ID, pinned->ID);
}

TEST(AggregatorApplyTest, StrategyRebuiltOnlyWhenNameOrUnitsChange) {
  // The clock stays still here, so no poll re-reads the configuration
  // between the applies.
  Fixture f;
  const domain::AIManagerAggregatorResolveResp config{
      .ID = "p", .Strategy = "standard", .Units = {Entry("A", "m"), Entry("B", "m")}};
  f.actor->Internals().ApplyResolvedConfig(config);
  const StrategyPtr first = f.actor->Internals().CurrentStrategy();
  // A new name (ignoring case and spaces only is no change) or new units start afresh.
  domain::AIManagerAggregatorResolveResp renamed = config;
  renamed.Strategy = " Standard ";
  f.actor->Internals().ApplyResolvedConfig(renamed);
  EXPECT_EQ(f.actor->Internals().CurrentStrategy(), first);
  renamed.Strategy = "fallback";
  f.actor->Internals().ApplyResolvedConfig(renamed);
  EXPECT_NE(dynamic_cast<FallbackStrategy*>(f.actor->Internals().CurrentStrategy().get()), nullptr);
  domain::AIManagerAggregatorResolveResp more = renamed;
  more.Units.push_back(Entry("C", "m"));
  const StrategyPtr before = f.actor->Internals().CurrentStrategy();
  f.actor->Internals().ApplyResolvedConfig(more);
  EXPECT_NE(f.actor->Internals().CurrentStrategy(), before);
  // Unknown names build round robin.
  more.Strategy = "mystery";
  f.actor->Internals().ApplyResolvedConfig(more);
  EXPECT_NE(dynamic_cast<RoundRobinStrategy*>(f.actor->Internals().CurrentStrategy().get()), nullptr);
}

TEST(AggregatorApplyTest, LearnedReasoningMarksSurviveApplies) {
  Fixture f;
  const domain::AIManagerAggregatorResolveResp config{.ID = "p", .Units = {Entry("A", "plain"), Entry("B", "m")}};
  f.actor->Internals().ApplyResolvedConfig(config);
  for (std::string_view key : {"A::", "::plain", "Aplain"}) f.actor->Internals().MarkUnitReasoning(key);
  EXPECT_FALSE(f.actor->Units()[0].IsReasoning);
  f.actor->Internals().MarkUnitReasoning("A::plain");
  EXPECT_TRUE(f.actor->Units()[0].IsReasoning);
  f.actor->Internals().ApplyResolvedConfig(config);
  EXPECT_TRUE(f.actor->Units()[0].IsReasoning);
  EXPECT_FALSE(f.actor->Units()[1].IsReasoning);
}

TEST(AggregatorUnitsTest, OnDemandUnitsOnlyInTheAutomaticPool) {
  Fixture f;
  f.actor->Internals().ApplyResolvedConfig({.ID = "p"});
  auto u = f.actor->Internals().SelectOnDemandUnit({.Model = "m", .Provider = "P"}, false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), R"(no callable unit for model "m" provider "P")");
  EXPECT_EQ(f.model_reads, 0) << "no manager call outside the automatic pool";

  f.actor->Internals().ApplyResolvedConfig({.ID = "system"});
  u = f.actor->Internals().SelectOnDemandUnit({.Model = "m", .Provider = "P"}, false);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(u->OnDemand);
  EXPECT_EQ(u->Endpoint, "http://p");
  EXPECT_TRUE(f.actor->Units().empty()) << "not added to the pool";
  u = f.actor->Internals().SelectOnDemandUnit({.Model = "m", .Provider = ""}, false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), R"(no callable unit for model "m" provider "")");
  u = f.actor->Internals().SelectOnDemandUnit({.Model = "gone", .Provider = "P"}, true);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), R"(no callable unit for model "gone" provider "P")");
  auto resolved = f.actor->Internals().ResolveOnDemandUnit({.Model = "gone", .Provider = "P"});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Text(), "on-demand resolve P/gone: not found");
  // A nested pool has no key and asks nobody.
  CallableUnit nested;
  nested.AggregatorID = "x";
  EXPECT_EQ(*f.actor->Internals().ResolveUnitToken(nested), "");
}

TEST(AggregatorRefreshTest, StatisticsAndAssignmentsFeedTheCaches) {
  Fixture f;
  domain::AIStatsAggregatesResp stats;
  stats.Models = {domain::AIStatsModelAggregate{
      .Provider = "A", .Model = "m", .Counters = {.RequestCount = 4, .ErrorCount = 1, .LatencySumMs = 2000}}};
  {
    std::lock_guard lk(f.mu);
    f.stats = stats;
    f.assignments.Counts = {{"A", 2}};
  }
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.actor->Internals().Stats()->Snapshot().contains("A::m"); }));
  EXPECT_DOUBLE_EQ(f.actor->Internals().Stats()->Snapshot().at("A::m").AvgLatencyMs, 500);
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.actor->Internals().Assignments()->Count("A") == 2; }));
  // A failed statistics query keeps the last statistics in use.
  {
    std::lock_guard lk(f.mu);
    f.stats.reset();
  }
  f.clock->Advance(std::chrono::seconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.actor->Internals().Stats()->Snapshot().contains("A::m"));
}

TEST(AggregatorRefreshTest, ThePoolsOfOneManagerShareOneRefresher) {
  std::mutex mu;
  std::vector<std::shared_ptr<Actor>> made;  // guarded by mu
  Fixture f(
      [&] {
        auto a = std::make_shared<Actor>();
        std::lock_guard lk(mu);
        made.push_back(a);
        return a;
      },
      true, 2);
  const auto pool = [&](std::size_t i) {
    std::lock_guard lk(mu);
    return i < made.size() ? made[i] : nullptr;
  };
  domain::AIStatsAggregatesResp stats;
  stats.Models = {domain::AIStatsModelAggregate{.Provider = "A", .Model = "m", .Counters = {.RequestCount = 1}}};
  {
    std::lock_guard lk(f.mu);
    f.stats = stats;
    f.assignments.Counts = {{"A", 3}};
  }
  // Both pools read the same caches.
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(f.AdvanceUntil([&] {
      const std::shared_ptr<Actor> a = pool(i);
      return a && a->Internals().Stats()->Snapshot().contains("A::m") && a->Internals().Assignments()->Count("A") == 3;
    })) << "pool "
        << i;
  }
  EXPECT_EQ(pool(0)->Internals().Stats().get(), pool(1)->Internals().Stats().get());
  EXPECT_EQ(pool(0)->Internals().Assignments().get(), pool(1)->Internals().Assignments().get());
  // One statistics query a period serves both: two more take at least one
  // whole period between them.
  const int before = f.stats_reads;
  const auto start = f.clock->MonotonicNow();
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.stats_reads >= before + 2; }));
  EXPECT_GE(f.clock->MonotonicNow() - start, kStatsRefreshInterval);
}

// A context that refuses to register one call or event kind.
class RefusingContext final : public wa::ForwardingContext {
 public:
  RefusingContext(wa::ContextPtr inner, std::string refused)
      : ForwardingContext(std::move(inner)), refused_(std::move(refused)) {}
  zb::Status Register(std::string_view call_id, wa::Handler handler, const wa::RegisterOptions& options) override {
    if (call_id == refused_) return zb::Fail(zb::Error("refused"));
    return ForwardingContext::Register(call_id, std::move(handler), options);
  }
  zb::Status RegisterEventKind(std::string_view kind, const zs::Any& example,
                               const wa::RegisterOptions& options) override {
    if (kind == refused_) return zb::Fail(zb::Error("refused"));
    return ForwardingContext::RegisterEventKind(kind, example, options);
  }
  zb::Status RegisterLoop(std::string_view name, wa::HandlerMode mode) override {
    if (name == refused_) return zb::Fail(zb::Error("refused"));
    return ForwardingContext::RegisterLoop(name, mode);
  }

 private:
  std::string refused_;
};

// What a start returned, written by the start's thread. mu guards text.
struct StartResult {
  std::mutex mu;
  std::string text;
  std::string Get() {
    std::lock_guard lk(mu);
    return text;
  }
};

// Runs the pool actor's start on a context that refuses one registration.
class RefusedStart final : public wa::Base {
 public:
  RefusedStart(std::string refused, std::shared_ptr<StartResult> result)
      : refused_(std::move(refused)), result_(std::move(result)) {}
  std::string Type() const override { return "refused"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto inner = std::make_shared<aiaggregator::Actor>();
    zb::Status st = inner->OnStart(std::make_shared<RefusingContext>(ctx, refused_));
    std::lock_guard lk(result_->mu);
    result_->text = st ? "ok" : st.error().Text();
    return {};
  }

 private:
  std::string refused_;
  std::shared_ptr<StartResult> result_;
};

TEST(AggregatorStartTest, RegistrationFailuresNameWhatFailed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kPollLoop, "register poll loop"},
      {kCallConfigVersion, "register config.version"},
      {kCallConfigPoll, "register config.poll"},
      {kCallConfigApply, "register config.apply"},
      {kCallDispatch, "register dispatch"},
      {kCallSummarize, "register summarize"},
      {kCallProbeTokens, "register probe_tokens"},
      {kCallIntent, "register intent"},
      {kCallToolJudge, "register tool_judge"},
      {kCallStatus, "register status"},
      {kCallImageResolve, "register image.resolve"},
      {kCallVideoResolve, "register video.resolve"},
      {kCallImageRecognize, "register image_recognize"},
      {kCallProviderHealthReset, "register provider.health_reset"},
      {kEventStatsRecord, "register event kind aistats.record"},
  };
  for (const auto& [refused, label] : cases) {
    auto result = std::make_shared<StartResult>();
    Fixture f([refused = std::string(refused), result] { return std::make_shared<RefusedStart>(refused, result); },
              false);
    ASSERT_TRUE(Eventually([&] { return !result->Get().empty(); }));
    EXPECT_EQ(result->Get(), "aiaggregator: " + std::string(label) + ": refused") << refused;
  }
}

// A context whose publication of the service domain always fails, counting
// the attempts.
class FailingExposeContext final : public wa::ForwardingContext {
 public:
  FailingExposeContext(wa::ContextPtr inner, std::shared_ptr<std::atomic<int>> exposes)
      : ForwardingContext(std::move(inner)), exposes_(std::move(exposes)) {}
  wa::DomainHandle RegisterDomain(std::string_view name) override {
    (void)ForwardingContext::RegisterDomain(name);
    return wa::DomainHandle(
        std::string(name),
        [exposes = exposes_](std::string_view) -> zb::Status {
          ++*exposes;
          return zb::Fail(zb::Error("no publishing today"));
        },
        nullptr);
  }

 private:
  std::shared_ptr<std::atomic<int>> exposes_;
};

// Starts a given pool actor on a context of the test's making, and stops it
// with its cell: the pool's stop ends its background refreshes, which would
// otherwise run on past the test.
class StartThrough final : public wa::Base {
 public:
  StartThrough(std::shared_ptr<aiaggregator::Actor> inner, std::function<wa::ContextPtr(wa::ContextPtr)> wrap,
               std::shared_ptr<StartResult> result)
      : inner_(std::move(inner)), wrap_(std::move(wrap)), result_(std::move(result)) {}
  std::string Type() const override { return "through"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    zb::Status st = inner_->OnStart(wrap_(ctx));
    std::lock_guard lk(result_->mu);
    result_->text = st ? "ok" : st.error().Text();
    return st;
  }
  zb::Status OnStop(const wa::ContextPtr& ctx) override { return inner_->OnStop(ctx); }

 private:
  std::shared_ptr<aiaggregator::Actor> inner_;
  std::function<wa::ContextPtr(wa::ContextPtr)> wrap_;
  std::shared_ptr<StartResult> result_;
};

TEST(AggregatorApplyTest, TheAutomaticPoolTriesToPublishOnlyOnce) {
  auto exposes = std::make_shared<std::atomic<int>>(0);
  auto result = std::make_shared<StartResult>();
  auto inner = std::make_shared<aiaggregator::Actor>();
  Fixture f(
      [&] {
        return std::make_shared<StartThrough>(
            inner, [exposes](wa::ContextPtr ctx) { return std::make_shared<FailingExposeContext>(ctx, exposes); },
            result);
      },
      false);
  ASSERT_TRUE(Eventually([&] { return result->Get() == "ok"; }));
  inner->Internals().ApplyResolvedConfig({.ID = "system"});
  inner->Internals().ApplyResolvedConfig({.ID = "system"});
  EXPECT_EQ(*exposes, 1) << "a failed publication is not tried again";
  EXPECT_EQ(f.b.app->LookupService(kServiceName), nullptr);
}

// With the real manager: its pushes reach the pool actors, and the
// automatic pool's actor answers as "aiaggregator".
class WithManager : public ::testing::Test {
 protected:
  WithManager()
      : m(tmp.path(), [this](aimanager::Options& o) {
          o.aggregator_factory = [this] {
            auto a = std::make_shared<Actor>();
            std::lock_guard lk(mu);
            actors.push_back(a);
            return a;
          };
        }) {}

  std::shared_ptr<Actor> PoolActor(const std::string& key) {
    std::shared_ptr<Actor> found;
    Eventually([&] {
      std::lock_guard lk(mu);
      for (const auto& a : actors) {
        if (a->AggHealthKey() == key) found = a;
      }
      return found != nullptr;
    });
    return found;
  }

  persist::testing::TempDir tmp;
  std::mutex mu;
  std::vector<std::shared_ptr<Actor>> actors;  // guarded by mu
  aimanager::testing::Manager m;
};

domain::AIManagerProviderConfigureReq Provider(std::string name, std::vector<std::string> models, std::string key) {
  domain::AIManagerProviderConfigureReq r{};
  r.Name = std::move(name);
  r.Kind = "openai";
  r.Endpoint = "http://127.0.0.1:1/v1";
  r.AuthToken = std::move(key);
  for (std::string& model : models)
    r.Models.push_back(domain::ProviderModel{.Name = std::move(model), .MaxContextLength = 1000});
  return r;
}

TEST_F(WithManager, PushesReachThePoolsAndTheAutomaticPoolIsTheService) {
  ASSERT_EQ(m.Err(aimanager::kCallProviderConfigure, Provider("A", {"m1", "m2"}, "sk-a")), "ok");
  ASSERT_EQ(m.Err(aimanager::kCallAggregatorConfigure,
                  domain::AIManagerAggregatorConfigureReq{
                      .ID = "p", .Name = "P", .Units = {Entry("A", "m1"), Entry("A", "m2")}, .Strategy = "roundrobin"}),
            "ok");
  std::shared_ptr<Actor> system = PoolActor("system");
  std::shared_ptr<Actor> pool = PoolActor("p");
  ASSERT_TRUE(system && pool);
  // The unit is held from here on: pushes apply in any order, so the pool's
  // list may change again while the test goes on.
  CallableUnit unit;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<CallableUnit> units = system->Units();
    if (IDs(units).size() != 2) return false;
    unit = units[0];
    return true;
  }));
  EXPECT_EQ(IDs(pool->Units()), (std::vector<std::string>{"A::m1", "A::m2"}));
  EXPECT_TRUE(Eventually([&] { return pool->Internals().LocalVersion() > 0; }));
  EXPECT_TRUE(Eventually([&] {
    wa::RefPtr svc = m.app()->LookupService(kServiceName);
    return svc != nullptr;
  }));
  // Keys are fetched from the manager for every use.
  EXPECT_EQ(*system->Internals().ResolveUnitToken(unit), "sk-a");
  const std::int64_t before_update = m.Version();
  ASSERT_EQ(m.Err(aimanager::kCallProviderConfigure, Provider("A", {"m1", "m2"}, "sk-new")), "ok");
  EXPECT_EQ(*system->Internals().ResolveUnitToken(unit), "sk-new");
  // The update pushed a version to the pool. Pushes are handled side by
  // side and the last re-read to finish sets the version, so this one must
  // be over before the push below is told apart by its version.
  ASSERT_TRUE(Eventually([&] { return pool->Internals().LocalVersion() > before_update; }));
  // The automatic pool resolves a configured model on demand.
  auto u = system->Internals().SelectOnDemandUnit({.Model = "m2", .Provider = "A"}, false);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(u->OnDemand);
  EXPECT_EQ(u->Protocol, "openai");
  // A push of the same configuration keeps the pool's round-robin slots.
  const StrategyPtr strategy = pool->Internals().CurrentStrategy();
  const std::int64_t before = m.Version();
  ASSERT_EQ(m.Err(aimanager::kCallAggregatorConfigure,
                  domain::AIManagerAggregatorConfigureReq{
                      .ID = "p", .Name = "P", .Units = {Entry("A", "m1"), Entry("A", "m2")}, .Strategy = "roundrobin"}),
            "ok");
  ASSERT_TRUE(Eventually([&] { return pool->Internals().LocalVersion() > before; }));
  EXPECT_EQ(pool->Internals().CurrentStrategy(), strategy);
}

}  // namespace
}  // namespace quillnest::aiaggregator
