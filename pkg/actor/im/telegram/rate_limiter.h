// Per-chat token buckets: each chat gets `burst` messages at once and
// `rate` more per second after that. A refused take still moves the
// bucket's clock on, so its fraction accrues from then.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"

namespace quillnest::im::telegram {

class ChatRateLimiter {
 public:
  using Now = std::function<wendrel::concurrency::MonoTime()>;
  ChatRateLimiter(double rate, double burst, Now now);

  // Whether one more message from `chat_id` may pass now.
  bool Allow(std::string_view chat_id);

 private:
  struct Bucket {
    double tokens = 0;
    wendrel::concurrency::MonoTime last{};
    bool seen = false;  // `last` holds a take
  };

  const double rate_;
  const double burst_;
  const Now now_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;  // guarded by mu_; kept for the limiter's life
};

}  // namespace quillnest::im::telegram
