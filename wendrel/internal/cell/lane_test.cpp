#include "wendrel/internal/cell/lane.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/fake_clock.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::cell {
namespace {

using concurrency::Signal;

LaneItem Item(std::string call_id) {
  LaneItem item;
  item.env.Frame.CallID = std::move(call_id);
  return item;
}

// A lane that journals the call ids it serves; an entry named "block" waits
// for `release`.
struct Fixture {
  explicit Fixture(std::size_t capacity)
      : owner(std::make_shared<int>(0)),
        lane(Lane::New("test", capacity, nullptr, owner, [this](LaneItem& item) {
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
  Fixture f(2);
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
  Fixture f(0);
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

TEST(LaneTest, AppendForWaitsForRoomAndGivesUpOnClose) {
  concurrency::FakeClock clock;
  Fixture f(1);
  f.Append("a");
  LaneItem timed = Item("b");
  std::thread waiter([&] {
    EXPECT_EQ(f.lane->AppendFor(timed, std::chrono::seconds(5), clock).admit, Lane::Admit::kFull);
  });
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(5));
  waiter.join();

  LaneItem closing = Item("c");
  std::thread closed([&] {
    EXPECT_EQ(f.lane->AppendFor(closing, std::chrono::hours(1), clock).admit, Lane::Admit::kClosed);
  });
  clock.WaitForTimers(1);
  f.lane->Close();
  closed.join();
}

TEST(LaneTest, ChainNamesTheLaneOnlyWhileItRunsThatEntry) {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  ChainPtr seen;
  Signal entered, release;
  auto lane = Lane::New("owner", 0, nullptr, owner, [&](LaneItem&) {
    seen = CurrentChain();
    entered.Notify();
    release.Wait();
  });
  lane->Open();
  LaneItem item;
  lane->TryAppend(item);
  entered.Wait();
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(ChainWaitsOn(seen, *lane));
  release.Notify();
  lane->Close();
  lane->Join();
  EXPECT_FALSE(ChainWaitsOn(seen, *lane));  // that entry is over
  EXPECT_EQ(CurrentChain(), nullptr);       // outside any lane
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

}  // namespace
}  // namespace wendrel::cell
