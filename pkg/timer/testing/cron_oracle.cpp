/*
 * Searches by plain enumeration: whole days are filtered on month and day first, then hours,
 * minutes and seconds are tried in ascending order, so the first hit that passes both time checks
 * is returned.
 */
#include "pkg/timer/testing/cron_oracle.h"

#include <chrono>

#include <date/date.h>
#include <date/tz.h>

namespace quillnest::timer::testing {

zarvo::base::Result<zarvo::base::Time> ScanNextFire(const CronSpec& spec, zarvo::base::Time now, int max_days) {
  using namespace std::chrono;
  const date::time_zone* zone = spec.loc.Zone();
  const date::sys_time<nanoseconds> now_sys{nanoseconds(now.UnixNano())};
  // Floored so the second under way stays a candidate; with now at 10:00:00.5, 10:00:00 passes the
  // wall check but fails the instant check below.
  const auto local_now = date::floor<seconds>(zone->to_local(now_sys));
  const date::local_days first_day = date::floor<date::days>(local_now);
  // Inclusive bound: the partly elapsed first day comes on top of max_days further days.
  for (int i = 0; i <= max_days; ++i) {
    const date::local_days day = first_day + date::days{i};
    const date::year_month_day ymd{day};
    const unsigned month = static_cast<unsigned>(ymd.month());
    const unsigned dom = static_cast<unsigned>(ymd.day());
    const unsigned last =
        static_cast<unsigned>(date::year_month_day_last{ymd.year(), date::month_day_last{ymd.month()}}.day());
    const unsigned wd = date::weekday{day}.c_encoding();
    if (!spec.month.Get(month - 1)) continue;
    bool match = false;
    if (spec.use_week_day) {
      // In weekday mode last_month_day holds a weekday (0 is Sunday), matched only in the month's
      // final seven days: 25 to 31 when last is 31.
      match = spec.last_month_day >= 0 ? (static_cast<int>(wd) == spec.last_month_day && dom + 7 > last)
                                       : spec.weekday.Get(wd);
    } else {
      // Here it counts back from the month's end, 1 being the last day: 3 with last 31 gives day
      // 29.
      match = spec.last_month_day >= 0 ? (static_cast<int>(dom) == static_cast<int>(last) - spec.last_month_day + 1)
                                       : spec.monthday.Get(dom - 1);
    }
    if (!match) continue;
    for (unsigned h = 0; h < 24; ++h) {
      if (!spec.hour.Get(h)) continue;
      for (unsigned m = 0; m < 60; ++m) {
        if (!spec.minute.Get(m)) continue;
        for (unsigned s = 0; s < 60; ++s) {
          if (!spec.second.Get(s)) continue;
          const date::local_seconds wall = day + hours(h) + minutes(m) + seconds(s);
          // A wall time already passed on the zone's clock is never due,
          // even when a gap ending now resolves it to now.
          if (wall < local_now) continue;
          const date::local_info info = zone->get_info(wall);
          // For a repeated wall time, info.first is the earlier pass, so during the second pass it
          // resolves before now and is skipped.
          const date::sys_seconds fire = info.result == date::local_info::nonexistent
                                             ? info.first.end
                                             : date::sys_seconds{wall.time_since_epoch() - info.first.offset};
          if (fire >= now_sys) return zarvo::base::Time::Unix(fire.time_since_epoch().count());
        }
      }
    }
  }
  return std::unexpected(zarvo::base::Error("no fire time within the scan"));
}

}  // namespace quillnest::timer::testing
