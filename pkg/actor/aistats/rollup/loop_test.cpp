/*
 * Drives the loop with a fake clock, so that time passes only through Advance and the number of
 * triggers can be checked exactly.
 */
#include "pkg/actor/aistats/rollup/loop.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::aistats {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(RollupLoop, TriggersAtOnceThenEveryPeriodUntilStopped) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::atomic<int> fired{0};
  auto loop = RollupLoop::Start(clock, hours(1), [&] { ++fired; });
  EXPECT_EQ(fired, 1);
  clock->Advance(minutes(59));
  EXPECT_EQ(fired, 1);
  clock->Advance(minutes(1));
  EXPECT_EQ(fired, 2);
  // Each run arms the next timer, so two hours bring two more runs.
  clock->Advance(hours(2));
  EXPECT_EQ(fired, 4);
  loop->Stop();
  // A repeated Stop must return too.
  loop->Stop();
  EXPECT_EQ(clock->PendingTimers(), 0u);
  clock->Advance(hours(3));
  EXPECT_EQ(fired, 4);
}

}  // namespace
}  // namespace quillnest::aistats
