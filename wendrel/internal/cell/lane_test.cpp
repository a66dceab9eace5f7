#include "wendrel/internal/cell/lane.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/internal/cell/reply_registry.h"
#include "wendrel/internal/cell/testing/test_app.h"

namespace wendrel::internal::cell {
namespace {

using concurrency::Signal;
using testing::MakeID;

LaneItem Item(std::string call_id) {
  LaneItem item;
  item.env.Frame.CallID = std::move(call_id);
  return item;
}

// A lane that journals the call ids it serves; an entry named "block" waits
// for `release`.
struct LaneFixture {
  explicit LaneFixture(std::size_t capacity)
      : owner(std::make_shared<int>(0)), lane(Lane::New("test", capacity, nullptr, owner, [this](LaneItem& item) {
          if (item.env.Frame.CallID == "block") {
            blocked.Notify();
            release.Wait();
          }
          std::lock_guard<std::mutex> lk(mu);
          served.push_back(item.env.Frame.CallID);
        })) {}
  std::vector<std::string> Served() {
    std::lock_guard<std::mutex> lk(mu);
    return served;
  }
  Lane::Admit Append(std::string id) {
    LaneItem item = Item(std::move(id));
    return lane->TryAppend(item).admit;
  }

  std::shared_ptr<int> owner;
  Signal blocked, release;
  std::mutex mu;
  std::vector<std::string> served;
  std::shared_ptr<Lane> lane;
};

TEST(LaneTest, HeldLaneQueuesUntilOpenedThenServesInOrder) {
  LaneFixture f(2);
  EXPECT_EQ(f.Append("a"), Lane::Admit::kAccepted);
  EXPECT_EQ(f.Append("b"), Lane::Admit::kAccepted);
  LaneItem extra = Item("c");
  const Lane::AppendResult full = f.lane->TryAppend(extra);
  EXPECT_EQ(full.admit, Lane::Admit::kFull);
  EXPECT_EQ(full.depth, 2u);
  EXPECT_EQ(extra.env.Frame.CallID, "c");  // a refused item is left intact
  EXPECT_EQ(f.lane->AppendAlways(extra).depth, 3u);
  EXPECT_TRUE(f.Served().empty());

  f.lane->Open();
  f.lane->Close();
  EXPECT_EQ(f.Append("d"), Lane::Admit::kClosed);
  EXPECT_TRUE(f.lane->Join());
  EXPECT_EQ(f.Served(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LaneTest, PauseStopsAfterTheRunningEntryAndKeepsTheRest) {
  LaneFixture f(0);
  f.lane->Open();
  f.Append("block");
  f.blocked.Wait();
  f.Append("x");
  f.Append("y");
  f.lane->Pause();
  f.release.Notify();
  EXPECT_TRUE(f.lane->Join());
  EXPECT_EQ(f.Served(), std::vector<std::string>{"block"});
  EXPECT_EQ(f.lane->Size(), 2u);

  f.lane->Open();
  f.lane->Close();
  f.lane->Join();
  EXPECT_EQ(f.Served(), (std::vector<std::string>{"block", "x", "y"}));
}

// A drain job takes several entries at a time; those it has not started
// are still queued: they count against the capacity, and a lane held
// meanwhile keeps them, in order, for TakeQueued.
TEST(LaneTest, EntriesTakenTogetherStayQueuedWhenHeld) {
  LaneFixture f(4);
  for (const char* id : {"block", "x", "y", "z"}) ASSERT_EQ(f.Append(id), Lane::Admit::kAccepted);
  f.lane->Open();
  f.blocked.Wait();
  EXPECT_EQ(f.lane->Size(), 3u);
  EXPECT_EQ(f.Append("w"), Lane::Admit::kAccepted);
  EXPECT_EQ(f.Append("v"), Lane::Admit::kFull);
  f.lane->Pause();
  f.lane->Close();
  std::vector<LaneItem> taken;
  std::atomic<bool> took{false};
  std::thread taker([&] {
    taken = f.lane->TakeQueued();
    took.store(true);
  });
  // The taker must wait for the running entry, so while that entry is held
  // it has not returned (if it has not even started yet, this proves less,
  // but never fails wrongly).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(took.load()) << "TakeQueued returned while an entry was still running";
  f.release.Notify();
  taker.join();
  EXPECT_TRUE(f.lane->Join());
  EXPECT_EQ(f.Served(), std::vector<std::string>{"block"});
  std::vector<std::string> ids;
  for (const LaneItem& item : taken) ids.push_back(item.env.Frame.CallID);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(f.lane->Size(), 0u);
}

TEST(LaneTest, AppendForWaitsForRoomAndGivesUpOnClose) {
  concurrency::testing::FakeClock clock;
  LaneFixture f(1);
  f.Append("a");
  LaneItem timed = Item("b");
  std::thread waiter(
      [&] { EXPECT_EQ(f.lane->AppendFor(timed, std::chrono::seconds(5), clock).admit, Lane::Admit::kFull); });
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(5));
  waiter.join();

  LaneItem closing = Item("c");
  std::thread closed(
      [&] { EXPECT_EQ(f.lane->AppendFor(closing, std::chrono::hours(1), clock).admit, Lane::Admit::kClosed); });
  clock.WaitForTimers(1);
  f.lane->Close();
  closed.join();
}

// While it runs an entry, the thread works as the lane's wait node, and not
// past the entry.
TEST(LaneTest, ChainNamesTheLaneOnlyWhileItRunsThatEntry) {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  const concurrency::WaitNode* seen = nullptr;
  Signal entered, release;
  std::shared_ptr<Lane> lane;
  lane = Lane::New("owner", 0, nullptr, owner, [&](LaneItem&) {
    seen = concurrency::CurrentWaitNode();
    entered.Notify();
    release.Wait();
  });
  lane->Open();
  LaneItem item;
  lane->TryAppend(item);
  entered.Wait();
  EXPECT_EQ(seen, lane->Node().get());
  release.Notify();
  lane->Close();
  lane->Join();
  EXPECT_EQ(concurrency::CurrentWaitNode(), nullptr);  // outside any lane
}

// A call an entry sends counts as a possible wait of the lane while that
// entry runs (whoever sent it, however many entries came before), and no
// longer once the entry has ended, even when nothing dropped it.
TEST(LaneTest, ChainOfAnEntryNamesThatEntryFollowedByItsSenders) {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  concurrency::WaitNode served;
  served.SetDescription([] { return std::string("the served node"); });
  std::vector<bool> waits_while_running;
  std::vector<concurrency::PendingWait> kept;  // never dropped by hand
  Signal done;
  std::shared_ptr<Lane> lane;
  lane = Lane::New("chain", 0, nullptr, owner, [&](LaneItem&) {
    concurrency::Admission sent = concurrency::Admit(&served);
    EXPECT_FALSE(sent.refused);
    waits_while_running.push_back(concurrency::DescribeWaits().find("lane chain may wait on") != std::string::npos);
    kept.push_back(std::move(sent.pending));
    if (kept.size() == 3) done.Notify();
  });
  lane->DescribeAs([] { return std::string("lane chain"); });
  for (int i = 0; i < 3; ++i) {
    LaneItem item;
    lane->TryAppend(item);
  }
  lane->Open();
  done.Wait();
  lane->Close();
  lane->Join();
  EXPECT_EQ(waits_while_running, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(concurrency::DescribeWaits().find("lane chain"), std::string::npos);
}

// A lingering drain job lets go of the lock while it polls for new entries.
// An entry appended just as it gives up finds the job still active and
// schedules none, so the job must look at the queue itself before it ends.
// Entries arrive one at a time at varying delays, so that some land in that
// moment; every one of them must be served.
TEST(LaneTest, LingeringLaneServesEveryEntryThatArrivesAsItGivesUp) {
  constexpr int kRounds = 4000;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::atomic<int> served{0};
  auto lane = Lane::New("owner", 0, nullptr, owner, [&](LaneItem&) { served.fetch_add(1); });
  lane->SetLinger(true);
  lane->Open();
  for (int round = 1; round <= kRounds; ++round) {
    // Up to about twice the spin budget, in steps, so that appends fall on
    // both sides of the moment the job stops polling.
    const auto pause = std::chrono::microseconds((round * 7) % 120);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {}
    LaneItem item;
    ASSERT_EQ(lane->TryAppend(item).admit, Lane::Admit::kAccepted);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served.load() < round && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(served.load(), round) << "entry " << round << " was left in the queue";
  }
  lane->Close();
  lane->Join();
}

// A run holds the lane's owner from its first entry to its end: entries
// queued when the last outside holder lets go are still served by that
// run, the run-end hook runs once, after its last entry and while the owner
// is held, and an entry that comes after the run finds the owner gone and
// is answered as stranded.
TEST(LaneTest, ARunHoldsItsOwnerUntilItEnds) {
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = owner;
  Signal blocked, release;
  std::atomic<int> served{0}, stranded{0}, run_ends{0};
  std::atomic<bool> held_at_end{false};
  auto lane = Lane::New(
      "test", 0, nullptr, owner,
      [&](LaneItem& item) {
        if (item.env.Frame.CallID == "block") {
          blocked.Notify();
          release.Wait();
        }
        served.fetch_add(1);
      },
      [&](LaneItem&) { stranded.fetch_add(1); });
  lane->OnRunEnd([&] {
    held_at_end = !watch.expired();
    run_ends.fetch_add(1);
  });
  for (const char* id : {"block", "a", "b"}) {
    LaneItem item = Item(id);
    ASSERT_EQ(lane->TryAppend(item).admit, Lane::Admit::kAccepted);
  }
  lane->Open();
  blocked.Wait();
  owner.reset();
  EXPECT_FALSE(watch.expired()) << "the running run holds the owner";
  release.Notify();
  ASSERT_TRUE(concurrency::testing::Eventually([&] { return watch.expired(); }));
  lane->Join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(run_ends.load(), 1);
  EXPECT_TRUE(held_at_end.load());
  LaneItem late = Item("late");
  ASSERT_EQ(lane->TryAppend(late).admit, Lane::Admit::kAccepted);
  ASSERT_TRUE(concurrency::testing::Eventually([&] { return stranded.load() == 1; }));
  lane->Join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(run_ends.load(), 1) << "a run that served nothing has nothing to let go of";
  lane->Close();
}

TEST(LaneTest, JoinFromTheLaneItselfDoesNotWait) {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::shared_ptr<Lane> lane;
  std::atomic<int> joined{-1};
  Signal done;
  lane = Lane::New("owner", 0, nullptr, owner, [&](LaneItem&) {
    joined = lane->Join() ? 1 : 0;
    done.Notify();
  });
  lane->Open();
  LaneItem item;
  lane->TryAppend(item);
  done.Wait();
  EXPECT_EQ(joined.load(), 0);
  lane->Join();
}

// A target that counts the cancels it gets.
struct CountingTarget final : handler::Cancellable {
  std::atomic<int> cancels{0};
  void Cancel() override { cancels.fetch_add(1); }
};

// A call lane keeps its calls cancellable by their own caller without the
// registry: a queued call is marked; the call it serves is its running call,
// whose targets a cancel stops (one added after the cancel at once); a
// parked call's registration and a cancel kept before the call came are
// taken up from the registry as the call is served, which keeps nothing of
// the calls served; a stream handed over moves to the registry.
TEST(LaneTest, CallLaneHoldsTheCancelOfItsQueuedAndRunningCalls) {
  auto owner = std::make_shared<int>(0);
  auto calls = std::make_shared<ReplyRegistry>();
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  std::vector<std::string> served;  // the drain job's only
  std::shared_ptr<Lane> lane;
  auto early = std::make_shared<CountingTarget>(), late = std::make_shared<CountingTarget>();
  auto stream = std::make_shared<CountingTarget>();
  lane = Lane::New("test", 0, nullptr, owner, [&](LaneItem& item) {
    const id::CorID cor = item.env.Frame.CorID;
    std::string line = item.env.Frame.CallID + (item.cancelled ? " cancelled" : "");
    if (Lane::RunningOn(cor, calls.get()) != lane.get()) line += " not running";
    if (calls->Len() != 0) line += " registered";
    if (cor == 1) {
      lane->AddRunningTarget(early);
      EXPECT_FALSE(lane->CancelQueued(1, stranger));
      EXPECT_TRUE(lane->CancelQueued(1, caller));
      lane->AddRunningTarget(late);
    }
    if (cor == 5) {
      lane->AddRunningTarget(stream);
      Lane::HandOverRunning();
      if (Lane::RunningOn(cor, calls.get()) != nullptr) line += " still running";
    }
    served.push_back(line);
  });
  lane->TrackCalls(calls);
  for (id::CorID cor : {1, 2, 3, 4, 5}) {
    LaneItem item = Item("c" + std::to_string(cor));
    item.env.Frame.CorID = cor;
    item.env.Frame.From = caller;
    ASSERT_EQ(lane->TryAppend(item).admit, Lane::Admit::kAccepted);
  }
  EXPECT_FALSE(lane->CancelQueued(2, stranger));
  EXPECT_FALSE(lane->CancelQueued(9, caller));
  EXPECT_TRUE(lane->CancelQueued(2, caller));
  calls->Register(3, caller, {});  // parked before it was queued, and cancelled there
  EXPECT_TRUE(calls->Cancel(3, caller));
  EXPECT_FALSE(calls->Cancel(4, caller));  // a cancel before its call came: kept
  EXPECT_EQ(calls->Len(), 0u);
  lane->Open();
  lane->Close();
  ASSERT_TRUE(lane->Join());
  EXPECT_EQ(served, (std::vector<std::string>{"c1", "c2 cancelled", "c3 cancelled", "c4 cancelled", "c5"}));
  EXPECT_EQ(early->cancels.load(), 1);
  EXPECT_EQ(late->cancels.load(), 1) << "a target added after the cancel is cancelled at once";
  EXPECT_FALSE(lane->CancelQueued(1, caller));  // served: nothing is left to stop
  EXPECT_EQ(early->cancels.load(), 1);
  EXPECT_EQ(calls->Len(), 1u) << "only the stream handed over is registered";
  EXPECT_FALSE(lane->CancelQueued(5, caller));
  EXPECT_TRUE(calls->Cancel(5, caller));
  EXPECT_EQ(stream->cancels.load(), 1);
}

// The running call's first target (added without the lane's lock) is
// cancelled whether the cancel came before it was added or races its adding.
TEST(LaneTest, CancelReachesTheRunningCallsFirstTargetHoweverTheyMeet) {
  constexpr int kCalls = 200;  // odd ones race their cancel; even ones are cancelled first
  auto owner = std::make_shared<int>(0);
  auto calls = std::make_shared<ReplyRegistry>();
  const id::ActorID caller = MakeID(1);
  std::vector<std::shared_ptr<CountingTarget>> targets;
  for (int i = 0; i < kCalls; ++i) targets.push_back(std::make_shared<CountingTarget>());
  std::vector<char> found(kCalls, 0);  // even calls' written by the serving thread, odd ones' by this one
  std::atomic<id::CorID> running{0}, stopped{0};
  std::shared_ptr<Lane> lane;
  lane = Lane::New("test", 0, nullptr, owner, [&](LaneItem& item) {
    const id::CorID cor = item.env.Frame.CorID;
    if (cor % 2 == 0) {
      found[cor - 1] = lane->CancelQueued(cor, caller);
      lane->AddRunningTarget(targets[cor - 1]);
      return;
    }
    running.store(cor);
    lane->AddRunningTarget(targets[cor - 1]);
    while (stopped.load() != cor) std::this_thread::yield();  // the entry ends after its cancel
  });
  lane->TrackCalls(calls);
  lane->Open();
  for (id::CorID cor = 1; cor <= kCalls; ++cor) {
    LaneItem item = Item("c");
    item.env.Frame.CorID = cor;
    item.env.Frame.From = caller;
    ASSERT_EQ(lane->TryAppend(item).admit, Lane::Admit::kAccepted);
    if (cor % 2 == 0) continue;
    while (running.load() != cor) std::this_thread::yield();
    found[cor - 1] = lane->CancelQueued(cor, caller);
    stopped.store(cor);
  }
  lane->Close();
  ASSERT_TRUE(lane->Join());
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(found[i]) << "call " << i + 1;
    EXPECT_GE(targets[i]->cancels.load(), 1) << "call " << i + 1;
  }
}

// A caller about to wait for an entry of an idle lane, whose drain job has
// not started, serves that entry on its own thread, and only that one: not
// one queued behind another, not on a held lane, not twice. The drain job,
// once it runs, serves what follows.
TEST(LaneTest, WaitingCallerServesItsEntryInPlaceWhenTheLaneIsIdle) {
  // A runner whose one thread is busy: the lane's drain job stays queued.
  concurrency::Runner runner({.hard_cap = 1, .on_warn = [](const concurrency::RunnerMetrics&) {}});
  Signal busy, release_runner;
  runner.Go([&] {
    busy.Notify();
    release_runner.Wait();
  });
  busy.Wait();
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> served;  // guarded by mu
  auto lane = Lane::New("owner", 0, &runner, owner, [&](LaneItem& item) {
    std::lock_guard<std::mutex> lk(mu);
    served.emplace_back(item.env.Frame.CallID, std::this_thread::get_id());
  });
  auto call = [](std::string call_id, id::CorID cor) {
    LaneItem item = Item(std::move(call_id));
    item.env.Frame.Kind = message::FrameKind::kCall;
    item.env.Frame.CorID = cor;
    return item;
  };
  LaneItem a = call("a", 1);
  lane->TryAppend(a);
  EXPECT_FALSE(lane->ServeInPlace(1)) << "a held lane serves nothing";
  lane->Open();  // schedules the drain job, which waits for the busy runner
  LaneItem b = call("b", 2);
  lane->TryAppend(b);
  EXPECT_FALSE(lane->ServeInPlace(2)) << "b is queued behind a";
  EXPECT_TRUE(lane->ServeInPlace(1));
  EXPECT_FALSE(lane->ServeInPlace(1)) << "served once";
  release_runner.Notify();
  lane->Close();
  lane->Join();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].first, "a");
  EXPECT_EQ(served[0].second, std::this_thread::get_id());
  EXPECT_EQ(served[1].first, "b");
  EXPECT_NE(served[1].second, std::this_thread::get_id());
}

}  // namespace
}  // namespace wendrel::internal::cell
