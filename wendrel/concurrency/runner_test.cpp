#include "wendrel/concurrency/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/defer_go.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/spin.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/concurrency/wait_for.h"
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

// Running jobs are grouped by the place they were handed over from, and
// every thread the runner started is counted under the stack that did it.
TEST(RunnerTest, RecordsTheSitesOfRunningJobsAndTheStacksThatStartThreads) {
  constexpr int kJobs = 3;
  WaitGroup arrived;
  arrived.Add(kJobs);
  Signal release;
  Runner runner;
  const int marker = 0;
  const void* site = &marker;
  for (int i = 0; i < kJobs; ++i) {
    runner.GoFrom(
        [&] {
          arrived.Done();
          release.Wait();
        },
        site);
  }
  arrived.Wait();
  std::vector<RunnerStack> sites = runner.JobSites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].pcs, std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(site)});
  EXPECT_EQ(sites[0].count, static_cast<std::size_t>(kJobs));
  std::size_t started = 0;
  for (const RunnerStack& s : runner.ThreadStarts()) {
    started += s.count;
    EXPECT_FALSE(s.pcs.empty());
  }
  EXPECT_EQ(started, static_cast<std::size_t>(kJobs));
  release.Notify();
  // Idle threads run no job.
  ASSERT_TRUE(testing::Eventually([&] { return runner.JobSites().empty(); }));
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

// Jobs put first (answers for waiting callers) run before the jobs queued
// ahead of them, in the order they were put; the others keep theirs.
TEST(RunnerTest, AJobPutFirstRunsBeforeTheQueuedOnes) {
  Signal release;
  Signal blocked;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(std::move(what));
  };
  {
    Runner runner(RunnerOptions{.hard_cap = 1});
    runner.Go([&] {
      blocked.Notify();
      release.Wait();
    });
    blocked.Wait();
    runner.Go([&] { note("a"); });
    runner.Go([&] { note("b"); });
    runner.GoFirst([&] { note("answer 1"); });
    runner.GoFirst([&] { note("answer 2"); });
    EXPECT_EQ(runner.Metrics().queued, 4u);
    release.Notify();
  }  // the destructor waits for every queued job
  EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "answer 2", "a", "b"}));
}

// The health check reads how long the runner has been full: the time is
// set when the last thread under the cap starts and cleared when one ends.
TEST(RunnerTest, AtCapSinceCoversTheTimeAtTheHardCap) {
  Signal release;
  WaitGroup blocked;
  blocked.Add(2);
  Runner runner(RunnerOptions{.idle_timeout = std::chrono::milliseconds(1), .hard_cap = 2});
  EXPECT_FALSE(runner.AtCapSince().has_value());
  const MonoTime before = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    runner.Go([&] {
      blocked.Done();
      release.Wait();
    });
  }
  blocked.Wait();
  std::optional<MonoTime> since = runner.AtCapSince();
  ASSERT_TRUE(since.has_value());
  EXPECT_GE(*since, before);
  EXPECT_LE(*since, std::chrono::steady_clock::now());
  release.Notify();
  EXPECT_TRUE(testing::Eventually([&] { return !runner.AtCapSince().has_value(); }));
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

TEST(RunnerTest, JobsHandedToThreadsThatAreTimingOutAllRun) {
  // Idle threads time out within microseconds while posters keep handing
  // them jobs, so Go often takes a thread's slot just as the thread gives
  // up on it: each job must still run exactly once, on a thread that stays
  // for it.
  constexpr int kPosters = 8, kJobsEach = 400;
  std::atomic<int> ran{0};
  {
    Runner runner(RunnerOptions{.idle_timeout = 50us});
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kJobsEach; ++i) {
          runner.Go([&] { ran.fetch_add(1, std::memory_order_relaxed); });
          if ((i + p) % 16 == 0) std::this_thread::sleep_for(100us);  // let threads go idle
        }
      });
    }
    for (std::thread& t : posters) t.join();
  }
  EXPECT_EQ(ran.load(), kPosters * kJobsEach);
}

// A job left for later with GoDeferred always runs, whatever the thread that
// left it does next: it ends its job (and takes the deferred one itself),
// blocks in a runtime wait, spins first, or waits where the runtime cannot
// see it (the watcher hands the job to a thread after its grace period).
// From outside the runner it is an ordinary Go. Idle threads are about, so
// a deferred job never needs a new thread.
TEST(RunnerTest, DeferredJobsRunWhateverTheirSenderDoesNext) {
  struct Case {
    const char* name;
    std::function<void(std::atomic<bool>& ran)> then;  // run by the sending job after GoDeferred
  };
  const std::vector<Case> cases = {
      {"ends its job", [](std::atomic<bool>&) {}},
      {"blocks in a runtime wait",
       [](std::atomic<bool>& ran) {
         const BlockingScope blocking;
         while (!ran.load()) std::this_thread::sleep_for(100us);
       }},
      {"spins before it parks",
       [](std::atomic<bool>& ran) {
         while (!ran.load()) (void)SpinUntil(WaiterSpins(), [&] { return ran.load(); });
       }},
      {"waits unseen",
       [](std::atomic<bool>& ran) {
         while (!ran.load()) std::this_thread::sleep_for(100us);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false};
    Signal sent_done;
    Runner runner;
    // An idle thread, so that nothing but the deferral keeps the job back.
    Signal warm;
    runner.Go([&] { warm.Notify(); });
    warm.Wait();
    runner.Go([&] {
      runner.GoDeferred([&] { ran.store(true); });
      c.then(ran);
      sent_done.Notify();
    });
    sent_done.Wait();
    EXPECT_TRUE(testing::Eventually([&] { return ran.load(); }));
  }
  std::atomic<bool> outside{false};
  Runner runner;
  runner.GoDeferred([&] { outside.store(true); });
  EXPECT_TRUE(testing::Eventually([&] { return outside.load(); }));
}

// Inside a DeferGoScope a job's Go hands the new job to its own thread: it
// runs there, in order, once the sending job has returned, and no other
// thread is woken for it. A sender that waits before it returns (in a
// runtime wait, or spinning first) lets the held jobs go to other threads,
// since it may wait for them. Go on another runner, and a scope off the
// runner's threads, are ordinary Go.
TEST(RunnerTest, DeferGoScopeRunsHandedOnJobsOnTheSendersThreadAfterItsJob) {
  struct Case {
    const char* name;
    // Run by the sending job after its Go calls, inside the scope; the
    // handed-on jobs are still held when it starts.
    std::function<void(std::atomic<int>& ran)> then;
    bool same_thread;  // the handed-on jobs run on the sender's thread
  };
  const std::vector<Case> cases = {
      {"returns at once", [](std::atomic<int>&) {}, true},
      {"computes on before it returns",
       [](std::atomic<int>& ran) {
         std::this_thread::sleep_for(20ms);  // no runtime wait: nothing else takes them
         EXPECT_EQ(ran.load(), 0);
       },
       true},
      {"blocks in a runtime wait for them",
       [](std::atomic<int>& ran) {
         const BlockingScope blocking;
         while (ran.load() < 2) std::this_thread::sleep_for(100us);
       },
       false},
      {"spins before it waits for them",
       [](std::atomic<int>& ran) {
         while (ran.load() < 2) (void)SpinUntil(WaiterSpins(), [&] { return ran.load() == 2; });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    std::mutex mu;
    std::vector<int> order;                // guarded by mu
    std::vector<std::thread::id> threads;  // guarded by mu
    std::thread::id sender;
    WaitGroup done;
    done.Add(2);
    Runner runner;
    // An idle thread, so that an ordinary Go would hand the job to it.
    Signal warm;
    runner.Go([&] { warm.Notify(); });
    warm.Wait();
    runner.Go([&] {
      sender = std::this_thread::get_id();
      const DeferGoScope hand_on;
      for (int i = 0; i < 2; ++i) {
        runner.Go([&, i] {
          {
            std::lock_guard lk(mu);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
          }
          ++ran;
          done.Done();
        });
      }
      c.then(ran);
    });
    done.Wait();
    std::lock_guard lk(mu);
    if (c.same_thread) {
      EXPECT_THAT(order, ::testing::ElementsAre(0, 1));
      EXPECT_THAT(threads, ::testing::Each(sender));
    } else {
      EXPECT_THAT(threads, ::testing::Each(::testing::Ne(sender)));
    }
  }

  // Another runner's Go from inside the scope, and a scope off any runner.
  Runner runner;
  Runner other;
  Signal ran_other;
  std::thread::id sender, ran_on;
  Signal sent;
  runner.Go([&] {
    sender = std::this_thread::get_id();
    const DeferGoScope hand_on;
    other.Go([&] {
      ran_on = std::this_thread::get_id();
      ran_other.Notify();
    });
    // Held by this thread it could not run while this job waits unseen.
    EXPECT_TRUE(ran_other.WaitFor(10s));
    sent.Notify();
  });
  EXPECT_TRUE(sent.WaitFor(10s));
  EXPECT_NE(ran_on, sender);
  Signal outside;
  {
    const DeferGoScope hand_on;
    runner.Go([&] { outside.Notify(); });
    EXPECT_TRUE(outside.WaitFor(10s));
  }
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

// CPU-bound jobs never block: however long they run, the pool stays near
// the core count instead of starting a thread per job.
TEST(RunnerTest, CpuBoundJobsDoNotGrowThePool) {
  constexpr int kJobs = 100;
  WaitGroup all;
  all.Add(kJobs);
  Runner runner;
  for (int i = 0; i < kJobs; ++i) {
    runner.Go([&] {
      const auto until = std::chrono::steady_clock::now() + 35ms;
      while (std::chrono::steady_clock::now() < until) {}
      all.Done();
    });
  }
  all.Wait();
  EXPECT_LE(runner.Metrics().peak, 2 * static_cast<std::size_t>(AvailableCores()) + 2);
}

// A job that blocks in a runtime wait hands the queue a thread at once:
// waits nested 256 deep, each level waiting for the job it started, end.
TEST(RunnerTest, NestedWaitsEachGetAThread) {
  constexpr int kDepth = 256;
  Runner runner(RunnerOptions{.idle_timeout = 100ms});
  std::function<void(int, Signal)> level = [&](int depth, Signal done) {
    if (depth < kDepth) {
      Signal inner;
      runner.Go([&level, depth, inner] { level(depth + 1, inner); });
      inner.Wait();
    }
    done.Notify();
  };
  Signal top;
  runner.Go([&] { level(0, top); });
  EXPECT_TRUE(top.WaitFor(30s));
  EXPECT_GE(runner.Metrics().peak, static_cast<std::size_t>(kDepth));
}

// A wait the runtime cannot see (here a plain condition variable) is found
// by its thread getting no processor time: the queued job still runs.
TEST(RunnerTest, AThreadStuckInAHiddenWaitIsReplaced) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  Signal second_ran;
  // More threads stuck than there are cores, and room under the cap.
  const std::size_t fill = std::min<std::size_t>(32, static_cast<std::size_t>(AvailableCores()) + 1);
  // Declared before the runner, whose end waits for every job: the jobs
  // that queued behind the stuck ones use it after the test has gone on.
  WaitGroup stuck;
  Runner runner(RunnerOptions{.hard_cap = 64});
  stuck.Add(static_cast<std::int64_t>(fill));
  for (std::size_t i = 0; i < fill; ++i) {
    runner.Go([&] {
      stuck.Done();
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return released; });
    });
  }
  runner.Go([&] { second_ran.Notify(); });
  EXPECT_TRUE(second_ran.WaitFor(30s));
  {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
  }
  cv.notify_all();
}

// Jobs that queue at the hard cap while threads are blocked may be what
// those threads wait for: the warning says what each blocked thread waits on.
TEST(RunnerTest, QueuingAtTheCapWarnsWithTheBlockedWaits) {
  std::mutex mu;
  std::vector<RunnerMetrics> warnings;
  Signal release;
  WaitGroup blocked;
  blocked.Add(2);
  Runner runner(RunnerOptions{.hard_cap = 2, .on_warn = [&](const RunnerMetrics& m) {
                                std::lock_guard<std::mutex> lk(mu);
                                warnings.push_back(m);
                              }});
  for (int i = 0; i < 2; ++i) {
    runner.Go([&, i] {
      WaitNode self;
      self.SetDescription([i] { return fmt::format("job {}", i); });
      WaitNode target;
      const ScopedWaitNode as_node(&self);
      const WaitScope waiting(&target);
      blocked.Done();
      release.Wait();
    });
  }
  blocked.Wait();
  // Both are parked (marked blocked) before the third job comes; bounded
  // poll, not a timing assertion.
  for (int i = 0; i < 3000 && runner.Metrics().blocked < 2; ++i) std::this_thread::sleep_for(1ms);
  Signal third_ran;
  runner.Go([&] { third_ran.Notify(); });
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].blocked, 2u);
    EXPECT_EQ(warnings[0].queued, 1u);
    EXPECT_THAT(warnings[0].waits, ::testing::HasSubstr("job 0 waits on"));
    EXPECT_THAT(warnings[0].waits, ::testing::HasSubstr("job 1 waits on"));
  }
  release.Notify();
  EXPECT_TRUE(third_ran.WaitFor(30s));
}

// The gauge counts a thread while it runs a job (a wait the runtime cannot
// see included), not while it is inside a runtime wait, and not once it is
// idle. A counted thread that asks for a free core leaves its own out: on a
// one-core gauge it may spin, while a thread outside the runner may not.
TEST(RunnerTest, GaugeShowsRunnableThreads) {
  RunnableGauge gauge(1);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // guarded by mu
  const auto advance = [&](int to) {
    {
      std::lock_guard lk(mu);
      step = to;
    }
    cv.notify_all();
  };
  const auto await = [&](int at) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step >= at; });
  };
  std::size_t running = 99, waiting = 99;                               // written by the job before step 1
  bool counted = false, counted_waiting = true, own_core_free = false;  // likewise
  RunnerOptions options;
  options.gauge = &gauge;
  Runner runner(std::move(options));
  runner.Go([&] {
    running = gauge.Runnable();
    counted = CountedOn(gauge);
    own_core_free = gauge.CoreFree(counted);
    {
      const BlockingScope blocking;
      waiting = gauge.Runnable();
      counted_waiting = CountedOn(gauge);
    }
    advance(1);
    await(2);
  });
  await(1);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(waiting, 0u);
  EXPECT_TRUE(counted);
  EXPECT_FALSE(counted_waiting);
  EXPECT_TRUE(own_core_free);
  EXPECT_EQ(gauge.Runnable(), 1u);  // in a wait the runtime cannot see
  EXPECT_FALSE(CountedOn(gauge));   // this thread is not the runner's
  EXPECT_FALSE(gauge.CoreFree());
  advance(2);
  for (int i = 0; i < 2000 && runner.Metrics().idle == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runner.Metrics().idle, 1u);
  EXPECT_EQ(gauge.Runnable(), 0u);
  EXPECT_TRUE(gauge.CoreFree());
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
