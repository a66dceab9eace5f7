// A mutex for state that is locked for every message but almost never by
// two threads at once (a lane's timings, an actor's event ring).
//
// Taking and releasing it uncontended is one atomic exchange each, where
// std::mutex goes through the pthread functions (their checks of the mutex
// kind and owner), which was most of what such a lock cost per message.
// When it is contended, a waiter spins briefly and then sleeps on the
// lock's word (std::atomic wait, a futex on Linux); the unlock that finds
// a sleeper wakes one.
//
// The word is 0 (free), 1 (held, nobody asleep) or 2 (held, someone may be
// asleep). A thread that goes to sleep first marks the word 2, so that
// whoever holds the lock then knows to wake it; a woken thread takes the
// lock as 2 as well, since others may still sleep.
//
// Not recursive, not fair, and not usable with std::condition_variable
// (LazyCondition below, or std::condition_variable_any, works). Meets
// Lockable, so std::lock_guard, std::unique_lock and std::scoped_lock take
// it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "wendrel/concurrency/spin.h"

namespace wendrel::concurrency {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    std::uint32_t seen = kFree;
    if (word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    LockSlow();
  }

  bool try_lock() {
    std::uint32_t seen = kFree;
    return word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kSleepers) word_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kSleepers = 2;

  void LockSlow() {
    // Held for a few instructions at a time: it is most likely free again
    // before a sleep could even begin.
    for (int i = 0; i < 128; ++i) {
      detail::CpuRelax();
      std::uint32_t seen = word_.load(std::memory_order_relaxed);
      if (seen == kFree &&
          word_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    while (word_.exchange(kSleepers, std::memory_order_acquire) != kFree) word_.wait(kSleepers, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> word_{kFree};
};

// A condition variable for state under a SmallMutex that is rarely waited
// for: made by its first waiter, since std::condition_variable_any
// allocates as it is made, and the objects that hold one (a lane, a call's
// answer queue) are made far more often than anyone waits on them.
//
// ForWaiting is called with the mutex held, and the condition it returns
// is then waited on with that mutex. Notify may be called without it: a
// notifier that changed the state under the mutex after a waiter began to
// wait sees the condition that waiter made.
class LazyCondition {
 public:
  LazyCondition() = default;
  ~LazyCondition() { delete made_.load(std::memory_order_acquire); }
  LazyCondition(const LazyCondition&) = delete;
  LazyCondition& operator=(const LazyCondition&) = delete;

  // REQUIRES: the mutex held.
  std::condition_variable_any& ForWaiting() {
    std::condition_variable_any* cv = made_.load(std::memory_order_relaxed);
    if (cv == nullptr) {
      cv = new std::condition_variable_any;
      made_.store(cv, std::memory_order_release);
    }
    return *cv;
  }

  void NotifyAll() {
    if (std::condition_variable_any* cv = made_.load(std::memory_order_acquire)) cv->notify_all();
  }
  void NotifyOne() {
    if (std::condition_variable_any* cv = made_.load(std::memory_order_acquire)) cv->notify_one();
  }

 private:
  std::atomic<std::condition_variable_any*> made_{nullptr};
};

}  // namespace wendrel::concurrency
