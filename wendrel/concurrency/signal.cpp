#include "wendrel/concurrency/signal.h"

#include "wendrel/concurrency/blocking.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/spin.h"

namespace wendrel::concurrency {

// Most signals get one callback at a time (a context's end, a cell's run),
// so the first sits in the state itself and only further ones take a node
// of the map. The inline one is used only while the map is empty, so its
// id is below every id in the map: running it first keeps registration
// order.
struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> set{false};
  bool never = false;
  CallbackId next_id = 1;    // guarded by mu
  CallbackId first_id = 0;   // guarded by mu; 0: `first` is empty
  Job first;                 // guarded by mu
  std::map<CallbackId, Job>
      callbacks;  // guarded by mu; ids grow, so map order = registration order
};

Signal::Signal() : state_(std::make_shared<State>()) {}

// Default-initialised rather than value-initialised: each State runs its own
// constructor (make_shared<State[]> would copy one State, which cannot be).
std::shared_ptr<void> Signal::NewStates(std::size_t n) { return std::make_shared_for_overwrite<State[]>(n); }

std::shared_ptr<Signal::State> Signal::StateAt(const std::shared_ptr<void>& block, std::size_t i) {
  return std::shared_ptr<State>(block, static_cast<State*>(block.get()) + i);
}

Signal Signal::Never() {
  static const std::shared_ptr<State>* never = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return new std::shared_ptr<State>(std::move(s));
  }();
  return Signal(*never);
}

bool Signal::IsNever() const { return state_->never; }

// Blocking and notifying calls pin the state first: a waiter that wakes up may
// destroy the very handle this call was made on before the call returns.

bool Signal::Notify() const {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  Job first;
  std::map<CallbackId, Job> callbacks;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.never || s.set.load(std::memory_order_relaxed)) return false;
    s.set.store(true, std::memory_order_release);
    first = std::move(s.first);
    s.first = nullptr;
    s.first_id = 0;
    callbacks.swap(s.callbacks);
  }
  s.cv.notify_all();
  const auto run = [](Job& cb) {
    try {
      cb();
    } catch (...) {
      DefaultRunner().ReportPanic(DescribePanic(std::current_exception()));
    }
  };
  if (first) run(first);
  for (auto& [id, cb] : callbacks) run(cb);
  return true;
}

bool Signal::IsSet() const { return state_->set.load(std::memory_order_acquire); }

void Signal::Wait() const {
  if (IsSet()) return;
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  // What is waited for (a cell's end, a step's completion) is often a few
  // microseconds away.
  if (!s.never && SpinUntil(WaiterSpins(), [&] { return s.set.load(std::memory_order_acquire); })) return;
  const BlockingScope blocking;
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return s.set.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d, Clock& clock) const {
  if (IsSet()) return true;
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock<std::mutex> lk(s.mu);
  return detail::WaitFor(lk, s.cv, keep, d, clock,
                         [&] { return s.set.load(std::memory_order_relaxed); });
}

bool Signal::WaitUntil(MonoTime deadline, Clock& clock) const {
  if (IsSet()) return true;
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock<std::mutex> lk(s.mu);
  return detail::WaitUntil(lk, s.cv, keep, deadline, clock,
                           [&] { return s.set.load(std::memory_order_relaxed); });
}

Signal::CallbackId Signal::OnNotify(Job cb) const {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.never) return 0;
    if (!s.set.load(std::memory_order_relaxed)) {
      CallbackId id = s.next_id++;
      if (s.first_id == 0 && s.callbacks.empty()) {
        s.first_id = id;
        s.first = std::move(cb);
      } else {
        s.callbacks.emplace(id, std::move(cb));
      }
      return id;
    }
  }
  try {
    cb();
  } catch (...) {
    DefaultRunner().ReportPanic(DescribePanic(std::current_exception()));
  }
  return 0;
}

bool Signal::RemoveOnNotify(CallbackId id) const {
  if (id == 0) return false;
  State& s = *state_;
  Job removed;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (id == s.first_id) {
      removed = std::move(s.first);
      s.first = nullptr;
      s.first_id = 0;
      return true;
    }
    auto it = s.callbacks.find(id);
    if (it == s.callbacks.end()) return false;
    removed = std::move(it->second);
    s.callbacks.erase(it);
  }
  return true;
}

}  // namespace wendrel::concurrency
