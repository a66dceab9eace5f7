// The clock as actors see it: the runtime's one Clock (wall time, monotonic
// time, timers), shared, plus a one-shot timer signal that carries the time
// at which it fired.
#pragma once

#include <memory>
#include <utility>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/time.h"

namespace wendrel::actor {

using Clock = concurrency::Clock;
using ClockPtr = std::shared_ptr<Clock>;

// The process-wide wall clock (concurrency::RealClock()) as a shared handle.
ClockPtr RealClock();

// A one-shot timer: Done() is set once the delay has passed, and At() then
// reads the clock's time at that moment. Copies share the timer.
class Tick {
 public:
  concurrency::Signal Done() const;
  // The clock's Now() when the tick fired; the zero time before.
  zarvo::base::Time At() const;
  // Cancels a tick that has not fired yet and releases its timer; true when
  // this call prevented it.
  bool Stop() const;

 private:
  struct State;
  friend Tick After(Clock& clock, concurrency::Duration delay);
  explicit Tick(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Arms a tick `delay` from now on `clock`, which must outlive the tick's
// timer (the runtime's clocks do).
Tick After(Clock& clock, concurrency::Duration delay);

}  // namespace wendrel::actor
