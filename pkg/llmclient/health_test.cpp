// Unit and pool health: cooldowns by failure class, recovery, pool marks.
#include "pkg/llmclient/health.h"

#include <gtest/gtest.h>

#include "pkg/llmclient/classify.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::llmclient {
namespace {

using std::chrono::seconds;
using wendrel::concurrency::testing::FakeClock;
using zarvo::base::Error;

// Checks how long a provider unit rests after each class of failure, what success, time and
// clearing do to that rest, and how pool marks end. The unit tests share a fixture whose health
// object reads a fake clock, so rests are compared exactly and time passes when a test advances
// it. Failures go in through RecordFailure as errors built from a status code, a response body or
// a transport text, and the outcome is read back through a snapshot. The pool test uses a clock
// and registry of its own.
Error Status(int code, std::string retry_after = "") {
  Headers h;
  if (!retry_after.empty()) h.emplace("Retry-After", retry_after);
  return UpstreamErrorFromResponse(code, h, "");
}

class HealthTest : public ::testing::Test {
 protected:
  // at() throws for a unit without an entry, so tests that expect no entry look at the whole
  // snapshot instead.
  UnitHealthSnapshot Unit() { return health_.HealthSnapshot().at("p::m"); }
  FakeClock clock_;
  // Must stay declared after clock_: it keeps a reference to the clock, and members are built in
  // declaration order.
  ProviderHealth health_{clock_};
};

TEST_F(HealthTest, AvailabilityFailuresRestAtTheThresholdAndGrow) {
  const Error e = Status(503);
  // One short of the default threshold of 5: the failures are counted but start no rest.
  for (int i = 0; i < 4; ++i) health_.RecordFailure("p", "m", &e);
  EXPECT_EQ(Unit().state, "healthy");
  EXPECT_EQ(Unit().consecutive_failures, 4);
  const seconds want[] = {seconds(30), seconds(45)};
  for (auto w : want) {
    health_.RecordFailure("p", "m", &e);
    EXPECT_EQ(Unit().state, "cooling_down");
    EXPECT_EQ(Unit().reason, "availability");
    EXPECT_EQ(Unit().remaining, w);
  }
  health_.RecordFailure("p", "m", &e);  // 7th: 67.5 s
  EXPECT_EQ(Unit().remaining, std::chrono::milliseconds(67'500));
  health_.RecordSuccess("p", "m");
  EXPECT_EQ(Unit().consecutive_failures, 0);
  EXPECT_EQ(Unit().state, "cooling_down");  // still resting until the end
  // Counting starts again from 0, so the 14th failure asks for 30 * 1.5^9, about 1153 s, and is
  // cut to 900 s. The 13th gives about 769 s, so 14 is the fewest that reach the cap.
  for (int i = 0; i < 14; ++i) health_.RecordFailure("p", "m", &e);
  EXPECT_EQ(Unit().remaining, seconds(900));
}

TEST_F(HealthTest, ConnectStageFailureRestsAtOnce) {
  const Error refused("Post \"x\": dial tcp: connect: connection refused");
  health_.RecordFailure("p", "m", &refused);
  EXPECT_EQ(Unit().state, "cooling_down");
  EXPECT_EQ(Unit().remaining, seconds(15));
}

TEST_F(HealthTest, RateLimitRestFollowsRetryAfterWithinBounds) {
  struct Case {
    // "3600" is cut to the 900 s maximum and a missing header falls back to 60 s, while "2" shows
    // that a wait below that default is kept.
    std::string retry_after;
    seconds want;
  } cases[] = {{"2", seconds(2)}, {"5", seconds(5)}, {"120", seconds(120)}, {"3600", seconds(900)}, {"", seconds(60)}};
  for (const auto& c : cases) {
    // A rest is never shortened, so without clearing, the last case would still show the 900 s of
    // the one before it.
    health_.ClearProvider("p");
    const Error e = Status(429, c.retry_after);
    health_.RecordFailure("p", "m", &e);
    EXPECT_EQ(Unit().remaining, c.want) << c.retry_after;
    EXPECT_EQ(Unit().reason, "rate_limit");
    EXPECT_EQ(Unit().consecutive_failures, 0);
  }
}

TEST_F(HealthTest, LongerRestIsNotShortened) {
  const Error quota = UpstreamErrorFromResponse(429, {}, R"({"error":{"type":"insufficient_quota"}})");
  health_.RecordFailure("p", "m", &quota);
  EXPECT_EQ(Unit().remaining, seconds(600));
  const Error rate = Status(429, "60");
  // 60 s would end before the 600 s already set, so both the end and the reason stay. The 1800 s
  // further down end later and replace both.
  health_.RecordFailure("p", "m", &rate);
  EXPECT_EQ(Unit().remaining, seconds(600));
  EXPECT_EQ(Unit().reason, "quota_exhausted");
  const Error deprecated = UpstreamErrorFromResponse(404, {}, R"({"error":{"code":"model_deprecated"}})");
  health_.RecordFailure("p", "m", &deprecated);
  EXPECT_EQ(Unit().remaining, seconds(1800));
  EXPECT_EQ(Unit().reason, "model_deprecated");
}

TEST_F(HealthTest, DisabledStaysUntilCleared) {
  const Error auth = Status(401);
  health_.RecordFailure("p", "m", &auth);
  EXPECT_EQ(Unit().state, "disabled");
  EXPECT_EQ(Unit().reason, "authentication_failed");
  const Error e = Status(503);
  // A disabled unit ignores later failures: no rest replaces the state and the count stays 0.
  health_.RecordFailure("p", "m", &e);
  EXPECT_EQ(Unit().state, "disabled");
  EXPECT_EQ(Unit().consecutive_failures, 0);
  health_.RecordFailure("q", "m", &e);
  health_.ClearProvider("p");
  EXPECT_EQ(health_.HealthSnapshot().count("p::m"), 0u);
  EXPECT_EQ(health_.HealthSnapshot().count("q::m"), 1u);
}

TEST_F(HealthTest, CancelledCallAndEmptyProviderChangeNothing) {
  const Error canceled = wendrel::concurrency::kCanceled;
  health_.RecordFailure("p", "m", &canceled);
  const Error bad_request = Status(400);
  // A 400 blames the request rather than the unit, so it leaves no entry, just as a cancelled call
  // does.
  health_.RecordFailure("p", "m", &bad_request);
  const Error e = Status(503);
  health_.RecordFailure("", "m", &e);
  health_.RecordFailure("p", "m", nullptr);
  health_.RecordSuccess("p", "m");
  EXPECT_TRUE(health_.HealthSnapshot().empty());
}

TEST_F(HealthTest, RemainingEndsWithTheClockAndModelKeepsItsSeparators) {
  const Error e = Status(429);
  health_.RecordFailure("p", "org::model", &e);
  auto snap = health_.HealthSnapshot().at("p::org::model");
  EXPECT_EQ(snap.provider, "p");
  EXPECT_EQ(snap.model, "org::model");
  // One second past the default 60 s rest. The remaining time stops at 0 instead of going
  // negative, and the state keeps its name until something else changes it.
  clock_.Advance(seconds(61));
  snap = health_.HealthSnapshot().at("p::org::model");
  EXPECT_EQ(snap.state, "cooling_down");
  EXPECT_EQ(snap.remaining, seconds(0));
}

TEST_F(HealthTest, TheRestFollowsThePolicy) {
  const Error refused("Post \"x\": dial tcp: connect: connection refused");
  const Error unavailable = Status(503);
  // With threshold 2, the 4th failure is two growth steps on: 10 * 3 * 3 = 90 s. In the capped
  // case the 6th failure would rest 30 * 1.5 = 45 s and gets 40.
  struct Case {
    const char* name;
    CooldownPolicy policy;
    const Error* err;
    int failures;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"connect stage without its own rest takes the base rest",
       CooldownPolicy{.base_cooldown = seconds(20), .connect_stage_cooldown = seconds(0)}, &refused, 1, seconds(20)},
      {"connect stage with a negative rest takes the base rest",
       CooldownPolicy{.base_cooldown = seconds(20), .connect_stage_cooldown = seconds(-1)}, &refused, 1, seconds(20)},
      {"the eighth availability failure", DefaultCooldownPolicy(), &unavailable, 8, std::chrono::milliseconds(101'250)},
      {"a lower threshold and a steeper growth",
       CooldownPolicy{.failure_threshold = 2, .base_cooldown = seconds(10), .growth_factor = 3.0}, &unavailable, 4,
       seconds(90)},
      {"capped by the longest availability rest", CooldownPolicy{.max_cooldown = seconds(40)}, &unavailable, 6,
       seconds(40)},
  };
  for (const auto& c : cases) {
    health_.ClearProvider("p");
    health_.SetCooldownPolicy(c.policy);
    for (int i = 0; i < c.failures; ++i) health_.RecordFailure("p", "m", c.err);
    EXPECT_EQ(Unit().remaining, c.want) << c.name;
    EXPECT_EQ(Unit().consecutive_failures, c.failures) << c.name;
  }
}

TEST(UnitKey, SplitsAtTheFirstSeparator) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"p::m", {"p", "m"}}, {"p::org::m", {"p", "org::m"}}, {"p", {"p", ""}}, {"::m", {"", "m"}}, {"p::", {"p", ""}}};
  for (const auto& [key, want] : cases) EXPECT_EQ(SplitUnitKey(key), want) << key;
  EXPECT_EQ(UnitKey("p", "org::m"), "p::org::m");
}

TEST(AggregatorHealthRegistry, MarksExpireAndKeepTheLaterEnd) {
  FakeClock clock;
  AggregatorHealthRegistry r(clock);
  r.Register("pool", "unavailable");
  const auto first_end = r.Snapshot().at("pool").unavailable_until;
  clock.Advance(seconds(10));
  // The first mark ends at 30 s and this one at 40 s, so the end moves by the 10 s advanced.
  r.Register("pool", "unavailable");
  EXPECT_EQ(r.Snapshot().at("pool").unavailable_until, first_end.Add(seconds(10)));
  r.RegisterUnavailableUntil("pool", clock.Now().Add(seconds(5)));  // earlier: ignored
  EXPECT_EQ(r.Snapshot().at("pool").remaining, seconds(30));
  EXPECT_FALSE(r.IsAvailable("pool", clock.Now()));
  r.Register("pool", "available");
  EXPECT_TRUE(r.Snapshot().empty());
  EXPECT_TRUE(r.IsAvailable("pool", clock.Now()));

  r.Register("pool", "unavailable");
  clock.Advance(seconds(31));
  // The snapshot leaves out an ended mark on its own, before IsAvailable has removed it.
  EXPECT_TRUE(r.Snapshot().empty());
  EXPECT_TRUE(r.IsAvailable("pool", clock.Now()));  // removes the ended mark
  r.Register("", "unavailable");
  EXPECT_TRUE(r.IsAvailable("", clock.Now()));
}

}  // namespace
}  // namespace quillnest::llmclient
