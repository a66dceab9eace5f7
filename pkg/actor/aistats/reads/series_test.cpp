/*
 * Runs the percentile rule, the bucket aggregation and the model filter as plain function calls,
 * with no actor or store. At() supplies a minimal record, and the tests set the further fields
 * they need. One set of four records goes through AggregateSeries twice, hourly and with width 0,
 * so the two answers differ through the bucket width alone.
 */
#include "pkg/actor/aistats/reads/series.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::aistats {
namespace {

domain::AIStatsRecord At(std::string completed, std::int64_t latency = 0) {
  domain::AIStatsRecord r;
  // Copies the text before the move two lines down takes it.
  r.ID = completed;
  r.WorkspaceID = "w";
  r.CompletedAt = std::move(completed);
  r.LatencyMs = latency;
  return r;
}

TEST(PercentileTest, TakesTheValueAtTheTruncatedRank) {
  const struct {
    std::vector<double> values;
    double p, want;
  } cases[] = {{{}, 50, 0},
               {{120}, 50, 120},
               {{120}, 95, 120},
               {{300, 100}, 50, 300},
               {{300, 100}, 95, 300},
               {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 50, 6},
               {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 95, 10},
               {{1, 2, 3}, 100, 3}};
  // `c` is a copy because Percentile reorders its argument. Ten values at p 95 give index
  // floor(9.5) = 9, hence 10; three at p 100 give index 3, past the end, hence the last.
  for (auto c : cases) EXPECT_EQ(Percentile(c.values, c.p), c.want) << c.p;
}

TEST(AggregateSeriesTest, ErrorsLatenciesAndModelLines) {
  domain::AIStatsRecord aborted = At("2025-03-05T10:59:59.999Z", 100);
  aborted.StopReason = "aborted";
  aborted.Provider = "vendor-a";
  aborted.Model = "GPT-x";
  domain::AIStatsRecord coded = At("2025-03-05T11:00:00Z", 300);
  coded.ErrorCode = "rate_limit";  // a normal stop and no message: not an error
  coded.Provider = "vendor-a";
  coded.Model = "GPT-x";
  coded.FirstTokenMs = 40;
  coded.Usage = domain::UsageData{.InputTokens = 3, .OutputTokens = 5, .CostTotal = 0.5};
  domain::AIStatsRecord nameless = At("2025-03-05T11:30:00Z");
  nameless.ErrorMessage = "boom";
  nameless.ErrorCode = "http_500";
  const std::vector<domain::AIStatsRecord> records{aborted, coded, nameless, At("not a time", 5)};

  auto hours = AggregateSeries(records, 3'600'000);
  ASSERT_EQ(hours.Buckets.size(), 2u);
  EXPECT_EQ(hours.Buckets[0].Requests, 1);
  // An aborted stop counts as an error even without a code, filed under "unknown".
  EXPECT_EQ(hours.Buckets[0].ErrorCodes, (std::map<std::string, std::int64_t>{{"unknown", 1}}));
  EXPECT_EQ(hours.Buckets[0].Grain, "raw");
  EXPECT_EQ(hours.Buckets[1].Requests, 2);
  EXPECT_EQ(hours.Buckets[1].Errors, 1);
  EXPECT_EQ(hours.Buckets[1].ErrorCodes, (std::map<std::string, std::int64_t>{{"http_500", 1}}));
  EXPECT_EQ(hours.Buckets[1].LatencySumMs, 300);
  EXPECT_EQ(hours.Buckets[1].End - hours.Buckets[1].Start, 3'600'000);

  ASSERT_EQ(hours.ModelStats.size(), 1u);  // a record without provider and model has no line
  EXPECT_EQ(hours.ModelStats[0].Requests, 2);
  EXPECT_EQ(hours.ModelStats[0].Errors, 1);
  EXPECT_EQ(hours.ModelStats[0].LatencyP95, 300);
  EXPECT_EQ(hours.ModelStats[0].TtftP50, 40);
  // The latencies 100 and 300 give index 1, so 300. The record with latency 0 is not a sample:
  // with it, index 1 would be 100.
  EXPECT_EQ(hours.OverallLatencyP50, 300);
  EXPECT_EQ(hours.OverallLatencySumMs, 400);
  EXPECT_EQ(hours.OverallOutputTokens, 5);

  // All three dated records fall on one UTC day.
  auto days = AggregateSeries(records, 0);
  ASSERT_EQ(days.Buckets.size(), 1u);
  EXPECT_EQ(days.Buckets[0].End - days.Buckets[0].Start, 86'400'000);
  EXPECT_EQ(days.Buckets[0].Cost, 0.5);

  std::vector<domain::AIStatsRecord> filtered = records;
  FilterRecordsByModel(filtered, " gpt ");
  EXPECT_EQ(filtered.size(), 2u);
}

}  // namespace
}  // namespace quillnest::aistats
