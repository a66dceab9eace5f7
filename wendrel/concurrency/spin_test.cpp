#include "wendrel/concurrency/spin.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace wendrel::concurrency {
namespace {

// A mutex taken the brief way (LockedBriefly: polled for a moment, then
// slept on) by more threads than cores, so that holders are preempted: every
// increment of the unguarded counter is kept, and try_lock fails while
// another holds it.
TEST(BriefMutexTest, ExcludesUnderContentionAndPreemption) {
  std::mutex mu;
  long counter = 0;
  const int threads = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 2;
  constexpr int kRounds = 20000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lk = LockedBriefly(mu);
        ++counter;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(counter, static_cast<long>(threads) * kRounds);

  std::unique_lock held(mu);
  std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
  other.join();
  held.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A spinning thread needs a free core: while the gauge shows every core
// taken by runnable work no permit is given, even for a wait that is over,
// and permits come back once a core is free.
TEST(SpinPoolTest, NoPermitWhileEveryCoreIsTaken) {
  RunnableGauge gauge(2);
  SpinPool pool(1.0, gauge);
  gauge.Set(2);
  EXPECT_FALSE(gauge.CoreFree());
  EXPECT_FALSE(pool.Acquire());
  EXPECT_FALSE(SpinUntil(pool, [] { return true; }));
  gauge.Set(1);
  EXPECT_TRUE(gauge.CoreFree());
  ASSERT_TRUE(pool.Acquire());
  pool.Release();
  EXPECT_TRUE(SpinUntil(pool, [] { return true; }));
}

}  // namespace
}  // namespace wendrel::concurrency
