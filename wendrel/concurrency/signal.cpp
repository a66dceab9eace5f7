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
// so the first sits in the state itself and only further ones take a map,
// made for the second. The inline one is used only while the map is empty,
// so its id is below every id in the map: running it first keeps
// registration order.
//
// Most signals are never waited on by a thread that blocks either (a
// waiter usually spins briefly and sees it set, or nobody waits at all), so
// the condition variable is made by the first waiter that blocks. Once made
// it lives as long as the state: a timed wait's timer may still reach it
// after the waiter returned, through the state it keeps. A cell makes six
// signals; without the two made on demand each state was 80 bytes larger.
struct Signal::State {
  std::mutex mu;
  std::atomic<bool> set{false};
  bool never = false;
  CallbackId next_id = 1;   // guarded by mu
  CallbackId first_id = 0;  // guarded by mu; 0: `first` is empty
  Job first;                // guarded by mu
  // Guarded by mu; ids grow, so map order = registration order.
  std::unique_ptr<std::map<CallbackId, Job>> more;
  // Made under mu by the first waiter that blocks and never replaced, so
  // Notify, which reads it under mu, may wake it after letting mu go.
  std::unique_ptr<std::condition_variable> cv;

  // The condition variable, made now if no waiter made it before. REQUIRES: mu held.
  std::condition_variable& CvLocked() {
    if (!cv) cv = std::make_unique<std::condition_variable>();
    return *cv;
  }
};

Signal::Signal() : state_(std::make_shared<State>()) {}

// Default-initialised rather than value-initialised: each State runs its own
// constructor (make_shared<State[]> would copy one State, which cannot be).
std::shared_ptr<void> Signal::NewStates(std::size_t n) { return std::make_shared_for_overwrite<State[]>(n); }

std::shared_ptr<Signal::State> Signal::StateAt(const std::shared_ptr<void>& block, std::size_t i) {
  return std::shared_ptr<State>(block, static_cast<State*>(block.get()) + i);
}

Signal Signal::Never() {
  // One state for the whole process, which lives to its end: handed out
  // without a count (an aliasing pointer with no owner), since every cell
  // copies it and lets it go, and a count shared by every thread made each
  // copy wait for the line that holds it.
  static const std::shared_ptr<State>* never = [] {
    auto* s = new State;
    s->never = true;
    return new std::shared_ptr<State>(std::shared_ptr<State>(), s);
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
  std::unique_ptr<std::map<CallbackId, Job>> more;
  std::condition_variable* cv = nullptr;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.never || s.set.load(std::memory_order_relaxed)) return false;
    s.set.store(true, std::memory_order_release);
    first = std::move(s.first);
    s.first = nullptr;
    s.first_id = 0;
    more = std::move(s.more);
    // A waiter that blocks from now on finds the signal set first.
    cv = s.cv.get();
  }
  if (cv != nullptr) cv->notify_all();
  const auto run = [](Job& cb) {
    try {
      cb();
    } catch (...) {
      DefaultRunner().ReportPanic(DescribePanic(std::current_exception()));
    }
  };
  if (first) run(first);
  if (more) {
    for (auto& [id, cb] : *more) run(cb);
  }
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
  s.CvLocked().wait(lk, [&] { return s.set.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d, Clock& clock) const {
  if (IsSet()) return true;
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.set.load(std::memory_order_relaxed)) return true;
  return detail::WaitFor(lk, s.CvLocked(), keep, d, clock, [&] { return s.set.load(std::memory_order_relaxed); });
}

bool Signal::WaitUntil(MonoTime deadline, Clock& clock) const {
  if (IsSet()) return true;
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.set.load(std::memory_order_relaxed)) return true;
  return detail::WaitUntil(lk, s.CvLocked(), keep, deadline, clock,
                           [&] { return s.set.load(std::memory_order_relaxed); });
}

Signal::CallbackId Signal::OnNotify(Job cb) const {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.never) return 0;
    if (!s.set.load(std::memory_order_relaxed)) {
      CallbackId id = s.next_id++;
      if (s.first_id == 0 && (!s.more || s.more->empty())) {
        s.first_id = id;
        s.first = std::move(cb);
      } else {
        if (!s.more) s.more = std::make_unique<std::map<CallbackId, Job>>();
        s.more->emplace(id, std::move(cb));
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
    if (!s.more) return false;
    auto it = s.more->find(id);
    if (it == s.more->end()) return false;
    removed = std::move(it->second);
    s.more->erase(it);
  }
  return true;
}

}  // namespace wendrel::concurrency
