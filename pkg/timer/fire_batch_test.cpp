/*
 * Checks how a batch of callbacks is split into executor jobs and worked off. Dispatch first runs
 * with an executor that calls each job on the spot, which makes the order predictable. It then
 * runs with concurrent jobs, one of them held up.
 */
#include "pkg/timer/internal/fire_batch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::timer {
namespace {

using namespace std::chrono_literals;
using wendrel::concurrency::Job;

TEST(FireBatchTest, JobsForASize) {
  struct Case {
    std::size_t n, jobs;
  };
  // 5 is the first size past kAlone and still gets four jobs; 128 fills four jobs of 32, and 129
  // rounds up to a fifth.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{5, 4}, Case{128, 4}, Case{129, 5}, Case{10'000, 313}}) {
    EXPECT_EQ(FireBatch::JobsFor(c.n), c.jobs) << c.n;
  }
}

TEST(FireBatchTest, AnInlineExecutorRunsEveryCallbackOnceInOrder) {
  for (const std::size_t n : {0, 1, 4, 5, 100}) {
    std::vector<std::size_t> ran;
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < n; ++i) jobs.push_back([&ran, i] { ran.push_back(i); });
    std::size_t handed = 0;
    // For n = 5 four jobs are handed over, but the first drains all five callbacks before the
    // executor returns, so the other three find none left.
    FireBatch::Dispatch(std::move(jobs), [&](Job job) {
      ++handed;
      job();
    });
    EXPECT_EQ(handed, FireBatch::JobsFor(n)) << n;
    ASSERT_EQ(ran.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i], i);
  }
}

TEST(FireBatchTest, ACallbackThatBlocksHoldsUpOnlyItsOwnJob) {
  constexpr std::size_t kN = 1000;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(kN);
  wendrel::concurrency::Signal release;
  wendrel::concurrency::WaitGroup others;
  others.Add(static_cast<std::int64_t>(kN - 1));
  wendrel::concurrency::WaitGroup all;
  all.Add(static_cast<std::int64_t>(kN));
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kN; ++i) {
    jobs.push_back([&, runs, i] {
      ++(*runs)[i];
      // Callback 0 occupies one of the 32 jobs that JobsFor(1000) gives, so the other 31 must run
      // the remaining 999.
      if (i == 0) {
        (void)release.WaitFor(60s);
      } else {
        others.Done();
      }
      all.Done();
    });
  }
  FireBatch::Dispatch(std::move(jobs), [](Job job) { wendrel::concurrency::Go(std::move(job)); });
  EXPECT_TRUE(others.WaitFor(60s));  // while the first one still blocks
  release.Notify();
  ASSERT_TRUE(all.WaitFor(60s));
  for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ((*runs)[i].load(), 1) << i;
}

}  // namespace
}  // namespace quillnest::timer
