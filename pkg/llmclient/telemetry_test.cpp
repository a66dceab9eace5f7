// Cost calculation and request telemetry.
#include "pkg/llmclient/telemetry.h"

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::llmclient {
namespace {

using std::chrono::milliseconds;
using wendrel::concurrency::testing::FakeClock;

// Checks pricing with small worked numbers and the telemetry record with a fake clock. The pricing
// tests cover tier choice, fallback prices and rounding. The record test moves the clock by hand
// between calls, so latencies are exact and the effect of each repeated or early call shows in the
// snapshot.
TEST(CalculateCost, WorkedExample) {
  const CostRate rate{3, 15, 0, 0, {}};
  const Usage u{
      .input_tokens = 1000, .output_tokens = 2000, .cache_creation_input_tokens = 200, .cache_read_input_tokens = 500};
  const Cost c = CalculateCost(u, rate);
  EXPECT_DOUBLE_EQ(c.input, 0.003);
  EXPECT_DOUBLE_EQ(c.output, 0.03);
  EXPECT_DOUBLE_EQ(c.cache_read, 0);
  EXPECT_DOUBLE_EQ(c.cache_write, 0.0012);  // twice the input price
  // Per million tokens: 1000 at 3, 2000 at 15 and 200 at 6 give 0.003 + 0.03 + 0.0012; the 500
  // cache reads are free.
  EXPECT_DOUBLE_EQ(c.total, 0.0342);
}

TEST(EffectiveRate, PicksTheHighestThresholdBelowThePrompt) {
  const CostRate rate{1, 2, 0.1, 1.25, {{0, 10, 20, 0, 0}, {200'000, 30, 0, 0, 0}}};
  struct Case {
    std::int64_t prompt;
    // At 250,000 the upper tier has no output price, so the base price 2 applies and not the lower
    // tier's 20. Exactly 200,000 stays in the lower tier, and a prompt of 0 is above no threshold,
    // not even 0.
    double input, output;
  } cases[] = {{150'000, 10, 20}, {250'000, 30, 2}, {200'000, 10, 20}, {0, 1, 2}};
  for (const auto& c : cases) {
    const CostRate r = EffectiveRate(rate, c.prompt);
    EXPECT_EQ(r.input, c.input) << c.prompt;
    EXPECT_EQ(r.output, c.output) << c.prompt;
  }
  EXPECT_EQ(EffectiveRate(rate, 250'000).cache_read, 0.1);  // a tier price of 0 falls back
  EXPECT_TRUE(EffectiveRate(rate, 250'000).tiers.empty());
  EXPECT_EQ(EffectiveRate(rate, 0).tiers.size(), 2u);

  // Both tiers match 300,000 and the higher one comes first, so simply taking the last match would
  // give 3.
  const CostRate unordered{1, 1, 0, 0, {{200'000, 5, 0, 0, 0}, {100'000, 3, 0, 0, 0}}};
  EXPECT_EQ(EffectiveRate(unordered, 300'000).input, 5);
}

TEST(CalculateCost, RoundsToSixPlacesHalvesAwayFromZero) {
  const CostRate rate{0.4, 0.5, 0, 0, {}};
  EXPECT_EQ(CalculateCost(Usage{.input_tokens = 1}, rate).input, 0);           // 0.0000004
  EXPECT_EQ(CalculateCost(Usage{.output_tokens = 1}, rate).output, 0.000001);  // 0.0000005
}

TEST(TelemetryState, RecordsTimesIdsAndErrors) {
  FakeClock clock;
  TelemetryState t(clock);
  t.SetFirstToken();  // before the start: ignored
  t.SetStart();
  clock.Advance(milliseconds(40));
  t.SetFirstToken();
  clock.Advance(milliseconds(60));
  // Arrives at 100 ms and must not move the first token from 40 ms.
  t.SetFirstToken();
  t.SetIDs("", "m1", "", "req-1", "", "");
  // Provider and model are replaced even though the first call set them, while the empty request
  // id leaves "req-1" in place.
  t.SetIDs("p", "m2", "resp-model", "", "resp-1", "");
  const Usage u{.input_tokens = 5};
  t.SetUsage(&u);
  t.SetComplete();
  clock.Advance(milliseconds(500));
  t.SetComplete();  // the first completion wins
  RequestTelemetry s = t.Snapshot();
  // 40 + 60 ms up to the first completion; the 500 ms that follow do not count.
  EXPECT_EQ(s.latency_ms, 100);
  EXPECT_EQ(s.first_token_ms, 40);
  EXPECT_EQ(s.provider, "p");
  EXPECT_EQ(s.model, "m2");
  EXPECT_EQ(s.request_id, "req-1");
  EXPECT_EQ(s.response_id, "resp-1");
  EXPECT_EQ(s.response_model, "resp-model");
  ASSERT_TRUE(s.usage);
  EXPECT_EQ(s.usage->input_tokens, 5);

  t.SetError(nullptr);
  EXPECT_EQ(t.Snapshot().stop_reason, "");
  // Set before the error, so "length" must survive it; the fresh record below has no reason and
  // gets "error".
  t.SetStopReason("length");
  const Error e("http 429: slow");
  t.SetError(&e);
  s = t.Snapshot();
  EXPECT_EQ(s.stop_reason, "length");
  EXPECT_EQ(s.error_code, "rate_limit");
  EXPECT_EQ(s.error_message, "http 429: slow");

  TelemetryState fresh(clock);
  fresh.SetError(&e);
  EXPECT_EQ(fresh.Snapshot().stop_reason, "error");
  // Never started, so no latency is computed even though the clock has moved.
  EXPECT_EQ(fresh.Snapshot().latency_ms, 0);
}

}  // namespace
}  // namespace quillnest::llmclient
