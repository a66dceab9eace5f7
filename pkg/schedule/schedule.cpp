// Schedule texts: cron conversion, expressions and zones.
#include "pkg/schedule/schedule.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "pkg/timer/cron.h"
#include "pkg/timer/timer.h"
#include "zarvo/base/text.h"

namespace quillnest::schedule {

namespace zb = zarvo::base;

namespace {

// The trailing blank is part of the match: expressions are trimmed before the test, so a bare
// "every" falls through to the unrecognised error, and a match has text after the prefix.
constexpr std::string_view kEveryPrefix = "every ";
constexpr std::string_view kAtPrefix = "at ";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of a text between runs of white space.
std::vector<std::string_view> Fields(std::string_view text) {
  // The words are views into `text`, so the characters behind it must outlive the returned vector.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !IsSpace(text[j])) ++j;
    // Blanks at the end of the text leave j equal to i, and without this test they would add an
    // empty last word and upset the field count in ParseCron6.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer with an optional sign, nothing else.
bool ParseInt(std::string_view word, std::int64_t& out) {
  // std::from_chars takes a leading minus but no plus, so one plus is removed here. The check
  // after it refuses "+-5", which would otherwise read as -5.
  const bool plus = !word.empty() && word.front() == '+';
  if (plus) word.remove_prefix(1);
  if (word.empty() || (plus && word.front() == '-')) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  // The end test refuses a number with a tail: "5m" parses as 5 but stops before the "m". A value
  // too large for 64 bits fails through `ec`. `out` may already be written when the result is
  // false.
  return ec == std::errc() && end == word.data() + word.size();
}

zb::Error Unsupported(std::string_view lowered) {
  return zb::Errorf("scheduler: unsupported expression: {}", zb::Quote(lowered));
}

// "every " removed; `lowered` is the whole expression for the error.
Result<Duration> ParseEvery(std::string_view rest, std::string_view lowered) {
  // Only the first two words are read; later ones are ignored, so "every 5 minutes or so" is five
  // minutes.
  const std::vector<std::string_view> words = Fields(zb::TrimSpace(rest));
  if (words.size() < 2) return zb::Fail(Unsupported(lowered));
  std::int64_t n = 0;
  if (!ParseInt(words[0], n)) return zb::Fail(Unsupported(lowered));
  const std::string_view unit = words[1];
  Duration per{0};
  if (unit == "second" || unit == "seconds") {
    per = std::chrono::seconds(1);
  } else if (unit == "minute" || unit == "minutes") {
    per = std::chrono::minutes(1);
  } else if (unit == "hour" || unit == "hours") {
    per = std::chrono::hours(1);
  } else if (unit == "day" || unit == "days") {
    per = std::chrono::hours(24);
  } else {
    return zb::Fail(Unsupported(lowered));
  }
  // An interval past the clock's range is no schedule either.
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / per.count();
  // The bound is checked before multiplying because signed overflow is undefined. Counted in
  // nanoseconds, a day gives a limit of 106751, so "every 106751 days" passes and "every 106752
  // days" is refused.
  if (n > limit || n < -limit) return zb::Fail(Unsupported(lowered));
  // Zero and negative counts pass through here; PlanSchedule refuses them with its own message.
  return per * n;
}

// Reads n characters from `at` without a bounds check, so the caller must know that the text is
// long enough.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS" exactly, as a local time.
Result<date::local_seconds> ParseLocal(std::string_view text) {
  auto bad = [&](std::string_view why) { return zb::Fail(zb::Errorf("parsing time {}: {}", zb::Quote(text), why)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test has to stay first: the && chain stops there for a short text, before any index
  // or Digits call reads past its end.
  const bool shape = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
                     text[16] == ':' && Digits(text, 0, 4, y) && Digits(text, 5, 2, mo) && Digits(text, 8, 2, d) &&
                     Digits(text, 11, 2, h) && Digits(text, 14, 2, mi) && Digits(text, 17, 2, s);
  if (!shape) return bad("want YYYY-MM-DD HH:MM:SS");
  if (mo < 1 || mo > 12) return bad("month out of range");
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // ok() knows the length of the month and leap years: 2028-02-29 passes, 2027-02-29 does not.
  if (d < 1 || !ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (s > 59) return bad("second out of range");
  return date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// The instant a local time of `loc` stands for.
zb::Time ToInstant(date::local_seconds local, const timer::Location& loc) {
  // `sys` starts as the local reading with no offset applied, and keeps that value when the
  // location has no zone.
  const date::time_zone* zone = loc.Zone();
  date::sys_seconds sys{local.time_since_epoch()};
  if (zone != nullptr) {
    const date::local_info info = zone->get_info(local);
    switch (info.result) {
      case date::local_info::nonexistent:
        // In a gap, `second` describes the period after the change, so its begin is the instant
        // the clocks jump. In New York 02:30 on 2027-03-14 becomes 07:00 UTC, which is 03:00
        // there.
        sys = info.second.begin;  // the gap's end
        break;
      case date::local_info::unique:
      // In an overlap `first` holds the earlier offset, which picks the first occurrence: 01:30 on
      // 2027-11-07 in New York, at four hours behind UTC, is 05:30 UTC. A unique time has its only
      // offset in `first` as well.
      case date::local_info::ambiguous: sys = date::sys_seconds{local.time_since_epoch()} - info.first.offset; break;
    }
  }
  return zb::Time::Unix(sys.time_since_epoch().count());
}

// "at " removed.
Result<Duration> ParseAt(std::string_view rest, const timer::Location& loc, zb::Time now) {
  // `rest` is not trimmed again, so a second blank after "at" makes the text 20 characters long
  // and it is refused.
  Result<date::local_seconds> local = ParseLocal(rest);
  if (!local) return zb::Fail(zb::Wrapf(local.error(), "scheduler: bad time {}: {}", zb::Quote(rest), local.error()));
  const Duration d = ToInstant(*local, loc).Sub(now);
  // A time equal to now is refused with the same text as an earlier one, so a successful result is
  // a positive delay.
  if (d <= Duration(0)) return zb::Fail(zb::Errorf("scheduler: time {} is in the past", rest));
  // The difference stops at the clock's range; a time past it is no
  // schedule, as an interval past it is not.
  if (d == Duration::max()) return zb::Fail(zb::Errorf("scheduler: time {} is too far away", rest));
  return d;
}

// ParseNaturalDuration and IsOneShot both normalise through here, so they agree on which texts
// begin with "at ".
std::string Lowered(std::string_view expression) { return zb::ToLowerAscii(zb::TrimSpace(expression)); }

}  // namespace

Result<CronFields> ParseCron6(std::string_view text) {
  const std::vector<std::string_view> f = Fields(text);
  if (f.size() != 5) return zb::Fail(zb::Errorf("cron: expected 5 fields, got {}", f.size()));
  // The initializers are positional and rely on the member order of CronFields. Second "0" makes a
  // match fall at the start of its minute.
  CronFields out{"0", std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])};
  const bool dom_star = out.monthday == "*";
  const bool dow_unset = out.weekday == "*" || out.weekday == "?";
  // "0 9 * * 1-5" gets monthday "?" and keeps its weekday, while "0 9 * * *" keeps the star day of
  // month and gets weekday "?".
  if (dom_star) {
    if (out.weekday == "*") {
      out.weekday = "?";
    } else {
      out.monthday = "?";
    }
  } else if (out.monthday != "?" && !dow_unset) {
    return zb::Fail(zb::Error("cron: day of month and weekday cannot both be set"));
  } else {
    out.weekday = "?";
  }
  return out;
}

Result<timer::Location> ResolveLocation(std::string_view timezone) {
  const std::string_view name = zb::TrimSpace(timezone);
  // The comparison is case-sensitive, so "local" is looked up as a zone name.
  if (name.empty() || name == "Local") return timer::Location();
  Result<timer::Location> loc = timer::Location::Load(name);
  if (!loc) return zb::Fail(zb::Wrapf(loc.error(), "scheduler: bad timezone {}: {}", zb::Quote(name), loc.error()));
  return loc;
}

Result<Duration> ParseNaturalDuration(std::string_view expression, const timer::Location& loc, zb::Time now) {
  // `e` and the pieces passed on are views into this string, which has to live until the parse
  // returns.
  const std::string lowered = Lowered(expression);
  const std::string_view e = lowered;
  if (e.size() > kEveryPrefix.size() - 1 && e.starts_with(kEveryPrefix)) {
    return ParseEvery(e.substr(kEveryPrefix.size()), e);
  }
  if (e.size() > kAtPrefix.size() - 1 && e.starts_with(kAtPrefix)) return ParseAt(e.substr(kAtPrefix.size()), loc, now);
  return zb::Fail(zb::Errorf("scheduler: unrecognised expression: {}", zb::Quote(e)));
}

// Looks at the prefix alone: "at noon" is true here although it does not parse. PlanSchedule asks
// only after the parse has succeeded.
bool IsOneShot(std::string_view expression) { return Lowered(expression).starts_with(kAtPrefix); }

Result<SchedulePlan> PlanSchedule(const domain::TimerSchedule& schedule, zb::Time now) {
  SchedulePlan plan;
  // A non-empty Cron decides the outcome by itself: when it is bad the plan fails, even if
  // Expression would be accepted.
  if (!schedule.Cron.empty()) {
    // The zone is resolved before the cron text is parsed, so when both are bad the zone's error
    // is the one returned.
    Result<timer::Location> loc = ResolveLocation(schedule.Timezone);
    if (!loc) return zb::Fail(loc.error());
    auto cron_error = [&](const zb::Error& e) {
      return zb::Fail(zb::Wrapf(e, "scheduler: cron {}: {}", zb::Quote(schedule.Cron), e));
    };
    Result<CronFields> fields = ParseCron6(schedule.Cron);
    if (!fields) return cron_error(fields.error());
    // The wheel's own check, so that a text accepted here is one the wheel
    // arms.
    timer::CronSpec spec;
    // `spec` is dropped after the check; the plan keeps the texts, and FireTimes parses them
    // again. Day of month comes before month in the arguments.
    if (Status st = timer::ParseCron(spec, fields->second, fields->minute, fields->hour, fields->monthday,
                                     fields->month, fields->weekday);
        !st) {
      return cron_error(st.error());
    }
    plan.kind = SchedulePlan::Kind::kCron;
    plan.cron = std::move(*fields);
    plan.loc = *loc;
    return plan;
  }
  if (!schedule.Expression.empty()) {
    Result<timer::Location> loc = ResolveLocation(schedule.Timezone);
    if (!loc) return zb::Fail(loc.error());
    const std::string quoted = zb::Quote(schedule.Expression);
    Result<Duration> d = ParseNaturalDuration(schedule.Expression, *loc, now);
    if (!d) return zb::Fail(zb::Wrapf(d.error(), "scheduler: expression {}: {}", quoted, d.error()));
    if (*d <= Duration(0)) return zb::Fail(zb::Errorf("scheduler: expression {}: non-positive interval", quoted));
    plan.kind = IsOneShot(schedule.Expression) ? SchedulePlan::Kind::kOnce : SchedulePlan::Kind::kInterval;
    plan.loc = *loc;
    plan.delay = *d;
    return plan;
  }
  // Neither text is set, so Timezone is not looked at and a bad zone name passes too.
  return plan;
}

Status CheckSchedule(const domain::TimerSchedule& schedule, zb::Time now) {
  Result<SchedulePlan> plan = PlanSchedule(schedule, now);
  if (!plan) return zb::Fail(plan.error());
  return {};
}

Result<std::vector<zb::Time>> FireTimes(const SchedulePlan& plan, zb::Time first, std::size_t n) {
  std::vector<zb::Time> out;
  // Asking for no times succeeds before the plan is looked at, even for cron fields that would not
  // parse.
  if (n == 0) return out;
  switch (plan.kind) {
    case SchedulePlan::Kind::kNone: return out;
    case SchedulePlan::Kind::kOnce: out.push_back(first); return out;
    case SchedulePlan::Kind::kInterval:
      out.reserve(n);
      // Each time is counted from `first`: a 30 minute delay and n = 3 give first, first + 30 min
      // and first + 60 min.
      for (std::size_t i = 0; i < n; ++i) out.push_back(first.Add(plan.delay * static_cast<std::int64_t>(i)));
      return out;
    case SchedulePlan::Kind::kCron: break;
  }
  const CronFields& f = plan.cron;
  timer::CronSpec spec;
  if (Status st = timer::ParseCron(spec, f.second, f.minute, f.hour, f.monthday, f.month, f.weekday); !st) {
    return zb::Fail(st.error());
  }
  // The parse takes only field texts, so the zone is set separately, before the search uses the
  // spec.
  spec.loc = plan.loc;
  out.reserve(n);
  zb::Time from = first;
  for (std::size_t i = 0; i < n; ++i) {
    Result<zb::Time> next = timer::CronNextTime(spec, from);
    if (!next) return zb::Fail(next.error());
    out.push_back(*next);
    // The search includes its starting instant, so without this step the same match would come
    // back every time. One second is the smallest cron step, so no match is skipped.
    from = next->Add(std::chrono::seconds(1));
  }
  return out;
}

zb::Time FirstFire(const SchedulePlan& plan, zb::Time now) {
  // This is where the cron search begins, not yet a match; passed to FireTimes as `first`, it
  // yields the actual times.
  if (plan.kind == SchedulePlan::Kind::kCron) return now.Add(timer::kTick);
  return now.Add(plan.delay);
}

}  // namespace quillnest::schedule
