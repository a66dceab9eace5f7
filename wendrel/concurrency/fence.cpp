#include "wendrel/concurrency/fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wendrel::concurrency {

namespace detail {

namespace {

long Membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

// Registers the process for expedited barriers; false where the kernel (or
// a sandbox in front of it) does not offer them.
bool Register() {
  const long offered = Membarrier(MEMBARRIER_CMD_QUERY);
  if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

// Decided before main, while only one thread runs: a light fence must never
// be taken for free before the heavy side can pay for it.
std::atomic<bool> g_heavy_fence_ready{Register()};

}  // namespace detail

void HeavyFence() {
  if (detail::g_heavy_fence_ready.load(std::memory_order_relaxed) &&
      detail::Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    return;
  }
  detail::FullFence();
}

}  // namespace wendrel::concurrency
