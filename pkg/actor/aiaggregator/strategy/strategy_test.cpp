/*
 * Checks the strategies through their selections: small unit lists go in, and the ID or error text
 * that comes out is compared. A strategy object is kept across the picks of a test because its
 * cursors, slots and pins are what the sequence examines, so the order of the calls matters. Time
 * comes from a fake clock for the pins and from constants for the smart scores, which makes expiry
 * and pacing exact.
 */
#include "pkg/actor/aiaggregator/strategy/strategy.h"

#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/strategy/strategy_smart.h"
#include "pkg/actor/aiaggregator/strategy/strategy_standard.h"
#include "wendrel/concurrency/testing/fake_clock.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aiaggregator {
namespace {

namespace zb = zarvo::base;
using wendrel::concurrency::testing::FakeClock;

// The ID is built from provider and model, as in "a::m", so two units with the same pair share an
// ID.
CallableUnit SUnit(std::string provider, std::string model) {
  CallableUnit u;
  u.ProviderName = std::move(provider);
  u.Model = std::move(model);
  u.ID = u.Key();
  return u;
}

// Provider and model stay empty, so a request that names either does not match this unit.
CallableUnit SNested(std::string pool) {
  CallableUnit u;
  u.AggregatorID = pool;
  u.ID = "agg:" + pool;
  return u;
}

// SlotKind is the same throughout, so the agent alone tells slots apart; an empty agent uses the
// shared cursor and gets no pin.
SelectRequest Req(std::string model = "", std::string provider = "", std::string agent = "") {
  SelectRequest r;
  r.Unit.Model = std::move(model);
  r.Unit.Provider = std::move(provider);
  r.AgentID = std::move(agent);
  r.SlotKind = "main";
  return r;
}

// Folds success and failure into one string, so a single comparison covers both.
std::string Pick(Strategy& s, const SelectRequest& r, const std::vector<CallableUnit>& units) {
  zb::Result<CallableUnit> u = s.Select(r, units);
  return u ? u->ID : "error: " + u.error().Text();
}

// Without a count function the standard strategy keeps the given order, so its picks can be
// compared with the others'.
std::vector<StrategyPtr> AllStrategies(FakeClock& clock) {
  return {std::make_shared<FallbackStrategy>(), std::make_shared<RoundRobinStrategy>(),
          std::make_shared<SmartStrategy>(), std::make_shared<StandardStrategy>(nullptr, clock)};
}

// Each case leaves at most one candidate, so the expected answer does not depend on how a strategy
// chooses or on its earlier picks. A model without a provider matches nothing, and "M2" shows that
// the model's case counts.
TEST(CandidatesTest, EveryStrategyMatchesTheSameWay) {
  FakeClock clock;
  const std::vector<CallableUnit> units = {SUnit("a", "m1"), SNested("p2"), SUnit("b", "m1"), SUnit("b", "m2")};
  struct Case {
    SelectRequest req;
    std::string want;  // the only candidate, or the error
  } cases[] = {
      {Req("m1", ""), R"(error: no callable unit for model "m1" provider "")"},
      {Req("m2", "b"), "b::m2"},
      {Req("", "a"), "a::m1"},
      {Req("m1", "c"), R"(error: no callable unit for model "m1" provider "c")"},
      {Req("M2", "b"), R"(error: no callable unit for model "M2" provider "b")"},
  };
  for (const StrategyPtr& s : AllStrategies(clock)) {
    for (const Case& c : cases)
      EXPECT_EQ(Pick(*s, c.req, units), c.want) << c.req.Unit.Model << "/" << c.req.Unit.Provider;
  }
  // A nested pool only when neither model nor provider is named.
  EXPECT_EQ(Candidates(Req(), units).size(), 4u);
  // A provider alone matches its two models, b::m1 and b::m2, and leaves the nested pool out.
  EXPECT_EQ(Candidates(Req("", "b"), units).size(), 2u);
}

TEST(RoundRobinTest, OneCandidateMovesNoCursor) {
  RoundRobinStrategy rr;
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("b", "m"), SUnit("b", "x")};
  EXPECT_EQ(Pick(rr, Req("x", "b", "agent"), units), "b::x");
  // Neither the shared cursor nor the agent's slot was touched.
  EXPECT_EQ(Pick(rr, Req(), units), "a::m");
  // The agent's first real turn takes the shared cursor's second position; the repeat below stays
  // there.
  EXPECT_EQ(Pick(rr, Req("", "", "agent"), units), "b::m");
  EXPECT_EQ(Pick(rr, Req("", "", "agent"), units), "b::m");
}

// Four picks over three units show the wrap back to the first.
TEST(RoundRobinTest, SharedCursorPerRequestedModel) {
  RoundRobinStrategy rr;
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("b", "m"), SUnit("c", "m")};
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Pick(rr, Req(), units));
  EXPECT_EQ(got, (std::vector<std::string>{"a::m", "b::m", "c::m", "a::m"}));
  // Another requested model has a cursor of its own, starting at 0.
  CallableUnit z1 = SUnit("p", "z"), z2 = SUnit("p", "z");
  // Both units have the ID "p::z", so the endpoint is what tells them apart.
  z1.Endpoint = "first";
  z2.Endpoint = "second";
  EXPECT_EQ(rr.Select(Req("z", "p"), {z1, z2})->Endpoint, "first");
  EXPECT_EQ(rr.Select(Req("z", "p"), {z1, z2})->Endpoint, "second");
  // Four earlier picks put the unnamed model's cursor at 4 mod 3 = 1, which is b; the picks for
  // "z" did not move it.
  EXPECT_EQ(Pick(rr, Req(), units), "b::m");
}

TEST(RoundRobinTest, AgentSlotsStayAndMoveOn) {
  RoundRobinStrategy rr;
  const std::vector<CallableUnit> abc = {SUnit("a", "m"), SUnit("b", "m"), SUnit("c", "m")};
  EXPECT_EQ(Pick(rr, Req(), abc), "a::m");
  EXPECT_EQ(Pick(rr, Req("", "", "agent1"), abc), "b::m");
  // Repeats by a slot that has its unit leave the shared cursor alone, which is why agent2 gets c
  // and not a later position.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pick(rr, Req("", "", "agent1"), abc), "b::m");
  // A new slot takes the shared cursor's next unit.
  EXPECT_EQ(Pick(rr, Req("", "", "agent2"), abc), "c::m");
  // agent1's unit B is dropped: the walk starts at its old position 1.
  const std::vector<CallableUnit> ac = {SUnit("a", "m"), SUnit("c", "m")};
  // Position 1 of the shortened list is c.
  EXPECT_EQ(Pick(rr, Req("", "", "agent1"), ac), "c::m");
  // The move is remembered: b is back in the list, but the slot stays on c.
  EXPECT_EQ(Pick(rr, Req("", "", "agent1"), abc), "c::m");
}

// Repeated picks by one agent do not rotate; the order of the list alone decides among the
// matches.
TEST(FallbackTest, FirstCandidate) {
  FallbackStrategy f;
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("b", "m")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pick(f, Req("", "", "agent"), units), "a::m");
  EXPECT_EQ(Pick(f, Req("m", "b"), units), "b::m");
}

// Names are matched after trimming and without regard to case; an empty or unknown name gives the
// round robin.
TEST(NewStrategyTest, Names) {
  EXPECT_NE(dynamic_cast<FallbackStrategy*>(NewStrategy(" Priority ").get()), nullptr);
  EXPECT_NE(dynamic_cast<FallbackStrategy*>(NewStrategy("fallback").get()), nullptr);
  for (std::string name : {"", "roundrobin", "Round-Robin", "round_robin", "whatever"}) {
    EXPECT_NE(dynamic_cast<RoundRobinStrategy*>(NewStrategy(name).get()), nullptr) << name;
  }
}

// Units without an entry are left out of the answer, which is how a test makes one unmeasured. The
// table is captured by value, since the function outlives this call.
SmartStrategy Smart(std::map<std::string, aistatsquery::Stats> stats) {
  SmartStrategy s;
  s.StatsProvider = [stats](const std::vector<aistatsquery::Key>& keys) {
    std::map<aistatsquery::Key, aistatsquery::Stats> out;
    for (const auto& k : keys) {
      if (auto it = stats.find(k); it != stats.end()) out[k] = it->second;
    }
    return out;
  };
  s.Now = [] { return zb::Time::Unix(1'700'000'000); };
  return s;
}

// In the first selection a is over the default threshold of 0.5 and is dropped, b scores 100 for
// its latency, and the unmeasured c scores 0 and wins.
TEST(SmartTest, DropsFailingUnitsAndPrefersUnmeasuredOnes) {
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("b", "m"), SUnit("c", "m")};
  SmartStrategy s =
      Smart({{"a::m", {.Requests = 10, .ErrorRate = 0.6}}, {"b::m", {.Requests = 10, .AvgLatencyMs = 100}}});
  EXPECT_EQ(Pick(s, Req(), units), "c::m");
  // Every candidate dropped: the first one.
  SmartStrategy bad = Smart({{"a::m", {.Requests = 1, .ErrorRate = 1}}, {"b::m", {.Requests = 1, .ErrorRate = 0.9}}});
  // By score b would win, with 900 against 1000 for the error rates, so getting a shows that list
  // position decides here.
  EXPECT_EQ(Pick(bad, Req(), {units[0], units[1]}), "a::m");
  // Lower latency wins; equal scores keep candidate order.
  SmartStrategy lat = Smart({{"a::m", {.Requests = 5, .AvgLatencyMs = 300}},
                             {"b::m", {.Requests = 5, .AvgLatencyMs = 200}},
                             {"c::m", {.Requests = 5, .AvgLatencyMs = 200}}});
  // b and c tie at 200, and b comes first.
  EXPECT_EQ(Pick(lat, Req(), units), "b::m");
  // Congestion counts against a provider.
  SmartStrategy busy = Smart({});
  busy.ProviderUsageProvider = [](const std::string& p) {
    return p == "a" ? llmclient::ProviderUsage{.inflight = 3, .max = 4} : llmclient::ProviderUsage{};
  };
  // With no statistics the two would tie and a would win by order, so the load on a is what turns
  // the choice.
  EXPECT_EQ(Pick(busy, Req(), {units[0], units[1]}), "b::m");
}

// The unit has no token plan and no usage function is set, so latency, error rate and cost make up
// the whole score.
TEST(SmartTest, ZeroWeightsCountAsOne) {
  const CallableUnit u = SUnit("a", "m");
  const aistatsquery::Stats s{.Requests = 4, .ErrorRate = 0.25, .AvgLatencyMs = 50, .CostTotal = 2};
  SmartStrategy ones = Smart({});
  SmartStrategy zeros = Smart({});
  zeros.WLatency = zeros.WError = zeros.WCost = zeros.WTokenRate = zeros.WCongest = 0;
  const zb::Time now = zb::Time::Unix(0);
  // Latency gives 50, the error rate 0.25 * 1000 = 250, and the cost per request 2 / 4 = 0.5.
  EXPECT_DOUBLE_EQ(ones.Score(u, s, now), 50 + 250 + 0.5);
  EXPECT_DOUBLE_EQ(zeros.Score(u, s, now), ones.Score(u, s, now));
}

// The plan has 50 percent left and 1,000 seconds to run, or 0.05 percent a second. Over the
// 3,600-second window, 36 requests are 0.01 a second and 360 are 0.1, one below that figure and
// one above. A slow plan earns a negative contribution, which favours it because lower scores win.
// The last four cases each spoil one input and contribute 0.
TEST(SmartTest, TokenPlanPacing) {
  const zb::Time now = zb::Time::Unix(1'700'000'000);
  const std::string expires = now.Add(std::chrono::milliseconds(1'000'000)).FormatRFC3339Nano();
  struct Case {
    std::string name;
    std::int64_t requests;
    std::int64_t window;
    std::int32_t remaining;
    std::string expires;
    double contribution;
  } cases[] = {
      {"slow", 36, 3'600'000, 50, expires, -40},
      {"fast", 360, 3'600'000, 50, expires, 100},
      {"past expiry", 36, 3'600'000, 50, "2020-01-01T00:00:00Z", 0},
      {"unparsable expiry", 36, 3'600'000, 50, "later", 0},
      {"no window", 36, 0, 50, expires, 0},
      {"nothing remaining", 36, 3'600'000, 0, expires, 0},
  };
  SmartStrategy s = Smart({});
  for (const Case& c : cases) {
    CallableUnit u = SUnit("a", "m");
    u.IsTokenPlan = true;
    u.TokenPlanWindowMs = c.window;
    u.TokenPlanRemainingPct = c.remaining;
    u.TokenPlanExpiresAt = c.expires;
    // Latency, error rate and cost stay zero, so the score is the pacing contribution alone.
    const aistatsquery::Stats st{.Requests = c.requests};
    EXPECT_NEAR(s.Score(u, st, now), c.contribution, 1e-9) << c.name;
  }
}

// The first pick, without an agent, moves the cursor on so that the agent is pinned to b and not
// to the head of the list. Reversing the list later shows that the pin follows the unit's ID, not
// its position.
TEST(StandardTest, PinLastsThirtyMinutesFromItsSelection) {
  FakeClock clock;
  StandardStrategy s(nullptr, clock);
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("b", "m")};
  EXPECT_EQ(Pick(s, Req(), units), "a::m");
  EXPECT_EQ(Pick(s, Req("", "", "agent"), units), "b::m");
  clock.Advance(std::chrono::minutes(29) + std::chrono::seconds(59));
  // Honoured, and not extended by the hit.
  EXPECT_EQ(Pick(s, Req("", "", "agent"), {units[1], units[0]}), "b::m");
  // The pin is now exactly 30 minutes old, which already counts as lapsed.
  clock.Advance(std::chrono::seconds(1));
  // Lapsed: the base round robin decides (its own slot still says b).
  EXPECT_EQ(Pick(s, Req("", "", "agent"), units), "b::m");
}

// Naming provider b leaves one candidate, which is returned before any pin is stored. A pin to b
// would have answered the second request, where a is expected.
TEST(StandardTest, OneCandidateSetsNoPin) {
  FakeClock clock;
  StandardStrategy s(nullptr, clock);
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("b", "m")};
  EXPECT_EQ(Pick(s, Req("", "b", "agent"), units), "b::m");
  // Neither a standard pin nor the base's slot was set: a new slot's turn.
  EXPECT_EQ(Pick(s, Req("", "", "agent"), units), "a::m");
}

// Two picks without an agent advance the cursor so that the slot is pinned to b. Provider a has
// two models, so the later request goes past the single-candidate return and reaches the pin
// check; which of the two it gets is left open.
TEST(StandardTest, APinOutsideTheRequestedUnitsIsNotHonoured) {
  FakeClock clock;
  StandardStrategy s(nullptr, clock);
  const std::vector<CallableUnit> units = {SUnit("a", "m"), SUnit("a", "n"), SUnit("b", "m")};
  EXPECT_EQ(Pick(s, Req(), units), "a::m");
  EXPECT_EQ(Pick(s, Req(), units), "a::n");
  EXPECT_EQ(Pick(s, Req("", "", "agent"), units), "b::m");
  // The slot now asks for provider a: the pin to b must not answer it.
  EXPECT_EQ(Pick(s, Req("", "a", "agent"), units).substr(0, 3), "a::");
}

// p1 has a count of 3 and the others 0, so p1 goes last. P3 follows p2 because names are compared
// in lower case; by raw bytes the capital would sort first.
TEST(StandardTest, OrdersByAssignmentCounts) {
  const std::map<std::string, std::int64_t> counts = {{"p1", 3}};
  const CountFn count = [&](const std::string& p) {
    auto it = counts.find(p);
    return it == counts.end() ? 0 : it->second;
  };
  const std::vector<CallableUnit> units = {SUnit("p1", "m"), SUnit("P3", "m"), SUnit("p2", "m")};
  std::vector<std::string> order;
  for (const CallableUnit& u : ReorderUnitsByAssignment(units, count)) order.push_back(u.ProviderName);
  EXPECT_EQ(order, (std::vector<std::string>{"p2", "P3", "p1"}));
  // Before any counts: by provider name alone.
  order.clear();
  // Equal counts leave the name to decide, so p1 leads again.
  for (const CallableUnit& u : ReorderUnitsByAssignment(units, [](const std::string&) { return 0; })) {
    order.push_back(u.ProviderName);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "P3"}));
  FakeClock clock;
  StandardStrategy s(count, clock);
  // A new slot on a fresh cursor takes the head of the reordered list, p2, although p1 heads the
  // list passed in.
  EXPECT_EQ(Pick(s, Req("", "", "new-agent"), units), "p2::m");
}

}  // namespace
}  // namespace quillnest::aiaggregator
