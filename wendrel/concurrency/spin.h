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
//
// Spinning also learns from its outcomes, per kind (SpinPool::Budget). The
// gauge counts only this process's runnable threads; when another process
// holds a core, or two of our threads share one, the thread waited for may
// not run at all while the spinner holds its core, and every hand-off would
// burn the whole budget before parking (and take the processor from the
// very thread it waits for). So a spin that gives up halves the budget of
// its kind, and one that sees it lost the processor meanwhile gives up at
// once; a spin that succeeds doubles the budget again. A kind whose budget
// fell to nothing parks at once, and spins in full only now and then, to
// find out whether answers come quickly again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/function.h"

namespace wendrel::concurrency {

// How long a thread polls before it parks, at most.
inline constexpr Duration kSpinBudget = std::chrono::microseconds(50);
// A budget below this is no budget: the kind parks at once.
inline constexpr Duration kSpinFloor = std::chrono::microseconds(1);
// While a kind does not spin, one wait in this many spins in full.
inline constexpr unsigned kSpinProbeEvery = 32;
// A gap this long between two looks at the clock while polling means the
// thread lost its processor to another thread meanwhile.
inline constexpr Duration kSpinPreempted = std::chrono::microseconds(20);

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

  // How long the next wait of this kind may poll: the learnt budget, or,
  // while that is below kSpinFloor, zero except for every kSpinProbeEvery-th
  // wait, which polls for kSpinBudget.
  Duration Budget() {
    const std::int64_t ns = budget_ns_.load(std::memory_order_relaxed);
    if (ns >= kFloorNs) return std::chrono::nanoseconds(ns);
    if (probes_.fetch_add(1, std::memory_order_relaxed) % kSpinProbeEvery == kSpinProbeEvery - 1) {
      return kSpinBudget;
    }
    return Duration::zero();
  }
  // The outcome of one spin: `got` when what it waited for came while it
  // polled. Updates are approximate under races, which only shifts the
  // budget by a step.
  void Learn(bool got) {
    const std::int64_t ns = budget_ns_.load(std::memory_order_relaxed);
    const std::int64_t grown = std::min(kMaxNs, std::max(2 * ns, 4 * kFloorNs));
    const std::int64_t next = got ? grown : (ns / 2 >= kFloorNs ? ns / 2 : 0);
    if (next != ns) budget_ns_.store(next, std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kMaxNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSpinBudget).count();
  static constexpr std::int64_t kFloorNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSpinFloor).count();

  const int max_;
  const RunnableGauge& gauge_;
  std::atomic<int> spinning_{0};
  // Apart from the permit count: written on outcomes only.
  alignas(64) std::atomic<std::int64_t> budget_ns_{kMaxNs};
  std::atomic<unsigned> probes_{0};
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

// Polls `ready` (cheap, lock-free) for up to `budget` (or the pool's
// learnt budget, when shorter) with a permit of `pool`. True as soon as it
// holds; false when the budget ran out, the thread lost its processor
// meanwhile, or no permit was free, in which case the caller parks as it
// would have without spinning.
template <class Ready>
bool SpinUntil(SpinPool& pool, Ready&& ready, Duration budget = kSpinBudget) {
  // What this thread left for later may be what it waits for.
  HandOffDeferred();
  budget = std::min(budget, pool.Budget());
  if (budget <= Duration::zero() || !pool.Acquire()) return false;
  auto last = std::chrono::steady_clock::now();
  const auto deadline = last + budget;
  bool got = false;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      got = true;
      break;
    }
    detail::CpuRelax();
    // Reading the clock costs more than a poll: look at it now and then.
    if (i % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || now - last >= kSpinPreempted) break;
      last = now;
    }
  }
  pool.Release();
  pool.Learn(got);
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
