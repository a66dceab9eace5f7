// The wheel's cron dialect: six fields (second, minute, hour, day of month,
// month, weekday), exactly one of the two day fields "?", each field "*", a
// list of values and ranges ("1,5-7"), a step ("5/15": 5, 20, 35, 50; "*/10"
// from the field's minimum) or, for the day fields, the "L" forms ("3L": the
// third-last day of the month; weekday "5L": the month's last Friday).
//
// A spec's next fire time is the first wall-clock second at or after now (a
// fraction of a second past it moves on to the next second) that matches
// every field in the expression's zone. A wall time that a daylight-saving gap
// skips fires at the gap's end; one that an overlap repeats fires at its
// first occurrence only; a fire time never lies before now.
#pragma once

#include <any>
#include <chrono>
#include <string>
#include <string_view>

#include "pkg/timer/internal/bitset/bitset.h"
#include "pkg/timer/location.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::timer {

using bitset::BitSet;

// The fixed error texts of the dialect.
inline constexpr std::string_view kErrNeedOneIgnore = "timewheel:must have 1 ? in day or week day";
inline constexpr std::string_view kErrTwoIgnore = "timewheel:cant have 2 ?";
inline constexpr std::string_view kErrLastDay = "timewheel:last day error,must be 1-27";
inline constexpr std::string_view kErrLastWeekDay = "timewheel:last weekday error,must be 0-6";
inline constexpr std::string_view kErrRange = "timewheel:range error";
inline constexpr std::string_view kErrParse = "timewheel:parse error";
inline constexpr std::string_view kErrPeriod = "timewheel:period not exist";
inline constexpr std::string_view kErrType = "type is not correct";
inline constexpr std::string_view kErrSecondNotFound = "timewheel:second not found";
inline constexpr std::string_view kErrMinuteNotFound = "timewheel:minute not found";
inline constexpr std::string_view kErrHourNotFound = "timewheel:hour not found";
inline constexpr std::string_view kErrDateSearch = "iterator out of range";
// The line printed on standard output when a computation or a callback fails.
inline constexpr std::string_view kRecoveredPrefix = "timer: recovered from panic: ";

// A field value as a caller hands it to Cron: a text (std::string,
// std::string_view or a C string), an int (-1 is "*"), a bool (true "*",
// false "?") or nothing (an empty std::any or nullptr: "?"). Any other type
// is refused with "type is not correct".
using CronValue = std::any;

bool IsNil(const CronValue& v);
bool IsString(const CronValue& v);
bool IsInt(const CronValue& v);
bool IsBool(const CronValue& v);
zarvo::base::Result<std::string> ConvertIntToString(const CronValue& v);

// The parsed fields. Bit v of `second`, `minute`, `hour` and `weekday` stands
// for the value v, bit v - 1 of `monthday` and `month` for v.
struct CronSpec {
  BitSet second;
  BitSet minute;
  BitSet hour;
  BitSet monthday;
  BitSet month;
  BitSet weekday;
  // -1 for a plain day set; N of a day-of-month "NL" (1 = last day) or the
  // weekday of a weekday "NL" (the set of the active day field stays empty).
  int last_month_day = -1;
  bool use_week_day = false;
  Location loc;

  bool operator==(const CronSpec&) const = default;
};

// The field checks, each on one field's text.
bool IgnoreCheck(std::string_view text);
bool EveryCheck(std::string_view text);
// N of the "L" form, or -1 when the text is not in that form.
long long LastCheck(std::string_view text);
// One field of range size n (60, 24, 31, 12 or 7) as a value set.
zarvo::base::Result<BitSet> CheckCronString(std::string_view text, int n);

// Fills `spec`'s sets and day mode from the six texts; the first error wins.
zarvo::base::Status ParseCron(CronSpec& spec, std::string_view second, std::string_view minute, std::string_view hour,
                              std::string_view monthday, std::string_view month, std::string_view weekday);

// A calendar date (proleptic Gregorian), month 1 to 12, day 1 to 31.
struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};

// Calendar helpers on dates of the expression's zone.
int GetDaysOfMonth(const CivilDate& d);
CivilDate GetNextDayStart(const CivilDate& d);
CivilDate GetNextMonthStart(const CivilDate& d);
CivilDate GetNextMonthsStart(const CivilDate& d, int k);
CivilDate GetNextYearStart(const CivilDate& d);
// Day of month of the last weekday w (0 = Sunday) of d's month.
int GetMonthDayByLastWeekDay(const CivilDate& d, int w);
// The n-th last day of d's month (n = 1: the last day).
CivilDate GetLastDaysOfMonth(const CivilDate& d, int n);

// The first date from `from` on whose day and month match the expression; with
// `month_check` the month is checked first. Fails with "iterator out of
// range" when no date in a long run of years matches (day 30 in February).
zarvo::base::Result<CivilDate> GetNextDayMonthTime(const CronSpec& spec, const CivilDate& from, bool month_check);

// The next fire time at or after `now` (see the top of this file).
zarvo::base::Result<zarvo::base::Time> CronNextTime(const CronSpec& spec, zarvo::base::Time now);

struct CronDelay {
  std::chrono::nanoseconds delay{0};
  bool ok = false;
};

// The delay from `now` to the next fire time (10 ms when it is now). A
// failure prints "timer: recovered from panic: <text>" on standard output
// and answers ok = false: the node is not armed again.
CronDelay CronExpireFunc(const CronSpec& spec, zarvo::base::Time now);

}  // namespace quillnest::timer
