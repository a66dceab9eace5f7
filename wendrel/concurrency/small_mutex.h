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
    while (word_.exchange(kSleepers, std::memory_order_acquire) != kFree)
      word_.wait(kSleepers, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> word_{kFree};
};

// A reader-writer mutex for state that every message reads under its
// shared side and that is written almost never (an actor's handler table,
// its current life).
//
// Taking and releasing the shared side uncontended is one atomic
// compare-exchange and one atomic subtraction, where std::shared_mutex
// goes through the pthread read-write lock functions, about eighty
// instructions per pair.
//
// The word holds the readers' count, a bit for a writer that holds the
// lock and a bit for sleepers. A thread that cannot take the lock spins
// briefly, then marks the word as slept on and sleeps on it (std::atomic
// wait, a futex on Linux). Whoever then changes the word in a way a
// sleeper waits for (the writer's unlock, or the last reader's) clears the
// mark and wakes them all; a woken thread that still cannot take the lock
// marks the word again before it sleeps again.
//
// Readers come first, as with the default pthread lock: a reader is held
// up only by a writer that holds the lock, never by one that waits for it.
// So a thread may take the shared side again while it holds it, and a
// writer may wait for as long as readers keep coming. Not recursive for
// writers, not fair. Meets Lockable and SharedLockable.
class SmallSharedMutex {
 public:
  SmallSharedMutex() = default;
  SmallSharedMutex(const SmallSharedMutex&) = delete;
  SmallSharedMutex& operator=(const SmallSharedMutex&) = delete;

  void lock_shared() {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    if ((seen & kWriter) == 0 &&
        word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    LockSharedSlow();
  }

  bool try_lock_shared() {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    while ((seen & kWriter) == 0) {
      if (word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock_shared() {
    const std::uint32_t left = word_.fetch_sub(1, std::memory_order_release) - 1;
    if (left == kSleepers) WakeIfStill(left);
  }

  void lock() {
    std::uint32_t seen = kFree;
    if (word_.compare_exchange_strong(seen, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    LockSlow();
  }

  bool try_lock() {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    while ((seen & ~kSleepers) == 0) {
      if (word_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock() {
    if ((word_.exchange(kFree, std::memory_order_release) & kSleepers) != 0) word_.notify_all();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kSleepers = 1u << 30;
  static constexpr int kSpins = 128;

  // The last reader left a word that says only "slept on": clears the mark
  // and wakes the sleepers, unless another thread changed the word first
  // (a new reader, whose own unlock then does this, or a writer that took
  // the lock and keeps the mark for its unlock).
  void WakeIfStill(std::uint32_t seen) {
    if (word_.compare_exchange_strong(seen, kFree, std::memory_order_relaxed, std::memory_order_relaxed)) {
      word_.notify_all();
    }
  }

  // Marks the word as slept on and sleeps while it stays as `seen` (the
  // caller found the lock taken in it). Returns the word seen afterwards.
  std::uint32_t SleepWhile(std::uint32_t seen) {
    if ((seen & kSleepers) == 0 &&
        !word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed, std::memory_order_relaxed)) {
      return seen;  // changed meanwhile: look again
    }
    word_.wait(seen | kSleepers, std::memory_order_relaxed);
    return word_.load(std::memory_order_relaxed);
  }

  // Takes the lock once `free(word)` holds, writing `taken(word)`: spins
  // briefly, then sleeps until the word changes.
  template <class Free, class Taken>
  void AcquireSlow(Free free, Taken taken) {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    for (int i = 0;; ++i) {
      if (free(seen)) {
        if (word_.compare_exchange_weak(seen, taken(seen), std::memory_order_acquire, std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (i < kSpins) {
        detail::CpuRelax();
        seen = word_.load(std::memory_order_relaxed);
        continue;
      }
      seen = SleepWhile(seen);
    }
  }

  void LockSharedSlow() {
    AcquireSlow([](std::uint32_t w) { return (w & kWriter) == 0; }, [](std::uint32_t w) { return w + 1; });
  }

  // Free but perhaps slept on: the mark stays for this writer's unlock,
  // which wakes whoever still sleeps.
  void LockSlow() {
    AcquireSlow([](std::uint32_t w) { return (w & ~kSleepers) == 0; }, [](std::uint32_t w) { return w | kWriter; });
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
