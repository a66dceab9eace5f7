// Remembers the next fire times computed during one tick. The nodes due in
// one tick are often made from the same expression (every card at 09:00),
// and their next fire time from the same now is the same, so a tick asks
// the cron computation once per distinct expression instead of once per
// node. Failed computations are not kept: each failing node prints its own
// line, as it would without the memo.
#pragma once

#include <array>
#include <cstddef>

#include "pkg/timer/cron.h"
#include "zarvo/base/time.h"

namespace quillnest::timer {

class CronMemo {
 public:
  // Distinct expressions kept; later ones replace the oldest.
  static constexpr std::size_t kSlots = 8;

  explicit CronMemo(zarvo::base::Time now) : now_(now) {}

  // The delay from the memo's now to `spec`'s next fire time.
  template <class Compute>
  CronDelay Delay(const CronSpec& spec, Compute&& compute) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i].spec == spec) return slots_[i].delay;
    }
    const CronDelay d = compute(spec, now_);
    if (!d.ok) return d;
    Slot& s = slots_[used_ < kSlots ? used_++ : next_++ % kSlots];
    s.spec = spec;
    s.delay = d;
    return d;
  }

  zarvo::base::Time Now() const { return now_; }

 private:
  struct Slot {
    CronSpec spec;
    CronDelay delay;
  };
  const zarvo::base::Time now_;
  std::array<Slot, kSlots> slots_{};
  std::size_t used_ = 0;
  std::size_t next_ = 0;
};

}  // namespace quillnest::timer
