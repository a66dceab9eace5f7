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

// Spinning that never pays stops: after a few spins that give up, a wait of
// that kind parks at once without polling, except for one probe in every
// kSpinProbeEvery waits; a probe that succeeds brings spinning back.
TEST(SpinPoolTest, StopsSpinningThatNeverPaysAndProbesForItsReturn) {
  RunnableGauge gauge(2);
  SpinPool pool(1.0, gauge);
  int polls = 0;
  const auto never = [&] {
    ++polls;
    return false;
  };
  // Each give-up halves the budget: from 50 us to below 1 us in six.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(SpinUntil(pool, never));
  EXPECT_GT(polls, 0);

  int waits = 0;
  polls = 0;
  const auto ready = [&] {
    ++polls;
    return true;
  };
  while (polls == 0 && waits < static_cast<int>(kSpinProbeEvery) * 2) {
    ++waits;
    const bool got = SpinUntil(pool, ready);
    EXPECT_EQ(got, polls > 0);
  }
  EXPECT_EQ(polls, 1);
  EXPECT_LE(waits, static_cast<int>(kSpinProbeEvery));
  EXPECT_GT(waits, 1);  // the first waits after the give-ups did not poll
  EXPECT_TRUE(SpinUntil(pool, ready));
  EXPECT_EQ(polls, 2);
}

}  // namespace
}  // namespace wendrel::concurrency
