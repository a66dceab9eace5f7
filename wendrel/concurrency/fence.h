// Asymmetric fences: for a pair of threads that must each see the other's
// last write (one writes a, then reads b; the other writes b, then reads a),
// where one side runs all the time and the other seldom.
//
// The frequent side calls LightFence, which costs nothing on the processor
// when the kernel can do the work for it; the seldom side calls HeavyFence,
// which then makes every running thread of the process pass a full barrier
// (a system call of a few microseconds). Where the kernel cannot, both are
// ordinary full fences.
#pragma once

#include <atomic>

namespace wendrel::concurrency {

namespace detail {
// True once the kernel has agreed to the process-wide barrier.
extern std::atomic<bool> g_heavy_fence_ready;

// A full fence. The thread sanitizer does not take fences; a locked
// operation is one on this processor, and it does take that.
inline void FullFence() {
#if defined(__SANITIZE_THREAD__)
  static std::atomic<int> fence;
  fence.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
}  // namespace detail

// Between the frequent side's write and its read.
inline void LightFence() {
  if (detail::g_heavy_fence_ready.load(std::memory_order_relaxed)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    detail::FullFence();
  }
}

// Between the seldom side's write and its read.
void HeavyFence();

}  // namespace wendrel::concurrency
