// The roll-up's hourly beat on the runtime's clock.
#include "pkg/actor/aistats/rollup/loop.h"

#include <utility>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::aistats {

std::shared_ptr<RollupLoop> RollupLoop::Start(wendrel::actor::ClockPtr clock, wendrel::concurrency::Duration period,
                                              Trigger trigger) {
  auto loop = std::make_shared<RollupLoop>(std::move(clock), period, std::move(trigger));
  loop->Fire();
  return loop;
}

RollupLoop::RollupLoop(wendrel::actor::ClockPtr clock, wendrel::concurrency::Duration period, Trigger trigger)
    : clock_(std::move(clock)), period_(period), trigger_(std::move(trigger)) {}

void RollupLoop::Fire() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    firing_ = true;
  }
  trigger_();
  std::lock_guard lk(mu_);
  firing_ = false;
  if (!stopped_) {
    // The timer holds the loop only weakly, so a loop nobody stops still
    // goes with its owner.
    timer_ = clock_->AfterFunc(period_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }
  idle_.notify_all();
}

void RollupLoop::Stop() {
  const wendrel::concurrency::BlockingScope blocking;
  std::unique_lock lk(mu_);
  stopped_ = true;
  timer_.Stop();
  timer_ = {};
  idle_.wait(lk, [this] { return !firing_; });
}

}  // namespace quillnest::aistats
