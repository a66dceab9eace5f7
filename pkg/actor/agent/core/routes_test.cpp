// The agent's model routes through the running agent beside the real AI
// manager and pool actors over the loopback fake provider: slots resolved
// into pool targets, a slot's first unit as its pool would serve it, and
// the primary slot reordered by results and reported to the workspace.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/routes/route_targets.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::routes_test {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

std::string Unique(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
         std::to_string(n++);
}

domain::ManualCallableUnit U(std::string model, std::string provider) {
  domain::ManualCallableUnit u{};
  u.Model = std::move(model);
  u.ProviderName = std::move(provider);
  u.MaxContextLength = 64000;
  return u;
}

domain::ModelRef Unit(std::string model, std::string provider, std::string pool = "") {
  domain::ModelRef r;
  r.Kind = "unit";
  r.Unit = domain::ModelUnit{std::move(model), std::move(provider), ""};
  r.AggregatorID = std::move(pool);
  return r;
}
domain::ModelRef Ref(std::string kind, std::string pool = "") {
  domain::ModelRef r;
  r.Kind = std::move(kind);
  r.AggregatorID = std::move(pool);
  return r;
}
domain::ModelSlot Slot(std::vector<domain::ModelRef> candidates) {
  domain::ModelSlot s;
  s.Candidates = std::move(candidates);
  return s;
}

std::vector<std::string> Models(const std::vector<domain::ModelRef>& list) {
  std::vector<std::string> out;
  for (const domain::ModelRef& r : list) out.push_back(r.Unit ? r.Unit->Model : r.Kind);
  return out;
}

class RoutesTest : public ::testing::Test {
 protected:
  void Start(ModelSlots slots = {}) {
    c.Pool("system", {U("m1", provider), U("m2", provider)});
    c.Pool("other", {U("o1", other_provider)});
    c.Spawn("coder", [&](Actor::Config& cfg) { cfg.slots = slots; });
  }

  AgentContainer c{/*with_manager=*/true};
  const std::string provider = Unique("prov");
  const std::string other_provider = Unique("other");
};

TEST_F(RoutesTest, SlotsResolveIntoPoolTargetsInCandidateOrder) {
  Start();
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    const std::vector<dispatch::DispatchTarget> system = a.ResolveTargets(ctx, Slot({Ref("aggregator", "system")}));
    const std::vector<dispatch::DispatchTarget> other = a.ResolveTargets(ctx, Slot({Ref("aggregator", "other")}));
    ASSERT_EQ(system.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    ASSERT_NE(system[0].agg_ref, nullptr);
    ASSERT_NE(other[0].agg_ref, nullptr);
    EXPECT_NE(system[0].agg_ref->ID(), other[0].agg_ref->ID());

    // No candidates: the pool "system", which picks the unit.
    const std::vector<dispatch::DispatchTarget> empty = a.ResolveTargets(ctx, Slot({}));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].agg_ref->ID(), system[0].agg_ref->ID());
    EXPECT_TRUE(empty[0].unit.Model.empty() && empty[0].unit.Provider.empty());

    // A pinned unit in its pool; a unit without provider, an unknown kind and
    // an unknown pool yield nothing; "auto" always means "system".
    const std::vector<dispatch::DispatchTarget> mixed = a.ResolveTargets(
        ctx, Slot({Unit("o1", other_provider, "other"), Unit("m1", ""), Ref("bogus"), Ref("aggregator", "nope"),
                   Ref("auto", "other"), Ref("", ""), Unit("m2", provider)}));
    ASSERT_EQ(mixed.size(), 4u);
    EXPECT_EQ(mixed[0].agg_ref->ID(), other[0].agg_ref->ID());
    EXPECT_EQ(mixed[0].unit.Model, "o1");
    EXPECT_EQ(mixed[1].agg_ref->ID(), system[0].agg_ref->ID());
    EXPECT_TRUE(mixed[1].unit.Model.empty());
    EXPECT_EQ(mixed[2].agg_ref->ID(), system[0].agg_ref->ID());
    EXPECT_EQ(mixed[3].agg_ref->ID(), system[0].agg_ref->ID());
    EXPECT_EQ(mixed[3].unit.Model, "m2");
    EXPECT_EQ(mixed[3].unit.Provider, provider);

    zb::Result<dispatch::DispatchTarget> none = a.ResolveTarget(ctx, Slot({Ref("aggregator", "nope"), Unit("m1", "")}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), routes::kErrNoTarget);
  });
}

TEST_F(RoutesTest, AMissRefreshesThePoolsAtMostOnceASecond) {
  Start();
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    context::AggregatorRefs& refs = a.TurnPreparation().aggregators;
    ASSERT_EQ(a.ResolveTargets(ctx, Slot({Ref("aggregator", "other")})).size(), 1u);
    // Forget the pools: the first miss refreshes them and finds the pool, a
    // second miss within the second does not ask again.
    refs.Set({});
    c.Clock().Advance(std::chrono::seconds(2));
    EXPECT_EQ(a.ResolveTargets(ctx, Slot({Ref("aggregator", "other")})).size(), 1u);
    refs.Set({});
    EXPECT_TRUE(a.ResolveTargets(ctx, Slot({Ref("aggregator", "other")})).empty());
    c.Clock().Advance(std::chrono::seconds(1));
    EXPECT_EQ(a.ResolveTargets(ctx, Slot({Ref("aggregator", "other")})).size(), 1u);
  });
}

TEST_F(RoutesTest, TheFirstUnitOfASlotAsItsPoolWouldServeIt) {
  Start();
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    context::AggregatorRefs& refs = a.TurnPreparation().aggregators;
    wa::Clock& clock = c.Clock();
    struct Case {
      std::string name;
      std::vector<domain::ModelRef> candidates;
      std::string want;
    };
    for (const Case& k : std::vector<Case>{
             {"no candidates: the pool system", {}, "m1"},
             {"a pinned unit first", {Ref("auto"), Unit("o1", other_provider, "other")}, "m1"},
             {"a pinned unit before the pools", {Unit("m2", provider), Ref("auto")}, "m2"},
             {"auto honours its pool here", {Ref("auto", "other")}, "o1"},
             {"an unknown pool is passed",
              {Unit("m2", ""), Ref("aggregator", "nope"), Ref("aggregator", "other")},
              "o1"},
             {"nothing", {Ref("aggregator", "nope"), Ref("bogus")}, ""},
         }) {
      const domain::ModelUnit u = routes::SlotFirstUnitResolved(ctx, clock, refs, k.candidates);
      EXPECT_EQ(u.Model, k.want) << k.name;
      EXPECT_EQ(u.Provider, k.want.empty() ? "" : k.want == "o1" ? other_provider : provider) << k.name;
    }
  });
}

TEST_F(RoutesTest, APromotionRidesOnTheNextStatusPushOnce) {
  Start();
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    ModelSlots s;
    s.primary = Slot({Unit("A", provider), Unit("B", provider), Unit("C", provider), Ref("auto")});
    a.SetSlots(s);
    // Served by the first unit, or by one of another provider: no change,
    // no report.
    EXPECT_FALSE(a.RecordRouteUnit(ctx, {"A", provider, ""}));
    EXPECT_FALSE(a.RecordRouteUnit(ctx, {"C", "elsewhere", ""}));
    EXPECT_FALSE(a.RouteReportPending().load());
    EXPECT_TRUE(a.RecordRouteUnit(ctx, {"C", provider, "high"}));
  });
  EXPECT_EQ(Models(c.Agent()->Slots().primary.Candidates), (std::vector<std::string>{"C", "A", "B", "auto"}));
  // The push carries the primary slot and clears the flag; the next one
  // carries none.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : c.PushedPrimaries()) {
      if (p) return true;
    }
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return !c.Agent()->RouteReportPending().load(); }));
  std::optional<domain::ModelSlot> carried;
  for (const auto& p : c.PushedPrimaries()) {
    if (p) carried = p;
  }
  EXPECT_EQ(Models(carried->Candidates), (std::vector<std::string>{"C", "A", "B", "auto"}));
  const std::size_t before = c.PushedPrimaries().size();
  c.Run([&](const wa::ContextPtr& ctx) { c.Agent()->NotifyWorkspaceStatus(ctx); });
  ASSERT_TRUE(Eventually([&] { return c.PushedPrimaries().size() > before; }));
  EXPECT_FALSE(c.PushedPrimaries().back().has_value());

  // A failure of C moves it back to the end of the pinned run; the last of
  // the run stays where it is.
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    EXPECT_TRUE(a.DemoteFailedRouteUnit(ctx, {"C", provider, ""}));
    EXPECT_FALSE(a.DemoteFailedRouteUnit(ctx, {"C", provider, ""}));
  });
  EXPECT_EQ(Models(c.Agent()->Slots().primary.Candidates), (std::vector<std::string>{"A", "B", "C", "auto"}));
}

TEST_F(RoutesTest, TheUnitThatServedATurnLeadsThePrimarySlotAfterIt) {
  ModelSlots slots;
  slots.primary = Slot({Ref("auto"), Unit("m1", provider)});
  Start(slots);
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Done."}}]})",
                                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hi";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    ASSERT_TRUE(c.Agent()->Run().StartTurnWithName(ctx, "", in));
  });
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  // The pool "system" chose m1 for the "auto" candidate: m1 moves to the
  // front, "auto" stays behind it, and a push carries the new order.
  ASSERT_TRUE(Eventually([&] { return c.Agent()->Slots().primary.Candidates.front().Kind == "unit"; }));
  EXPECT_EQ(Models(c.Agent()->Slots().primary.Candidates), (std::vector<std::string>{"m1", "auto"}));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : c.PushedPrimaries()) {
      if (p && Models(p->Candidates) == std::vector<std::string>{"m1", "auto"}) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace quillnest::agent::routes_test

namespace quillnest::agent::routes_test {
namespace {

TEST(AggregatorListTest, AManagerThatDoesNotAnswerHoldsARefreshAQuarterSecondAtMost) {
  AgentContainer c;
  wendrel::concurrency::Signal release;
  c.SpawnScripted("aimanager", [release](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(ctx, "aimanager.aggregator_list", [release](wa::PureContextPtr) {
      release.Wait();
      return domain::AggregatorDescriptorListResp{};
    });
    return ctx->RegisterDomain("aimanager").Expose();
  });
  c.Spawn();
  // The refresh arms its limit on the clock it is given as it starts; a
  // clock of its own holds no other timer. Once that timer is pending, a
  // quarter second on the clock, and no more, ends the refresh.
  auto limit_clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  wa::CallPtr run = c.StartRun([&c, limit_clock, done](const wa::ContextPtr& ctx) {
    c.Agent()->TurnPreparation().aggregators.RefreshAggRefs(ctx, *limit_clock);
    done->store(true);
  });
  ASSERT_TRUE(limit_clock->WaitForTimers(1));
  limit_clock->Advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(done->load());
  limit_clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Eventually([&] { return done->load(); }));
  EXPECT_TRUE(c.Agent()->TurnPreparation().aggregators.AggRefCacheEmpty());
  release.Notify();
  (void)run->Final(wendrel::concurrency::Background());
}

}  // namespace
}  // namespace quillnest::agent::routes_test
