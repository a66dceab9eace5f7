#include "wendrel/concurrency/wait_group.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace wendrel::concurrency {

struct WaitGroup::State {
  std::mutex mu;
  std::condition_variable zero;
  std::int64_t count = 0;
};

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

// Add and the waits pin the state: a waiter that sees zero may destroy the
// group while the call that brought it to zero is still notifying.

void WaitGroup::Add(std::int64_t n) {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::int64_t below = 0;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.count += n;
    if (s.count < 0) {
      below = s.count;
      s.count = 0;
    }
    if (s.count != 0) return;
  }
  s.zero.notify_all();
  if (below != 0) {
    DefaultRunner().ReportPanic(fmt::format("wait group: counter driven to {}", below));
  }
}

void WaitGroup::Wait() const {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.count == 0) return;
  const BlockingScope blocking;
  s.zero.wait(lk, [&] { return s.count == 0; });
}

bool WaitGroup::WaitFor(Duration d, Clock& clock) const {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock<std::mutex> lk(s.mu);
  return detail::WaitFor(lk, s.zero, keep, d, clock, [&] { return s.count == 0; });
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->count;
}

}  // namespace wendrel::concurrency
