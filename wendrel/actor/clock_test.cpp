/*
 * Drives ticks with a fake clock, so that time moves only through Advance, and checks that the
 * real clock is one shared handle.
 */
#include "wendrel/actor/clock.h"

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace wendrel::actor {
namespace {

using namespace std::chrono_literals;

TEST(Tick, FiresOnceWithTheClockTimeAtItsDeadline) {
  concurrency::testing::FakeClock clock;
  const zarvo::base::Time start = clock.Now();
  Tick tick = After(clock, 5s);
  EXPECT_FALSE(tick.Done().IsSet());
  EXPECT_TRUE(tick.At().IsZero());

  clock.Advance(4s);
  EXPECT_FALSE(tick.Done().IsSet());
  // Moves from 4s to 7s, past the deadline at 5s; At() must still report 5s, not the end of the
  // jump.
  clock.Advance(3s);
  ASSERT_TRUE(tick.Done().IsSet());
  EXPECT_EQ(tick.At(), start.Add(5s));
  EXPECT_FALSE(tick.Stop());
}

TEST(Tick, StopPreventsFiring) {
  concurrency::testing::FakeClock clock;
  Tick tick = After(clock, 1s);
  EXPECT_TRUE(tick.Stop());
  // Stop has to remove the timer from the clock, not just silence it.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2s);
  EXPECT_FALSE(tick.Done().IsSet());
}

TEST(RealClock, SharesTheProcessClock) {
  ClockPtr clock = RealClock();
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(concurrency::IsRealClock(*clock));
  EXPECT_EQ(clock, RealClock());
}

}  // namespace
}  // namespace wendrel::actor
