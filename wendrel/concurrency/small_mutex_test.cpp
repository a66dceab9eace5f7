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

// A waiter on the lazy condition is woken by a notify made after it began
// to wait, and a notify before anyone ever waited is harmless.
TEST(LazyCondition, WakesAWaiterAndIgnoresNotifiesBeforeAnyWait) {
  SmallMutex mu;
  LazyCondition cv;
  bool ready = false;  // guarded by mu
  cv.NotifyAll();      // nobody waits yet: nothing is made
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    cv.ForWaiting().wait(lk, [&] { return ready; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely asleep by now
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.NotifyOne();
  waiter.join();
  EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace wendrel::concurrency
