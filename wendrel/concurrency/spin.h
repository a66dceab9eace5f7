// Brief spinning before a thread parks.
//
// Handing work to a parked thread costs a futex wake and a context switch on
// each side (tens of microseconds on a busy machine), which dominates a call
// between two actors. A thread that is about to wait for something that
// usually comes within microseconds (the next job of a worker, the answer of
// a call) first polls for it for a short while. Spinning is rationed: at most
// half the machine's cores (at least one) spin at any moment, so waiting never
// takes the processor away from the work being waited for; a thread that gets
// no permit parks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "wendrel/concurrency/function.h"

namespace wendrel::concurrency {

// How long a thread polls before it parks.
inline constexpr Duration kSpinBudget = std::chrono::microseconds(50);

namespace detail {

inline std::atomic<int>& Spinners() {
  static std::atomic<int> spinners{0};
  return spinners;
}

inline int MaxSpinners() {
  static const int max = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores < 4 ? 1 : static_cast<int>(cores / 2);
  }();
  return max;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace detail

// Polls `ready` (cheap, lock-free) for up to `budget`. True as soon as it
// holds; false when the budget ran out or no spin permit was free, in which
// case the caller parks as it would have without spinning.
template <class Ready>
bool SpinUntil(Ready&& ready, Duration budget = kSpinBudget) {
  std::atomic<int>& spinners = detail::Spinners();
  if (spinners.fetch_add(1, std::memory_order_relaxed) >= detail::MaxSpinners()) {
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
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
  spinners.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

}  // namespace wendrel::concurrency
