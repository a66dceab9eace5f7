// A value handed to readers that take no lock, which its owner may let
// fall behind while nobody needs it: a change then only marks the held
// value stale, and the first reader after that has it rebuilt. The agent
// list state uses it so that a change nobody is listening to costs no build
// of a thousand list items.
//
// A published value is never changed: a rebuild publishes a new one, so a
// reader may keep the pointer it got for as long as it likes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "wendrel/concurrency/shared_slot.h"

namespace quillnest::workspace {

template <class T>
class LazySnapshot {
 public:
  using Ptr = std::shared_ptr<const T>;

  // The value held now, stale or not; null before the first Put.
  Ptr Held() const { return slot_.load(); }
  bool Stale() const { return stale_.load(std::memory_order_acquire); }

  // Publishes a freshly built value and clears the stale mark; answers the
  // value it replaced, for the caller to let go of where it likes.
  // REQUIRES: the owner's build lock held, and the value built after it was
  // taken, so that no change marked meanwhile is lost.
  Ptr Put(Ptr value) {
    // The value first: a reader that finds the mark clear must find the
    // new value too.
    Ptr previous = slot_.exchange(std::move(value));
    stale_.store(false, std::memory_order_release);
    return previous;
  }

  // The held value no longer shows every change. REQUIRES: the owner's build
  // lock held (a rebuild running now read the registry before this change).
  void MarkStale() { stale_.store(true, std::memory_order_release); }

  // The held value, rebuilt first when it is stale: `rebuild` runs with
  // `build_lock` held, must Put the new value and returns it. Readers that
  // find it up to date take no lock.
  template <class Rebuild>
  Ptr Current(std::mutex& build_lock, Rebuild&& rebuild) {
    if (!Stale()) return Held();
    std::lock_guard lk(build_lock);
    if (!Stale()) return Held();  // another reader rebuilt it meanwhile
    return rebuild();
  }

 private:
  std::atomic<bool> stale_{false};
  wendrel::concurrency::SharedSlot<const T> slot_;
};

}  // namespace quillnest::workspace
