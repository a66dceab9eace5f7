// The roll-up's hourly beat: a trigger run once at start and then every
// period of the runtime's clock, until stopped. The trigger only sends the
// round (a self-call); the round itself runs on the actor's own lane.
//
// Concurrency: `mu_` guards the flags and the timer. The trigger runs
// without the lock, on the thread that starts the loop (the first time) or
// on a timer job; Stop returns only once no trigger runs and none will.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "wendrel/actor/clock.h"

namespace quillnest::aistats {

class RollupLoop : public std::enable_shared_from_this<RollupLoop> {
 public:
  using Trigger = std::function<void()>;

  // Runs `trigger` at once, then every `period` of `clock`.
  static std::shared_ptr<RollupLoop> Start(wendrel::actor::ClockPtr clock, wendrel::concurrency::Duration period,
                                           Trigger trigger);

  RollupLoop(wendrel::actor::ClockPtr clock, wendrel::concurrency::Duration period, Trigger trigger);
  // Ends the loop and waits for a trigger in progress. Idempotent; never
  // called from inside the trigger.
  void Stop();

 private:
  void Fire();

  const wendrel::actor::ClockPtr clock_;
  const wendrel::concurrency::Duration period_;
  const Trigger trigger_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;               // guarded by mu_
  bool firing_ = false;                // guarded by mu_
  wendrel::concurrency::Timer timer_;  // guarded by mu_
};

}  // namespace quillnest::aistats
