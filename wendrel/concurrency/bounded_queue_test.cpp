/*
 * Exercises the queue from one thread for order and refusal, then across threads for waking,
 * time-outs and totals. Timed cases run on a fake clock that moves only when the test advances it,
 * so no real time has to pass.
 */
#include "wendrel/concurrency/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(BoundedQueueTest, FifoAndARefusedPushKeepsTheValue) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(q.Push(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(q.TryPush(std::move(third)));
  ASSERT_NE(third, nullptr);  // still ours
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(**q.Pop(), 1);
  EXPECT_EQ(**q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseDrainsThenReportsClosed) {
  BoundedQueue<int> q(4);
  q.Push(1);
  q.Push(2);
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.PopFor(1s), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(q.Closed());
}

TEST(BoundedQueueTest, CloseWakesBlockedPopAndPush) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  full.Push(0);
  // Starts as 7, and `pushed` as true, so the final checks prove that both calls returned and
  // wrote their results.
  std::optional<int> popped = 7;
  bool pushed = true;
  std::thread popper([&] { popped = empty.Pop(); });
  std::thread pusher([&] { pushed = full.Push(1); });
  // Each close may come before or after its thread starts waiting; the outcome is the same.
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_FALSE(pushed);
}

TEST(BoundedQueueTest, TimedOperationsUseTheGivenClock) {
  FakeClock clock;
  BoundedQueue<int> q(1);
  std::optional<int> popped = 7;
  std::thread popper([&] { popped = q.PopFor(2s, clock); });
  // The timer must exist before the clock moves, or the advance could be missed and the pop would
  // wait on.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  popper.join();
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_FALSE(q.Closed());

  q.Push(1);
  bool pushed = true;
  std::thread pusher([&] { pushed = q.PushFor(2, 2s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  pusher.join();
  EXPECT_FALSE(pushed);

  // A consumer freeing room lets a timed push through.
  std::thread late([&] { pushed = q.PushFor(3, 2s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock stands still here, so only the freed slot can let the push finish.
  EXPECT_EQ(q.Pop(), 1);
  late.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.TryPop(), 3);
}

TEST(BoundedQueueTest, ManyProducersAndConsumers) {
  BoundedQueue<int> q(8);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) q.Push(i);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      // Ends only once the queue is closed and empty, so the producers must be joined before Close
      // or their later pushes would be refused.
      while (auto v = q.Pop()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), kProducers * kEach);
  // Each producer adds 1 to 2000, which is 2001000, so four give 8004000.
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace wendrel::concurrency
