// Giving memory back after a burst of clients. The allocator keeps what a
// burst of requests or sessions freed in its arenas, so a process that once
// served many clients would stay that large for good; once the burst has
// gone it is asked to return its free memory to the system.
#pragma once

#include <atomic>
#include <cstddef>

namespace wendrel::gateway {

// Asks the allocator, a second from now and off the calling thread, to give
// its free memory back. Calls meanwhile are folded into that one.
void TrimMemorySoon();

// Follows one count of what clients hold (calls in flight, sessions): once
// it has risen to at least kBurst and fallen back to a quarter of its peak,
// TrimMemorySoon. Thread-safe.
class BurstTrim {
 public:
  static constexpr std::size_t kBurst = 32;

  // After the count rose to `now`.
  void Rose(std::size_t now);
  // After the count fell to `now`; true when that asked for a trim.
  bool Fell(std::size_t now);

 private:
  std::atomic<std::size_t> peak_{0};
};

}  // namespace wendrel::gateway
