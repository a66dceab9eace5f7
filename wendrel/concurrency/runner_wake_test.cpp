// Waking a parked runner thread, timed against the scheduler. A program of
// its own, run alone (no other test beside it), since what it counts is
// what else runs on the core.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;

// Involuntary context switches of the calling thread so far.
long PreemptionsOfThisThread() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nivcsw;
}

// Handing a job to a parked thread that shares the sender's core does not
// take the core from the sender: the sender goes on (here: returns from Go)
// and the woken thread runs once the sender waits. Were the woken thread to
// preempt it, a sender handing out work in a loop and its receiver would
// take turns one job at a time. A tick, or other work on that core, may
// still preempt the sender now and then: so each hand-off is paired with a
// control (the same moment, a system call that wakes nobody), and the test
// holds the hand-offs preempted beyond the controls, at best of three
// rounds, under a wide bound. When woken threads take the core, every
// hand-off is preempted and hardly any control is. Not under
// ThreadSanitizer: its calls are slow and its own thread busy enough that
// the counts say nothing there.
TEST(RunnerTest, WakingAParkedThreadOnTheSendersCoreDoesNotPreemptTheSender) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "scheduling counts are meaningless under ThreadSanitizer";
#endif
  const int cpu = sched_getcpu();
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "cannot pin the test thread";
  constexpr int kHandOffs = 20;
  // The sender's moment before each hand-off or control: the idle thread
  // has had time to stop polling and park, and the sender has been running
  // a while, as one handing out work in a loop (a thread that has just
  // woken itself is seldom preempted).
  auto ready = [] {
    std::this_thread::sleep_for(5ms);
    for (const auto until = std::chrono::steady_clock::now() + 3ms; std::chrono::steady_clock::now() < until;) {
    }
  };
  int fewest = kHandOffs;
  for (int round = 0; round < 3 && fewest >= kHandOffs / 2; ++round) {
    int preempted = 0;
    int controls = 0;
    Runner runner;  // its threads start from this one, on its core
    for (int i = 0; i < kHandOffs; ++i) {
      ready();
      long at = PreemptionsOfThisThread();
      (void)::getppid();
      if (PreemptionsOfThisThread() != at) ++controls;
      Signal ran;
      ready();
      at = PreemptionsOfThisThread();
      runner.Go([&] { ran.Notify(); });
      if (PreemptionsOfThisThread() != at) ++preempted;
      ASSERT_TRUE(ran.WaitFor(10s));
    }
    fewest = std::min(fewest, std::max(0, preempted - controls));
  }
  sched_setaffinity(0, sizeof before, &before);
  EXPECT_LT(fewest, kHandOffs / 2);
}

}  // namespace
}  // namespace wendrel::concurrency
