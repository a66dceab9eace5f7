// A shared mutex that counts its exclusive locks: a cheap "may have
// changed" counter for the state it guards. Whoever writes that state takes
// the lock exclusively, so a reader that finds the count unchanged since its
// last read knows nothing was written, and can skip rebuilding a copy of a
// thousand agents to find that out.
//
// The count is raised as an exclusive lock is taken, before the holder can
// write: a reader that reads the count and then takes the lock shared sees
// every write the count stands for. An exclusive lock that writes nothing
// still counts, which costs a reader one needless read and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace quillnest::workspace {

class CountedSharedMutex {
 public:
  void lock() {
    mu_.lock();
    exclusive_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    exclusive_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  // An exclusive lock that is not counted, for a writer that may find it
  // has nothing to write of what the count stands for (an agent's report of
  // a state that its list entry already shows); it counts itself with
  // NoteWrite, while it still holds the lock, once it does write.
  void LockUncounted() { mu_.lock(); }
  // REQUIRES: the lock held exclusively (taken with LockUncounted).
  void NoteWrite() { exclusive_.fetch_add(1, std::memory_order_relaxed); }

  // How many times the mutex has been locked exclusively (and NoteWrite
  // called).
  std::uint64_t ExclusiveLocks() const { return exclusive_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mu_;
  std::atomic<std::uint64_t> exclusive_{0};
};

// Holds a CountedSharedMutex exclusively without counting (LockUncounted).
class UncountedLock {
 public:
  explicit UncountedLock(CountedSharedMutex& mu) : mu_(mu) { mu_.LockUncounted(); }
  ~UncountedLock() { mu_.unlock(); }
  UncountedLock(const UncountedLock&) = delete;
  UncountedLock& operator=(const UncountedLock&) = delete;

 private:
  CountedSharedMutex& mu_;
};

}  // namespace quillnest::workspace
