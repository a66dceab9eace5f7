// Time sources behind one interface: wall time, monotonic time, one-shot
// timers and sleeping. Production code takes a `Clock&` (RealClock() by
// default) so that tests can drive time by hand with a FakeClock.
//
// The real clock owns the process's single timer thread: a min-heap of due
// times. The timer thread never runs a callback itself; it hands each due
// callback to the default runner as a job, so a slow callback cannot delay
// other timers.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/function.h"
#include "zarvo/base/time.h"

namespace wendrel::concurrency {

// What a clock implementation puts behind a Timer handle.
class TimerControl {
 public:
  virtual ~TimerControl();
  // See Timer::Stop.
  virtual bool Stop() = 0;
};

// Handle of a callback armed with Clock::AfterFunc. Copies share the timer; an
// empty (default) handle stops nothing.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<TimerControl> control) : control_(std::move(control)) {}

  // Prevents the callback from running. True when this call prevented it;
  // false when it already ran, is running, or was stopped before. A running
  // callback is not waited for. The callback object is released at once.
  bool Stop() const { return control_ ? control_->Stop() : false; }

 private:
  std::shared_ptr<TimerControl> control_;
};

class Clock {
 public:
  virtual ~Clock();

  // Wall-clock time, for timestamps shown to people and stored in records.
  virtual zarvo::base::Time Now() const = 0;
  // Monotonic time, for deadlines and elapsed times.
  virtual MonoTime MonotonicNow() const = 0;
  // Calls `fn` once, `d` from now (d <= 0: as soon as possible). Never calls it
  // from inside AfterFunc itself, so the caller may hold its own locks.
  virtual Timer AfterFunc(Duration d, Job fn) = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void Sleep(Duration d) = 0;
};

// The process-wide real clock (system and steady clocks, one timer thread).
// Callbacks run as jobs on DefaultRunner().
Clock& RealClock();
bool IsRealClock(const Clock& clock);

namespace detail {

// Waits on `cv` (with `lk` held) until `pred()` holds or `d` has passed on
// `clock`; returns pred(). With the real clock this is a plain timed wait;
// with any other clock a timer of that clock wakes the waiter, which is why
// `keep` (a shared_ptr) must own the mutex and condition variable: the timer
// may fire after the waiter has returned.
template <class Lock, class Cv, class Keep, class Pred>
bool WaitFor(Lock& lk, Cv& cv, const Keep& keep, Duration d, Clock& clock, Pred pred) {
  if (pred()) return true;
  if (d <= Duration::zero()) return false;
  const BlockingScope blocking;
  if (IsRealClock(clock)) {
    MonoTime deadline = AddSaturating(std::chrono::steady_clock::now(), d);
    if (deadline == MonoTime::max()) {
      cv.wait(lk, pred);
      return true;
    }
    return cv.wait_until(lk, deadline, pred);
  }
  auto expired = std::make_shared<bool>(false);  // guarded by *lk.mutex()
  Timer timer = clock.AfterFunc(d, [keep, expired, mu = lk.mutex(), cv = &cv] {
    std::lock_guard guard(*mu);
    *expired = true;
    cv->notify_all();
  });
  cv.wait(lk, [&] { return pred() || *expired; });
  timer.Stop();
  return pred();
}

// WaitFor up to an absolute point on `clock`'s monotonic time line.
template <class Lock, class Cv, class Keep, class Pred>
bool WaitUntil(Lock& lk, Cv& cv, const Keep& keep, MonoTime deadline, Clock& clock, Pred pred) {
  if (deadline == MonoTime::max()) return WaitFor(lk, cv, keep, Duration::max(), clock, pred);
  return WaitFor(lk, cv, keep, deadline - clock.MonotonicNow(), clock, pred);
}

}  // namespace detail
}  // namespace wendrel::concurrency
