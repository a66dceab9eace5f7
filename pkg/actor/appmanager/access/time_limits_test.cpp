/*
 * Drives the time limits with a fake clock, so that deadlines are reached by advancing it rather
 * than by waiting. Entries write their names to a log as they expire, and the tests compare that
 * log with the expected order. They also count armed entries and pending timers, to show that one
 * timer serves them all, and check who keeps an entry alive.
 */
#include "pkg/actor/appmanager/access/time_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::appmanager::access {
namespace {

using namespace std::chrono_literals;
namespace wc = wendrel::concurrency;

// Notes its name in `log` when it expires, then runs `then`.
class Noted final : public TimeLimits::Entry {
 public:
  Noted(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::function<void()> then;

 private:
  void Expire() override {
    // Logged before the callback runs, so whatever that sets off comes later in the log.
    log_.push_back(name_);
    if (then) then();
  }
  std::string name_;
  // A reference: the log must outlive every expiry.
  std::vector<std::string>& log_;
};

TEST(TimeLimitsTest, EachEntryExpiresAtItsOwnDeadlineUnlessDisarmed) {
  wc::testing::FakeClock clock;
  std::shared_ptr<TimeLimits> limits = TimeLimits::Make(clock);
  std::vector<std::string> log;
  struct Case {
    const char* name;
    wc::Duration timeout;
    bool disarm;
  };
  // Out of order, with entries taken out before, between and after others
  // in the heap.
  const Case cases[] = {{"30s", 30s, false}, {"5s", 5s, false},   {"10min", 10min, false}, {"gone-1s", 1s, true},
                        {"20s", 20s, false}, {"29s", 29s, false}, {"gone-25s", 25s, true}, {"gone-2h", 2h, true}};
  // Kept in the order of the cases, so one index serves both; the extra references also let
  // expired entries be asked about later.
  std::vector<std::shared_ptr<Noted>> entries;
  for (const Case& c : cases) {
    entries.push_back(std::make_shared<Noted>(c.name, log));
    limits->Arm(entries.back(), c.timeout);
  }
  EXPECT_EQ(limits->Armed(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].disarm) {
      EXPECT_TRUE(limits->Disarm(*entries[i])) << cases[i].name;
    }
  }
  EXPECT_FALSE(limits->Disarm(*entries[3])) << "a second disarm finds nothing";
  // Eight armed, three lifted.
  EXPECT_EQ(limits->Armed(), 5u);

  // To 4.999 s. The timer, left at 1 s by the lifted entry, goes off on the way, finds nothing due
  // and moves on to 5 s.
  clock.Advance(5s - 1ms);
  EXPECT_TRUE(log.empty());
  // An entry is due at its deadline, not only after it.
  clock.Advance(1ms);
  EXPECT_EQ(log, std::vector<std::string>({"5s"}));
  // Now at 30 s, which takes in the limits of 20, 29 and 30 s; they sit in separate lists, yet
  // must come out by deadline.
  clock.Advance(25s);
  EXPECT_EQ(log, std::vector<std::string>({"5s", "20s", "29s", "30s"}));
  clock.Advance(10min);
  EXPECT_EQ(log, std::vector<std::string>({"5s", "20s", "29s", "30s", "10min"}));
  EXPECT_EQ(limits->Armed(), 0u);
  EXPECT_FALSE(limits->Disarm(*entries[0])) << "an expired entry is no longer armed";
  // With nothing left armed, the last firing sets no new timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TimeLimitsTest, OneTimerServesEveryCallAndMovesOnlyForAnEarlierDeadline) {
  wc::testing::FakeClock clock;
  std::shared_ptr<TimeLimits> limits = TimeLimits::Make(clock);
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Noted>> entries;
  // All share one limit and so one list, with deadlines from 30.000 s to 30.099 s; only the first
  // of them sets the timer.
  for (int i = 0; i < 100; ++i) {
    entries.push_back(std::make_shared<Noted>("late", log));
    limits->Arm(entries.back(), 30s);
    clock.Advance(1ms);
  }
  EXPECT_EQ(clock.PendingTimers(), 1u);
  auto early = std::make_shared<Noted>("early", log);
  // Armed at 100 ms and due at 1.1 s, ahead of the 30 s the timer stands at, so the timer has to
  // move.
  limits->Arm(early, 1s);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "the timer moved instead of a second one";
  clock.Advance(1s);
  EXPECT_EQ(log, std::vector<std::string>({"early"}));
  // Disarmed as calls end, the last timer still goes off once and finds
  // nothing due.
  for (const auto& e : entries) EXPECT_TRUE(limits->Disarm(*e));
  // Passes 30 s, where the timer was put again after the early entry expired.
  clock.Advance(1min);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TimeLimitsTest, ManyDistinctLimitsStillExpireInDeadlineOrder) {
  wc::testing::FakeClock clock;
  std::shared_ptr<TimeLimits> limits = TimeLimits::Make(clock);
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Noted>> entries;
  // Twelve limits, every other one lifted, then twelve more: the lists of
  // lifted limits make room for the new ones while the others stay.
  for (int round = 0; round < 2; ++round) {
    // The first round ends with twelve lists, six of them idle. Arming 101 s drops those six,
    // which shifts the lists of 2, 4 and so on to new indices; their entries must follow, or
    // unlinking them would work on the wrong list.
    for (int i = 1; i <= 12; ++i) {
      const int seconds = round * 100 + i;
      entries.push_back(std::make_shared<Noted>(std::to_string(seconds), log));
      limits->Arm(entries.back(), std::chrono::seconds(seconds));
    }
    for (int i = 1; i <= 12; i += 2) {
      // Lifts the odd limits: in the second round, i = 3 gives index 14, the entry of 103 s.
      EXPECT_TRUE(limits->Disarm(*entries[round * 12 + i - 1]));
    }
  }
  EXPECT_EQ(limits->Armed(), 12u);
  clock.Advance(1h);
  EXPECT_EQ(log, std::vector<std::string>({"2", "4", "6", "8", "10", "12", "102", "104", "106", "108", "110", "112"}));
}

TEST(TimeLimitsTest, AnExpiringEntryMayArmAndDisarmOthers) {
  wc::testing::FakeClock clock;
  std::shared_ptr<TimeLimits> limits = TimeLimits::Make(clock);
  std::vector<std::string> log;
  auto first = std::make_shared<Noted>("first", log);
  auto second = std::make_shared<Noted>("second", log);
  auto victim = std::make_shared<Noted>("victim", log);
  // Runs from within Expire. Both calls take the mutex, so this works only because expiry happens
  // after the lock is let go.
  first->then = [&] {
    limits->Arm(second, 1s);
    EXPECT_TRUE(limits->Disarm(*victim));
  };
  limits->Arm(first, 1s);
  // Due after the first entry but before the clock stops at 3 s, so only the disarm keeps it out
  // of the log.
  limits->Arm(victim, 1500ms);
  // The second entry, armed at 1 s for 1 s more, falls due at 2 s, within this same advance.
  clock.Advance(3s);
  EXPECT_EQ(log, std::vector<std::string>({"first", "second"}));
}

TEST(TimeLimitsTest, AnEntryLivesWhileArmed) {
  wc::testing::FakeClock clock;
  std::shared_ptr<TimeLimits> limits = TimeLimits::Make(clock);
  std::vector<std::string> log;
  auto e = std::make_shared<Noted>("held", log);
  std::weak_ptr<Noted> weak = e;
  // Gives up the test's only strong reference; from here the armed entry is held by the limits
  // alone.
  limits->Arm(std::move(e), 1s);
  EXPECT_FALSE(weak.expired());
  clock.Advance(1s);
  EXPECT_EQ(log, std::vector<std::string>({"held"}));
  EXPECT_TRUE(weak.expired()) << "let go of once expired";

  auto armed = std::make_shared<Noted>("armed", log);
  weak = armed;
  limits->Arm(std::move(armed), 1s);
  // The last owner goes, as the timer's callback holds only a weak reference. The entry is
  // released without expiring.
  limits.reset();
  EXPECT_TRUE(weak.expired()) << "let go of with the limits";
}

}  // namespace
}  // namespace quillnest::appmanager::access
