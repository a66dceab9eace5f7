// Parsing of the cron dialect and the next fire time in a zone.
#include "pkg/timer/cron.h"

#include <charconv>
#include <exception>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace quillnest::timer {

namespace {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

Error Err(std::string_view text) { return Error(std::string(text)); }

// The six ASCII blanks are compared by hand, so the answer does not depend on the C locale or on
// the sign of char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only the view shrinks; the characters stay with the caller, so the result lives no longer than
// the text passed in.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, the whole text.
std::optional<long long> ParseInt(std::string_view s) {
  // std::from_chars reads a minus sign but refuses a plus, so the plus is dropped here. The check
  // after it keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over, as in "5x", stops the parse before the end, and a number too big for long long
  // sets ec. Both count as no integer.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Cuts at each separator and keeps empty pieces, so k separators give k + 1 pieces: "1,,2" becomes
// "1", "", "2", and an empty text gives one empty piece. Callers must skip or refuse the empty
// ones. The pieces point into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Whether the text holds digits, optional blanks, '/', optional blanks,
// digits somewhere in it.
bool DivideCheck(std::string_view s) {
  // This looks only at what surrounds a slash, so "1-10/2" passes because of "0/2".
  // CheckCronString still has to parse both sides in full, and there "1-10" fails as an integer.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '/') continue;
    std::size_t l = i;
    while (l > 0 && IsSpace(s[l - 1])) --l;
    std::size_t r = i + 1;
    while (r < s.size() && IsSpace(s[r])) ++r;
    if (l > 0 && IsDigit(s[l - 1]) && r < s.size() && IsDigit(s[r])) return true;
  }
  return false;
}

bool HasDigit(std::string_view s) {
  for (char c : s) {
    if (IsDigit(c)) return true;
  }
  return false;
}

// The lowest value of a field, told from its size alone: days of the month (31) and months (12)
// count from 1, the rest from 0. A value v is kept at bit v - Offset(n), so month 12 sits at bit
// 11.
int Offset(int n) { return (n == 31 || n == 12) ? 1 : 0; }

Result<BitSet> AllValues(int n) {
  switch (n) {
    case 7:
    case 12:
    case 24:
    case 31:
    // Sets the n lowest bits: for n = 7, 128 - 1 = 127. The 1 is 64 bits wide because n goes up to
    // 60, beyond a 32-bit shift.
    case 60: return BitSet((std::uint64_t{1} << n) - 1);
    default: return std::unexpected(Err(kErrPeriod));
  }
}

// The values a, a + b, ... up to the field's maximum; a outside the field
// is a range error.
Result<BitSet> StepValues(long long a, long long b, int n) {
  const int o = Offset(n);
  if (a < o || a > o + n - 1) return std::unexpected(Err(kErrRange));
  BitSet set;
  // b must be above 0 or v would never move on; both calls in CheckCronString check that first.
  // For "2/5" with n = 12, v runs 2, 7, 12 and sets bits 1, 6 and 11.
  for (long long v = a; v <= o + n - 1; v += b) set = set.Set(static_cast<unsigned>(v - o), true);
  return set;
}

// "*/b": the step from the field's minimum.
std::optional<long long> StarStep(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.front() != '*') return std::nullopt;
  s = Trim(s.substr(1));
  if (s.empty() || s.front() != '/') return std::nullopt;
  s = Trim(s.substr(1));
  if (s.empty() || !IsDigit(s.front())) return std::nullopt;
  return ParseInt(s);
}

// The distinct values of a list of numbers and ranges, in first-seen order.
// A field may be long, so a value is looked up in a hash set rather than in
// the list so far.
std::optional<std::vector<long long>> SplitCheck(std::string_view s) {
  std::vector<long long> values;
  std::unordered_set<long long> seen;
  auto add = [&](long long v) {
    if (seen.insert(v).second) values.push_back(v);
  };
  for (std::string_view part : Split(s, ',')) {
    part = Trim(part);
    // Empty items are dropped, so a trailing comma does no harm: " 1 - 3 , 7 ," gives 1, 2, 3, 7.
    if (part.empty()) continue;
    std::vector<long long> nums;
    for (std::string_view piece : Split(part, '-')) {
      piece = Trim(piece);
      // A dash is always a separator here and never a sign. An empty piece beside it is skipped,
      // so "-5" holds the single number 5, and no number in the list is negative.
      if (piece.empty()) continue;
      auto v = ParseInt(piece);
      if (!v) return std::nullopt;
      nums.push_back(*v);
    }
    if (nums.size() == 1) {
      add(nums[0]);
    } else if (nums.size() == 2) {
      if (nums[1] < nums[0]) return std::nullopt;
      // Neither end is negative, so the subtraction cannot overflow. Two numbers more than 64
      // apart cannot both lie in a field of at most 60 values, so keeping the ends is enough, and
      // "5-99999999999" is refused without being spelled out in memory.
      if (nums[1] - nums[0] > 64) {
        // Wider than any field: its ends fail the range check.
        add(nums[0]);
        add(nums[1]);
      } else {
        for (long long v = nums[0]; v <= nums[1]; ++v) add(v);
      }
    } else {
      // Reached by three or more numbers, as in "1-2-3", and by an item with none, such as a lone
      // "-".
      return std::nullopt;
    }
  }
  return values;
}

// Whether the values lie in the field: smallest and largest (0 for an
// empty list) minus the field's offset within 0 to n - 1.
bool CheckMaxMin(const std::vector<long long>& values, int n) {
  const int o = Offset(n);
  long long lo = 0;
  long long hi = 0;
  if (!values.empty()) {
    lo = hi = values.front();
    for (long long v : values) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // The other values lie between these two, so the ends speak for the whole list. With n = 12 the
  // offset is 1: 12 gives 11 and passes, 0 gives -1 and fails.
  return lo - o >= 0 && hi - o <= n - 1;
}

}  // namespace

// A null C string is not nil by this test, since its type is const char*; ConvertIntToString
// handles it apart.
bool IsNil(const CronValue& v) { return !v.has_value() || v.type() == typeid(std::nullptr_t); }

bool IsString(const CronValue& v) {
  return v.type() == typeid(std::string) || v.type() == typeid(std::string_view) || v.type() == typeid(const char*) ||
         v.type() == typeid(char*);
}

// The stored type must be int itself: std::any does not convert, so a long holding 7 is no match.
bool IsInt(const CronValue& v) { return v.type() == typeid(int); }
bool IsBool(const CronValue& v) { return v.type() == typeid(bool); }

Result<std::string> ConvertIntToString(const CronValue& v) {
  // This goes first because an empty std::any reports the type void, which would match none of the
  // tests below and end as a type error.
  if (IsNil(v)) return std::string("?");
  if (v.type() == typeid(std::string)) return std::any_cast<const std::string&>(v);
  if (v.type() == typeid(std::string_view)) return std::string(std::any_cast<std::string_view>(v));
  if (v.type() == typeid(const char*) || v.type() == typeid(char*)) {
    // std::any_cast wants the exact stored type, so a char* has to be taken out as char* before it
    // can be read as const char*.
    const char* p = v.type() == typeid(char*) ? std::any_cast<char*>(v) : std::any_cast<const char*>(v);
    return p == nullptr ? std::string("?") : std::string(p);
  }
  if (IsInt(v)) {
    const int i = std::any_cast<int>(v);
    return i == -1 ? std::string("*") : std::to_string(i);
  }
  if (IsBool(v)) return std::string(std::any_cast<bool>(v) ? "*" : "?");
  return std::unexpected(Err(kErrType));
}

bool IgnoreCheck(std::string_view text) { return Trim(text) == "?"; }
bool EveryCheck(std::string_view text) { return Trim(text) == "*"; }

// Reads blanks, digits, blanks, a capital L and blanks, with nothing after them: " 27 L " gives
// 27. A bare "L" has no digits and gives -1. The number is not range-checked here; ParseCron does
// that, with a different limit for each day field.
long long LastCheck(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < s.size() && IsDigit(s[digits])) ++digits;
  if (digits == 0) return -1;
  std::string_view num = s.substr(0, digits);
  s = s.substr(digits);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  if (s.empty() || s.front() != 'L') return -1;
  s.remove_prefix(1);
  if (!Trim(s).empty()) return -1;
  auto v = ParseInt(num);
  // A number too long for long long counts as "not this form" too, so the text goes on to
  // CheckCronString and ends there as a parse error.
  return v ? *v : -1;
}

Result<BitSet> CheckCronString(std::string_view text, int n) {
  if (EveryCheck(text)) return AllValues(n);
  const int o = Offset(n);
  if (auto b = StarStep(text)) {
    if (*b <= 0) return std::unexpected(Err(kErrParse));
    return StepValues(o, *b, n);
  }
  if (DivideCheck(text)) {
    const std::vector<std::string_view> parts = Split(text, '/');
    if (parts.size() == 2) {
      auto a = ParseInt(Trim(parts[0]));
      auto b = ParseInt(Trim(parts[1]));
      // When a side is no integer or the step is 0, nothing is returned here: "5/0" goes on to the
      // list reader, which cannot parse the slash and reports a parse error.
      if (a && b && *b > 0) return StepValues(*a, *b, n);
    }
  }
  // Without this test a text of commas or blanks would give an empty list, pass the range check in
  // a field that counts from 0 and produce a set that matches nothing.
  if (!HasDigit(text)) return std::unexpected(Err(kErrParse));
  auto values = SplitCheck(text);
  if (!values) return std::unexpected(Err(kErrParse));
  if (!CheckMaxMin(*values, n)) return std::unexpected(Err(kErrRange));
  BitSet set;
  for (long long v : *values) set = set.Set(static_cast<unsigned>(v - o), true);
  return set;
}

// Settles the day mode first, then reads the other four fields. Results are written to spec as
// they are found, so after an error it may be partly filled. spec.loc is not touched.
Status ParseCron(CronSpec& spec, std::string_view second, std::string_view minute, std::string_view hour,
                 std::string_view monthday, std::string_view month, std::string_view weekday) {
  spec.last_month_day = -1;
  if (!IgnoreCheck(monthday)) {
    if (!IgnoreCheck(weekday)) return std::unexpected(Err(kErrNeedOneIgnore));
    spec.use_week_day = false;
    // The "L" form is tried first because CheckCronString does not know it. "0L" also comes in
    // here, so it gets the last-day error and not a parse error.
    if (const long long n = LastCheck(monthday); n >= 0) {
      // The limit keeps the day inside every month: even in a 28-day February, 27L is 28 - 26 =
      // day 2.
      if (n < 1 || n > 27) return std::unexpected(Err(kErrLastDay));
      spec.last_month_day = static_cast<int>(n);
    } else {
      auto set = CheckCronString(monthday, 31);
      if (!set) return std::unexpected(set.error());
      spec.monthday = *set;
    }
  } else {
    if (IgnoreCheck(weekday)) return std::unexpected(Err(kErrTwoIgnore));
    spec.use_week_day = true;
    if (const long long n = LastCheck(weekday); n >= 0) {
      if (n > 6) return std::unexpected(Err(kErrLastWeekDay));
      // The same member holds a weekday in this mode, 0 for Sunday to 6; use_week_day tells
      // readers which meaning applies.
      spec.last_month_day = static_cast<int>(n);
    } else {
      auto set = CheckCronString(weekday, 7);
      if (!set) return std::unexpected(set.error());
      spec.weekday = *set;
    }
  }
  // The table order decides which error is reported when several fields are bad: second, minute,
  // hour, month.
  const struct {
    std::string_view text;
    int n;
    BitSet* out;
  } fields[] = {
      {second, 60, &spec.second}, {minute, 60, &spec.minute}, {hour, 24, &spec.hour}, {month, 12, &spec.month}};
  for (const auto& f : fields) {
    auto set = CheckCronString(f.text, f.n);
    if (!set) return std::unexpected(set.error());
    *f.out = *set;
  }
  return {};
}

// ---- Calendar -------------------------------------------------------------

namespace {

date::year_month_day ToYmd(const CivilDate& d) {
  return date::year_month_day{date::year{d.year}, date::month{d.month}, date::day{d.day}};
}

CivilDate FromYmd(const date::year_month_day& ymd) {
  return CivilDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Going through a count of days lets callers add or subtract across month and year ends and get a
// real date back.
CivilDate FromDays(date::sys_days d) { return FromYmd(date::year_month_day{d}); }

// c_encoding counts from Sunday = 0, the same numbering as the bits of spec.weekday and the
// weekday "L" values.
int WeekdayOf(const CivilDate& d) { return static_cast<int>(date::weekday{date::sys_days{ToYmd(d)}}.c_encoding()); }

}  // namespace

int GetDaysOfMonth(const CivilDate& d) {
  // The day of d is ignored, and the library works out leap years: 29 for February 2024, 28 for
  // February 2100.
  const date::year_month_day_last last{date::year{d.year}, date::month_day_last{date::month{d.month}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

CivilDate GetNextDayStart(const CivilDate& d) { return FromDays(date::sys_days{ToYmd(d)} + date::days{1}); }

CivilDate GetNextMonthsStart(const CivilDate& d, int k) {
  // The months are added to year and month alone and day 1 is put on afterwards. Adding to a full
  // date could give a day that does not exist, such as 30 November plus 3 months.
  const date::year_month ym = date::year{d.year} / date::month{d.month} + date::months{k};
  return FromYmd(ym / date::day{1});
}

CivilDate GetNextMonthStart(const CivilDate& d) { return GetNextMonthsStart(d, 1); }

CivilDate GetNextYearStart(const CivilDate& d) { return CivilDate{d.year + 1, 1, 1}; }

int GetMonthDayByLastWeekDay(const CivilDate& d, int w) {
  const int last = GetDaysOfMonth(d);
  const int last_wd = WeekdayOf(CivilDate{d.year, d.month, static_cast<unsigned>(last)});
  // Counts the days back from the month's end to weekday w. The difference runs from -6 to 6 and %
  // keeps a minus sign, hence the second step. April 2026 ends on Thursday the 30th: for Friday, 4
  // - 5 = -1 becomes 6, giving the 24th.
  return last - (((last_wd - w) % 7) + 7) % 7;
}

CivilDate GetLastDaysOfMonth(const CivilDate& d, int n) {
  const int last = GetDaysOfMonth(d);
  return FromDays(date::sys_days{ToYmd(CivilDate{d.year, d.month, static_cast<unsigned>(last)})} - date::days{n - 1});
}

namespace {

// Restarts of the date search (one per month or year moved on) before it
// gives up: enough for the rarest real date, 29 February after a skipped
// leap year, and bounded for sets that never meet.
constexpr int kMaxDateRestarts = 2000;

// Tests the day fields only; the month is checked separately by the callers.
bool DayMatches(const CronSpec& spec, const CivilDate& d) {
  if (spec.use_week_day) {
    if (spec.last_month_day >= 0) {
      // A weekday is the month's last when a week later falls outside it: 30 + 7 is above 31,
      // while 23 + 7 is not.
      return WeekdayOf(d) == spec.last_month_day && static_cast<int>(d.day) + 7 > GetDaysOfMonth(d);
    }
    return spec.weekday.Get(static_cast<unsigned>(WeekdayOf(d)));
  }
  if (spec.last_month_day >= 0) return d.day == GetLastDaysOfMonth(d, spec.last_month_day).day;
  return spec.monthday.Get(d.day - 1);
}

// Steps `v` on (at least once when `carry_in`), wrapping at `n` with a
// carry, to the first member of `set`.
Status StepTo(const BitSet& set, int n, int& v, bool must_step, bool& carry, std::string_view not_found) {
  // must_step is a copy, so a caller may pass one variable for both it and carry; clearing carry
  // here does not lose the incoming value.
  carry = false;
  if (!must_step && set.Get(static_cast<unsigned>(v))) return {};
  // n steps visit every value once and come back to the start. With the single member 30 and v =
  // 30, a forced step goes all the way round to 30 with a carry. An empty set ends in the error.
  for (int i = 0; i < n; ++i) {
    if (++v == n) {
      v = 0;
      carry = true;
    }
    if (set.Get(static_cast<unsigned>(v))) return {};
  }
  return std::unexpected(Err(not_found));
}

}  // namespace

// Each pass either returns a date in t's month or moves t to the first of a later month or year
// and starts over with the month check on. With month_check false the caller vouches that the
// month of `from` matches.
Result<CivilDate> GetNextDayMonthTime(const CronSpec& spec, const CivilDate& from, bool month_check) {
  CivilDate t = from;
  // 30 February takes three restarts a year (to 1 February, to 1 March, to the next 1 January), so
  // the search gives up after some 660 years.
  for (int restarts = 0; restarts <= kMaxDateRestarts; ++restarts) {
    if (month_check) {
      if (!spec.month.Get(t.month - 1)) {
        unsigned later = t.month + 1;
        while (later <= 12 && !spec.month.Get(later - 1)) ++later;
        // The first of January is not taken as a match: the loop goes round and checks January
        // like any other month.
        t = later <= 12 ? CivilDate{t.year, later, 1} : GetNextYearStart(t);
        month_check = true;
        continue;
      }
    }
    const int days = GetDaysOfMonth(t);
    if (spec.use_week_day) {
      if (spec.last_month_day >= 0) {
        const int d = GetMonthDayByLastWeekDay(t, spec.last_month_day);
        if (d >= static_cast<int>(t.day)) return CivilDate{t.year, t.month, static_cast<unsigned>(d)};
        t = GetNextMonthStart(t);
        month_check = true;
        continue;
      }
      bool restart = false;
      // Seven days in a row hold each weekday once, so running through them without a hit or a
      // month end means the set is empty.
      for (int i = 0; i < 7; ++i) {
        if (spec.weekday.Get(static_cast<unsigned>(WeekdayOf(t)))) return t;
        // Crossing into a new month has to go back to the month check; otherwise "Mondays in
        // November" could answer with a Monday in December.
        if (static_cast<int>(t.day) + 1 > days) {
          t = GetNextMonthStart(t);
          month_check = true;
          restart = true;
          break;
        }
        t.day += 1;
      }
      if (!restart) return std::unexpected(Err(kErrDateSearch));
      continue;
    }
    if (spec.last_month_day >= 0) {
      const CivilDate d = GetLastDaysOfMonth(t, spec.last_month_day);
      if (d.day >= t.day) return d;
    } else {
      // The loop stops at the real length of the month, so day 31 is passed over in April and
      // found in May.
      for (int day = static_cast<int>(t.day); day <= days; ++day) {
        if (spec.monthday.Get(static_cast<unsigned>(day - 1)))
          return CivilDate{t.year, t.month, static_cast<unsigned>(day)};
      }
    }
    t = GetNextMonthStart(t);
    month_check = true;
  }
  return std::unexpected(Err(kErrDateSearch));
}

// ---- Next fire time -------------------------------------------------------

namespace {

using Seconds = std::chrono::seconds;
using Nanos = std::chrono::nanoseconds;
using LocalSeconds = date::local_time<Seconds>;

// The first wall-clock second at or after `start` matching every field.
Result<LocalSeconds> NextWallTime(const CronSpec& spec, LocalSeconds start) {
  const date::local_days day = date::floor<date::days>(start);
  const CivilDate today = FromYmd(date::year_month_day{day});
  const date::hh_mm_ss<Seconds> tod{start - day};
  const bool day_match = DayMatches(spec, today);
  // If today's day does not match, the fire lies on a later day, so the time of day is searched
  // from midnight.
  int h = day_match ? static_cast<int>(tod.hours().count()) : 0;
  int m = day_match ? static_cast<int>(tod.minutes().count()) : 0;
  int s = day_match ? static_cast<int>(tod.seconds().count()) : 0;
  const bool month_mismatch = !spec.month.Get(today.month - 1);
  // When a larger field has to move on, the smaller ones start again from 0. For "0 0,30 9 * * ?"
  // at 13:00:01, hour 13 does not match, so the search yields 09:00 tomorrow; keeping second 1
  // would push the minute on to 30 and give 09:30.
  if (month_mismatch) {
    h = m = s = 0;
  } else if (!spec.hour.Get(static_cast<unsigned>(h))) {
    m = s = 0;
  } else if (!spec.minute.Get(static_cast<unsigned>(m))) {
    s = 0;
  }
  bool carry = false;
  // Seconds go first, and each carry forces the next larger field on by at least one step.
  if (auto st = StepTo(spec.second, 60, s, false, carry, kErrSecondNotFound); !st) return std::unexpected(st.error());
  if (auto st = StepTo(spec.minute, 60, m, carry, carry, kErrMinuteNotFound); !st) return std::unexpected(st.error());
  if (auto st = StepTo(spec.hour, 24, h, carry, carry, kErrHourNotFound); !st) return std::unexpected(st.error());
  CivilDate from = today;
  bool month_check = month_mismatch;
  // A carry out of the hours means today's last match is over; a day that does not match is left
  // in the same way. The month needs a fresh check only if tomorrow is in another month or today's
  // was already wrong.
  if (carry || !day_match) {
    from = GetNextDayStart(today);
    month_check = from.month != today.month || month_mismatch;
  }
  auto date = GetNextDayMonthTime(spec, from, month_check);
  if (!date) return std::unexpected(date.error());
  return LocalSeconds{date::local_days{ToYmd(*date)}} + std::chrono::hours(h) + std::chrono::minutes(m) + Seconds(s);
}

Result<zarvo::base::Time> NextFireIn(const CronSpec& spec, zarvo::base::Time now, const date::time_zone* zone) {
  const date::sys_time<Nanos> now_sys{Nanos(now.UnixNano())};
  const date::local_time<Nanos> local_now = zone->to_local(now_sys);
  LocalSeconds start = date::floor<Seconds>(local_now);
  // A fraction past the second: that second has begun already.
  if (local_now != start) start += Seconds(1);
  // Each round either returns or moves past a daylight-saving overlap
  // whose first pass is over; two suffice, the bound is a guard.
  for (int round = 0; round < 8; ++round) {
    auto wall = NextWallTime(spec, start);
    if (!wall) return std::unexpected(wall.error());
    // A wall time may name one instant, none (a gap) or two (an overlap); the zone data tells
    // which.
    const date::local_info info = zone->get_info(*wall);
    date::sys_seconds fire;
    switch (info.result) {
      case date::local_info::nonexistent:
        fire = info.first.end;  // the end of the gap
        break;
      // info.first holds the offset before the clocks change, so this picks the earlier instant:
      // 01:30 in New York on 1 November 2026 with offset -4 h is 05:30 UTC.
      case date::local_info::ambiguous: fire = date::sys_seconds{wall->time_since_epoch() - info.first.offset}; break;
      default: fire = date::sys_seconds{wall->time_since_epoch() - info.first.offset}; break;
    }
    if (fire >= now_sys) return zarvo::base::Time::Unix(fire.time_since_epoch().count());
    // The wall time's only firing was its first pass, before now: go on
    // from the end of the repeated stretch (or the next second).
    if (info.result == date::local_info::ambiguous) {
      // Jumping to the end of the overlap skips all its repeated wall times at once; an
      // every-second expression would otherwise use up the rounds. In New York at 06:15 UTC that
      // day the search restarts at 02:00 wall time.
      start = std::max(*wall + Seconds(1), LocalSeconds{info.first.end.time_since_epoch() + info.first.offset});
    } else {
      start = *wall + Seconds(1);
    }
  }
  return std::unexpected(Err(kErrDateSearch));
}

}  // namespace

Result<zarvo::base::Time> CronNextTime(const CronSpec& spec, zarvo::base::Time now) {
  const date::time_zone* zone = spec.loc.Zone();
  if (zone == nullptr) return std::unexpected(Error(fmt::format("unknown time zone {}", spec.loc.Name())));
  // The zone library reports a broken zone file by throwing.
  try {
    return NextFireIn(spec, now, zone);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

CronDelay CronExpireFunc(const CronSpec& spec, zarvo::base::Time now) {
  auto next = CronNextTime(spec, now);
  if (!next) {
    fmt::print("{}{}\n", kRecoveredPrefix, next.error().Text());
    // Flushed so that the line shows at once even when standard output is a pipe and buffered.
    std::fflush(stdout);
    return CronDelay{};
  }
  Nanos delay = next->Sub(now);
  // Only a fire time equal to now is raised to 10 ms; a delay of 2 ms stays 2 ms.
  if (delay < Nanos(1)) delay = std::chrono::milliseconds(10);
  return CronDelay{delay, true};
}

}  // namespace quillnest::timer
