#include "wendrel/concurrency/counter_clock.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::concurrency {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// A counter at 2.5 GHz and a wall clock, both moved by hand.
struct Fake {
  static inline std::uint64_t counter = 0;
  static inline std::int64_t wall = 0;
  // Readings of the wall clock still to come that the reading thread is
  // paused just before, for 2 ms.
  static inline int pauses = 0;
  static std::uint64_t Counter() { return counter; }
  static std::int64_t Wall() {
    if (pauses > 0) {
      --pauses;
      Advance(2 * kMs);
    }
    return wall;
  }
  static void Reset() {
    counter = 1'000'000;
    wall = 1'700'000'000LL * 1'000'000'000LL;
    pauses = 0;
  }
  // Both move on by `ns`.
  static void Advance(std::int64_t ns) {
    counter += static_cast<std::uint64_t>(ns) * 5 / 2;
    wall += ns;
  }
};

// How far apart two readings are; EXPECT_NEAR would compare them as doubles,
// which at today's nanosecond counts are 256 ns apart.
std::int64_t Apart(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

class CounterClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Fake::Reset(); }
  CounterClock clock_{CounterClock::Sources{Fake::Counter, Fake::Wall}, /*trusted=*/true};

  // Reads through the first 10 ms, after which the clock has its rate.
  void Calibrate() {
    ASSERT_EQ(clock_.NowNs(), Fake::wall);
    Fake::Advance(11 * kMs);
    ASSERT_EQ(clock_.NowNs(), Fake::wall);
  }
};

TEST_F(CounterClockTest, ReadsTheSystemClockUntilItKnowsTheRateThenTheCounter) {
  EXPECT_EQ(clock_.NowNs(), Fake::wall);
  Fake::Advance(5 * kMs);
  EXPECT_EQ(clock_.NowNs(), Fake::wall);  // still measuring
  Fake::Advance(6 * kMs);
  EXPECT_EQ(clock_.NowNs(), Fake::wall);  // the first line starts here
  // Only the counter moves: a reading off it moves with it.
  const std::int64_t wall = Fake::wall;
  Fake::counter += 2'500'000;  // 1 ms
  EXPECT_LE(Apart(clock_.NowNs(), wall + kMs), 1);
}

TEST_F(CounterClockTest, FollowsTheSystemClockAcrossRenewals) {
  Calibrate();
  for (int i = 0; i < 400; ++i) {  // 400 ms, eight periods
    Fake::Advance(kMs);
    ASSERT_LE(Apart(clock_.NowNs(), Fake::wall), 2) << "at " << i << " ms";
  }
}

TEST_F(CounterClockTest, SlewsASmallDifferenceAndNeverStepsBack) {
  Calibrate();
  Fake::Advance(kMs);
  std::int64_t last = clock_.NowNs();
  // The system clock moves 300 us ahead of the counter at once, less than
  // a step the clock follows.
  Fake::wall += 300'000;
  std::int64_t worst = 0;
  for (int i = 0; i < 200; ++i) {
    Fake::Advance(kMs);
    const std::int64_t now = clock_.NowNs();
    ASSERT_GE(now, last) << "stepped back at " << i << " ms";
    last = now;
    // The renewal after the jump takes it for a faster rate as much as for
    // a difference, and the next one takes back what that overshot: from
    // the third on, the line is the system clock's again.
    if (i >= 160) worst = std::max(worst, Apart(Fake::wall, now));
  }
  EXPECT_LE(worst, 2);
}

TEST_F(CounterClockTest, FollowsAStepOfTheSystemClockAndMeasuresAgain) {
  struct Case {
    const char* name;
    std::int64_t step;
  };
  for (const Case& c :
       {Case{"set forward", 1000 * kMs}, Case{"set back", -1000 * kMs}, Case{"forward 5 ms", 5 * kMs}}) {
    SCOPED_TRACE(c.name);
    Fake::Reset();
    CounterClock clock{CounterClock::Sources{Fake::Counter, Fake::Wall}, true};
    (void)clock.NowNs();
    Fake::Advance(11 * kMs);
    (void)clock.NowNs();
    Fake::wall += c.step;
    Fake::Advance(51 * kMs);  // past the period: this reading renews
    EXPECT_EQ(clock.NowNs(), Fake::wall);
    // Measuring again for 10 ms, then off the counter once more.
    Fake::Advance(11 * kMs);
    EXPECT_EQ(clock.NowNs(), Fake::wall);
    Fake::Advance(kMs);
    EXPECT_LE(Apart(clock.NowNs(), Fake::wall), 2);
  }
}

// A pair of readings with a pause between them (the reading thread was
// preempted) would measure the rate wrong by the pause; it is not measured
// with, whether it is the first pair, the one that ends the calibration or
// a renewal's.
TEST_F(CounterClockTest, APairReadAcrossAPauseIsNotMeasuredWith) {
  struct Case {
    const char* name;
    int first, calibrating, renewing;  // pauses before each reading's pairs
  };
  for (const Case& c :
       {Case{"first pair", 4, 0, 0}, Case{"calibrating pair", 0, 1, 0}, Case{"every calibrating pair", 0, 4, 0},
        Case{"renewing pair", 0, 0, 1}, Case{"every renewing pair", 0, 0, 4}}) {
    SCOPED_TRACE(c.name);
    Fake::Reset();
    CounterClock clock{CounterClock::Sources{Fake::Counter, Fake::Wall}, true};
    Fake::pauses = c.first;
    (void)clock.NowNs();
    for (int i = 0; i < 30; ++i) {  // through the calibration (at 10 ms), twice if need be
      Fake::Advance(kMs);
      if (i == 9) Fake::pauses = c.calibrating;
      (void)clock.NowNs();
    }
    for (int i = 0; i < 100; ++i) {  // through two renewals
      Fake::Advance(kMs);
      if (i == 40) Fake::pauses = c.renewing;
      const int pauses = Fake::pauses;
      const std::int64_t got = clock.NowNs();
      // A reading the thread was paused in is of some moment in the pause.
      if (Fake::pauses != pauses) continue;
      ASSERT_LE(Apart(got, Fake::wall), 2) << "at " << i << " ms";
    }
  }
}

TEST_F(CounterClockTest, ACounterThatRunsBackwardsIsNotTrusted) {
  Calibrate();
  Fake::Advance(kMs);
  Fake::counter -= 1'000'000'000;
  EXPECT_EQ(clock_.NowNs(), Fake::wall);
  Fake::Advance(kMs);
  EXPECT_EQ(clock_.NowNs(), Fake::wall);  // measuring again
}

TEST_F(CounterClockTest, AnUntrustedCounterIsNeverRead) {
  CounterClock clock{CounterClock::Sources{Fake::Counter, Fake::Wall}, /*trusted=*/false};
  for (int i = 0; i < 30; ++i) {
    Fake::Advance(kMs);
    Fake::counter += 12345;
    ASSERT_EQ(clock.NowNs(), Fake::wall);
  }
}

std::int64_t SystemNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The process's clock, read by several threads through several renewals:
// every reading lies within a millisecond of the system clock's readings
// around it, and no thread sees it go back.
TEST(CounterClockProcessTest, TracksTheSystemClockOnEveryThread) {
  CounterClock& clock = CounterClock::Process();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock, &faults, t] {
      const std::int64_t until = SystemNs() + 150 * kMs;
      std::int64_t last = 0;
      for (std::int64_t before = SystemNs(); before < until; before = SystemNs()) {
        const std::int64_t now = clock.NowNs();
        const std::int64_t after = SystemNs();
        // Back by more than a microsecond would be a step, not a renewal's
        // few nanoseconds between threads.
        if (now < before - kMs || now > after + kMs || now < last - 1000) ++faults[t];
        last = now;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace wendrel::concurrency
