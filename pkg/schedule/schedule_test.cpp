/*
 * Checks how schedule texts are converted, planned and refused, by running tables of cases through
 * the public functions and comparing results and full error texts. The cron and zone helpers are
 * tested alone first; the large table then sends whole schedules through PlanSchedule and
 * CheckSchedule with a fixed `now`, so no result depends on the real clock. The tests share the
 * process's TZ setting, which is changed while the file's globals are initialized, before main
 * runs the tests. Expectations for schedules without a zone rely on that setting.
 */
#include "pkg/schedule/schedule.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// Schedules are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::schedule {
namespace {

using namespace std::chrono_literals;
using zarvo::base::Time;

// The machine's zone differs from every zone the cases name.
const bool kMachineZone = (setenv("TZ", "Asia/Tokyo", 1), true);

// Unwraps the result without a check, so it is meant for well-formed literals like those in the
// cases.
Time At(std::string_view rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// Covers both ways a day field is opened: a star day of month beside a set weekday becomes "?",
// and otherwise the weekday does. "5L" passes through untouched because the conversion does not
// interpret fields. The last row mixes blanks and a tab, with blanks at both ends, and must still
// split into exactly five words.
TEST(ParseCron6Test, FiveFieldsBecomeTheWheelsSixWithOneDayFieldOpen) {
  const struct {
    std::string text;
    CronFields want;
  } cases[] = {
      {"0 9 * * *", {"0", "0", "9", "*", "*", "?"}},
      {"30 8 * * 1-5", {"0", "30", "8", "?", "*", "1-5"}},
      {"0 18 * * 1,3,5", {"0", "0", "18", "?", "*", "1,3,5"}},
      {"0 9 1 * *", {"0", "0", "9", "1", "*", "?"}},
      {"0 9 1 * ?", {"0", "0", "9", "1", "*", "?"}},
      {"0 12 * * 5L", {"0", "0", "12", "?", "*", "5L"}},
      {"  */15\t0  * 3 *  ", {"0", "*/15", "0", "*", "3", "?"}},
  };
  for (const auto& c : cases) {
    auto got = ParseCron6(c.text);
    // An ASSERT leaves the whole test, so the first refused case also ends the loop; this keeps
    // the dereference below from touching a failed result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A six-field text is refused as well, so a caller cannot supply the seconds field. In the "L" row
// both day fields hold something other than "*" or "?", which is enough for the refusal, whatever
// the wheel thinks of the values.
TEST(ParseCron6Test, RefusesOtherFieldCountsAndBothDayFields) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"0 9 * *", "cron: expected 5 fields, got 4"},
      {"0 0 9 * * *", "cron: expected 5 fields, got 6"},
      {"", "cron: expected 5 fields, got 0"},
      // The 1st and every Monday: the wheel can say only one of them.
      {"0 9 1 * 1", "cron: day of month and weekday cannot both be set"},
      {"0 9 L * 5L", "cron: day of month and weekday cannot both be set"},
  };
  for (const auto& c : cases) {
    auto got = ParseCron6(c.text);
    ASSERT_FALSE(got) << c.text;
    // The whole text is compared, because PlanSchedule embeds it in the error its callers see.
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// The dereferences rely on these names resolving; the Berlin and UTC rows therefore need a zone
// database on the machine. " UTC " shows that the name is trimmed before the lookup, since Name()
// comes back without blanks.
TEST(ResolveLocationTest, NamesTrimmedLocalAndUnknown) {
  EXPECT_TRUE(ResolveLocation("")->IsLocal());
  EXPECT_TRUE(ResolveLocation("Local")->IsLocal());
  EXPECT_EQ(ResolveLocation(" UTC ")->Name(), "UTC");
  EXPECT_EQ(ResolveLocation("Europe/Berlin")->Name(), "Europe/Berlin");
  auto bad = ResolveLocation("Mars/Olympus");
  ASSERT_FALSE(bad);
  // The name appears twice: quoted by ResolveLocation, then again in the loader's own error, which
  // is wrapped.
  EXPECT_EQ(bad.error().Text(), "scheduler: bad timezone \"Mars/Olympus\": unknown time zone Mars/Olympus");
}

// One schedule each: what it arms, or the error the caller sees.
struct PlanCase {
  // Fields a row leaves out stay empty, and an empty Cron or Expression counts as not given.
  domain::TimerSchedule schedule;
  Time now;
  // Compared only for accepted rows; refused rows carry kNone and 0s as fillers.
  SchedulePlan::Kind kind;
  // Measured from the row's `now`. Cron rows expect 0s, since a cron plan leaves its delay at the
  // default.
  Duration delay;
  std::string error;  // empty: accepted
};

// `now` is one hour before New York's spring change, at 01:00 local time. "AT 2027-03-14 05:00:00"
// there is already on summer time, so it is 09:00 UTC, three hours on. The skipped 02:30 stands
// for 07:00 UTC, one hour on. Without a zone, 16:00 is read in Tokyo, nine hours ahead, which is
// 07:00 UTC and again one hour. The overlap row has its own `now`, 05:00 UTC, half an hour before
// the first 01:30.
TEST(PlanScheduleTest, ExpressionsCronAndZones) {
  const Time now = At("2027-03-14T06:00:00Z");
  using K = SchedulePlan::Kind;
  // The year 2318 and 2320 rows sit on either side of the largest delay: 64-bit nanoseconds hold
  // about 292 years, which from March 2027 ends in 2319. In the refusals the outer quote keeps the
  // text as written while the inner one is lowered, hence "Every 5" beside "every 5" and the small
  // "t" in the date. "MON", "7" and "61" pass the five-field conversion and are refused by the
  // wheel's parser, whose text ends the message.
  const PlanCase cases[] = {
      {{.Expression = "every 30 minutes"}, now, K::kInterval, 30min, ""},
      {{.Expression = "Every 2 Hours"}, now, K::kInterval, 2h, ""},
      {{.Expression = "every 1 day"}, now, K::kInterval, 24h, ""},
      {{.Expression = "  every 10 seconds  "}, now, K::kInterval, 10s, ""},
      {{.Expression = "every +5 minutes and more words"}, now, K::kInterval, 5min, ""},
      {{.Expression = "every 0 minutes"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every 0 minutes\": non-positive interval"},
      {{.Expression = "every -5 minutes"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every -5 minutes\": non-positive interval"},
      {{.Expression = "every 5m"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every 5m\": scheduler: unsupported expression: \"every 5m\""},
      {{.Expression = "every 2 weeks"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every 2 weeks\": scheduler: unsupported expression: \"every 2 weeks\""},
      {{.Expression = "every minute"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every minute\": scheduler: unsupported expression: \"every minute\""},
      {{.Expression = "Every 5"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"Every 5\": scheduler: unsupported expression: \"every 5\""},
      {{.Expression = "every +-5 minutes"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every +-5 minutes\": scheduler: unsupported expression: \"every +-5 minutes\""},
      {{.Expression = "every 99999999999999 days"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every 99999999999999 days\": scheduler: unsupported expression: "
       "\"every 99999999999999 days\""},
      {{.Expression = "Daily"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"Daily\": scheduler: unrecognised expression: \"daily\""},
      {{.Expression = "every"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"every\": scheduler: unrecognised expression: \"every\""},
      // "at" times are read in the entry's zone, else the machine's.
      {{.Expression = "at 2027-03-14 08:00:00", .Timezone = "UTC"}, now, K::kOnce, 2h, ""},
      {{.Expression = "AT 2027-03-14 05:00:00", .Timezone = "America/New_York"}, now, K::kOnce, 3h, ""},
      {{.Expression = "at 2027-03-14 16:00:00"}, now, K::kOnce, 1h, ""},
      // The spring gap (02:00 to 03:00 does not exist) reads as its end,
      // 03:00 EDT; the autumn overlap as its first 01:30, EDT.
      {{.Expression = "at 2027-03-14 02:30:00", .Timezone = "America/New_York"}, now, K::kOnce, 1h, ""},
      {{.Expression = "at 2027-11-07 01:30:00", .Timezone = "America/New_York"},
       At("2027-11-07T05:00:00Z"),
       K::kOnce,
       30min,
       ""},
      {{.Expression = "at 2027-03-14 06:00:00", .Timezone = "UTC"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 2027-03-14 06:00:00\": scheduler: time 2027-03-14 06:00:00 is in the past"},
      {{.Expression = "at 2026-01-01 00:00:00", .Timezone = "UTC"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 2026-01-01 00:00:00\": scheduler: time 2026-01-01 00:00:00 is in the past"},
      {{.Expression = "at 2318-01-01 00:00:00", .Timezone = "UTC"},
       now,
       K::kOnce,
       std::chrono::sys_days(std::chrono::year(2318) / 1 / 1) -
           std::chrono::sys_days(std::chrono::year(2027) / 3 / 14) - 6h,
       ""},
      {{.Expression = "at 2320-01-01 00:00:00", .Timezone = "UTC"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 2320-01-01 00:00:00\": scheduler: time 2320-01-01 00:00:00 is too far away"},
      {{.Expression = "at 9999-12-31 23:59:59", .Timezone = "UTC"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 9999-12-31 23:59:59\": scheduler: time 9999-12-31 23:59:59 is too far away"},
      {{.Expression = "at 2027-02-29 10:00:00"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 2027-02-29 10:00:00\": scheduler: bad time \"2027-02-29 10:00:00\": parsing time "
       "\"2027-02-29 10:00:00\": day out of range"},
      {{.Expression = "at 2027-03-14T10:00:00"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 2027-03-14T10:00:00\": scheduler: bad time \"2027-03-14t10:00:00\": parsing time "
       "\"2027-03-14t10:00:00\": want YYYY-MM-DD HH:MM:SS"},
      {{.Expression = "at 2027-03-14 24:00:00"},
       now,
       K::kNone,
       0s,
       "scheduler: expression \"at 2027-03-14 24:00:00\": scheduler: bad time \"2027-03-14 24:00:00\": parsing time "
       "\"2027-03-14 24:00:00\": hour out of range"},
      {{.Expression = "every 1 hour", .Timezone = "Nowhere/Town"},
       now,
       K::kNone,
       0s,
       "scheduler: bad timezone \"Nowhere/Town\": unknown time zone Nowhere/Town"},
      // Cron wins over an expression; the wheel checks the fields.
      {{.Cron = "0 9 * * *", .Expression = "daily", .Timezone = "Europe/Berlin"}, now, K::kCron, 0s, ""},
      {{.Cron = "0 9 * * * *"}, now, K::kNone, 0s, "scheduler: cron \"0 9 * * * *\": cron: expected 5 fields, got 6"},
      {{.Cron = "0 9 1 * 1"},
       now,
       K::kNone,
       0s,
       "scheduler: cron \"0 9 1 * 1\": cron: day of month and weekday cannot both be set"},
      {{.Cron = "0 9 * * MON"}, now, K::kNone, 0s, "scheduler: cron \"0 9 * * MON\": timewheel:parse error"},
      {{.Cron = "0 9 * * 7"}, now, K::kNone, 0s, "scheduler: cron \"0 9 * * 7\": timewheel:range error"},
      {{.Cron = "61 9 * * *"}, now, K::kNone, 0s, "scheduler: cron \"61 9 * * *\": timewheel:range error"},
      {{.Cron = "0 9 * * *", .Timezone = "Bad/Zone"},
       now,
       K::kNone,
       0s,
       "scheduler: bad timezone \"Bad/Zone\": unknown time zone Bad/Zone"},
      // Neither text: kept, nothing to arm.
      {{.Timezone = "UTC"}, now, K::kNone, 0s, ""},
  };
  for (const PlanCase& c : cases) {
    // Joins the three texts so that a failure message identifies its row.
    const std::string name = c.schedule.Cron + "|" + c.schedule.Expression + "|" + c.schedule.Timezone;
    auto plan = PlanSchedule(c.schedule, c.now);
    // Both calls get the same schedule and instant, so they have to agree on acceptance and, for a
    // refusal, on the exact text.
    Status check = CheckSchedule(c.schedule, c.now);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan) << name;
      EXPECT_EQ(plan.error().Text(), c.error) << name;
      ASSERT_FALSE(check) << name;
      EXPECT_EQ(check.error().Text(), c.error) << name;
      // A refused row ends here, since there is no plan to read below.
      continue;
    }
    ASSERT_TRUE(plan) << name << ": " << plan.error().Text();
    EXPECT_TRUE(check) << name;
    EXPECT_EQ(plan->kind, c.kind) << name;
    // Exact equality is possible because `now` is fixed and the delay is computed from it alone.
    EXPECT_EQ(plan->delay, c.delay) << name;
  }
}

// The table compares only kind and delay, so this test looks at what else a cron plan carries: the
// converted six fields, not the original text, and the zone its matches are searched in.
TEST(PlanScheduleTest, ACronPlanCarriesItsFieldsAndZone) {
  auto plan = PlanSchedule({.Cron = "30 8 * * 1-5", .Timezone = "Europe/Berlin"}, At("2027-03-14T06:00:00Z"));
  ASSERT_TRUE(plan);
  // The parentheses around the expected value keep the macro from splitting the braced list at its
  // commas.
  EXPECT_EQ(plan->cron, (CronFields{"0", "30", "8", "?", "*", "1-5"}));
  EXPECT_EQ(plan->loc.Name(), "Europe/Berlin");
}

// "bad" is a single word and fails the five-field count even with Enabled false. The second line
// shows that a valid disabled schedule still passes, so the refusal comes from the text and not
// from the flag.
TEST(PlanScheduleTest, CheckingIgnoresWhetherTheScheduleIsEnabled) {
  EXPECT_FALSE(CheckSchedule({.Cron = "bad", .Enabled = false}, At("2027-03-14T06:00:00Z")));
  EXPECT_TRUE(CheckSchedule({.Cron = "0 9 * * *", .Enabled = false}, At("2027-03-14T06:00:00Z")));
}

}  // namespace
}  // namespace quillnest::schedule
