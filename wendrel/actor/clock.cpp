#include "wendrel/actor/clock.h"

#include <mutex>
#include <utility>

namespace wendrel::actor {

ClockPtr RealClock() {
  // The real clock is never destroyed, so the handle owns nothing.
  static const ClockPtr clock(&concurrency::RealClock(), [](Clock*) {});
  return clock;
}

struct Tick::State {
  std::mutex mu;
  zarvo::base::Time at;      // guarded by mu; zero until fired
  concurrency::Timer timer;  // guarded by mu
  concurrency::Signal fired;
};

concurrency::Signal Tick::Done() const { return state_->fired; }

zarvo::base::Time Tick::At() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->at;
}

bool Tick::Stop() const {
  concurrency::Timer timer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    timer = state_->timer;
  }
  return timer.Stop();
}

Tick After(Clock& clock, concurrency::Duration delay) {
  auto state = std::make_shared<Tick::State>();
  // The callback runs on the clock that armed it, so the clock is alive then.
  // It holds the state weakly: a tick nobody holds any more fires into nothing.
  std::weak_ptr<Tick::State> weak = state;
  concurrency::Timer timer = clock.AfterFunc(delay, [weak, clock_ptr = &clock] {
    std::shared_ptr<Tick::State> s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->at = clock_ptr->Now();
    }
    s->fired.Notify();
  });
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->timer = std::move(timer);
  }
  return Tick(std::move(state));
}

}  // namespace wendrel::actor
