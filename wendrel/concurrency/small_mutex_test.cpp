#include "wendrel/concurrency/small_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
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

// Writers that change two counts together, now quickly, now slowly enough
// for readers and other writers to sleep, against readers that check the
// counts are equal, some of them taking the shared side twice over (which
// readers-first allows even while a writer waits): no reader sees a half
// change, no write is lost, and every sleeper wakes.
TEST(SmallSharedMutex, WritersExcludeEveryoneAndSleepersWake) {
  SmallSharedMutex mu;
  long a = 0, b = 0;  // guarded by mu
  std::atomic<long> torn{0};
  constexpr int kWriters = 2;
  constexpr int kReaders = 3;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(mu);
        ++a;
        if (i % 400 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        ++b;
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lk(mu);
        if (a != b) torn.fetch_add(1);
        if (t == 0) {
          std::shared_lock again(mu);
          if (a != b) torn.fetch_add(1);
        }
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, long{kWriters} * kRounds);
  EXPECT_EQ(b, a);

  // The try forms: readers share, a writer excludes both sides.
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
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
