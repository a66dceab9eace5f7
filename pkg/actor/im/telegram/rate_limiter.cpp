// Per-chat token buckets.
#include "pkg/actor/im/telegram/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillnest::im::telegram {

ChatRateLimiter::ChatRateLimiter(double rate, double burst, Now now)
    : rate_(rate), burst_(burst), now_(std::move(now)) {}

bool ChatRateLimiter::Allow(std::string_view chat_id) {
  const wendrel::concurrency::MonoTime t = now_();
  std::lock_guard lk(mu_);
  auto it = buckets_.find(chat_id);
  // A new bucket starts full, not at the struct's zero. Its `seen` is still false, so the first
  // call skips the refill, whose `last` holds no real time yet.
  if (it == buckets_.end()) it = buckets_.emplace(std::string(chat_id), Bucket{.tokens = burst_}).first;
  Bucket& b = it->second;
  if (b.seen) {
    const double elapsed = std::chrono::duration<double>(t - b.last).count();
    b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  }
  b.last = t;
  b.seen = true;
  // At rate 1 and burst 1, a take at 0 ms leaves 0; 500 ms gives 0.5, refused but kept, and 1000
  // ms gives 1.0.
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

}  // namespace quillnest::im::telegram
