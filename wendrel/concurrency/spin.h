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
// idle worker. A thread that gets no permit parks at once.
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

// The permits of one kind of spinning.
class SpinPool {
 public:
  // At most `share` of the cores the process may use (at least one thread).
  explicit SpinPool(double share) : max_(std::max(1, static_cast<int>(AvailableCores() * share))) {}
  SpinPool(const SpinPool&) = delete;
  SpinPool& operator=(const SpinPool&) = delete;

  bool Acquire() {
    if (spinning_.fetch_add(1, std::memory_order_relaxed) < max_) return true;
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void Release() { spinning_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const int max_;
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
