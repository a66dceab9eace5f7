/*
 * Drives the fake clock by hand through ordering, re-arming, wall jumps, stopping and sleeping,
 * then checks the real clock and the saturating addition. Fake-clock callbacks have run by the
 * time Advance returns, so those tests read plain variables straight afterwards. Real-clock
 * callbacks run on another thread, so those tests wait on a Signal before they look at results or
 * let captured locals go out of scope.
 */
#include "wendrel/concurrency/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(FakeClockTest, FiresDueTimersInOrderAtTheirDeadline) {
  FakeClock clock;
  const MonoTime t0 = clock.MonotonicNow();
  std::vector<std::string> fired;
  auto note = [&](std::string name) {
    // The name is captured by value because the parameter is gone once note returns; the clock,
    // start time and list outlive the callbacks.
    return [&, name] { fired.push_back(name + "@" + std::to_string((clock.MonotonicNow() - t0) / 1ms)); };
  };
  clock.AfterFunc(30ms, note("c"));
  clock.AfterFunc(10ms, note("a"));
  clock.AfterFunc(10ms, note("b"));  // same deadline: arming order
  clock.AfterFunc(50ms, note("late"));
  clock.Advance(40ms);
  // Each callback sees the clock at its own deadline: c reads 30, not the 40 that Advance is
  // heading for.
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "b@10", "c@30"}));
  EXPECT_EQ(clock.MonotonicNow() - t0, 40ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(10ms);
  EXPECT_EQ(fired.back(), "late@50");
}

TEST(FakeClockTest, TimersArmedByCallbacksFireWithinTheSameAdvance) {
  FakeClock clock;
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    clock.AfterFunc(1s, [&] { tick(); });
  };
  clock.AfterFunc(1s, [&] { tick(); });
  clock.Advance(5s);
  // The callbacks run at 1, 2, 3, 4 and 5 s; the fifth arms the timer for 6 s, which stays
  // pending.
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, JumpWallMovesOnlyWallTime) {
  FakeClock clock;
  const zarvo::base::Time w0 = clock.Now();
  const MonoTime t0 = clock.MonotonicNow();
  bool ran = false;
  clock.AfterFunc(1s, [&] { ran = true; });
  clock.JumpWall(1h);
  EXPECT_EQ(clock.Now().Sub(w0), 1h);
  EXPECT_EQ(clock.MonotonicNow(), t0);
  EXPECT_FALSE(ran);
  clock.JumpWall(-2h);
  clock.Advance(1s);
  EXPECT_TRUE(ran);
  // The jumps add up to 1h - 2h = -1h, and Advance adds its second to wall time as well.
  EXPECT_EQ(clock.Now().Sub(w0), -1h + 1s);
}

TEST(FakeClockTest, StopPreventsTheCallbackOnce) {
  FakeClock clock;
  bool ran = false;
  Timer t = clock.AfterFunc(1s, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(2s);
  EXPECT_FALSE(ran);

  Timer fired = clock.AfterFunc(1s, [] {});
  clock.Advance(1s);
  EXPECT_FALSE(fired.Stop());
  EXPECT_FALSE(Timer().Stop());
}

TEST(FakeClockTest, WallTimeFollowsAdvance) {
  FakeClock clock(zarvo::base::Time::Unix(1000));
  clock.Advance(90s);
  EXPECT_EQ(clock.Now().UnixSeconds(), 1090);
}

TEST(FakeClockTest, ZeroDelayWaitsForTheNextAdvance) {
  FakeClock clock;
  bool ran = false;
  clock.AfterFunc(-1s, [&] { ran = true; });
  EXPECT_FALSE(ran);
  clock.Advance(0s);
  EXPECT_TRUE(ran);
}

TEST(FakeClockTest, SleepReturnsWhenTimeIsAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.Sleep(1h);
    woke = true;
  });
  // Without this wait, Advance could run before the sleeper has armed its timer; its hour would
  // then start late and join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(59min);
  EXPECT_FALSE(woke.load());
  clock.Advance(1min);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(RealClockTest, AfterFuncRunsOffTheCallersThread) {
  Signal ran;
  std::thread::id runner_thread;
  RealClock().AfterFunc(1ms, [&] {
    runner_thread = std::this_thread::get_id();
    ran.Notify();
  });
  ran.Wait();
  EXPECT_NE(runner_thread, std::this_thread::get_id());
}

TEST(RealClockTest, StoppedTimersNeverRun) {
  std::atomic<int> ran{0};
  std::vector<Timer> timers;
  // Enough entries to make the heap grow under the waiting timer thread and to
  // make it compact itself once they are stopped.
  for (int i = 0; i < 1000; ++i) timers.push_back(RealClock().AfterFunc(1h, [&] { ++ran; }));
  // While the heap holds just these 1000 entries, the 501st Stop triggers a rebuild, since 501 * 2
  // > 1000, and 499 remain.
  for (Timer& t : timers) EXPECT_TRUE(t.Stop());
  // A timer armed after the compaction still fires.
  Signal fired;
  RealClock().AfterFunc(1ms, [&] { fired.Notify(); });
  fired.Wait();
  EXPECT_EQ(ran.load(), 0);
}

TEST(RealClockTest, IdentifiesTheRealClock) {
  FakeClock fake;
  EXPECT_TRUE(IsRealClock(RealClock()));
  EXPECT_FALSE(IsRealClock(fake));
}

TEST(AddSaturatingTest, ClampsAtTheEnds) {
  MonoTime t = MonoTime(1h);
  EXPECT_EQ(AddSaturating(t, 1s), t + 1s);
  // The plain sum would overflow, so the result is clamped instead of wrapping to a time in the
  // past.
  EXPECT_EQ(AddSaturating(t, Duration::max()), MonoTime::max());
  EXPECT_EQ(AddSaturating(MonoTime(-1h), Duration::min()), MonoTime::min());
}

}  // namespace
}  // namespace wendrel::concurrency
