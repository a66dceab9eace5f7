#include "wendrel/internal/cell/reply_registry.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/internal/cell/testing/test_app.h"

namespace wendrel::internal::cell {
namespace {

using testing::MakeID;

// A cancel target that runs a function. The registry holds targets weakly,
// so each test keeps its own alive.
class FuncTarget final : public handler::Cancellable {
 public:
  explicit FuncTarget(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Cancel() override { fn_(); }

 private:
  std::function<void()> fn_;
};

class Targets {
 public:
  std::shared_ptr<FuncTarget> Make(std::function<void()> fn) {
    return kept_.emplace_back(std::make_shared<FuncTarget>(std::move(fn)));
  }

 private:
  std::vector<std::shared_ptr<FuncTarget>> kept_;
};

TEST(ReplyRegistryTest, CancelRunsOnlyTheLatestRegistrationOfItsCaller) {
  ReplyRegistry reg;
  Targets targets;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  int first = 0, second = 0;
  EXPECT_FALSE(reg.Cancel(7, caller));  // nothing registered

  reg.Register(7, caller, targets.Make([&] { ++first; }));
  reg.Register(7, caller, targets.Make([&] { ++second; }));
  EXPECT_FALSE(reg.Cancel(7, stranger));  // only the caller that opened the call
  EXPECT_EQ(reg.Len(), 1u);
  EXPECT_TRUE(reg.Cancel(7, caller));
  EXPECT_FALSE(reg.Cancel(7, caller));  // gone after the first cancel
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ReplyRegistryTest, EntriesMadeAfterRemovalsKeepTheirOwnIdCallerAndOperation) {
  // Removed entries are recycled: a later registration must not inherit
  // anything of the entry it reuses.
  ReplyRegistry reg;
  Targets targets;
  const id::ActorID a = MakeID(1), b = MakeID(2);
  std::vector<id::CorID> ran;
  for (id::CorID cor = 1; cor <= 20; ++cor) reg.Register(cor, a, targets.Make([&ran, cor] { ran.push_back(cor); }));
  for (id::CorID cor = 1; cor <= 20; ++cor) reg.Unregister(cor);
  EXPECT_EQ(reg.Len(), 0u);
  reg.Register(30, b, targets.Make([&ran] { ran.push_back(30); }));
  reg.Register(31, a, targets.Make([&ran] { ran.push_back(31); }));
  reg.Unregister(3);  // long gone: nothing happens
  EXPECT_EQ(reg.Len(), 2u);
  EXPECT_FALSE(reg.Cancel(1, a));   // a recycled id is not registered
  EXPECT_FALSE(reg.Cancel(30, a));  // the caller comes with the new entry
  EXPECT_TRUE(reg.Cancel(30, b));
  EXPECT_TRUE(reg.Cancel(31, a));
  EXPECT_EQ(ran, (std::vector<id::CorID>{30, 31}));
  EXPECT_EQ(reg.Len(), 0u);
}

TEST(ReplyRegistryTest, ClearRunsEveryOperationOnceAndOutsideTheLock) {
  ReplyRegistry reg;
  Targets targets;
  int runs = 0;
  // More than fit in place, so that both kinds of storage are cleared.
  for (id::CorID cor = 1; cor <= 9; ++cor) {
    // A target may unregister itself (it runs without the lock).
    reg.Register(cor, MakeID(1), targets.Make([&reg, &runs, cor] {
      ++runs;
      reg.Unregister(cor);
    }));
  }
  reg.Clear();
  EXPECT_EQ(runs, 9);
  EXPECT_EQ(reg.Len(), 0u);
  reg.Clear();
  EXPECT_EQ(runs, 9);
}

TEST(ReplyRegistryTest, RegistrationsOutliveNoTargetAndSurviveInterleavedRemovals) {
  ReplyRegistry reg;
  Targets targets;
  const id::ActorID caller = MakeID(1);
  std::vector<id::CorID> ran;

  // The registry does not keep a finished call's target alive; cancelling
  // it afterwards takes the registration out and runs nothing.
  int gone_runs = 0;
  auto gone = std::make_shared<FuncTarget>([&] { ++gone_runs; });
  reg.Register(5, caller, gone);
  std::weak_ptr<FuncTarget> watch = gone;
  gone.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(reg.Cancel(5, caller));
  EXPECT_EQ(gone_runs, 0);
  EXPECT_EQ(reg.Len(), 0u);

  // Calls that end out of order, with some spilled past the in-place
  // entries, each still reach only their own target.
  for (id::CorID cor = 10; cor < 17; ++cor) {
    reg.Register(cor, caller, targets.Make([&ran, cor] { ran.push_back(cor); }));
  }
  reg.Unregister(11);
  reg.Unregister(15);
  reg.Register(20, caller, targets.Make([&ran] { ran.push_back(20); }));
  reg.Register(21, caller, targets.Make([&ran] { ran.push_back(21); }));
  EXPECT_EQ(reg.Len(), 7u);
  for (id::CorID cor : {21, 16, 10, 20, 13, 12, 14}) EXPECT_TRUE(reg.Cancel(cor, caller)) << cor;
  EXPECT_FALSE(reg.Cancel(11, caller));
  EXPECT_FALSE(reg.Cancel(15, caller));

  // Correlation id 0 is a call like any other, also while other calls are
  // registered.
  int zero_runs = 0;
  reg.Register(40, caller, targets.Make([] {}));
  reg.Register(0, caller, targets.Make([&] { ++zero_runs; }));
  EXPECT_EQ(reg.Len(), 2u);
  EXPECT_TRUE(reg.Cancel(0, caller));
  EXPECT_EQ(zero_runs, 1);
  reg.Unregister(40);
  EXPECT_EQ(ran, (std::vector<id::CorID>{21, 16, 10, 20, 13, 12, 14}));
  EXPECT_EQ(reg.Len(), 0u);
}

// A call's targets (its context, then the stream it answers with) share one
// registration: the caller's cancel reaches every one of them, a target added
// after the cancel is stopped at once, and the end of the call takes the
// registration out, which Len and Clear see like any other.
TEST(ReplyRegistryTest, OwnerCallsShareOneTargetAndAreRegisteredLikeAnyOther) {
  ReplyRegistry reg;
  Targets targets;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  std::vector<std::string> cancelled;

  // Queued: opened with nothing to stop yet.
  reg.Register(7, caller, {});
  EXPECT_EQ(reg.Len(), 1u);
  EXPECT_FALSE(reg.Cancelled(7));
  reg.Add(7, caller, targets.Make([&] { cancelled.push_back("context 7"); }));
  reg.Add(7, caller, targets.Make([&] { cancelled.push_back("stream 7"); }));
  EXPECT_EQ(reg.Len(), 1u);
  EXPECT_FALSE(reg.Cancel(7, stranger));
  EXPECT_FALSE(reg.Cancel(8, caller));
  EXPECT_TRUE(reg.Cancel(7, caller));
  EXPECT_FALSE(reg.Cancel(7, caller));  // once
  EXPECT_EQ(cancelled, (std::vector<std::string>{"context 7", "stream 7"}));
  EXPECT_TRUE(reg.Cancelled(7));
  EXPECT_EQ(reg.Len(), 0u);
  reg.Add(7, caller, targets.Make([&] { cancelled.push_back("late 7"); }));
  EXPECT_EQ(cancelled.back(), "late 7");
  reg.Unregister(7);  // the call ended
  EXPECT_FALSE(reg.Cancelled(7));

  // Cancelled while queued: marked, for the lane to answer instead of run.
  reg.Register(9, caller, {});
  EXPECT_TRUE(reg.Cancel(9, caller));
  EXPECT_TRUE(reg.Cancelled(9));
  reg.Unregister(9);

  // Clear stops every target of every call, once.
  reg.Add(10, caller, targets.Make([&] { cancelled.push_back("context 10"); }));
  reg.Add(10, caller, targets.Make([&] { cancelled.push_back("stream 10"); }));
  EXPECT_EQ(reg.Len(), 1u);
  reg.Clear();
  reg.Clear();
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"context 7", "stream 7", "late 7", "context 10", "stream 10"}));
}

// A call taken up by its lane opens its registration; one it already has
// from waiting parked keeps its cancel, so a cancel made while it was
// parked still stops it. Another caller's stale entry under the id is
// replaced.
TEST(ReplyRegistryTest, OpenKeepsAParkedCallsRegistrationAndItsCancel) {
  ReplyRegistry reg;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  struct Case {
    const char* name;
    std::function<void()> before;  // on call 7, before the lane opens it
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"fresh", [] {}, false},
      {"parked", [&] { reg.Register(7, caller, {}); }, false},
      {"parked and cancelled",
       [&] {
         reg.Register(7, caller, {});
         EXPECT_TRUE(reg.Cancel(7, caller));
       },
       true},
      {"another caller's cancelled entry",
       [&] {
         reg.Register(7, stranger, {});
         EXPECT_TRUE(reg.Cancel(7, stranger));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(reg.Open(7, caller), c.cancelled);
    EXPECT_EQ(reg.Cancelled(7), c.cancelled);
    EXPECT_EQ(reg.Cancel(7, caller), !c.cancelled);  // the entry is the caller's now
    reg.Unregister(7);
    EXPECT_EQ(reg.Len(), 0u);
  }
}

// A cancel that overtakes its call (sent while the call is still on its way
// into a lane) is kept: the call finds itself cancelled when it starts to
// run or registers its first target. Only its own caller's cancel counts,
// each is used once, and only the newest are kept.
TEST(ReplyRegistryTest, ACancelThatCameFirstStopsItsCallWhenItArrives) {
  ReplyRegistry reg;
  Targets targets;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  EXPECT_FALSE(reg.Cancel(7, caller));
  EXPECT_FALSE(reg.Cancel(8, stranger));
  EXPECT_FALSE(reg.Cancel(9, caller));
  EXPECT_TRUE(reg.Open(7, caller)) << "the call taken up finds its cancel";
  EXPECT_TRUE(reg.Cancelled(7));
  reg.Unregister(7);
  EXPECT_FALSE(reg.Open(7, caller)) << "a kept cancel is used once";
  reg.Unregister(7);
  EXPECT_FALSE(reg.Open(8, caller)) << "another caller's cancel does not stop it";
  reg.Unregister(8);
  int stopped = 0;
  reg.Add(9, caller, targets.Make([&] { ++stopped; }));
  EXPECT_EQ(stopped, 1) << "a target registered after the cancel stops at once";
  reg.Unregister(9);
  for (id::CorID cor = 100; cor <= 100 + ReplyRegistry::kEarlyCancels; ++cor) reg.Cancel(cor, caller);
  EXPECT_FALSE(reg.Open(100, caller)) << "the oldest kept cancel was pushed out";
  EXPECT_TRUE(reg.Open(101, caller));
}

// A lane that takes a call up takes over what the registry had for it: a
// cancel kept for it, a registration made while it was parked (cancelled or
// not); nothing stays registered. Only its own caller's cancel counts.
TEST(ReplyRegistryTest, TakeUpEndsWhatTheRegistryHadForTheCall) {
  ReplyRegistry reg;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  struct Case {
    const char* name;
    std::function<void()> before;  // on call 7, before a lane takes it up
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"cancel kept", [&] { EXPECT_FALSE(reg.Cancel(7, caller)); }, true},
      {"another caller's cancel kept", [&] { EXPECT_FALSE(reg.Cancel(7, stranger)); }, false},
      {"parked", [&] { reg.Register(7, caller, {}); }, false},
      {"parked and cancelled",
       [&] {
         reg.Register(7, caller, {});
         EXPECT_TRUE(reg.Cancel(7, caller));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(reg.MayHold(), std::string_view(c.name) != "nothing");
    EXPECT_EQ(reg.TakeUp(7, caller), c.cancelled);
    EXPECT_EQ(reg.Len(), 0u);
    EXPECT_FALSE(reg.Cancelled(7));
    EXPECT_FALSE(reg.TakeUp(7, caller)) << "used once";
    while (reg.MayHold()) (void)reg.TakeUp(7, stranger);  // drops the stranger's kept cancel
  }
}

// A stream its lane lets go of joins what the registry has for it: a target
// added from its own task, a cancel kept meanwhile; a cancelled lane
// registration cancels every target at once.
TEST(ReplyRegistryTest, AdoptJoinsTheLanesRegistration) {
  ReplyRegistry reg;
  Targets targets;
  const id::ActorID caller = MakeID(1);
  int stopped = 0;
  auto count = [&] { ++stopped; };
  reg.Add(7, caller, targets.Make(count));
  reg.Adopt(7, caller, {targets.Make(count)}, false);
  EXPECT_EQ(reg.Len(), 1u);
  EXPECT_TRUE(reg.Cancel(7, caller));
  EXPECT_EQ(stopped, 2) << "both targets are the call's";
  reg.Unregister(7);

  stopped = 0;
  reg.Add(8, caller, targets.Make(count));
  reg.Adopt(8, caller, {targets.Make(count)}, true);
  EXPECT_EQ(stopped, 2) << "cancelled on its lane: every target stops";
  EXPECT_TRUE(reg.Cancelled(8));
  reg.Unregister(8);

  stopped = 0;
  EXPECT_FALSE(reg.Cancel(9, caller));  // came while the lane let go
  reg.Adopt(9, caller, {targets.Make(count)}, false);
  EXPECT_EQ(stopped, 1) << "the kept cancel stops it";
  reg.Unregister(9);
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_FALSE(reg.MayHold());
}

// Threads that each serve calls of their own at once, on every part of the
// registry: a call stops on its own caller's cancel only, once, whatever
// the others do meanwhile, and nothing stays registered.
TEST(ReplyRegistryTest, CallsServedOnManyThreadsAtOnceStopOnlyOnTheirCallersCancel) {
  ReplyRegistry reg;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  constexpr int kThreads = 4;
  constexpr int kCalls = 1000;
  std::vector<std::atomic<int>> stops(kThreads * kCalls);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = i * kThreads + t;  // neighbouring ids on other threads
        const auto cor = static_cast<id::CorID>(n + 1);
        auto target = std::make_shared<FuncTarget>([&stops, n] { stops[static_cast<std::size_t>(n)].fetch_add(1); });
        reg.Open(cor, caller);
        reg.Add(cor, caller, target);
        EXPECT_FALSE(reg.Cancel(cor, stranger));
        if (n % 2 == 0) {
          EXPECT_TRUE(reg.Cancel(cor, caller));
        }
        reg.Unregister(cor);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(reg.Len(), 0u);
  for (std::size_t n = 0; n < stops.size(); ++n) EXPECT_EQ(stops[n].load(), n % 2 == 0 ? 1 : 0) << n;
}

}  // namespace
}  // namespace wendrel::internal::cell
