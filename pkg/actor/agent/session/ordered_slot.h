// A shared pointer that several tasks replace with values they built from
// the session, where the newest build must win.
//
// A value is read from the session under the session lock and offered here
// after that lock is released, so two tasks can offer in the other order
// than they built: without a check, the older build (a turn still
// "running", a snapshot taken before the start-up's repair) would replace
// the newer one and stay until the next change. Each build therefore draws
// a number under the session lock (AgentSession::DrawPublishSeqLocked), and
// an offer older than the newest one offered so far is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quillnest::agent::session {

template <class T>
class OrderedSlot {
 public:
  OrderedSlot() = default;
  OrderedSlot(const OrderedSlot&) = delete;
  OrderedSlot& operator=(const OrderedSlot&) = delete;

  // Stores `value`, built as number `seq`, unless a value built later was
  // offered already (whether or not it has been taken since). True when
  // stored.
  bool Offer(std::uint64_t seq, std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      if (seq < newest_) return false;
      newest_ = seq;
      std::swap(value_, value);
    }
    // The replaced value is released here, outside the lock.
    return true;
  }
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Takes the value out, leaving the slot empty; the newest number stays,
  // so an older build offered afterwards is still dropped.
  std::shared_ptr<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t newest_ = 0;  // guarded by mu_
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace quillnest::agent::session
