#include "wendrel/concurrency/gated_count.h"

#include "wendrel/concurrency/blocking.h"

namespace wendrel::concurrency {

void GatedCount::WaitIdle() const {
  // Sequentially consistent, as Exit is: of a waiter announcing itself and
  // reading the count, and an Exit bringing the count to zero and reading
  // the waiters, at least one sees the other.
  const auto busy = [&] { return (word_.load(std::memory_order_seq_cst) & kCountMask) != 0; };
  if (!busy()) return;
  // Announced before the count is read again: an Exit that brings it to
  // zero after this either is seen below or sees the waiter and notifies
  // under the lock, which the predicate is checked under.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock lk(mu_);
    if (busy()) {
      const BlockingScope blocking;
      idle_.wait(lk, [&] { return !busy(); });
    }
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace wendrel::concurrency
