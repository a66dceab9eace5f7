/*
 * Checks the arithmetic of a roll-up round on values built in memory, with no store, actor or
 * clock. The cases follow a record's path: settings become a window and its cutoffs, records of
 * one day become a daily document, late records are folded into it, and daily documents merge into
 * a monthly one. Later steps take the documents built by earlier ones, so a wrong daily total also
 * shows up in the monthly expectations. The guard list and the date check, which protect a round
 * from double counting and bad input, have tables of their own.
 */
#include "pkg/actor/aistats/rollup/round.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

namespace zb = zarvo::base;
using domain::AIStatsRecord;

// Leaves ProjectID, Usage and the error fields unset, so only the workspace, session, agent,
// provider and model views get entries. The model view's key joins provider and model as
// "router/m".
AIStatsRecord Rec(std::string id, std::int64_t latency = 0, std::int64_t first_token = 0) {
  AIStatsRecord r;
  r.ID = std::move(id);
  r.WorkspaceID = "w1";
  r.SessionID = "s1";
  r.AgentID = "a1";
  r.Provider = "router";
  r.Model = "m";
  r.CompletedAt = "2026-12-05T10:00:00Z";
  r.LatencyMs = latency;
  r.FirstTokenMs = first_token;
  return r;
}

TEST(RollupWindow, CutoffsFollowTheSettingsAndFallBackOnNonPositiveOnes) {
  const zb::Time now = *zb::Time::ParseRFC3339("2027-03-10T15:00:00Z");
  const struct {
    std::int64_t raw, daily;
    std::string first_raw_day, cutoff_month;
  } cases[] = {
      {30, 60, "2027-02-08", "2027-01"},  // days up to 2027-02-07 roll up, months up to 2026-12 merge
      {0, 0, "2026-12-10", "2025-09"},    // 90 and 550
      {-3, -1, "2026-12-10", "2025-09"},
  };
  for (const auto& c : cases) {
    const RollupWindow w = WindowFromSettings(c.raw, c.daily);
    EXPECT_EQ(FormatDay(RawCutoff(now, w)), c.first_raw_day) << c.raw;
    EXPECT_EQ(DailyCutoffMonth(now, w), c.cutoff_month) << c.daily;
  }
  const RollupWindow defaults = WindowFromSettings(0, 0);
  // Counting 90 days back from 2026-12-15 gives 2026-09-16, the first day kept raw, so the last
  // day to roll up is the one before. Counting 550 days back lands in June 2025, and that month
  // itself stays daily.
  const zb::Time dec15 = *zb::Time::ParseRFC3339("2026-12-15T08:00:00Z");
  EXPECT_EQ(FormatDay(RawCutoff(dec15, defaults) - std::chrono::days(1)), "2026-09-15");
  EXPECT_EQ(DailyCutoffMonth(dec15, defaults), "2025-06");  // months up to 2025-05 merge
}

// The expected values fit index floor(n * p / 100) into the sorted samples, without interpolation:
// two samples at p50 give index 1, so 9, and ten at p95 give 9.5, cut to 9, so 10. An empty list
// gives 0.
TEST(RollupRound, PercentilesTakeTheIndexOfTheWholePart) {
  const struct {
    std::vector<std::int64_t> sorted;
    double p, want;
  } cases[] = {{{}, 50, 0},
               {{7}, 50, 7},
               {{7}, 95, 7},
               {{3, 9}, 50, 9},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50, 6},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 95, 10}};
  for (const auto& c : cases) EXPECT_EQ(Percentile(c.sorted, c.p), c.want) << c.sorted.size() << " " << c.p;
}

TEST(RollupRound, ADayDocumentSumsItsRecordsAndAnEmptyDayIsZero) {
  const RollupDoc doc = AggregateDayRollup("2026-12-05", {Rec("a", 100, 30), Rec("b", 0, 0), Rec("c", 300, 10)});
  EXPECT_EQ(doc.Period, "2026-12-05");
  EXPECT_EQ(doc.Granularity, "daily");
  EXPECT_EQ(doc.Requests, 3);
  EXPECT_EQ(doc.Views.Workspace.RequestCount, 3);
  EXPECT_EQ(doc.Views.Session->at("s1").RequestCount, 3);
  EXPECT_EQ(doc.Views.Model.at("router/m").RequestCount, 3);
  // The record with latency 0 counts as a request but not as a latency sample. The samples are
  // {100, 300}, so p50 takes index 1 and p95 takes 1.9 cut to 1, both 300; the first-token samples
  // {10, 30} give 30 the same way.
  EXPECT_EQ(doc.Latency.Count, 2);
  EXPECT_EQ(doc.Latency.SumMs, 400);
  EXPECT_EQ(doc.Latency.MaxMs, 300);
  EXPECT_EQ(doc.Latency.P50, 300);
  EXPECT_EQ(doc.Latency.P95, 300);
  EXPECT_EQ(doc.Latency.TtftP50, 30);

  const RollupDoc empty = AggregateDayRollup("2026-12-06", {});
  EXPECT_EQ(empty.Requests, 0);
  EXPECT_EQ(empty.Latency.Count, 0);
  // Percentiles of zero are left out of the JSON, while count, sum and maximum are written even at
  // zero.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(empty.Latency), R"({"count":0,"sumMs":0,"maxMs":0})");
}

TEST(RollupRound, StragglersGrowTotalsAndLatencyButNotThePercentiles) {
  RollupDoc doc = AggregateDayRollup("2026-12-05", {});
  ApplyStragglersToDoc(doc, {Rec("late", 500)});
  EXPECT_EQ(doc.Requests, 1);
  EXPECT_EQ(doc.Views.WorkspaceMap.at("w1").RequestCount, 1);  // created on the empty day
  EXPECT_EQ(doc.Views.Agent.at("a1").RequestCount, 1);
  EXPECT_EQ(doc.Latency.Count, 1);
  EXPECT_EQ(doc.Latency.SumMs, 500);
  EXPECT_EQ(doc.Latency.MaxMs, 500);
  // A percentile needs all samples of the day, which a finished document no longer holds, so it
  // keeps its old value, here 0.
  EXPECT_EQ(doc.Latency.P50, 0);

  RollupDoc monthly = MergeDailyRollups("2026-12", {doc});
  // A monthly document has no session, project or agent breakdown, and folding in a late record
  // must not bring one back. The maximum stays at 500 because the late 100 is smaller.
  ApplyStragglersToDoc(monthly, {Rec("later", 100)});
  EXPECT_EQ(monthly.Requests, 2);
  EXPECT_EQ(monthly.Views.Provider.at("router").RequestCount, 2);
  EXPECT_TRUE(!monthly.Views.Session && !monthly.Views.Project && monthly.Views.Agent.empty());
  EXPECT_EQ(monthly.Latency.MaxMs, 500);
}

// The guard lists ids already counted in a document whose raw record is still stored, so that a
// later round does not count them again.
TEST(RollupRound, TheGuardKeepsOnlyIdsWhoseRawRecordsRemain) {
  const struct {
    std::vector<std::string> old_ids;
    std::vector<std::string> stragglers, stored;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}, {"a"}, {}},
      {{"a", "b"}, {}, {"b"}, {"b"}},
      {{"a"}, {"c", "a"}, {"a", "c"}, {"a", "c"}},
      {{"x"}, {"y"}, {}, {}},
  };
  // The result is the old ids plus the stragglers, cut down to the live ones, sorted and without
  // duplicates: {"a"} and {"c", "a"} give {"a", "c"}. A live id that was not counted, as in the
  // first case, stays out.
  for (const auto& c : cases) {
    std::vector<AIStatsRecord> stragglers;
    for (const auto& id : c.stragglers) stragglers.push_back(Rec(id));
    const std::set<std::string, std::less<>> live(c.stored.begin(), c.stored.end());
    EXPECT_EQ(GuardAfter(c.old_ids, stragglers, live), c.want);
  }
}

TEST(RollupRound, AMonthMergesItsDaysWithoutSessionViewsOrPercentiles) {
  RollupDoc d1 = AggregateDayRollup("2026-12-01", {Rec("a", 100)});
  RollupDoc d2 = AggregateDayRollup("2026-12-02", {Rec("b", 700), Rec("c", 50)});
  d2.StragglerIDs = {"c"};
  const RollupDoc m = MergeDailyRollups("2026-12", {d1, d2});
  EXPECT_EQ(m.Period, "2026-12");
  EXPECT_EQ(m.Granularity, "monthly");
  EXPECT_EQ(m.Requests, 3);
  EXPECT_EQ(m.Views.Workspace.RequestCount, 3);
  EXPECT_EQ(m.Views.WorkspaceMap.at("w1").LatencySumMs, 850);
  EXPECT_TRUE(!m.Views.Session && !m.Views.Project && m.Views.Agent.empty());
  // Stored, its views write "session" and "project" as null, leave "agent"
  // out and keep the workspaces; a daily document writes every map.
  const zb::Result<std::string> month_json = zarvo::transport::MarshalJSON(m);
  ASSERT_TRUE(month_json) << month_json.error().Text();
  EXPECT_NE(month_json->find(R"("workspaceMap":{"w1":)"), std::string::npos) << *month_json;
  EXPECT_NE(month_json->find(R"("session":null,"project":null,"provider":)"), std::string::npos) << *month_json;
  const zb::Result<std::string> day_json = zarvo::transport::MarshalJSON(d1);
  ASSERT_TRUE(day_json) << day_json.error().Text();
  EXPECT_NE(day_json->find(R"("session":{"s1":)"), std::string::npos) << *day_json;
  EXPECT_NE(day_json->find(R"("agent":{"a1":)"), std::string::npos) << *day_json;
  EXPECT_EQ(m.Latency.Count, 3);
  EXPECT_EQ(m.Latency.SumMs, 850);
  EXPECT_EQ(m.Latency.MaxMs, 700);
  EXPECT_EQ(m.Latency.P50, 0);
  // The guard must survive the merge: "c" is already in the monthly totals, and losing its id
  // would let a remaining raw record be counted again.
  EXPECT_EQ(m.StragglerIDs, (std::vector<std::string>{"c"}));
}

// Returns no error for a real date, including the leap day. These texts end up at the end of the
// actor's onlyDay error, so a change of wording reaches callers.
TEST(RollupRound, ADayThatIsNotADateIsExplained) {
  EXPECT_FALSE(DayParseError("2024-02-29"));
  EXPECT_EQ(DayParseError("2024-02-30")->Text(), R"(parsing time "2024-02-30": day out of range)");
  EXPECT_EQ(DayParseError("2024-13-01")->Text(), R"(parsing time "2024-13-01": month out of range)");
  EXPECT_EQ(DayParseError("yesterday")->Text(), R"(parsing time "yesterday" as "2006-01-02": cannot parse)");
}

}  // namespace
}  // namespace quillnest::aistats
