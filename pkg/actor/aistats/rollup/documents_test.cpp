/*
 * Pins the text forms of keys and dates, the filing months of a day, the JSON form of a document
 * and the listing of months. Most tests are tables of cases run through functions that need no
 * store. The last one fills a file-backed store in a temporary directory through Save and reads it
 * back through RollupMonthsWithDailyDocs and LoadRollupDoc.
 */
#include "pkg/actor/aistats/rollup/documents.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

TEST(RollupDocuments, KeysFollowTheDayAndMonth) {
  EXPECT_EQ(DailyRollupKey("2026-12-05"), "rollups/daily/2026-12/05");
  EXPECT_EQ(DailyRollupMonthName("2026-12"), "rollups/daily/2026-12");
  EXPECT_EQ(MonthlyRollupKey("2026-12"), "rollups/monthly/2026-12");
}

TEST(RollupDocuments, DaysAndMonthsParseOnlyRealDates) {
  // The refused texts fail for two reasons: a date the calendar lacks, such as 2023-02-29, or a
  // wrong shape, such as a one-digit month or a trailing "T".
  const struct {
    std::string text;
    bool day;
  } cases[] = {{"2024-02-29", true}, {"2023-02-29", false},  {"2024-02-30", false}, {"2024-13-01", false},
               {"2024-1-01", false}, {"2024-01-01T", false}, {"", false},           {"2024-0a-01", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseDay(c.text).has_value(), c.day) << c.text;
  EXPECT_EQ(FormatDay(*ParseDay("2024-02-29") + std::chrono::days(1)), "2024-03-01");
  const struct {
    std::string month;
    int days;
  } months[] = {{"2024-02", 29}, {"2023-02", 28}, {"2026-12", 31}, {"2026-04", 30}, {"2026-13", 0}, {"2026-1", 0}};
  for (const auto& m : months) EXPECT_EQ(DaysInMonth(m.month), m.days) << m.month;
}

TEST(RollupDocuments, TheUTCDayOfAnInstantIgnoresItsOffset) {
  // 00:30 at +01:00 is 23:30 UTC on the day before, which in the leap year 2024 is 29 February.
  const zarvo::base::Time t = *zarvo::base::Time::ParseRFC3339("2024-03-01T00:30:00+01:00");
  EXPECT_EQ(FormatDay(StartOfDayUTC(t)), "2024-02-29");
  EXPECT_EQ(DayStart(StartOfDayUTC(t)).FormatRFC3339(), "2024-02-29T00:00:00Z");
}

TEST(RollupDocuments, ARecordOfADayIsFiledUnderItsMonthOrANeighbouringOne) {
  // Only a day at the edge of a month has two filing months: an offset can move 29 February into
  // March or 1 March back into February, but cannot move the 15th out of its month.
  const struct {
    std::string day;
    std::vector<std::string> months;
  } cases[] = {{"2024-02-29", {"2024-02", "2024-03"}},
               {"2024-03-01", {"2024-02", "2024-03"}},
               {"2024-03-15", {"2024-03"}},
               {"2026-12-31", {"2026-12", "2027-01"}}};
  for (const auto& c : cases) EXPECT_EQ(FilingMonthsOfDay(*ParseDay(c.day)), c.months) << c.day;
}

TEST(RollupDocuments, AnEmptyStragglerListAndZeroPercentilesAreLeftOut) {
  RollupDoc doc;
  doc.Period = "2026-12";
  doc.Granularity = std::string(kGranularityMonthly);
  doc.Latency.Count = 2;
  const std::string json = *zarvo::transport::MarshalJSON(doc);
  EXPECT_EQ(json.find("straggler_ids"), std::string::npos) << json;
  EXPECT_EQ(json.find("p50"), std::string::npos) << json;
  // Zero sums are still written; only the percentiles vanish at zero.
  EXPECT_NE(json.find(R"("latency":{"count":2,"sumMs":0,"maxMs":0})"), std::string::npos) << json;
}

TEST(RollupDocuments, MonthsWithDailyDocumentsComeOnceAndAscending) {
  persist::testing::TempDir dir;
  auto store = persist::New({.Backend = "fs", .DataDir = dir.path(), .Prefix = "aistats"});
  ASSERT_TRUE(store);
  RollupDoc doc;
  // Saved out of order and with December twice, so both the sorting and the removal of duplicates
  // show.
  for (const char* day : {"2026-12-02", "2026-11-30", "2026-12-01"}) {
    ASSERT_TRUE((*store)->Save(DailyRollupKey(day), doc));
  }
  // A month with only a monthly document must not appear in the result.
  ASSERT_TRUE((*store)->Save(MonthlyRollupKey("2026-10"), doc));
  auto months = RollupMonthsWithDailyDocs(**store);
  ASSERT_TRUE(months) << months.error().Text();
  EXPECT_EQ(*months, (std::vector<std::string>{"2026-11", "2026-12"}));
  auto missing = LoadRollupDoc(**store, DailyRollupKey("2026-12-03"));
  // A document that does not exist is a success holding none, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto found = LoadRollupDoc(**store, DailyRollupKey("2026-12-01"));
  ASSERT_TRUE(found && found->has_value());
}

}  // namespace
}  // namespace quillnest::aistats
