// What the scheduler accepts as a schedule, and how it reads one: the
// five-field cron text turned into the wheel's six fields, the "every <n>
// <unit>" and "at YYYY-MM-DD HH:MM:SS" expressions turned into a delay, and
// the zone both are read in.
//
// CheckSchedule is the one rule for what the scheduler would arm: the
// scheduler service arms through the same plan, and the scheduled-card
// validator calls it so that a card the scheduler would refuse is refused
// when it is saved, with the scheduler's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/scheduler.h"
#include "pkg/timer/location.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::schedule {

using zarvo::base::Result;
using zarvo::base::Status;
using Duration = std::chrono::nanoseconds;

// The six fields a five-field cron text becomes on the wheel.
struct CronFields {
  std::string second;
  std::string minute;
  std::string hour;
  std::string monthday;
  std::string month;
  std::string weekday;
  bool operator==(const CronFields&) const = default;
};

// Splits at runs of white space; exactly five fields (minute, hour, day of
// month, month, weekday) give second "0" and those, with one day field "?":
// a star day of month gives way to the weekday, a star weekday to the day
// of month. Fails with "cron: expected 5 fields, got %d", and with
// "cron: day of month and weekday cannot both be set" when neither day
// field is "*" or "?" (cron users mean "either", which the wheel cannot
// say). Ranges, lists, steps and "L" are the wheel's to check.
Result<CronFields> ParseCron6(std::string_view text);

// The zone named by a schedule's Timezone, trimmed: empty or "Local" is the
// machine's zone, otherwise a zone database name ("UTC" included). Fails
// with "scheduler: bad timezone %q: %w".
Result<timer::Location> ResolveLocation(std::string_view timezone);

// The delay an expression stands for at `now`: "every <n> <unit>" (second,
// minute, hour or day, singular or plural; n a decimal integer, sign
// allowed; letter case and surrounding blanks ignored) is n units, "at "
// and a local date and time is that time, read in `loc`, minus now. Fails
// with "scheduler: unrecognised expression: %q", "scheduler: unsupported
// expression: %q", "scheduler: bad time %q: %w", "scheduler: time %s is
// in the past" or "scheduler: time %s is too far away" (beyond the some 292
// years a delay can hold). A zero or negative "every" interval is returned as it is.
// A local time that a daylight-saving gap skips stands for the gap's end,
// one an overlap repeats for its first occurrence (as the wheel's cron
// fire times do).
Result<Duration> ParseNaturalDuration(std::string_view expression, const timer::Location& loc, zarvo::base::Time now);

// Whether an expression is the one-time "at" form (it fires once).
bool IsOneShot(std::string_view expression);

// What a schedule arms, read once.
struct SchedulePlan {
  enum class Kind {
    kNone,      // neither cron nor expression: nothing to arm
    kCron,      // `cron` in `loc`
    kInterval,  // every `delay`
    kOnce,      // once, `delay` from now
  };
  Kind kind = Kind::kNone;
  CronFields cron;
  timer::Location loc;
  Duration delay{0};
};

// The plan of a schedule at `now`, whatever its Enabled says. Cron wins
// over Expression. Fails with the zone's error, "scheduler: cron %q: %w"
// (the conversion's or the wheel's parse error), "scheduler: expression %q:
// %w" or "scheduler: expression %q: non-positive interval".
Result<SchedulePlan> PlanSchedule(const domain::TimerSchedule& schedule, zarvo::base::Time now);

// The first `n` fire times of `plan` from `first` on: a cron plan's
// matches at or after `first` (in its zone), an interval's `first` and the
// periods after it, a one-time plan's `first` alone, none for kNone. Fails
// with the wheel's error when a cron plan no longer parses or has no match.
Result<std::vector<zarvo::base::Time>> FireTimes(const SchedulePlan& plan, zarvo::base::Time first, std::size_t n);

// The first fire time of `plan` armed at `now`, as the wheel counts it: a
// cron plan's search starts a tick on (a match at `now` itself has
// passed), the others fire their delay from now.
zarvo::base::Time FirstFire(const SchedulePlan& plan, zarvo::base::Time now);

// Whether the scheduler would arm the schedule's cron or expression at
// `now` (a schedule with neither passes: it is kept, unarmed). The texts
// are checked whether or not the schedule is enabled: a disabled one is
// checked when it is switched on.
Status CheckSchedule(const domain::TimerSchedule& schedule, zarvo::base::Time now);

}  // namespace quillnest::schedule
