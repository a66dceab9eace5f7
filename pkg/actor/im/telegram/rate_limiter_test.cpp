// The per-chat rate limit and the poll retry waits.
#include "pkg/actor/im/telegram/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "pkg/actor/im/telegram/telegram.h"

namespace quillnest::im::telegram {
namespace {

using std::chrono::milliseconds;

TEST(ChatRateLimiterTest, OneMessagePerSecondPerChatAndRefusalsStillAccrue) {
  wendrel::concurrency::MonoTime t{};
  ChatRateLimiter limiter(1.0, 1.0, [&t] { return t; });
  struct Step {
    int at_ms;
    const char* chat;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {0, "1", true},                         // a new chat starts with a full bucket
      {0, "2", true},                         // chats do not share buckets
      {500, "1", false},                      // half a token
      {1000, "1", true},                      // the refused take's half accrued on
      {1999, "1", false},                     // just short of a whole token
      {3000, "1", true},  {3000, "2", true},  // long idle: capped at the burst, one message
      {3000, "2", false},
  };
  for (const Step& s : steps) {
    t = wendrel::concurrency::MonoTime{} + milliseconds(s.at_ms);
    EXPECT_EQ(limiter.Allow(s.chat), s.allowed) << "chat " << s.chat << " at " << s.at_ms << " ms";
  }
}

TEST(RetryBackoffTest, DoublesUpToThirtySeconds) {
  std::chrono::nanoseconds wait = std::chrono::seconds(1);
  std::vector<long> seen;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    wait = NextRetryBackoff(wait);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
}

}  // namespace
}  // namespace quillnest::im::telegram
