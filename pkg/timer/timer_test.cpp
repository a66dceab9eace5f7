#include "pkg/timer/timer.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/timer/internal/cron_memo.h"
#include "pkg/timer/internal/fire_batch.h"
#include "pkg/timer/internal/wheel.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::timer {

// Looks inside the wheel: where a node sits, the tick counter.
class WheelProbe {
 public:
  static WheelCore& Core(TimeWheel& w) { return *w.core_; }
  static TimeNode& Node(const TimeNoder& n) { return *n.node_; }
  static std::weak_ptr<HandlerState> State(const TimeHandler& h) { return h.state_; }
  // Level (1: near wheel, 2 to 5: outer) and index of the node's slot;
  // {0, 0} when it is in none.
  static std::pair<int, int> SlotOf(TimeWheel& w, const TimeNoder& n) {
    WheelCore& core = Core(w);
    TimeNode& node = Node(n);
    Slot* slot = node.list.load();
    if (slot == nullptr) return {0, 0};
    std::lock_guard<std::mutex> lk(slot->mu);
    if (node.version.load() != slot->version.load()) return {0, 0};
    for (int i = 0; i < 256; ++i) {
      if (&core.t1[i] == slot) return {1, i};
    }
    for (int level = 0; level < 4; ++level) {
      for (int i = 0; i < 64; ++i) {
        if (&core.t2_to_t5[level][i] == slot) return {level + 2, i};
      }
    }
    return {-1, -1};
  }
};

namespace {

using namespace std::chrono_literals;
using wendrel::concurrency::Job;
using wendrel::concurrency::testing::FakeClock;
using zarvo::base::Time;

Time At(std::string_view rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// A wheel on a fake clock whose callbacks run inline on the tick loop, so
// that every firing due within an Advance has happened when it returns.
class WheelTest : public ::testing::Test {
 protected:
  explicit WheelTest(Time start = At("2026-01-05T00:00:00Z"))
      : clock_(start), wheel_(WheelOptions{&clock_, [](Job job) { job(); }}), handler_(wheel_.NewHandler()) {
    wheel_.Start();
  }

  void Ticks(std::int64_t n) { clock_.Advance(n * kTick); }
  std::uint64_t Jiffies() { return WheelProbe::Core(wheel_).jiffies.load(); }
  // A callback that notes the tick it fires in.
  Callback Note(std::vector<std::uint64_t>& at) {
    return [this, &at](TimeNoder) { at.push_back(Jiffies() - 1); };
  }
  std::string Debug() {
    ::testing::internal::CaptureStdout();
    handler_.PrintDebug();
    return ::testing::internal::GetCapturedStdout();
  }

  FakeClock clock_;
  TimeWheel wheel_;
  TimeHandler handler_;
};

TEST_F(WheelTest, IntervalNodesKeepTheirPeriod) {
  const struct {
    Duration period;
    std::vector<std::uint64_t> want;  // ticks fired in, within 16 ticks
  } cases[] = {
      {50ms, {5, 10, 15}},
      {0ms, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {-5ms, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {5ms, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {45ms, {4, 8, 12}},  // cut down to whole ticks
  };
  for (const auto& c : cases) {
    FakeClock clock(At("2026-01-05T00:00:00Z"));
    TimeWheel wheel(WheelOptions{&clock, [](Job job) { job(); }});
    wheel.Start();
    std::vector<std::uint64_t> at;
    wheel.NewHandler().Schedule(c.period, [&](TimeNoder) { at.push_back(WheelProbe::Core(wheel).jiffies.load() - 1); });
    clock.Advance(16 * kTick);
    EXPECT_EQ(at, c.want) << c.period.count();
  }
}

TEST_F(WheelTest, AnEverySecondNodeFires3600TimesAnHour) {
  std::atomic<int> fired{0};
  handler_.Schedule(1s, [&](TimeNoder) { ++fired; });
  Ticks(100);  // up to its first expiry
  fired = 0;
  clock_.Advance(1h);
  EXPECT_EQ(fired.load(), 3600);
}

TEST_F(WheelTest, LoopCountEndsTheNode) {
  std::vector<std::uint64_t> at;
  handler_.Schedule(20ms, Note(at), {WithLoop(3)});
  Ticks(20);
  EXPECT_EQ(at, (std::vector<std::uint64_t>{2, 4, 6}));
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 0\n");
}

TEST_F(WheelTest, AFirstDelayMovesTheFirstFiringAndKeepsThePeriodFromThere) {
  const struct {
    Duration first;
    std::vector<std::uint64_t> want;  // ticks fired in, within 20 ticks
  } cases[] = {
      {30ms, {3, 8, 13, 18}},
      {0ms, {5, 10, 15, 20}},  // none given: one period
      {-10ms, {5, 10, 15, 20}},
      {120ms, {12, 17}},
  };
  for (const auto& c : cases) {
    FakeClock clock(At("2026-01-05T00:00:00Z"));
    TimeWheel wheel(WheelOptions{&clock, [](Job job) { job(); }});
    wheel.Start();
    std::vector<std::uint64_t> at;
    wheel.NewHandler().Schedule(50ms, [&](TimeNoder) { at.push_back(WheelProbe::Core(wheel).jiffies.load() - 1); },
                                {WithDelay(c.first)});
    clock.Advance(21 * kTick);
    EXPECT_EQ(at, c.want) << c.first.count();
  }
}
TEST_F(WheelTest, AFarNodeCascadesInwardAndFiresAtItsExpiry) {
  std::vector<std::uint64_t> at;
  TimeNoder node = handler_.After(3s, Note(at));
  EXPECT_EQ(WheelProbe::Node(node).expire, 300U);
  EXPECT_EQ(WheelProbe::SlotOf(wheel_, node), (std::pair<int, int>{2, 1}));
  Ticks(256);
  EXPECT_EQ(WheelProbe::SlotOf(wheel_, node), (std::pair<int, int>{2, 1}));
  Ticks(1);  // tick 256 cascades level 2's slot 1
  EXPECT_EQ(WheelProbe::SlotOf(wheel_, node), (std::pair<int, int>{1, 300 & 255}));
  Ticks(300 - 257);
  EXPECT_TRUE(at.empty());
  Ticks(1);
  EXPECT_EQ(at, (std::vector<std::uint64_t>{300}));
}

TEST_F(WheelTest, ANodeOutOfReachIsPlacedAgainUntilInReach) {
  // Driven tick by tick without the clock: the counter is moved straight
  // to the ticks that cascade the last level.
  FakeClock clock;
  TimeWheel wheel(WheelOptions{&clock, [](Job job) { job(); }});
  WheelCore& core = WheelProbe::Core(wheel);
  std::vector<std::uint64_t> at;
  const std::uint64_t expire = std::uint64_t{1} << 33;
  TimeNoder node = wheel.NewHandler().After(static_cast<std::int64_t>(expire) * kTick,
                                            [&](TimeNoder) { at.push_back(core.jiffies.load() - 1); });
  EXPECT_EQ(WheelProbe::SlotOf(wheel, node), (std::pair<int, int>{5, 63}));
  const struct {
    std::uint64_t tick;
    std::pair<int, int> slot;
  } steps[] = {{std::uint64_t{63} << 26, {5, 62}}, {std::uint64_t{126} << 26, {5, 0}}};
  for (const auto& s : steps) {
    core.jiffies.store(s.tick);
    core.MoveAndExec();
    EXPECT_EQ(WheelProbe::SlotOf(wheel, node), s.slot) << s.tick;
    EXPECT_EQ(WheelProbe::Node(node).expire, expire);
  }
  core.jiffies.store(expire - 1);
  core.MoveAndExec();
  EXPECT_TRUE(at.empty());
  core.MoveAndExec();
  EXPECT_EQ(at, (std::vector<std::uint64_t>{expire}));
}

TEST_F(WheelTest, AtInThePastFiresOnTheNextTickOnce) {
  std::vector<std::uint64_t> at;
  Ticks(3);
  TimeNoder node = handler_.At(wheel_.Now().Add(-1h), Note(at));
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 1\n");
  Ticks(2);  // the tick under way, then the next
  EXPECT_EQ(at, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 0\n");
  Ticks(500);
  EXPECT_EQ(at.size(), 1U);
  // Firing does not stop a one-shot node: it answers now plus its delay.
  EXPECT_EQ(node.Next(), wheel_.Now().Add(kTick));
}

TEST_F(WheelTest, AStoppedWaitingNodeLeavesSlotAndRegistry) {
  std::vector<std::uint64_t> at;
  TimeNoder node = handler_.Schedule(1s, Note(at));
  EXPECT_EQ(WheelProbe::SlotOf(wheel_, node), (std::pair<int, int>{1, 100}));
  EXPECT_NE(node.Next(), Time());
  node.Stop();
  node.Stop();
  EXPECT_EQ(WheelProbe::SlotOf(wheel_, node), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(WheelProbe::Core(wheel_).t1[100].head.Len(), 0);
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 0\n");
  EXPECT_EQ(node.Next(), Time());
  Ticks(300);
  EXPECT_TRUE(at.empty());
}

TEST_F(WheelTest, ANodeStoppedInTheTickThatTookItNeitherFiresNorRearms) {
  std::vector<std::uint64_t> a_at, b_at;
  TimeNoder b;
  handler_.Schedule(100ms, [&](TimeNoder) {
    a_at.push_back(Jiffies() - 1);
    b.Stop();  // b waits in the same tick's list, behind a
  });
  b = handler_.Schedule(100ms, Note(b_at));
  Ticks(11);
  EXPECT_EQ(a_at, (std::vector<std::uint64_t>{10}));
  EXPECT_TRUE(b_at.empty());
  EXPECT_EQ(WheelProbe::SlotOf(wheel_, b), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 1\n");
  Ticks(30);
  EXPECT_TRUE(b_at.empty());
  EXPECT_EQ(a_at.size(), 4U);
}

TEST(WheelBatchTest, ATicksNodesGoOutAsOneBatchAndAStoppedOneDoesNotFire) {
  FakeClock clock;
  std::vector<Job> held;
  TimeWheel wheel(WheelOptions{&clock, [&held](Job job) { held.push_back(std::move(job)); }});
  wheel.Start();
  TimeHandler handler = wheel.NewHandler();
  constexpr int kNodes = 100;
  std::vector<int> fired;
  std::vector<TimeNoder> nodes;
  for (int i = 0; i < kNodes; ++i)
    nodes.push_back(handler.After(kTick, [&fired, i](TimeNoder) { fired.push_back(i); }));
  clock.Advance(2 * kTick);
  EXPECT_EQ(held.size(), FireBatch::JobsFor(kNodes));
  nodes[7].Stop();  // after the tick took it, before its callback starts
  for (Job& job : held) job();
  ASSERT_EQ(fired.size(), static_cast<std::size_t>(kNodes - 1));
  for (int i = 0; i < kNodes - 1; ++i) EXPECT_EQ(fired[i], i < 7 ? i : i + 1);
}

TEST_F(WheelTest, AFaultingCallbackIsPrintedAndItsNodeStaysArmed) {
  auto events = handler_.EventChan();
  int calls = 0;
  handler_.Schedule(10ms, [&](TimeNoder) {
    ++calls;
    throw std::runtime_error("boom");
  });
  ::testing::internal::CaptureStdout();
  Ticks(3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out, "timer: recovered from panic: boom\ntimer: recovered from panic: boom\n");
  EXPECT_EQ(events->Size(), 0U);
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 1\n");
}

TEST_F(WheelTest, EventsQueueUpToOneHundredAndThenDrop) {
  TimeNoder node = handler_.Schedule(10ms, nullptr);
  Ticks(20);  // no queue asked for: nothing kept
  auto events = handler_.EventChan();
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->Size(), 0U);
  Ticks(150);
  EXPECT_EQ(events->Size(), kEventQueueCapacity);
  auto first = events->TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->time_noder, node);
  Ticks(5);
  EXPECT_EQ(events->Size(), kEventQueueCapacity);
  EXPECT_EQ(handler_.EventChan(), events);
}

TEST_F(WheelTest, AHandleLetGoWithUnreadEventsIsFreed) {
  std::weak_ptr<HandlerState> state;
  TimeNoder node;
  {
    TimeHandler handler = wheel_.NewHandler();
    state = WheelProbe::State(handler);
    auto events = handler.EventChan();
    node = handler.Schedule(10ms, nullptr, {WithLoop(3)});
    Ticks(5);
    EXPECT_EQ(events->Size(), 3U);
  }
  EXPECT_TRUE(state.expired());
  EXPECT_EQ(node.Next(), Time());  // no handle any more
}

TEST_F(WheelTest, DelTimerRetiresTheHandle) {
  std::vector<std::uint64_t> at;
  TimeNoder node = handler_.Schedule(10ms, Note(at));
  handler_.After(1s, Note(at));
  auto events = handler_.EventChan();
  Ticks(2);
  EXPECT_EQ(at.size(), 1U);
  handler_.DelTimer();
  EXPECT_TRUE(events->Closed());
  EXPECT_EQ(events->Size(), 1U);  // what came before stays readable
  EXPECT_EQ(handler_.EventChan(), nullptr);
  EXPECT_EQ(node.Next(), Time());
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 0\n");
  Ticks(200);
  EXPECT_EQ(at.size(), 1U);
  // A retired handle arms nothing.
  handler_.Schedule(10ms, Note(at));
  Ticks(5);
  EXPECT_EQ(at.size(), 1U);
}

TEST_F(WheelTest, AClockJumpBackWaitsForWallTimeToCatchUp) {
  Ticks(10);
  const std::uint64_t before = Jiffies();
  clock_.JumpWall(-5s);
  Ticks(500);
  EXPECT_EQ(Jiffies(), before);
  Ticks(1);
  EXPECT_EQ(Jiffies(), before + 1);
}

TEST_F(WheelTest, AClockJumpForwardRunsMissedTicksAHundredARound) {
  clock_.JumpWall(10s);
  Ticks(1);
  EXPECT_EQ(Jiffies(), 100U);
  Ticks(10);
  EXPECT_EQ(Jiffies(), 1011U);  // caught up: 1000 missed and 11 rounds
  Ticks(1);
  EXPECT_EQ(Jiffies(), 1012U);
}

TEST_F(WheelTest, MissedPeriodsAfterAJumpFireOnce) {
  std::vector<std::uint64_t> every, minutely;
  TimeNoder interval = handler_.Schedule(1s, Note(every));
  ASSERT_TRUE(handler_.Cron("0", "*", "*", "*", "*", "?", Note(minutely), {WithLocation(Location::UTC())}));
  Ticks(100);
  minutely.clear();
  clock_.JumpWall(1h);
  Ticks(1);
  // The first round fires the interval node once for all it missed and
  // arms it for its first period after the clock's now.
  EXPECT_EQ(every, (std::vector<std::uint64_t>{100}));
  const std::uint64_t target = WheelProbe::Core(wheel_).target.load();
  const std::uint64_t next = WheelProbe::Node(interval).expire;
  EXPECT_GE(next, target);
  EXPECT_LT(next - 100, target);
  // While the wheel works off the missed hour (half a minute of rounds),
  // each node fires a few times, not once per missed period (3,600 and 60).
  every.clear();
  while (Jiffies() < WheelProbe::Core(wheel_).target.load()) Ticks(1);
  EXPECT_LE(every.size(), 3U);
  EXPECT_GE(minutely.size(), 1U);
  EXPECT_LE(minutely.size(), 3U);
  // Caught up, a minute fires the interval node 60 times, the cron node once.
  every.clear();
  minutely.clear();
  clock_.Advance(60s);
  EXPECT_EQ(every.size(), 60U);
  EXPECT_EQ(minutely.size(), 1U);
}

TEST_F(WheelTest, ALateRoundLosesNoPeriod) {
  std::vector<std::uint64_t> at;
  handler_.Schedule(10ms, Note(at));
  Ticks(5);
  at.clear();
  clock_.JumpWall(20ms);  // the next round works off three ticks
  Ticks(1);
  EXPECT_EQ(at, (std::vector<std::uint64_t>{5, 6, 7}));
}

TEST_F(WheelTest, CronFieldsAreCheckedBeforeAnythingIsArmed) {
  const struct {
    CronValue f[6];
    std::string_view err;
  } cases[] = {
      {{CronValue("5-3"), CronValue(0), CronValue(0), CronValue(-1), CronValue(-1), CronValue()}, kErrParse},
      {{CronValue(0), CronValue(0), CronValue(0), CronValue(true), CronValue(true), CronValue(true)},
       kErrNeedOneIgnore},
      {{CronValue(1.5), CronValue(0), CronValue(0), CronValue(-1), CronValue(-1), CronValue()}, kErrType},
      {{CronValue(0), CronValue(0), CronValue(0), CronValue(false), CronValue(-1), CronValue(7L)}, kErrType},
  };
  for (const auto& c : cases) {
    auto got = handler_.Cron(c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5], nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
  }
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 0\n");
}

TEST_F(WheelTest, ACronNodeWithoutAFireTimeFiresOnceAndIsNotArmedAgain) {
  std::vector<std::uint64_t> at;
  ::testing::internal::CaptureStdout();
  auto node = handler_.Cron(0, 0, 0, 30, 2, nullptr, Note(at));
  ASSERT_TRUE(node.has_value());
  Ticks(50);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(at, (std::vector<std::uint64_t>{1}));
  // Once when it was made, once when it fired.
  EXPECT_EQ(out,
            "timer: recovered from panic: iterator out of range\n"
            "timer: recovered from panic: iterator out of range\n");
  EXPECT_EQ(Debug(), "handler info, nodeCnt: 0\n");
}

TEST_F(WheelTest, ACronNodeFiresAsItsTimeComes) {
  std::vector<Time> fired;
  ASSERT_TRUE(handler_.Cron("*", "*", "*", "*", "*", "?", [&](TimeNoder) { fired.push_back(wheel_.Now()); },
                            {WithLocation(Location::UTC())}));
  // Made at 00:00:00, as that second's first tick is under way: its start
  // has passed, so the first firing is the next second's.
  clock_.Advance(3s);
  EXPECT_EQ(fired,
            (std::vector<Time>{At("2026-01-05T00:00:01Z"), At("2026-01-05T00:00:02Z"), At("2026-01-05T00:00:03Z")}));
}

TEST(CronMemoTest, NodesOfOneExpressionDueTogetherShareOneComputation) {
  const CronSpec minutely = [] {
    CronSpec s;
    EXPECT_TRUE(ParseCron(s, "0", "*", "*", "*", "*", "?"));
    s.loc = Location::UTC();
    return s;
  }();
  CronSpec hourly = minutely;
  hourly.minute = BitSet(1);
  CronSpec never = minutely;  // day 30 of February only: no fire time
  never.monthday = BitSet(std::uint64_t{1} << 29);
  never.month = BitSet(2);
  never.use_week_day = false;
  CronMemo memo(At("2026-01-05T10:20:30Z"));
  int computed = 0;
  auto compute = [&](const CronSpec& spec, Time now) {
    ++computed;
    return CronExpireFunc(spec, now);
  };
  const struct {
    const CronSpec* spec;
    Duration want;
    int computed;  // so far
  } steps[] = {
      {&minutely, 30s, 1}, {&minutely, 30s, 1},       {&hourly, 39min + 30s, 2},
      {&minutely, 30s, 2}, {&hourly, 39min + 30s, 2},
  };
  for (const auto& s : steps) {
    const CronDelay d = memo.Delay(*s.spec, compute);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.delay, s.want);
    EXPECT_EQ(computed, s.computed);
  }
  // A failure is not kept: each node's own computation prints its line.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(memo.Delay(never, compute).ok);
  EXPECT_FALSE(memo.Delay(never, compute).ok);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(computed, 4);
}

TEST_F(WheelTest, NodesDueInOneTickAreEachArmedForTheirNextTime) {
  std::vector<TimeNoder> nodes;
  for (const char* minute : {"*", "*", "0", "*"}) {
    nodes.push_back(*handler_.Cron("0", minute, "*", "*", "*", "?", nullptr, {WithLocation(Location::UTC())}));
  }
  clock_.Advance(60s);  // 00:01:00: the three minutely nodes fire
  WheelCore& core = WheelProbe::Core(wheel_);
  auto due = [&](const TimeNoder& n) {
    const std::int64_t t = core.base + static_cast<std::int64_t>(WheelProbe::Node(n).expire) + 1;
    return Time::Unix(t / 100, (t % 100) * 10'000'000);
  };
  for (int i : {0, 1, 3}) EXPECT_EQ(due(nodes[i]), At("2026-01-05T00:02:00Z")) << i;
  EXPECT_EQ(due(nodes[2]), At("2026-01-05T01:00:00Z"));
}

class NewYorkWheelTest : public WheelTest {
 protected:
  NewYorkWheelTest() : WheelTest(At("2026-03-08T06:59:00Z")) {}
};

TEST_F(NewYorkWheelTest, ADailyNodeInTheSpringGapFiresAtTheGapsEnd) {
  std::vector<Time> fired;
  auto node = handler_.Cron(0, 30, 2, "*", "*", "?", [&](TimeNoder) { fired.push_back(wheel_.Now()); },
                            {WithLocation(Location::Load("America/New_York").value())});
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->GetInterval(), 60s);
  clock_.Advance(60s - kTick);
  EXPECT_TRUE(fired.empty());
  Ticks(1);  // fires as its time comes, not a tick after it
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_EQ(fired[0], At("2026-03-08T07:00:00Z"));
  // Armed for 02:30 EDT the next day: in the tick that ends then.
  WheelCore& core = WheelProbe::Core(wheel_);
  const std::int64_t due = core.base + static_cast<std::int64_t>(WheelProbe::Node(*node).expire) + 1;
  EXPECT_EQ(Time::Unix(due / 100, (due % 100) * 10'000'000), At("2026-03-09T06:30:00Z"));
  EXPECT_EQ(node->Next(), At("2026-03-09T06:30:00Z"));
}

// Stops race firings: the tick loop runs on a runner job and callbacks on
// the runner while the test stops the nodes. A node may finish a firing
// already under way; after that nothing of it is handed out again, and it
// has left its slot and its handle.
TEST(WheelRaceTest, StopRacesFire) {
  FakeClock clock;
  auto dispatched = std::make_shared<std::atomic<int>>(0);
  TimeWheel wheel(WheelOptions{&clock, [dispatched](Job job) {
                                 ++*dispatched;
                                 wendrel::concurrency::Go(std::move(job));
                               }});
  wheel.Start();
  TimeHandler handler = wheel.NewHandler();
  constexpr int kNodes = 64;
  auto fired = std::make_shared<std::atomic<int>>(0);
  std::vector<TimeNoder> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(handler.Schedule((i % 3) * kTick, [fired](TimeNoder n) {
      ++*fired;
      (void)n.GetInterval();
    }));
  }
  auto ticking = std::make_shared<std::atomic<bool>>(true);
  wendrel::concurrency::WaitGroup done;
  done.Add(1);
  wendrel::concurrency::Go([&clock, ticking, &done] {
    while (ticking->load()) clock.Advance(kTick);
    done.Done();
  });
  for (int i = 0; i < kNodes; ++i) {
    (void)nodes[i].Next();
    nodes[i].Stop();
  }
  ticking->store(false);
  done.Wait();
  clock.Advance(3 * kTick);  // a tick that held a node as it was stopped has let it go
  const int handed_out = dispatched->load();
  clock.Advance(100 * kTick);
  EXPECT_EQ(dispatched->load(), handed_out);
  ::testing::internal::CaptureStdout();
  handler.PrintDebug();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "handler info, nodeCnt: 0\n");
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(WheelProbe::SlotOf(wheel, nodes[i]), (std::pair<int, int>{0, 0})) << i;
  }
}

TEST(WheelRunTest, RunTicksOnTheCallersTaskUntilStopped) {
  FakeClock clock;
  TimeWheel wheel(WheelOptions{&clock, [](Job job) { job(); }});
  wendrel::concurrency::WaitGroup done;
  done.Add(1);
  wendrel::concurrency::Go([&] {
    wheel.Run();
    done.Done();
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5 * kTick);
  wheel.Stop();
  done.Wait();
  EXPECT_EQ(WheelProbe::Core(wheel).jiffies.load(), 5U);
  clock.Advance(5 * kTick);
  EXPECT_EQ(WheelProbe::Core(wheel).jiffies.load(), 5U);
}

TEST(WheelRunTest, RoundsStartAtTheTickBoundaries) {
  FakeClock clock(At("2026-01-05T00:00:00.003Z"));
  TimeWheel wheel(WheelOptions{&clock, [](Job job) { job(); }});
  wheel.Start();
  WheelCore& core = WheelProbe::Core(wheel);
  clock.Advance(6ms);
  EXPECT_EQ(core.jiffies.load(), 0U);
  clock.Advance(1ms);  // the tick under way at the start is over
  EXPECT_EQ(core.jiffies.load(), 1U);
  clock.Advance(9ms);
  EXPECT_EQ(core.jiffies.load(), 1U);
  clock.Advance(1ms);
  EXPECT_EQ(core.jiffies.load(), 2U);
}

TEST(WheelRunTest, TheRealClockFiresCallbacksOnTheRunner) {
  TimeWheel wheel;
  wheel.Start();
  wendrel::concurrency::Signal fired;
  wheel.NewHandler().After(20ms, [fired](TimeNoder) { fired.Notify(); });
  EXPECT_TRUE(fired.WaitFor(30s));
  wheel.Stop();
}

}  // namespace
}  // namespace quillnest::timer
