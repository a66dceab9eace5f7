// A brute-force next fire time for cron specs: walks the wall-clock seconds
// of the expression's zone day by day from the zone's time now and takes the first
// one that matches every field and, resolved to an instant (a skipped wall
// time at the end of its gap, a repeated one at its first pass), is not
// before now.
#pragma once

#include "pkg/timer/cron.h"

namespace quillnest::timer::testing {

// Fails when nothing matches within `max_days` days.
zarvo::base::Result<zarvo::base::Time> ScanNextFire(const CronSpec& spec, zarvo::base::Time now,
                                                    int max_days = 366 * 9);

}  // namespace quillnest::timer::testing
