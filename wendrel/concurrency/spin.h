// Brief spinning before a thread parks.
//
// Handing work to a parked thread costs a futex wake and a context switch on
// each side (tens of microseconds on a busy machine), which dominates a call
// between two actors. A thread that is about to wait for something that
// usually comes within microseconds (the answer of a call, the next call of a
// lane, the next job of a worker) first polls for it for a short while.
//
// Spinning is rationed by kind, so that waiting never takes the processor
// away from the work being waited for, and so that one kind cannot starve the
// others of permits: a caller waiting for an answer is worth more than an
// idle worker. A thread that gets no permit parks at once, and so does one
// that finds every core taken (RunnableGauge).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/function.h"

namespace wendrel::concurrency {

// How long a thread polls before it parks.
inline constexpr Duration kSpinBudget = std::chrono::microseconds(50);

// Whether a core is free for a spinning thread. Spinning pays only while
// one is: the work waited for then runs on another core at the same time.
// With every core taken by runnable work, a spinning thread takes the
// processor from that work, so the wait grows instead of shrinking, and
// many short waits at once (a burst of calls) spend a large part of the
// machine polling. The runner keeps the count of its runnable threads
// (running a job and not blocked in a wait) here as it changes; reading it
// is one relaxed load.
class RunnableGauge;
// Whether the calling thread is itself one of the runnable threads `gauge`
// counts: a thread of the gauge's runner running a job outside any wait.
// Defined by the runner.
bool CountedOn(const RunnableGauge& gauge);

class RunnableGauge {
 public:
  explicit RunnableGauge(int cores) : cores_(static_cast<std::size_t>(std::max(1, cores))) {}
  RunnableGauge(const RunnableGauge&) = delete;
  RunnableGauge& operator=(const RunnableGauge&) = delete;

  void Set(std::size_t runnable) { runnable_.store(runnable, std::memory_order_relaxed); }
  std::size_t Runnable() const { return runnable_.load(std::memory_order_relaxed); }
  // A thread that asks for itself while it is counted (CountedOn) leaves
  // its own core out: a runner thread about to wait for an answer is one of
  // the runnable threads until it parks, and two actors calling each other
  // on two cores must still find the other core free.
  bool CoreFree(bool self_counted = false) const { return Runnable() < cores_ + (self_counted ? 1 : 0); }

 private:
  const std::size_t cores_;
  std::atomic<std::size_t> runnable_{0};
};

// The gauge of the default runner, where actor work runs.
inline RunnableGauge& DefaultRunnableGauge() {
  static RunnableGauge gauge(AvailableCores());
  return gauge;
}

// The permits of one kind of spinning.
class SpinPool {
 public:
  // At most `share` of the cores the process may use (at least one thread),
  // and none while `gauge` shows every core taken.
  explicit SpinPool(double share, const RunnableGauge& gauge = DefaultRunnableGauge())
      : max_(std::max(1, static_cast<int>(AvailableCores() * share))), gauge_(gauge) {}
  SpinPool(const SpinPool&) = delete;
  SpinPool& operator=(const SpinPool&) = delete;

  bool Acquire() {
    if (!gauge_.CoreFree(CountedOn(gauge_))) return false;
    if (spinning_.fetch_add(1, std::memory_order_relaxed) < max_) return true;
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void Release() { spinning_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const int max_;
  const RunnableGauge& gauge_;
  std::atomic<int> spinning_{0};
};

// Callers waiting for an answer: up to half the cores.
inline SpinPool& WaiterSpins() {
  static SpinPool pool(0.5);
  return pool;
}
// Lanes waiting for their next entry: a quarter.
inline SpinPool& LaneSpins() {
  static SpinPool pool(0.25);
  return pool;
}
// Idle workers waiting for a job: a quarter.
inline SpinPool& WorkerSpins() {
  static SpinPool pool(0.25);
  return pool;
}

namespace detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace detail

// Polls `ready` (cheap, lock-free) for up to `budget` with a permit of
// `pool`. True as soon as it holds; false when the budget ran out or no
// permit was free, in which case the caller parks as it would have without
// spinning.
template <class Ready>
bool SpinUntil(SpinPool& pool, Ready&& ready, Duration budget = kSpinBudget) {
  if (!pool.Acquire()) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool got = false;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      got = true;
      break;
    }
    detail::CpuRelax();
    // Reading the clock costs more than a poll: look at it now and then.
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  pool.Release();
  return got;
}

// Takes a lock that is held for a few instructions at a time but wanted
// often by two threads at once (a queue between a producer and a consumer):
// tries it for a moment before sleeping on it, since a waiter that went to
// sleep at once would cost both sides a futex call and a context switch.
template <class Mutex>
void LockBriefly(std::unique_lock<Mutex>& lk) {
  for (int i = 0; i < 128; ++i) {
    if (lk.try_lock()) return;
    detail::CpuRelax();
  }
  lk.lock();
}

// `mu` locked as LockBriefly takes it; a drop-in for std::lock_guard.
template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> LockedBriefly(Mutex& mu) {
  std::unique_lock<Mutex> lk(mu, std::defer_lock);
  LockBriefly(lk);
  return lk;
}

}  // namespace wendrel::concurrency
