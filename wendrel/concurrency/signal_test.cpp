// Signal, Select and WaitGroup.
#include "wendrel/concurrency/signal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/wait_group.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(SignalTest, NotifiesOnceAndCopiesShareIt) {
  Signal s;
  Signal copy = s;
  EXPECT_FALSE(copy.IsSet());
  EXPECT_TRUE(s.Notify());
  EXPECT_FALSE(copy.Notify());
  EXPECT_TRUE(copy.IsSet());
  // The signal is already set, so this must return at once. No other thread exists to set it, and
  // a Wait that blocked here would hang the test.
  copy.Wait();
  EXPECT_TRUE(copy.WaitFor(0s));
  // Equality compares the shared state pointer, not whether a signal is set.
  EXPECT_TRUE(s == copy);
  EXPECT_FALSE(s == Signal());
}

TEST(SignalTest, CallbacksRunInOrderOnceAndCanBeRemoved) {
  Signal s;
  std::vector<int> ran;
  s.OnNotify([&] { ran.push_back(1); });
  Signal::CallbackId removed = s.OnNotify([&] { ran.push_back(2); });
  s.OnNotify([&] { throw std::runtime_error("callback fault"); });  // others still run
  s.OnNotify([&] { ran.push_back(3); });
  EXPECT_TRUE(s.RemoveOnNotify(removed));
  EXPECT_FALSE(s.RemoveOnNotify(removed));
  s.Notify();
  // Must run nothing again: a second pass over the callbacks would make ran {1, 3, 1, 3}.
  s.Notify();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // Registered after the fact: runs at once, nothing to remove.
  EXPECT_EQ(s.OnNotify([&] { ran.push_back(4); }), 0u);
  EXPECT_EQ(ran.back(), 4);
  EXPECT_FALSE(s.RemoveOnNotify(0));
}

// The first callback has a place of its own: removing it, or adding others
// while it is there or once it has gone, keeps registration order.
TEST(SignalTest, OrderHoldsAroundTheFirstCallback) {
  struct Case {
    const char* name;
    std::vector<int> remove;  // indexes into the registrations, removed before the rest
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"none removed", {}, {0, 1, 2, 3}},
      {"first removed", {0}, {1, 2, 3}},
      {"first two removed", {0, 1}, {2, 3}},
      {"middle removed", {1}, {0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal s;
    std::vector<int> ran;
    std::vector<Signal::CallbackId> ids;
    // Registrations 0 and 1 go in before the removals, 2 and 3 after them. In "first removed", 0
    // goes while 1 stays, then 2 and 3 line up behind it: {1, 2, 3}. The callbacks copy i because
    // the loop variable is gone when Notify runs them.
    for (int i = 0; i < 2; ++i) ids.push_back(s.OnNotify([&ran, i] { ran.push_back(i); }));
    // ids holds two entries here, so a case may name only 0 or 1 in remove.
    for (int r : c.remove) EXPECT_TRUE(s.RemoveOnNotify(ids[r]));
    for (int i = 2; i < 4; ++i) ids.push_back(s.OnNotify([&ran, i] { ran.push_back(i); }));
    s.Notify();
    EXPECT_EQ(ran, c.want);
  }
}

TEST(SignalTest, ManyAreSignalsOfTheirOwn) {
  std::array<Signal, 3> many = Signal::Many<3>();
  int ran = 0;
  many[2].OnNotify([&] { ++ran; });
  EXPECT_TRUE(many[1].Notify());
  EXPECT_TRUE(many[1].IsSet());
  EXPECT_FALSE(many[0].IsSet());
  EXPECT_FALSE(many[2].IsSet());
  EXPECT_EQ(ran, 0);
  Signal kept = many[2];
  // Puts fresh signals in the array, which leaves kept as the only handle to the old allocation.
  // The callback registered through many[2] must still be there to run.
  many = {};  // a copy of one keeps what it needs
  EXPECT_TRUE(kept.Notify());
  EXPECT_EQ(ran, 1);
}

TEST(SignalTest, CallbackMayRegisterOnTheSameSignal) {
  Signal s;
  bool inner = false;
  // By the time the outer callback runs the signal is set, so the inner one runs inside OnNotify,
  // before Notify returns. This relies on Notify holding no lock while it runs callbacks.
  s.OnNotify([&] { s.OnNotify([&] { inner = true; }); });
  s.Notify();
  EXPECT_TRUE(inner);
}

TEST(SignalTest, NeverIsNeverSet) {
  Signal never = Signal::Never();
  bool ran = false;
  EXPECT_TRUE(never.IsNever());
  EXPECT_FALSE(Signal().IsNever());
  EXPECT_FALSE(never.Notify());
  // An id of 0 also comes back when a callback ran at once, so ran is checked below to tell the
  // two apart.
  EXPECT_EQ(never.OnNotify([&] { ran = true; }), 0u);
  EXPECT_FALSE(never.IsSet());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(never == Signal::Never());
}

TEST(SignalTest, WaitForTimesOutOnTheGivenClock) {
  FakeClock clock;
  Signal s;
  std::optional<bool> result;
  std::thread waiter([&] { result = s.WaitFor(10s, clock); });
  // The waiter's timer must exist before time moves. Advancing first could let it compute its
  // deadline from the later time, and join would then never return.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  waiter.join();
  // An empty optional does not equal false, so this also proves that the wait returned a value.
  EXPECT_EQ(result, false);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SignalTest, WaitUntilWakesOnNotify) {
  FakeClock clock;
  Signal s;
  std::optional<bool> result;
  std::thread waiter([&] { result = s.WaitUntil(clock.MonotonicNow() + 10s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The fake clock never advances here, so only this call can end the wait.
  s.Notify();
  waiter.join();
  EXPECT_EQ(result, true);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the waiter's timer was stopped
}

TEST(SignalTest, NotifyFromManyThreadsWinsOnce) {
  Signal s;
  std::atomic<int> winners{0};
  std::atomic<int> callbacks{0};
  for (int i = 0; i < 8; ++i) s.OnNotify([&] { ++callbacks; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (s.Notify()) ++winners;
      // This thread's Notify has returned, so the signal is set whoever won, and the callback runs
      // right here. Eight earlier registrations plus one per thread give 16.
      s.OnNotify([&] { ++callbacks; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(callbacks.load(), 16);
}

TEST(SelectTest, ReturnsTheLowestSignalSetAlready) {
  Signal a, b, c;
  // c is set before b, yet the expected answer is 1: position in the list decides, not the order
  // of the notifies.
  c.Notify();
  b.Notify();
  EXPECT_EQ(Select({a, b, c}), 1u);
}

TEST(SelectTest, WakesOnTheFirstSignal) {
  Signal a, b;
  std::optional<std::size_t> got;
  std::thread waiter([&] { got = Select({a, b}); });
  // May come before or after Select starts waiting; the result must be 1 either way.
  b.Notify();
  waiter.join();
  EXPECT_EQ(got, 1u);
}

TEST(SelectTest, TimesOutOnTheGivenClock) {
  FakeClock clock;
  Signal a, b;
  // Starts at 99 so that nullopt below can only have come from SelectFor.
  std::optional<std::size_t> got = 99;
  std::thread waiter([&] { got = SelectFor({a, b}, 1s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  // Its callbacks are gone: a later notify finds nothing registered by it.
  a.Notify();
}

TEST(WaitGroupTest, WaitsForEveryJob) {
  WaitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    // Counted before the job is started: an Add inside the job could come after Wait had already
    // seen zero.
    wg.Add();
    Go([&] {
      // Incremented before Done, so that the count is complete once Wait returns.
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroupTest, WaitForTimesOutAndNeverGoesNegative) {
  FakeClock clock;
  WaitGroup wg;
  wg.Add(2);
  std::optional<bool> result;
  std::thread waiter([&] { result = wg.WaitFor(1s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(result, false);
  // Two are outstanding, so this would give -1; the count stops at 0.
  wg.Add(-3);  // reported, clamped
  EXPECT_EQ(wg.Count(), 0);
  // With nothing outstanding, a zero-length wait succeeds without the clock moving.
  EXPECT_TRUE(wg.WaitFor(0s, clock));
}

}  // namespace
}  // namespace wendrel::concurrency
