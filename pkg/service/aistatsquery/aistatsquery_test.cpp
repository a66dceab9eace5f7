/*
 * Runs the query handle against a scripted statistics actor in a booted test container, so calls,
 * timeouts and decoding go through the real runtime. Each test builds a Fixture, either with a
 * fixed reply or with none, and a Service whose resolver hands out the fixture's actor or fails.
 * The success tests check counters, rates and duplicate handling; the failure tests check error
 * texts for an actor that cannot be resolved and for one that stays silent.
 */
#include "pkg/service/aistatsquery/aistatsquery.h"

#include <gtest/gtest.h>

#include "pkg/domain/gen/aistats.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::aistatsquery {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;

// Token counts are fixed at two different values, so a test can tell input from output if they
// were ever swapped.
domain::AIStatsModelAggregate Model(std::string provider, std::string model, std::int64_t requests, std::int64_t errors,
                                    std::int64_t latency_sum, double cost) {
  domain::AIStatsModelAggregate a;
  a.Provider = std::move(provider);
  a.Model = std::move(model);
  a.Counters.RequestCount = requests;
  a.Counters.ErrorCount = errors;
  a.Counters.LatencySumMs = latency_sum;
  a.Counters.CostTotal = cost;
  a.Counters.InputTokens = 7;
  a.Counters.OutputTokens = 9;
  return a;
}

// A container with a statistics actor that answers `answer`, or never
// answers when `answer` is null.
struct Fixture {
  // `answer` is captured by value at each lambda level because the handler runs after the
  // constructor, and its parameter, are gone.
  explicit Fixture(std::optional<domain::AIStatsAggregatesResp> answer) {
    stats = *b.app->Spawn(
        Scripted("aistats", std::make_shared<Journal>(),
                 [answer](wendrel::actor::testing::ScriptedActor& a) {
                   a.on_start = [answer](const wa::ContextPtr& ctx) -> zb::Status {
                     // The handler is registered under the same constant the query invokes, so the
                     // two names cannot drift apart.
                     return ctx->Register(
                         kCallAggregates,
                         [answer](const wa::PureContextPtr& c,
                                  domain::AIStatsAggregatesReq) -> zb::Result<domain::AIStatsAggregatesResp> {
                           if (answer) return *answer;
                           // Blocks until the handler's own context is done, so a caller with a 50
                           // ms limit runs out of time first. The error below only lets the
                           // handler end.
                           c->Lifecycle()->Done().Wait();
                           return zb::Fail(zb::Error("stopped"));
                         },
                         {wa::WithVisibility(wa::kVisibilityPublic)});
                   };
                 }),
        "aistats");
  }
  // Declared before `stats` so that the container is built first and destroyed last.
  Booted b{{}};
  wa::RefPtr stats;
};

TEST(QueryAllAggregatesTest, TurnsModelCountersIntoRates) {
  // Four entries with one repeated pair: an idle model with no requests, a model name containing
  // "::", and "p", "m" listed twice with different numbers.
  domain::AIStatsAggregatesResp resp;
  resp.Models = {Model("p", "m", 4, 1, 2000, 1.5), Model("p", "idle", 0, 0, 0, 0), Model("q", "a::b", 2, 2, 10, 0),
                 Model("p", "m", 10, 0, 100, 2)};
  Fixture f(resp);
  Service svc([&]() -> zb::Result<wa::RefPtr> { return f.stats; }, std::chrono::seconds(30));
  auto got = svc.QueryAllAggregates(wendrel::concurrency::Background());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  // A later entry for the same provider and model replaces an earlier one.
  const Stats& m = got->at("p::m");
  // All values must come from the second "p", "m" entry: 10 requests, and 100 ms / 10 = 10 ms on
  // average. Sums of the two entries would give 14 requests.
  EXPECT_EQ(m.Requests, 10);
  EXPECT_DOUBLE_EQ(m.AvgLatencyMs, 10);
  EXPECT_DOUBLE_EQ(m.CostTotal, 2);
  const Stats& idle = got->at("p::idle");
  // Exact comparison is right here, because the rates keep their initial 0 and no division takes
  // place.
  EXPECT_EQ(idle.ErrorRate, 0);
  EXPECT_EQ(idle.AvgLatencyMs, 0);
  const Stats& q = got->at("q::a::b");
  EXPECT_EQ(q.Model, "a::b");
  // Both of the two requests failed, so the rate is 2 / 2 = 1.
  EXPECT_DOUBLE_EQ(q.ErrorRate, 1);
  EXPECT_EQ(q.InputTokens, 7);
  EXPECT_EQ(q.OutputTokens, 9);
}

TEST(QueryAllAggregatesTest, RatesOfFourRequestsWithOneError) {
  domain::AIStatsAggregatesResp resp;
  resp.Models = {Model("p", "m", 4, 1, 2000, 0)};
  Fixture f(resp);
  Service svc([&]() -> zb::Result<wa::RefPtr> { return f.stats; }, std::chrono::seconds(30));
  auto got = svc.QueryAllAggregates(wendrel::concurrency::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // 1 error in 4 requests is 0.25, and 2000 ms over 4 requests is 500 ms.
  EXPECT_DOUBLE_EQ(got->at("p::m").ErrorRate, 0.25);
  EXPECT_DOUBLE_EQ(got->at("p::m").AvgLatencyMs, 500);
}

TEST(QueryAllAggregatesTest, Failures) {
  Fixture f(std::nullopt);
  const zb::Error missing("aistats actor not available");
  // The resolver fails at once, so no call is made and the 30 seconds never matter.
  Service unresolved([&]() -> zb::Result<wa::RefPtr> { return zb::Fail(missing); }, std::chrono::seconds(30));
  auto got = unresolved.QueryAllAggregates(wendrel::concurrency::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "aistatsquery: resolve aistats actor: aistats actor not available");
  // Beyond the text, the wrapped error must still be recognised as the original one, so callers
  // can test for the cause.
  EXPECT_TRUE(got.error().Is(missing));

  // A statistics actor that does not answer in time.
  Service mute([&]() -> zb::Result<wa::RefPtr> { return f.stats; }, std::chrono::milliseconds(50));
  // Only the 50 ms limit ends this call, since the fixture's handler gives no answer of its own.
  got = mute.QueryAllAggregates(wendrel::concurrency::Background());
  ASSERT_FALSE(got);
  // Only the prefix is compared, because the rest is the text of the error the call itself
  // returned.
  EXPECT_TRUE(got.error().Text().starts_with("aistatsquery: aistats.aggregates failed: ")) << got.error().Text();
}

// Lookups of given models: the first entry of an exact provider and model,
// zeros for one the actor does not know, and every key from one call.
TEST(QueryProviderModelTest, TakesTheFirstEntryAndZerosForAnUnknownModel) {
  domain::AIStatsAggregatesResp resp;
  // The repeated pair has different counters, so the results show which of the two entries was
  // used.
  resp.Models = {Model("p", "m", 4, 1, 2000, 1.5), Model("p", "m", 10, 0, 100, 2), Model("q", "a::b", 2, 2, 10, 0)};
  Fixture f(resp);
  Service svc([&]() -> zb::Result<wa::RefPtr> { return f.stats; }, std::chrono::seconds(30));
  auto first = svc.QueryProviderModel(wendrel::concurrency::Background(), "p", "m");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Requests, 4);
  EXPECT_DOUBLE_EQ(first->ErrorRate, 0.25);
  EXPECT_DOUBLE_EQ(first->AvgLatencyMs, 500);
  // Same reply, other rule: the full listing keeps the last entry (10 requests) where the single
  // lookup above took the first (4).
  auto all = svc.QueryAllAggregates(wendrel::concurrency::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("p::m").Requests, 10);

  // "P" differs from "p" only in case, which is enough to be unknown. The names come back as
  // asked, with zeros.
  auto unknown = svc.QueryProviderModel(wendrel::concurrency::Background(), "P", "m");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_EQ(unknown->Provider, "P");
  EXPECT_EQ(unknown->Model, "m");
  EXPECT_EQ(unknown->Requests, 0);
  EXPECT_EQ(unknown->CostTotal, 0);
  EXPECT_EQ(unknown->ErrorRate, 0);

  auto many = svc.QueryMultipleProviderModels(wendrel::concurrency::Background(),
                                              {"q::a::b", "p::m", "q::a::b", "none", "p::missing"});
  ASSERT_TRUE(many) << many.error().Text();
  // Five keys give four entries because "q::a::b" is asked twice; the two unknown keys still get
  // entries of their own.
  ASSERT_EQ(many->size(), 4u);
  // The key is cut at its first "::", giving provider "q" and model "a::b", which matches the
  // third entry.
  EXPECT_EQ(many->at("q::a::b").Requests, 2);
  EXPECT_EQ(many->at("p::m").Requests, 4);
  EXPECT_EQ(many->at("none").Provider, "none");
  EXPECT_EQ(many->at("none").Model, "");
  EXPECT_EQ(many->at("none").Requests, 0);
  EXPECT_EQ(many->at("p::missing").Requests, 0);
}

TEST(QueryProviderModelTest, FailuresGiveNoStatistics) {
  Fixture f(std::nullopt);
  Service mute([&]() -> zb::Result<wa::RefPtr> { return f.stats; }, std::chrono::milliseconds(50));
  auto one = mute.QueryProviderModel(wendrel::concurrency::Background(), "p", "m");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Text().starts_with("aistatsquery: aistats.aggregates failed: ")) << one.error().Text();
  const zb::Error missing("aistats actor not available");
  // Run through the query for several keys, to show that a failed resolve gives an error and not a
  // map of zeros.
  Service unresolved([&]() -> zb::Result<wa::RefPtr> { return zb::Fail(missing); }, std::chrono::seconds(30));
  auto many = unresolved.QueryMultipleProviderModels(wendrel::concurrency::Background(), {"p::m"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "aistatsquery: resolve aistats actor: aistats actor not available");
}

TEST(SplitTest, CutsAtTheFirstSeparator) {
  struct Case {
    // The third row has no separator, so the whole key is the provider and the model is empty.
    std::string key, provider, model;
  } cases[] = {{"p::m", "p", "m"}, {"p::m::x", "p", "m::x"}, {"m", "m", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.key), std::make_pair(c.provider, c.model)) << c.key;
  }
}

}  // namespace
}  // namespace quillnest::aistatsquery
