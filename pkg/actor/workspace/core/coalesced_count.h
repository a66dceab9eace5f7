// A change counter that follows another one at most once per interval: the
// "may have changed" counter of a large component that changes in bursts
// (the list of a thousand agents, written by every agent's status report),
// so that its watchers get one new copy per interval instead of one per
// write.
//
// The first change after a quiet interval passes at once; changes that come
// sooner are held back, and the owner is asked once (through `arm`) to come
// back when the interval ends, when the held-back changes pass together. So
// no change is delayed by more than the interval, and none is lost as long
// as the owner reads the counter again once `arm`'s wake-up arrives; the
// first read after the interval passes them too, whether the wake-up came
// or not (one that never comes delays them until that read).
//
// Thread-safe. Follow calls `arm` without holding its lock. The source
// counter only grows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "wendrel/concurrency/function.h"

namespace quillnest::workspace {

class CoalescedCount {
 public:
  using Duration = wendrel::concurrency::Duration;
  using MonoTime = wendrel::concurrency::MonoTime;

  explicit CoalescedCount(Duration interval) : interval_(interval) {}

  // The count to report while the source counter reads `source` at `now`.
  // When the source moved: the source's count if the last move passed at
  // least the interval before `now`; otherwise the last count passed, and
  // `arm(delay)` is called (once until Woke) to ask for a wake-up after
  // `delay`. When `arm` returns false (no wake-up will come), the change
  // passes at once.
  template <class Arm>
  std::uint64_t Follow(std::uint64_t source, MonoTime now, Arm&& arm) {
    Duration delay{};
    {
      std::lock_guard lk(mu_);
      if (source == passed_) return passed_;
      if (!moved_ || now - moved_at_ >= interval_) return PassLocked(source, now);
      if (armed_) return passed_;
      armed_ = true;
      delay = interval_ - (now - moved_at_);
    }
    if (arm(delay)) {
      std::lock_guard lk(mu_);
      return passed_;
    }
    std::lock_guard lk(mu_);
    return PassLocked(source, now);
  }

  // Changes the interval from the next Follow on (a component whose copies
  // grow dearer waits longer between them).
  void SetInterval(Duration interval) {
    std::lock_guard lk(mu_);
    interval_ = interval;
  }

  // The wake-up asked for arrived: the next Follow passes what was held back
  // (or asks again when it comes early).
  void Woke() {
    std::lock_guard lk(mu_);
    armed_ = false;
  }

 private:
  // REQUIRES: mu_ held. The source only grows: a read that raced ahead
  // with a newer count keeps it.
  std::uint64_t PassLocked(std::uint64_t source, MonoTime now) {
    passed_ = std::max(passed_, source);
    moved_at_ = now;
    moved_ = true;
    armed_ = false;  // a wake-up still on its way costs one needless read
    return passed_;
  }

  std::mutex mu_;
  Duration interval_;         // guarded by mu_
  std::uint64_t passed_ = 0;  // guarded by mu_: the count last reported as moved
  MonoTime moved_at_{};       // guarded by mu_: when passed_ last moved
  bool moved_ = false;        // guarded by mu_: passed_ has moved at all
  bool armed_ = false;        // guarded by mu_: a wake-up is asked for
};

}  // namespace quillnest::workspace
