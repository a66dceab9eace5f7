// A clock for tests whose time moves only when told to. Timers fire inside
// Advance, on the calling thread, in due order, so a test knows exactly which
// callbacks have run when Advance returns.
#pragma once

#include <cstddef>
#include <memory>

#include "wendrel/concurrency/clock.h"

namespace wendrel::concurrency::testing {

class FakeClock final : public Clock {
 public:
  // Starts at `start` wall time (default 2024-01-01T00:00:00Z).
  FakeClock();
  explicit FakeClock(zarvo::base::Time start);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  zarvo::base::Time Now() const override;
  MonoTime MonotonicNow() const override;
  // Arms a timer that fires during a later Advance (even for d <= 0).
  Timer AfterFunc(Duration d, Job fn) override;
  // Blocks until Advance has moved this clock `d` on.
  void Sleep(Duration d) override;

  // Moves time on by `d`, running every timer that falls due in deadline order
  // (ties in arming order), including timers armed by those callbacks. While a
  // callback runs, Now() reads its deadline. A callback that throws is
  // reported to the default runner's panic hook.
  void Advance(Duration d);
  // Moves wall time (Now) by `d`, forwards or back, without moving monotonic
  // time or running timers: the system clock being set, or a machine waking
  // from sleep.
  void JumpWall(Duration d);

  // Timers armed and neither fired nor stopped.
  std::size_t PendingTimers() const;
  // Blocks (in real time, at most `limit`) until at least `n` timers are
  // pending; use it to meet a thread that is about to arm a timer or sleep.
  // True when they were.
  bool WaitForTimers(std::size_t n, Duration limit = std::chrono::seconds(30)) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wendrel::concurrency::testing
