// A shared pointer that many threads read and replace.
//
// Used in place of std::atomic<std::shared_ptr<T>>: libstdc++ 12's atomic
// form gives its internal lock back with a relaxed store on load, so a
// reader's copy and a later replacement are not ordered for the thread
// sanitizer, which reports a race on every such pair. A plain mutex held
// only to copy or swap the pointer costs about the same and is plainly
// ordered. The operations keep the atomic's names, so either form reads the
// same at the call sites.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace wendrel::concurrency {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    // The old value is released outside the lock: its destructor may do
    // anything, including reading this slot.
    std::shared_ptr<T> old = exchange(std::move(value));
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace wendrel::concurrency
