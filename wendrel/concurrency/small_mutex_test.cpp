#include "wendrel/concurrency/small_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrel::concurrency {
namespace {

// Threads that hold the lock now briefly, now long enough for the others to
// give up spinning and sleep, lose no update of what it guards (this
// program runs under the thread sanitizer too), and every sleeper wakes.
TEST(SmallMutex, ExcludesAndWakesSleepersUnderContention) {
  SmallMutex mu;
  long count = 0;  // guarded by mu
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(mu);
        const long seen = count;
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        count = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, long{kThreads} * kRounds);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace wendrel::concurrency
