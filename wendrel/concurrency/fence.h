// A full memory fence that the thread sanitizer understands: for a pair of
// threads that must each see the other's last write (one writes a, then
// reads b; the other writes b, then reads a), both sides put one between
// their write and their read.
#pragma once

#include <atomic>

namespace wendrel::concurrency {

inline void FullFence() {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not model fences; a locked operation is a full
  // fence on this processor, and it does model that.
  static std::atomic<int> fence;
  fence.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace wendrel::concurrency
