#include "wendrel/concurrency/gated_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace wendrel::concurrency {
namespace {

using Entry = GatedCount::Entry;

// What Enter answers as the gate is held, released and closed, and what it
// counts.
TEST(GatedCount, EnterAnswersByTheGateAndCountsOnlyWhatEntered) {
  GatedCount count;
  EXPECT_EQ(count.Enter(), Entry::kEntered);
  EXPECT_EQ(count.Enter(), Entry::kEntered);
  count.Hold();
  EXPECT_EQ(count.Enter(), Entry::kHeld);
  EXPECT_EQ(count.Count(), 2u);  // held, the work already counted stays
  count.Exit();
  count.Release();
  EXPECT_EQ(count.Enter(), Entry::kEntered);
  count.Hold();
  count.Close();
  EXPECT_EQ(count.Enter(), Entry::kClosed);  // closed wins over held
  count.Release();
  EXPECT_EQ(count.Enter(), Entry::kClosed);
  EXPECT_EQ(count.Count(), 2u);
  count.Exit();
  count.Exit();
  count.WaitIdle();  // nothing counted: returns at once
  EXPECT_EQ(count.Count(), 0u);
}

// Threads enter and leave all the time while another holds the gate and
// waits for the work counted: once the wait is over nothing is inside, and
// nothing enters until the gate is released (this program also runs under
// the thread sanitizer).
TEST(GatedCount, AWaitUnderHoldSeesEveryCountedWorkEnd) {
  GatedCount count;
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        if (count.Enter() != Entry::kEntered) continue;
        inside.fetch_add(1);
        inside.fetch_sub(1);
        count.Exit();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    count.Hold();
    count.WaitIdle();
    EXPECT_EQ(inside.load(), 0);
    EXPECT_EQ(count.Count(), 0u);
    count.Release();
  }
  stop.store(true);
  for (std::thread& w : workers) w.join();
  count.Close();
  count.WaitIdle();
  EXPECT_EQ(count.Enter(), Entry::kClosed);
}

}  // namespace
}  // namespace wendrel::concurrency
