// Giving memory back after a burst of clients.
#include "wendrel/gateway/memory_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"

namespace wendrel::gateway {

void TrimMemorySoon() {
#if defined(__GLIBC__)
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  // A second's delay lets the rest of the burst go first; the trim walks
  // every arena, so it runs on a job rather than on the timer's thread.
  (void)concurrency::RealClock().AfterFunc(std::chrono::seconds(1), [] {
    pending.store(false);
    concurrency::Go([] { malloc_trim(0); });
  });
#endif
}

void BurstTrim::Rose(std::size_t now) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

bool BurstTrim::Fell(std::size_t now) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak < kBurst || now > peak / 4) return false;
  // The next burst is measured from here.
  if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return false;
  TrimMemorySoon();
  return true;
}

}  // namespace wendrel::gateway
