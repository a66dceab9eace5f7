#include "wendrel/concurrency/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(RunnerTest, BlockingJobsEachGetAThread) {
  constexpr int kJobs = 16;
  WaitGroup arrived;
  arrived.Add(kJobs);
  Signal release;
  Runner runner;  // declared last: joins its jobs before what they use is gone
  for (int i = 0; i < kJobs; ++i) {
    runner.Go([&] {
      arrived.Done();
      release.Wait();
    });
  }
  arrived.Wait();  // all are blocked at once: no fixed-size pool starves them
  RunnerMetrics m = runner.Metrics();
  EXPECT_EQ(m.live, static_cast<std::size_t>(kJobs));
  EXPECT_EQ(m.idle, 0u);
  EXPECT_EQ(m.peak, static_cast<std::size_t>(kJobs));
  release.Notify();
}

TEST(RunnerTest, BurstOfShortJobsRunsOnFewThreads) {
  constexpr int kJobs = 5000;
  std::atomic<int> ran{0};
  WaitGroup all;
  all.Add(kJobs);
  Runner runner;
  for (int i = 0; i < kJobs; ++i) {
    runner.Go([&] {
      ran.fetch_add(1, std::memory_order_relaxed);
      all.Done();
    });
  }
  all.Wait();
  EXPECT_EQ(ran.load(), kJobs);
  // A thread per job would be thousands; the busy threads take the queue.
  EXPECT_LT(runner.Metrics().peak, 200u);
}

TEST(RunnerTest, HardCapQueuesUntilAThreadFreesUp) {
  Signal release;
  Signal third_ran;
  WaitGroup blocked;
  blocked.Add(2);
  Runner runner(RunnerOptions{.hard_cap = 2});
  for (int i = 0; i < 2; ++i) {
    runner.Go([&] {
      blocked.Done();
      release.Wait();
    });
  }
  blocked.Wait();
  runner.Go([&] { third_ran.Notify(); });
  RunnerMetrics m = runner.Metrics();
  EXPECT_EQ(m.live, 2u);
  EXPECT_EQ(m.queued, 1u);
  EXPECT_FALSE(third_ran.IsSet());
  release.Notify();
  third_ran.Wait();
  EXPECT_EQ(runner.Metrics().peak, 2u);
}

TEST(RunnerTest, WarningHookRunsOnceAboveThreshold) {
  std::atomic<int> warnings{0};
  std::size_t live_at_warning = 0;
  Signal release;
  WaitGroup blocked;
  blocked.Add(5);
  Runner runner(RunnerOptions{.warn_threshold = 2, .on_warn = [&](const RunnerMetrics& m) {
                                live_at_warning = m.live;
                                ++warnings;
                              }});
  for (int i = 0; i < 5; ++i) {
    runner.Go([&] {
      blocked.Done();
      release.Wait();
    });
  }
  blocked.Wait();
  EXPECT_EQ(warnings.load(), 1);
  EXPECT_EQ(live_at_warning, 3u);
  release.Notify();
}

TEST(RunnerTest, ThrowingJobIsReportedAndTheThreadCarriesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  Signal after;
  Runner runner(RunnerOptions{.hard_cap = 1, .on_panic = [&](std::string_view what) {
                                std::lock_guard<std::mutex> lk(mu);
                                reports.emplace_back(what);
                              }});
  runner.Go([] { throw std::runtime_error("boom"); });
  runner.Go([&] { after.Notify(); });  // same (only) thread must survive
  after.Wait();
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "boom");
  }
  EXPECT_EQ(runner.Metrics().panics, 1u);
}

TEST(RunnerTest, IdleThreadsExit) {
  Signal done;
  Runner runner(RunnerOptions{.idle_timeout = 1ms});
  runner.Go([&] { done.Notify(); });
  done.Wait();
  // Bounded poll, not a timing assertion: the thread must leave eventually.
  EXPECT_TRUE(testing::Eventually([&] { return runner.Metrics().live == 0; }));
  RunnerMetrics m = runner.Metrics();
  EXPECT_EQ(m.live, 0u);
  EXPECT_EQ(m.jobs_run, 1u);
}

TEST(RunnerTest, DestructorFinishesRunningAndQueuedJobs) {
  std::atomic<int> ran{0};
  {
    Runner runner(RunnerOptions{.hard_cap = 1});
    for (int i = 0; i < 50; ++i) {
      runner.Go([&] { ++ran; });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(RunnerTest, DestroyedFromItsOwnJob) {
  auto* runner = new Runner();
  Signal done;
  runner->Go([&] {
    delete runner;  // must not wait for itself
    done.Notify();
  });
  // A destructor that waited for its own job would never return, so the job
  // would never get to say it is done.
  EXPECT_TRUE(done.WaitFor(10s)) << "the runner's destructor waited for the job deleting it";
}

TEST(RunnerTest, DescribePanic) {
  struct Case {
    std::exception_ptr fault;
    std::string want;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("std text")), "std text"},
      {std::make_exception_ptr(std::string("thrown string")), "thrown string"},
      {std::make_exception_ptr("thrown literal"), "thrown literal"},
      {std::make_exception_ptr(zarvo::base::Error("error value")), "error value"},
      {std::make_exception_ptr(42), "unknown exception"},
      {nullptr, "unknown exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribePanic(c.fault), c.want);
}

}  // namespace
}  // namespace wendrel::concurrency
