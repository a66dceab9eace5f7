// Counter of outstanding work that one can wait to reach zero.
#pragma once

#include <cstdint>
#include <memory>

#include "wendrel/concurrency/clock.h"

namespace wendrel::concurrency {

class WaitGroup {
 public:
  WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (may be negative) to the counter; waiters wake when it reaches
  // zero. Driving the counter below zero is a bug: it is reported to the
  // default runner's panic hook and the counter stays at zero.
  void Add(std::int64_t n = 1);
  void Done() { Add(-1); }

  // Blocks until the counter is zero.
  void Wait() const;
  // True when the counter reached zero within `d`.
  bool WaitFor(Duration d, Clock& clock = RealClock()) const;
  std::int64_t Count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wendrel::concurrency
