/*
 * Checks the cron code from single field texts up to fire times in real zones. The lower tests
 * compare bit sets and error texts from tables; the upper ones build a CronSpec with Spec, run it
 * through CronNextTime or CronExpireFunc at a fixed instant and compare the answer with a written
 * one or with a scan. No test reads the clock, since `now` is always passed in. Several tests
 * change the process-wide TZ variable through ScopedTZ, which restores it at the end of its scope,
 * so they must not run in parallel threads of one process.
 */
#include "pkg/timer/cron.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/timer/testing/cron_oracle.h"

namespace quillnest::timer {
namespace {

using zarvo::base::Time;

// Unwraps the result without a check, so it is meant for literals known to be well formed.
Time At(std::string_view rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

Location Zone(std::string_view name) { return Location::Load(name).value(); }

// Sets TZ for the scope of a test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    // The value is copied into a string at once, because the setenv that follows may invalidate
    // the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
  }
  ~ScopedTZ() {
    // A variable that was not set is removed again rather than set to an empty text; programs can
    // tell the two apart.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set before the scope began.
  std::optional<std::string> old_;
};

// "s m h dom mon wd" split at blanks.
CronSpec Spec(std::string_view text, Location loc = Location::UTC()) {
  std::vector<std::string> f;
  std::string cur;
  for (char c : text) {
    if (c == ' ') {
      // Only text that has been gathered is pushed, so several blanks in a row make no empty field
      // and the table rows below can be padded.
      if (!cur.empty()) f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last field has no blank after it to close it.
  if (!cur.empty()) f.push_back(cur);
  EXPECT_EQ(f.size(), 6U) << text;
  CronSpec spec;
  // ParseCron does not touch the zone, so it can be set before the fields are parsed.
  spec.loc = loc;
  auto st = ParseCron(spec, f[0], f[1], f[2], f[3], f[4], f[5]);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().Text());
  return spec;
}

// Takes bit positions, not field values. For seconds, minutes, hours and weekdays the two are
// equal; for days and months the bit is one lower, so December is Bits({11}).
std::uint64_t Bits(std::initializer_list<unsigned> values) {
  std::uint64_t b = 0;
  for (unsigned v : values) b |= std::uint64_t{1} << v;
  return b;
}

TEST(CronConvertTest, FieldValuesBecomeTexts) {
  // The refused rows show that the type held in the std::any counts, not the value: an int 7
  // becomes "7", but 7L and a 64-bit 7 are turned down. A null const char* is accepted and reads
  // as "?", just like nullptr and an empty value.
  const struct {
    CronValue value;
    const char* want;  // nullptr: "type is not correct"
  } cases[] = {
      {CronValue(std::string("5-10")), "5-10"},
      {CronValue("*/5"), "*/5"},
      {CronValue(std::string_view("?")), "?"},
      {CronValue(7), "7"},
      {CronValue(0), "0"},
      {CronValue(-1), "*"},
      {CronValue(true), "*"},
      {CronValue(false), "?"},
      {CronValue(), "?"},
      {CronValue(nullptr), "?"},
      {CronValue(static_cast<const char*>(nullptr)), "?"},
      {CronValue(7L), nullptr},
      {CronValue(std::int64_t{7}), nullptr},
      {CronValue(1.5), nullptr},
      {CronValue(std::vector<int>{1}), nullptr},
  };
  for (const auto& c : cases) {
    auto got = ConvertIntToString(c.value);
    if (c.want == nullptr) {
      // With no expected text to print, the type name is what identifies a failing row.
      ASSERT_FALSE(got.has_value()) << c.value.type().name();
      EXPECT_EQ(got.error().Text(), kErrType);
    } else {
      ASSERT_TRUE(got.has_value()) << c.want;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CronFieldTest, FormsAndErrors) {
  // Bits 0 to 59, the full set of a field of 60. The shift is done in 64 bits because 60 is beyond
  // a 32-bit type.
  const std::uint64_t all60 = (std::uint64_t{1} << 60) - 1;
  const struct {
    const char* text;
    int n;
    std::uint64_t bits;  // when err is empty
    std::string_view err = {};
  } cases[] = {
      {"*", 60, all60},
      {" * ", 7, 127},
      {"*", 12, 4095},
      {"*", 24, (1U << 24) - 1},
      {"*", 31, (std::uint64_t{1} << 31) - 1},
      {"5", 60, Bits({5})},
      {"1,1,2", 60, Bits({1, 2})},
      {"-5", 60, Bits({5})},
      {" 1 - 3 , 7 ,", 60, Bits({1, 2, 3, 7})},
      {"1,4-6", 7, Bits({1, 4, 5, 6})},
      {"1,5-7", 7, 0, kErrRange},
      {"12", 12, Bits({11})},
      {"1", 31, Bits({0})},
      {"0/15", 60, Bits({0, 15, 30, 45})},
      {"5/15", 60, Bits({5, 20, 35, 50})},
      {"5 / 15", 60, Bits({5, 20, 35, 50})},
      {"*/20", 60, Bits({0, 20, 40})},
      {"*/10", 31, Bits({0, 10, 20, 30})},
      {"1/2", 12, Bits({0, 2, 4, 6, 8, 10})},
      {"2/5", 12, Bits({1, 6, 11})},
      {"1/2", 31, Bits({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30})},
      {"59/30", 60, Bits({59})},
      {"5-3", 60, 0, kErrParse},
      {"60", 60, 0, kErrRange},
      {"0", 12, 0, kErrRange},
      {"0", 31, 0, kErrRange},
      {"7", 7, 0, kErrRange},
      {"24", 24, 0, kErrRange},
      {"0-3", 12, 0, kErrRange},
      {"0-100", 60, 0, kErrRange},
      {"5-99999999999", 24, 0, kErrRange},
      {"60/5", 60, 0, kErrRange},
      {"0/5", 31, 0, kErrRange},
      {"13/1", 12, 0, kErrRange},
      {"99999999999999999999", 60, 0, kErrParse},
      {"5/0", 60, 0, kErrParse},
      {"*/0", 60, 0, kErrParse},
      {"1-10/2", 60, 0, kErrParse},
      {"MON", 7, 0, kErrParse},
      {"JAN", 12, 0, kErrParse},
      {"L", 31, 0, kErrParse},
      {"LW", 31, 0, kErrParse},
      {"5#2", 7, 0, kErrParse},
      {"1-2-3", 60, 0, kErrParse},
      {"", 60, 0, kErrParse},
      {"?", 60, 0, kErrParse},
      {"1,x", 60, 0, kErrParse},
  };
  for (const auto& c : cases) {
    auto got = CheckCronString(c.text, c.n);
    if (c.err.empty()) {
      // ASSERT ends the test at the first bad row, since the next line reads the value and would
      // have none to read.
      ASSERT_TRUE(got.has_value()) << '"' << c.text << "\": " << got.error().Text();
      EXPECT_EQ(got->Bits(), c.bits) << '"' << c.text << "\" got " << got->Print();
    } else {
      ASSERT_FALSE(got.has_value()) << '"' << c.text << "\" gave " << got->Print();
      EXPECT_EQ(got.error().Text(), c.err) << '"' << c.text << '"';
    }
  }
  // 10 is not one of the five field sizes, so even "*" has no meaning for it.
  EXPECT_EQ(CheckCronString("*", 10).error().Text(), kErrPeriod);
}

TEST(CronFieldTest, AFieldOfManyItemsIsReadInOnePass) {
  // Both texts end in a comma, which leaves an empty last item that the parser skips.
  std::string distinct, repeated;
  // Read value by value against the list so far, a million take hours.
  for (int i = 0; i < 1000000; ++i) {
    distinct += fmt::format("{},", i);
    repeated += fmt::format("{},", i % 60);
  }
  // The whole list is gathered before the range check, so all million values pass through the
  // duplicate lookup before 999999 is refused. This is the case where a slow lookup would show.
  auto got = CheckCronString(distinct, 60);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), kErrRange);
  // Here the million items shrink to the 60 values 0 to 59, so the field is valid and every bit is
  // set.
  got = CheckCronString(repeated, 60);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Bits(), (std::uint64_t{1} << 60) - 1);
}

TEST(CronParseTest, DayFieldsAndErrorOrder) {
  // Each row holds six texts in the order second, minute, hour, day of month, month, weekday. Rows
  // with several bad fields fix which one is reported: with second "0", minute "x" and hour "24",
  // the minute's parse error comes out before the hour's range error. 7 is refused as a weekday
  // both alone and in the "L" form, as Sunday is 0 only.
  const struct {
    const char* f[6];
    std::string_view err;  // empty: parses
    bool use_week_day = false;
    int last = -1;
  } cases[] = {
      {{"0", "0", "0", "*", "*", "?"}, {}, false, -1},
      {{"0", "0", "0", "?", "*", "1-5"}, {}, true, -1},
      {{"0", "0", "0", "1L", "*", "?"}, {}, false, 1},
      {{"0", "0", "0", " 27 L ", "*", "?"}, {}, false, 27},
      {{"0", "0", "0", "?", "*", "5L"}, {}, true, 5},
      {{"0", "0", "0", "?", "*", "0L"}, {}, true, 0},
      {{"0", "0", "0", "?", "*", "?"}, kErrTwoIgnore},
      {{"0", "0", "0", "*", "*", "*"}, kErrNeedOneIgnore},
      {{"0", "0", "0", "1", "*", "1"}, kErrNeedOneIgnore},
      {{"0", "0", "0", "28L", "*", "?"}, kErrLastDay},
      {{"0", "0", "0", "0L", "*", "?"}, kErrLastDay},
      {{"0", "0", "0", "?", "*", "7L"}, kErrLastWeekDay},
      {{"0", "0", "0", "?", "*", "7"}, kErrRange},
      {{"0", "0", "0", "L", "*", "?"}, kErrParse},
      {{"0", "0", "0", "?", "*", "L"}, kErrParse},
      {{"0", "0", "0", "?", "*", "5#3"}, kErrParse},
      {{"0", "0", "0", "0", "*", "?"}, kErrRange},
      // The day fields are checked first, then second, minute, hour, month.
      {{"60", "x", "0", "?", "*", "?"}, kErrTwoIgnore},
      {{"60", "x", "0", "1", "0", "?"}, kErrRange},
      {{"0", "x", "24", "1", "0", "?"}, kErrParse},
      {{"0", "0", "24", "1", "0", "?"}, kErrRange},
      {{"0", "0", "0", "1", "13", "?"}, kErrRange},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row, so nothing parsed earlier can make a later row pass.
    CronSpec spec;
    auto st = ParseCron(spec, c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5]);
    const std::string name = fmt::format("{} {} {} {} {} {}", c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5]);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << name << ": " << st.error().Text();
      EXPECT_EQ(spec.use_week_day, c.use_week_day) << name;
      EXPECT_EQ(spec.last_month_day, c.last) << name;
      if (c.last >= 0) {
        // An "L" field keeps its number in last_month_day and adds no members to the day set in
        // use; a set bit here would mean the text was also read as a list.
        EXPECT_TRUE(spec.use_week_day ? spec.weekday.Empty() : spec.monthday.Empty()) << name;
      }
    } else {
      ASSERT_FALSE(st.has_value()) << name;
      EXPECT_EQ(st.error().Text(), c.err) << name;
    }
  }
}

TEST(CronCalendarTest, MonthArithmetic) {
  EXPECT_EQ(GetDaysOfMonth({2024, 2, 10}), 29);
  // 2100 divides by 100 but not by 400, so it is no leap year.
  EXPECT_EQ(GetDaysOfMonth({2100, 2, 1}), 28);
  EXPECT_EQ(GetDaysOfMonth({2026, 4, 30}), 30);
  EXPECT_EQ(GetDaysOfMonth({2026, 12, 1}), 31);
  EXPECT_EQ(GetNextDayStart({2026, 12, 31}), (CivilDate{2027, 1, 1}));
  // The day after 28 February depends on the year; in leap year 2024 it is the 29th.
  EXPECT_EQ(GetNextDayStart({2024, 2, 28}), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(GetNextMonthStart({2026, 12, 15}), (CivilDate{2027, 1, 1}));
  // Starting on the 30th and passing into February shows that the day is dropped and not carried
  // into a month without it.
  EXPECT_EQ(GetNextMonthsStart({2026, 11, 30}, 3), (CivilDate{2027, 2, 1}));
  EXPECT_EQ(GetNextYearStart({2026, 5, 5}), (CivilDate{2027, 1, 1}));
  // January 2026 ends on a Saturday: its last Friday is the 30th, its last
  // Saturday the 31st, its last Sunday the 25th.
  EXPECT_EQ(GetMonthDayByLastWeekDay({2026, 1, 3}, 5), 30);
  // The month's final day is itself the weekday asked for, so the count back is 0.
  EXPECT_EQ(GetMonthDayByLastWeekDay({2026, 1, 3}, 6), 31);
  EXPECT_EQ(GetMonthDayByLastWeekDay({2026, 1, 3}, 0), 25);
  EXPECT_EQ(GetLastDaysOfMonth({2026, 2, 1}, 1), (CivilDate{2026, 2, 28}));
  EXPECT_EQ(GetLastDaysOfMonth({2026, 2, 1}, 3), (CivilDate{2026, 2, 26}));
  // The largest N allowed, in a 29-day month: 29 - 26 = day 3, still in the same month.
  EXPECT_EQ(GetLastDaysOfMonth({2024, 2, 1}, 27), (CivilDate{2024, 2, 3}));
}

TEST(CronNextTest, ExpectedFireTimes) {
  // None of the rows uses Tokyo, so code that took the machine's zone for the expression's would
  // miss the expected times by hours.
  const ScopedTZ tz("Asia/Tokyo");
  const Location ny = Zone("America/New_York");
  // Times are given in UTC whatever the row's zone. 09:00 in Kolkata is 03:30 UTC (5 h 30 min
  // ahead), and 09:00 in Berlin in June is 07:00 UTC (2 h ahead). For New York the offset is -4 h
  // in summer and -5 h in winter, so 01:30 is 05:30 UTC on 1 November 2026, in its first pass, and
  // 06:30 UTC the day after.
  const struct {
    const char* spec;
    Location loc;
    const char* now;
    const char* want;
  } cases[] = {
      // Day 29 of February only in leap years; day 31 only in long months.
      {"0 0 0 29 2 ?", Location::UTC(), "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 12 31 * ?", Location::UTC(), "2026-04-01T00:00:00Z", "2026-05-31T12:00:00Z"},
      {"0 0 0 3L * ?", Location::UTC(), "2026-02-01T00:00:00Z", "2026-02-26T00:00:00Z"},
      {"0 0 0 1L * ?", Location::UTC(), "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0 0 10 ? * 5L", Location::UTC(), "2026-01-01T00:00:00Z", "2026-01-30T10:00:00Z"},
      // An "L" day counts on the day itself while its time is ahead.
      {"0 0 17 ? * 5L", Location::UTC(), "2026-01-30T08:00:00Z", "2026-01-30T17:00:00Z"},
      {"0 0 17 1L * ?", Location::UTC(), "2026-01-31T08:00:00Z", "2026-01-31T17:00:00Z"},
      {"0 0 17 1L * ?", Location::UTC(), "2026-01-31T18:00:00Z", "2026-02-28T17:00:00Z"},
      // A fraction steps the second only while the time of day starts now.
      {"0 0,30 9 * * ?", Location::UTC(), "2026-05-05T13:00:00.5Z", "2026-05-06T09:00:00Z"},
      {"0 0,30 9 * * ?", Location::UTC(), "2026-05-05T09:00:00.5Z", "2026-05-05T09:30:00Z"},
      {"0 0 12 * * ?", Location::UTC(), "2026-05-05T12:00:00Z", "2026-05-05T12:00:00Z"},
      {"0 0 12 * * ?", Location::UTC(), "2026-05-05T12:00:00.01Z", "2026-05-06T12:00:00Z"},
      // Steps from the value written.
      {"0 5/15 * * * ?", Location::UTC(), "2026-05-05T12:06:00Z", "2026-05-05T12:20:00Z"},
      {"0 0 0 1/2 * ?", Location::UTC(), "2026-01-30T01:00:00Z", "2026-01-31T00:00:00Z"},
      // Another zone's wall time, whatever the machine's zone.
      {"0 0 9 * * ?", Zone("Europe/Berlin"), "2026-06-01T00:00:00Z", "2026-06-01T07:00:00Z"},
      {"0 0 9 * * ?", Zone("Asia/Kolkata"), "2026-06-01T00:00:00Z", "2026-06-01T03:30:00Z"},
      // New York's spring gap: 02:30 fires at 03:00 EDT, then 02:30 again.
      {"0 30 2 * * ?", ny, "2026-03-08T05:00:00Z", "2026-03-08T07:00:00Z"},
      {"0 30 2 * * ?", ny, "2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"},
      // The autumn overlap: 01:30 fires at its first pass only.
      {"0 30 1 * * ?", ny, "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
      {"0 30 1 * * ?", ny, "2026-11-01T05:30:00.01Z", "2026-11-02T06:30:00Z"},
      {"0 30 1 * * ?", ny, "2026-11-01T06:15:00Z", "2026-11-02T06:30:00Z"},
      {"0 * * * * ?", ny, "2026-11-01T06:15:30Z", "2026-11-01T07:00:00Z"},
  };
  for (const auto& c : cases) {
    const CronSpec spec = Spec(c.spec, c.loc);
    auto got = CronNextTime(spec, At(c.now));
    ASSERT_TRUE(got.has_value()) << c.spec << " at " << c.now << ": " << got.error().Text();
    // Compared down to the nanosecond, so a fraction left over from `now` would show up.
    EXPECT_EQ(got->FormatRFC3339Nano(), At(c.want).FormatRFC3339Nano())
        << c.spec << " in " << c.loc.Name() << " at " << c.now;
  }
}

TEST(CronNextTest, DelayAtTheSecondIsTenMilliseconds) {
  const CronSpec spec = Spec("0 0 12 * * ?");
  const CronDelay at = CronExpireFunc(spec, At("2026-05-05T12:00:00Z"));
  EXPECT_TRUE(at.ok);
  // The fire time equals now, so the true delay is 0 and the 10 ms stand in for it.
  EXPECT_EQ(at.delay, std::chrono::milliseconds(10));
  const CronDelay after = CronExpireFunc(spec, At("2026-05-05T12:00:00.01Z"));
  EXPECT_TRUE(after.ok);
  // Ten milliseconds past noon, today's firing is over. The next is noon tomorrow, that is 24 h
  // less the 10 ms already gone.
  EXPECT_EQ(after.delay, std::chrono::hours(24) - std::chrono::milliseconds(10));
}

TEST(CronNextTest, DatesThatNeverComeEndTheSearchWithOneLine) {
  // Both expressions parse, because each field is valid by itself; only the calendar search finds
  // that February has no 30th and that months 4, 6, 9 and 11 have no 31st.
  for (const char* text : {"0 0 0 30 2 ?", "0 0 0 31 4,6,9,11 ?"}) {
    const CronSpec spec = Spec(text);
    ::testing::internal::CaptureStdout();
    // This call is the only code run while standard output is captured, so the text compared below
    // is its output alone.
    const CronDelay d = CronExpireFunc(spec, At("2026-01-01T00:00:00Z"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.ok) << text;
    // The whole output is compared, which also rules out a second line.
    EXPECT_EQ(out, "timer: recovered from panic: iterator out of range\n") << text;
  }
}

TEST(CronNextTest, MachineZoneFollowsTZ) {
  // Built once, before the loop changes TZ. The test passes only if the machine's zone is looked
  // up when the fire time is computed and not kept from when the spec was made.
  const CronSpec local = Spec("0 0 9 * * ?", Location());
  for (const char* name : {"America/New_York", "Europe/Berlin", "Asia/Kolkata", "UTC"}) {
    // Declared inside the loop, so each round puts the old TZ back before the next one sets its
    // own.
    const ScopedTZ tz(name);
    const CronSpec named = Spec("0 0 9 * * ?", Zone(name));
    EXPECT_EQ(CronNextTime(local, At("2026-07-01T00:00:00Z"))->FormatRFC3339(),
              CronNextTime(named, At("2026-07-01T00:00:00Z"))->FormatRFC3339())
        << name;
  }
}

// Every expression at every instant in every zone agrees with the scan.
TEST(CronNextTest, AgreesWithBruteForceScan) {
  // Sydney is not among the zones tested, so a result that leaned on the machine's zone would
  // disagree with the scan.
  const ScopedTZ tz("Australia/Sydney");
  // A mix of plain times, steps, lists, both "L" forms and rare dates. The ones at 01:30, 02:00
  // and 02:30 fall on wall times that clock changes skip or repeat.
  const char* const specs[] = {
      "0 0 0 * * ?",  "30 15 10 * * ?", "0 */15 * * * ?",       "0 0 12 ? * 1-5",      "0 0 2 * * ?",
      "0 30 2 * * ?", "0 30 1 * * ?",   "0 0 0 1L * ?",         "0 0 18 3L * ?",       "0 0 17 ? * 5L",
      "0 0 0 29 2 ?", "0 0 9 31 * ?",   "5/20 1/7 3/5 ? * 0,6", "0 0,30 9 * * ?",      "15 45 23 15 1/3 ?",
      "* * * * * ?",  "0 0 0 ? 11 0",   "0 0 3 ? * 0L",         "0 0 2,3 * 3,10,11 ?", "59 59 23 1L 12 ?",
  };
  // Many of these sit just before, on or after the 2026 clock changes: 07:00 UTC on 8 March and
  // 06:00 UTC on 1 November for New York, 01:00 UTC on 29 March and 25 October for Berlin. The
  // rest cover month ends, a leap February, the turn of the year and fractions of a second.
  const char* const instants[] = {
      "2026-01-30T08:00:00Z", "2026-03-08T06:59:59.5Z",   "2026-03-08T07:00:00Z", "2026-03-29T00:30:00Z",
      "2026-03-29T01:00:00Z", "2026-10-25T00:30:00Z",     "2026-10-25T01:15:00Z", "2026-11-01T05:15:00Z",
      "2026-11-01T06:15:30Z", "2026-12-31T23:59:59.999Z", "2024-02-28T12:00:00Z", "2025-06-15T13:00:00.5Z",
      "2026-02-28T23:00:00Z", "2026-10-31T20:45:00Z",
  };
  const char* const zones[] = {"America/New_York", "Europe/Berlin", "Asia/Kolkata", "UTC"};
  for (const char* zone : zones) {
    // 4 zones, 20 expressions and 14 instants make 1120 comparisons.
    for (const char* text : specs) {
      const CronSpec spec = Spec(text, Zone(zone));
      for (const char* now : instants) {
        // The expected answer comes from the scan helper and not from a table, so adding an
        // expression or an instant needs no hand-worked result.
        auto want = testing::ScanNextFire(spec, At(now));
        auto got = CronNextTime(spec, At(now));
        // Every expression in the list has a date to find, so a scan that comes back empty is a
        // failure too.
        ASSERT_TRUE(want.has_value()) << text;
        ASSERT_TRUE(got.has_value()) << text << " in " << zone << " at " << now << ": " << got.error().Text();
        EXPECT_EQ(got->FormatRFC3339(), want->FormatRFC3339()) << text << " in " << zone << " at " << now;
      }
    }
  }
}

TEST(LocationTest, LoadsByNameAndRefusesUnknown) {
  EXPECT_EQ(Zone("Europe/Berlin").Name(), "Europe/Berlin");
  EXPECT_TRUE(Location::Load("").value().IsLocal());
  // A default-made Location is the machine's zone; MachineZoneFollowsTZ builds its spec on this.
  EXPECT_EQ(Location().Name(), "Local");
  auto bad = Location::Load("Mars/Olympus");
  ASSERT_FALSE(bad.has_value());
  // The wording matches the error CronNextTime gives for a location without zone data.
  EXPECT_EQ(bad.error().Text(), "unknown time zone Mars/Olympus");
}

}  // namespace
}  // namespace quillnest::timer
