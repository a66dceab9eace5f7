/*
 * Checks the lane measurements through their public calls: percentile summaries, the ring's order
 * and overwriting, the cutting of long ids, and the busy and high-water marks. Times are passed in
 * as fixed instants and durations rather than read from a clock, so the expected nanoseconds are
 * exact. One test raises the high-water mark from several threads at once.
 */
#include "wendrel/internal/cell/lane_metrics.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::internal::cell {
namespace {

using std::chrono::nanoseconds;

// A fixed instant (2001-01-01T00:00:00Z) given in seconds: a count of
// nanoseconds since year 1 would not fit in 64 bits.
const zarvo::base::Time kT0 = zarvo::base::Time::Unix(978'307'200);

// Pairs the lists by index and runs over `waits`, so `execs` must be at least as long.
std::vector<LaneTiming> Timings(std::vector<std::uint64_t> waits, std::vector<std::uint64_t> execs) {
  std::vector<LaneTiming> out;
  for (std::size_t i = 0; i < waits.size(); ++i) out.push_back(LaneTiming{"c", waits[i], execs[i], kT0});
  return out;
}

TEST(LaneMetricsTest, SummaryPercentiles) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> waits, execs;
    LaneTimingSummary want;
  };
  std::vector<std::uint64_t> up16, down16;
  for (std::uint64_t v = 1; v <= 16; ++v) {
    up16.push_back(v * 10);
    // Runs from 160 down to 10, the same values as up16 in reverse, so the wait and run figures
    // expected below are equal only if both lists get sorted.
    down16.push_back(170 - v * 10);
  }
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"single", {5}, {9}, {1, 5, 5, 5, 9, 9, 9}},
      // P50 is the 8th smallest of 16, P99 the 16th; order does not matter.
      {"sixteen", up16, down16, {16, 80, 160, 160, 80, 160, 160}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummarizeLaneTimings(Timings(c.waits, c.execs)), c.want) << c.name;
  }
}

TEST(LaneMetricsTest, RingKeepsTheLastSixteenOldestFirst) {
  LaneMetrics m(true);
  // Twenty records go into 16 slots: c17 to c20 overwrite c1 to c4, which leaves c5 as the oldest.
  for (int i = 1; i <= 20; ++i) {
    m.Record("c" + std::to_string(i), nanoseconds(i), nanoseconds(2 * i), kT0);
  }
  const LaneRuntimeStats s = m.Snapshot("owner", 3, 256, kT0);
  ASSERT_EQ(s.Recent.size(), 16u);
  EXPECT_EQ(s.Recent.front().CallID, "c5");
  EXPECT_EQ(s.Recent.back().CallID, "c20");
  EXPECT_EQ(s.Recent.back().ExecNs, 40u);
  EXPECT_EQ(s.Timing.Count, 16);
  EXPECT_EQ(s.Depth, 3);
  EXPECT_EQ(s.Capacity, 256);
}

TEST(LaneMetricsTest, LongCallIDsAreCut) {
  // Exactly at the limit, so it must come back whole; one byte more would be cut.
  const std::string exact(128, 'a');
  const std::string longer(200, 'b');
  EXPECT_EQ(CutCallID(exact), exact);
  // append: g++ 12 at -O1 reports a false out-of-bounds copy in operator+.
  EXPECT_EQ(CutCallID(longer), std::string(125, 'b').append("..."));

  LaneMetrics m(true);
  m.Record(longer, {}, {}, kT0);
  // Record cuts the id with code of its own, so this holds it to the same result as CutCallID.
  EXPECT_EQ(m.Snapshot("owner", 0, 0, kT0).Recent.at(0).CallID, CutCallID(longer));
}

TEST(LaneMetricsTest, BusyAndHighWater) {
  LaneMetricsSet set;
  auto owner = set.For("owner");
  auto pure = set.For("pure");
  EXPECT_EQ(set.Find("owner"), owner);
  EXPECT_EQ(set.Find("other"), nullptr);

  owner->SetBusy(kT0);
  pure->SetBusy(kT0);  // concurrent calls: never tracked
  owner->NoteDepth(7);
  // Neither a lower depth nor 0 may pull the mark back from 7.
  owner->NoteDepth(3);
  owner->NoteDepth(0);
  // The busy time is measured against the instant passed in, here two seconds after SetBusy.
  const LaneRuntimeStats busy = owner->Snapshot("owner", 0, 0, kT0.Add(std::chrono::seconds(2)));
  EXPECT_TRUE(busy.Busy);
  EXPECT_EQ(busy.BusyForNs, 2'000'000'000u);
  EXPECT_EQ(busy.HighWater, 7);
  EXPECT_FALSE(pure->Snapshot("pure", 0, 0, kT0).Busy);

  owner->ClearBusy();
  EXPECT_FALSE(owner->Snapshot("owner", 0, 0, kT0).Busy);
}

TEST(LaneMetricsTest, FinishRecordsTheCallAndEndsTheBusySpell) {
  LaneMetrics owner(true);
  owner.SetBusy(kT0);
  const zarvo::base::Time done = kT0.Add(std::chrono::milliseconds(5));
  owner.Finish("job.run", std::chrono::milliseconds(2), std::chrono::milliseconds(5), done);
  const LaneRuntimeStats s = owner.Snapshot("owner", 0, 0, done);
  EXPECT_FALSE(s.Busy);
  ASSERT_EQ(s.Recent.size(), 1u);
  // Compares the whole record, so the id, both durations converted to nanoseconds and the
  // finishing time must all match.
  EXPECT_EQ(s.Recent[0], (LaneTiming{"job.run", 2'000'000u, 5'000'000u, done}));
}

TEST(LaneMetricsTest, HighWaterIsTheDeepestDepthAcrossThreads) {
  LaneMetrics lane(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lane, t] {
      // 7 shares no factor with 1000, so each thread passes through every depth from 1 to 1000
      // once, in scattered order. Thread 0 reaches 1000 at d = 857 (5999 % 1000 + 1) and thread 1
      // at d = 714, and both go on with lower depths that must not replace it.
      for (int d = 1; d <= 1000; ++d) lane.NoteDepth((d * 7 + t) % 1000 + 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lane.Snapshot("owner", 0, 0, kT0).HighWater, 1000);
}

}  // namespace
}  // namespace wendrel::internal::cell
