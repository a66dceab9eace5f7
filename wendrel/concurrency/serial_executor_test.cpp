/*
 * Checks the executor's promises through its public calls: order, bounds, closing, joining,
 * throwing jobs and destruction from inside a job. Most tests post jobs that write to locals, then
 * call Join, which both waits for the jobs and makes their plain writes visible to the test
 * thread. Signals hold a job at a known point so that the queue's contents are certain, and a fake
 * clock drives the time-outs without real waiting.
 */
#include "wendrel/concurrency/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(SerialExecutorTest, RunsOneAtATimeInPostingOrder) {
  SerialExecutor lane;
  std::vector<int> seen;  // unguarded on purpose: the lane must serialise
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  constexpr int kJobs = 2000;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(lane.Post([&, i] {
      // Two overlapping jobs would bring this to 2, which the check for a maximum of 1 would
      // catch.
      int now = ++in_flight;
      if (now > max_in_flight) max_in_flight = now;
      seen.push_back(i);
      --in_flight;
    }));
  }
  lane.Close();
  ASSERT_TRUE(lane.Join());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(max_in_flight.load(), 1);
  SerialExecutorMetrics m = lane.Metrics();
  EXPECT_EQ(m.posted, static_cast<std::uint64_t>(kJobs));
  EXPECT_EQ(m.completed, static_cast<std::uint64_t>(kJobs));
  // Join returns once the lane is inactive and nothing posts after it, so this reads a settled
  // state.
  EXPECT_FALSE(m.active);
}

TEST(SerialExecutorTest, ConcurrentPostersKeepEachOrder) {
  SerialExecutor lane;
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  // Sized before any thread starts, so the outer vector never moves while jobs append to the inner
  // ones.
  std::vector<std::vector<int>> seen(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) lane.Post([&, p, i] { seen[p].push_back(i); });
    });
  }
  // All posts must be in before Close, which would refuse the rest and leave gaps in the
  // sequences.
  for (auto& t : posters) t.join();
  lane.Close();
  ASSERT_TRUE(lane.Join());
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(SerialExecutorTest, IdleLaneHoldsNoDrainJob) {
  Signal ran;
  Signal again;
  Runner runner;
  SerialExecutor lane(SerialExecutorOptions{.runner = &runner});
  lane.Post([&] { ran.Notify(); });
  ran.Wait();
  // `ran` is notified from inside the job, so the drain job may still be active at that point;
  // Join waits for it to end.
  ASSERT_TRUE(lane.Join());
  EXPECT_FALSE(lane.Metrics().active);
  // A later post schedules a fresh drain job.
  lane.Post([&] { again.Notify(); });
  again.Wait();
}

// The blocked job is running and so does not count towards the capacity of 2: each test starts
// with both places free.
class BoundedLaneTest : public ::testing::Test {
 protected:
  // Occupies the lane with a job that waits for `release_`.
  void SetUp() override {
    Signal started;
    ASSERT_TRUE(lane_.Post([this, started] {
      started.Notify();
      release_.Wait();
    }));
    // Until the job starts it takes up one of the two places itself, and a test's second TryPost
    // could be refused.
    started.Wait();
  }
  void TearDown() override {
    // Comes before Join, which would otherwise wait forever for the blocked job. One test has
    // already notified by then.
    release_.Notify();
    lane_.Close();
    ASSERT_TRUE(lane_.Join());
  }

  SerialExecutor lane_{SerialExecutorOptions{.capacity = 2}};
  // Destroyed before `lane_`, being declared after it; the Join in TearDown ensures that no job
  // still uses it.
  Signal release_;
};

TEST_F(BoundedLaneTest, TryPostRefusesWhenFull) {
  PostResult a = lane_.TryPost([] {});
  PostResult b = lane_.TryPost([] {});
  PostResult c = lane_.TryPost([] {});
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.depth, 1u);
  EXPECT_EQ(b.depth, 2u);
  EXPECT_FALSE(c);
  // Tells a full lane from a closed one, since both refuse.
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(lane_.Size(), 2u);
  EXPECT_EQ(lane_.Metrics().high_water, 2u);
}

TEST_F(BoundedLaneTest, PostForTimesOutOnTheGivenClock) {
  ASSERT_TRUE(lane_.TryPost([] {}));
  ASSERT_TRUE(lane_.TryPost([] {}));
  FakeClock clock;
  PostResult result;
  std::thread poster([&] { result = lane_.PostFor([] {}, 5s, clock); });
  // The poster works out its deadline before its timer is registered. Advancing earlier could
  // shift that deadline: read at 4s, it would be 9s instead of 5s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting
  clock.Advance(1s);
  poster.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(result.closed);
}

TEST_F(BoundedLaneTest, PostForTakesRoomThatFreesUp) {
  ASSERT_TRUE(lane_.TryPost([] {}));
  ASSERT_TRUE(lane_.TryPost([] {}));
  FakeClock clock;
  PostResult result;
  std::thread poster([&] { result = lane_.PostFor([] {}, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock is never advanced here, so the post can succeed only through freed room: the blocked
  // job ends, the next is taken and the count drops from 2 to 1.
  release_.Notify();  // the lane drains, room appears
  poster.join();
  EXPECT_TRUE(result);
}

TEST_F(BoundedLaneTest, CloseRefusesWaitingAndLaterPosters) {
  ASSERT_TRUE(lane_.TryPost([] {}));
  ASSERT_TRUE(lane_.TryPost([] {}));
  PostResult waiting;
  std::thread poster([&] { waiting = lane_.Post([] {}); });
  // The poster may arrive before or after this. Either way it is refused as closed, because the
  // held lane frees no room.
  lane_.Close();
  poster.join();
  EXPECT_FALSE(waiting);
  EXPECT_TRUE(waiting.closed);
  // Two jobs are still queued, so this also checks that a full, closed lane reports closed.
  PostResult later = lane_.TryPost([] {});
  EXPECT_TRUE(later.closed);
  EXPECT_TRUE(lane_.Closed());
}

TEST(SerialExecutorTest, QueuedJobsStillRunAfterClose) {
  SerialExecutor lane;
  Signal release;
  std::atomic<int> ran{0};
  // Holds the lane so that the ten jobs are still queued when Close is called.
  lane.Post([&] { release.Wait(); });
  for (int i = 0; i < 10; ++i) lane.Post([&] { ++ran; });
  lane.Close();
  release.Notify();
  ASSERT_TRUE(lane.Join());
  EXPECT_EQ(ran.load(), 10);
}

TEST(SerialExecutorTest, JoinFromOwnLaneFailsInsteadOfHanging) {
  SerialExecutor lane;
  zarvo::base::Status inside;
  bool in_lane = false;
  lane.Post([&] {
    in_lane = lane.InLane();
    inside = lane.Join();
  });
  // Also orders the job's writes to `in_lane` and `inside` before the reads below.
  ASSERT_TRUE(lane.Join());
  EXPECT_TRUE(in_lane);
  EXPECT_FALSE(lane.InLane());
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().Is(kJoinFromOwnLane));
  EXPECT_EQ(inside.error().Text(), "concurrency: lane joined from its own job");
}

TEST(SerialExecutorTest, ThrowingJobIsReportedAndTheLaneGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  bool after = false;
  Runner runner(RunnerOptions{.on_panic = [&](std::string_view what) {
    std::lock_guard<std::mutex> lk(mu);
    reports.emplace_back(what);
  }});
  SerialExecutor lane(SerialExecutorOptions{.runner = &runner});
  // The drain loop catches the exception, reports it to the runner and takes the next item, so the
  // second job still runs.
  lane.Post([] { throw std::runtime_error("lane fault"); });
  lane.Post([&] { after = true; });
  ASSERT_TRUE(lane.Join());
  EXPECT_TRUE(after);
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "lane fault");
}

TEST(SerialExecutorTest, DestroyedFromItsOwnJob) {
  auto lane = std::make_unique<SerialExecutor>();
  Signal gate;
  Signal done;
  std::atomic<int> ran{0};
  lane->Post([&] {
    // Keeps the reset from running until the second post has gone through `lane`, which is null
    // afterwards.
    gate.Wait();
    // The destructor runs on the lane's own thread and only closes, so it does not wait for the
    // job it is called from.
    lane.reset();
  });
  // Queued before the reset; the drain job still owns the queue and runs it.
  lane->Post([&] {
    ++ran;
    done.Notify();
  });
  gate.Notify();
  // With the executor gone there is nothing to Join, so the second job signals its own end.
  done.Wait();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace wendrel::concurrency
