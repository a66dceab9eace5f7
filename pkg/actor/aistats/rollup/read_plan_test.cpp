/*
 * Checks how stored rollup documents and raw records are read back together. Each case opens its
 * own store in a temporary directory, writes documents and records under their real keys, and asks
 * for a read plan over a time range. The plan then drives the later steps: dropping raw records
 * whose day or month a document owns, picking the counters of one scope, and building time
 * buckets. The last cases load raw records around a range and the whole set of documents directly
 * from the store.
 */
#include "pkg/actor/aistats/rollup/read_plan.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::aistats {
namespace {

namespace zb = zarvo::base;
using domain::AIStatsRecord;

// A text that does not parse fails the test and yields the zero time, so the helper can be used
// inside expressions without reading an empty result.
zb::Time T(std::string_view text) {
  auto t = zb::Time::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : zb::Time();
}

domain::AIStatsCounters Requests(std::int64_t n) {
  domain::AIStatsCounters c;
  c.RequestCount = n;
  c.CostTotal = static_cast<double>(n) / 10;
  return c;
}

// A document of `period` with `n` calls of workspace w1, session s1 and
// model p/m.
RollupDoc Doc(std::string period, std::int64_t n, double p50 = 5, double p95 = 9) {
  RollupDoc d;
  // Granularity follows from the length of the period: "2025-01" has 7 characters and is monthly,
  // "2025-03-05" has 10 and is daily. It is set before `period` is moved from on the next line.
  d.Granularity = std::string(period.size() == 7 ? kGranularityMonthly : kGranularityDaily);
  d.Period = std::move(period);
  d.Views.Workspace = Requests(n);
  d.Views.WorkspaceMap["w1"] = Requests(n);
  d.Views.Provider["p"] = Requests(n);
  d.Views.Model["p/m"] = Requests(n);
  // Monthly documents get no session entry here, which the session case in BucketsOfDaysAndMonths
  // counts on.
  if (d.Granularity == kGranularityDaily) Present(d.Views.Session)["s1"] = Requests(n);
  // Ten milliseconds per call make merged sums easy to check: documents of 3 and 4 calls add up to
  // 70.
  d.Latency = {.Count = n, .SumMs = 10 * n, .MaxMs = 20, .P50 = p50, .P95 = p95, .TtftP50 = 0};
  d.Requests = n;
  return d;
}

AIStatsRecord At(std::string id, std::string completed) {
  AIStatsRecord r;
  r.ID = std::move(id);
  r.WorkspaceID = "w1";
  r.CompletedAt = std::move(completed);
  return r;
}

class ReadPlanTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  // Uses the same length rule as Doc, so the key and the granularity of a document agree.
  void Put(const RollupDoc& d) {
    const std::string key = d.Period.size() == 7 ? MonthlyRollupKey(d.Period) : DailyRollupKey(d.Period);
    ASSERT_TRUE(store_->Save(key, d));
  }
  void PutRecord(const AIStatsRecord& r) {
    ASSERT_TRUE(store_->Save(RecordKey(r), r));
    ASSERT_TRUE(store_->Save(MonthMarkerKey(RecordMonth(r)), true));
  }
  // An empty `since` or `until` becomes the zero time, which leaves that end open. `now` is fixed
  // so that results do not depend on the clock. A failed plan is reported and replaced by an empty
  // one.
  RollupRead Plan(std::string_view since, std::string_view until, std::string_view now = "2025-12-01T00:00:00Z") {
    auto plan =
        PlanRollupRead(*store_, since.empty() ? zb::Time() : T(since), until.empty() ? zb::Time() : T(until), T(now));
    EXPECT_TRUE(plan) << plan.error().Text();
    return plan ? *plan : RollupRead{};
  }
  static std::vector<std::string> Periods(const std::vector<RollupDoc>& docs) {
    std::vector<std::string> out;
    for (const RollupDoc& d : docs) out.push_back(d.Period);
    return out;
  }

  // Declared before the store, so it is destroyed after it and the directory outlasts this
  // reference to the store.
  persist::testing::TempDir dir_;
  std::shared_ptr<persist::Persist> store_;
};

TEST_P(ReadPlanTest, ADocumentCountsWholeWhenItsPeriodTouchesTheRange) {
  Put(Doc("2025-03-04", 1));
  Put(Doc("2025-03-05", 2));
  Put(Doc("2025-01", 3));
  // Its Period repeats a real day, so reading it by mistake would show up as a second 2025-03-05.
  ASSERT_TRUE(store_->Save("rollups/daily/2025-03/5", Doc("2025-03-05", 9)));  // not a day: ignored
  // The edges matter here. An `until` of exactly midnight on 03-05 leaves that day out, while one
  // second past midnight on 03-04 brings in that whole day. A `since` of 20:00 on January 31 still
  // takes all of January; one of February 1 does not.
  const struct {
    std::string since, until;
    std::vector<std::string> daily, monthly;
  } cases[] = {
      {"2025-03-05T12:00:00Z", "", {"2025-03-05"}, {}},
      {"", "2025-03-05T00:00:00Z", {"2025-03-04"}, {"2025-01"}},
      {"2025-01-31T20:00:00Z", "2025-03-04T00:00:01Z", {"2025-03-04"}, {"2025-01"}},
      {"2025-02-01T00:00:00Z", "", {"2025-03-04", "2025-03-05"}, {}},
  };
  for (const auto& c : cases) {
    const RollupRead plan = Plan(c.since, c.until);
    EXPECT_EQ(Periods(plan.daily), c.daily) << c.since << " " << c.until;
    EXPECT_EQ(Periods(plan.monthly), c.monthly) << c.since << " " << c.until;
    // Ownership covers every stored document in all four cases, even those the range leaves out.
    EXPECT_EQ(plan.owned_daily, (std::set<std::string, std::less<>>{"2025-03-04", "2025-03-05"}));
    EXPECT_EQ(plan.owned_months, (std::set<std::string, std::less<>>{"2025-01"}));
  }
}

TEST_P(ReadPlanTest, RecordsOfAnOwnedUTCDayOrMonthAreDroppedWhateverTheRange) {
  Put(Doc("2025-01-11", 1));
  Put(Doc("2024-12", 1));
  // The range starts after both documents, so the plan has nothing to count, yet it must still
  // report what they own.
  const RollupRead plan = Plan("2025-06-01T00:00:00Z", "");
  // In UTC, "late-offset" is 2025-01-11T01:30 and falls on the owned day, while "next" is
  // 2025-01-01T00:30 and has left the owned December. Records with an empty or unreadable time
  // belong to no day and stay.
  std::vector<AIStatsRecord> records{At("late-offset", "2025-01-10T23:30:00-02:00"),
                                     At("kept", "2025-01-10T23:30:00Z"),
                                     At("empty", ""),
                                     At("bad", "yesterday"),
                                     At("month", "2024-12-31T23:00:00Z"),
                                     At("next", "2024-12-31T23:30:00-01:00")};
  ExcludeRollupOwnedRecords(records, plan);
  std::vector<std::string> ids;
  for (const AIStatsRecord& r : records) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"kept", "empty", "bad", "next"}));
  EXPECT_EQ(MatchedRollupCounters(plan, "", "", "").RequestCount, 0);  // nothing in range
}

TEST_P(ReadPlanTest, ScopeSelectionPicksOneViewEntry) {
  RollupDoc d = Doc("2025-03-05", 4);
  // Different numbers reveal which view was chosen: 1 for the agent, 3 for w2, 4 for the rest.
  d.Views.Agent["a1"] = Requests(1);
  d.Views.WorkspaceMap["w2"] = Requests(3);
  // A known scope with an id takes its own entry even if a workspace is given, and an unknown id
  // gives 0 instead of the total. The scope "team" falls back to the workspace, and an agent scope
  // without an id to the overall total.
  const struct {
    std::string scope, id, workspace;
    std::int64_t want;
  } cases[] = {{"model", "p/m", "", 4},  {"model", "p", "", 0},      {"agent", "a1", "w2", 1},
               {"team", "x", "w2", 3},   {"agent", "", "", 4},       {"workspace", "w2", "", 3},
               {"session", "s1", "", 4}, {"project", "none", "", 0}, {"provider", "p", "w2", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(SelectRollupCounters(d.Views, c.scope, c.id, c.workspace).RequestCount, c.want)
        << c.scope << " " << c.id << " " << c.workspace;
  }
}

TEST_P(ReadPlanTest, BucketsOfDaysAndMonths) {
  Put(Doc("2025-03-05", 2));  // a Wednesday: weeks from the epoch begin on Thursdays
  Put(Doc("2025-03-06", 3));
  Put(Doc("2025-03-07", 4));
  // Percentiles are zero because MergeDailyRollups leaves them unset in a monthly document.
  Put(Doc("2025-01", 5, 0, 0));
  const RollupRead plan = Plan("2025-01-01T00:00:00Z", "2025-03-08T00:00:00Z");

  // A bucket cannot be finer than its document, so asking for hours gives one month and three
  // days, each with its own span.
  auto hours = BuildRollupBuckets(plan, "", "", "", "", 3'600'000);
  ASSERT_EQ(hours.size(), 4u);
  EXPECT_EQ(hours[0].Start, T("2025-01-01T00:00:00Z").UnixMilli());
  EXPECT_EQ(hours[0].End, T("2025-02-01T00:00:00Z").UnixMilli());
  EXPECT_EQ(hours[0].Grain, "month");
  EXPECT_EQ(hours[1].Start, T("2025-03-05T00:00:00Z").UnixMilli());
  EXPECT_EQ(hours[1].End, T("2025-03-06T00:00:00Z").UnixMilli());
  EXPECT_EQ(hours[1].Grain, "day");
  EXPECT_TRUE(hours[1].Rollup);
  EXPECT_EQ(hours[1].LatencyP50, 5);

  // Seven days in milliseconds. March 5 falls in the week from February 27; March 6 and 7 share
  // the next one, giving 3 + 4 requests and zero percentiles, as those of two documents cannot be
  // combined.
  auto weeks = BuildRollupBuckets(plan, "", "", "", "", 604'800'000);
  ASSERT_EQ(weeks.size(), 3u);
  EXPECT_EQ(weeks[1].Start, T("2025-02-27T00:00:00Z").UnixMilli());
  EXPECT_EQ(weeks[1].Requests, 2);
  EXPECT_EQ(weeks[1].LatencyP95, 9);  // one document keeps its percentiles
  EXPECT_EQ(weeks[2].Start, T("2025-03-06T00:00:00Z").UnixMilli());
  EXPECT_EQ(weeks[2].End, T("2025-03-13T00:00:00Z").UnixMilli());
  EXPECT_EQ(weeks[2].Requests, 7);
  EXPECT_EQ(weeks[2].LatencySumMs, 70);
  EXPECT_EQ(weeks[2].LatencyP50, 0);
  EXPECT_EQ(weeks[2].LatencyP95, 0);

  // A session has no monthly view; a filter naming no model gives nothing.
  auto session = BuildRollupBuckets(plan, "session", "s1", "", "", kDayMillis);
  EXPECT_EQ(session.size(), 3u);
  EXPECT_TRUE(BuildRollupBuckets(plan, "", "", "", "other", kDayMillis).empty());
  // The filter matches despite its spaces and capitals, and all four documents carry the model.
  EXPECT_EQ(BuildRollupBuckets(plan, "", "", "", "  P/M ", kDayMillis).size(), 4u);
}

// A record is filed by the month of its own offset: 2024-03-01T00:30+01:00
// is filed under 2024-03 but lies on the UTC day 2024-02-29.
TEST_P(ReadPlanTest, ARangeReadsTheFilingMonthsAroundIt) {
  PutRecord(At("edge", "2024-03-01T00:30:00+01:00"));
  PutRecord(At("before", "2024-01-31T23:00:00-03:00"));
  PutRecord(At("far", "2024-04-15T00:00:00Z"));
  // In UTC "edge" is 2024-02-29T23:30, so it is found only if the March filing is read too.
  auto leap = LoadRangeRecords(*store_, persist::As<persist::PrefixScanner>(store_), T("2024-02-29T00:00:00Z"),
                               T("2024-02-29T23:59:59Z"), "", "", "");
  ASSERT_TRUE(leap) << leap.error().Text();
  ASSERT_EQ(leap->size(), 1u);
  EXPECT_EQ((*leap)[0].ID, "edge");
  // A null scanner makes the call work without prefix scans. "before" is 2024-02-01T02:00 in UTC
  // though filed under January, so both neighbouring months contribute.
  auto feb = LoadRangeRecords(*store_, nullptr, T("2024-02-01T00:00:00Z"), T("2024-02-29T23:59:59Z"), "", "", "w1");
  ASSERT_TRUE(feb) << feb.error().Text();
  EXPECT_EQ(feb->size(), 2u);
}

TEST_P(ReadPlanTest, AllDocumentsAndTheirStragglersForARebuild) {
  RollupDoc d = Doc("2025-03-05", 2);
  d.StragglerIDs = {"s1", "s2"};
  Put(d);
  Put(Doc("2025-04-01", 1));
  Put(Doc("2025-01", 3));
  // Two days in different months and one month must all be found, with the straggler ids gathered
  // into one set.
  auto all = LoadAllRollupDocs(*store_);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->docs.size(), 3u);
  EXPECT_EQ(all->stragglers, (std::set<std::string, std::less<>>{"s1", "s2"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadPlanTest, ::testing::Values("fs", "leveldb"));

}  // namespace
}  // namespace quillnest::aistats
