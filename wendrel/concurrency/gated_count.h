// A count of work running while a gate is open, kept in one atomic word.
//
// Work that may start only while the gate is open (Enter) is counted until
// it ends (Exit); whoever closes or holds the gate can then wait for the
// work already counted (WaitIdle), knowing that no new work starts. The
// check of the gate and the count happen in one compare-and-swap, so the
// common path takes no lock: a burst of short calls on many threads each
// pays one atomic operation to enter and one to leave, where a mutex for
// the gate and another for the count made every one of them wait in turn.
//
// A waiter sleeps on a condition variable that only an Exit bringing the
// count to zero while someone waits takes the lock of.
//
// REQUIRES: the count outlives every Exit in progress (its owner is kept
// alive by the work it counts); Exit matches a successful Enter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wendrel::concurrency {

class GatedCount {
 public:
  enum class Entry { kEntered, kHeld, kClosed };

  GatedCount() = default;
  GatedCount(const GatedCount&) = delete;
  GatedCount& operator=(const GatedCount&) = delete;

  // Counts new work while the gate is open (kEntered); kHeld while it is
  // held, kClosed once it is closed (a closed gate wins over a held one).
  Entry Enter() {
    std::uint64_t s = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((s & kClosed) != 0) return Entry::kClosed;
      if ((s & kHeld) != 0) return Entry::kHeld;
      if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return Entry::kEntered;
      }
    }
  }
  // Ends work counted by Enter.
  void Exit() {
    const std::uint64_t s = word_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if ((s & kCountMask) == 0 && waiters_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard lk(mu_);
      idle_.notify_all();
    }
  }

  // Holds the gate: Enter answers kHeld until Release.
  void Hold() { word_.fetch_or(kHeld, std::memory_order_acq_rel); }
  void Release() { word_.fetch_and(~kHeld, std::memory_order_acq_rel); }
  // Closes the gate for good.
  void Close() { word_.fetch_or(kClosed, std::memory_order_acq_rel); }

  // Waits until no counted work runs (a blocking wait the runner is told
  // of).
  void WaitIdle() const;
  // The work counted now.
  std::uint64_t Count() const { return word_.load(std::memory_order_acquire) & kCountMask; }

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kHeld = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kCountMask = kHeld - 1;

  std::atomic<std::uint64_t> word_{0};
  mutable std::atomic<int> waiters_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
};

}  // namespace wendrel::concurrency
