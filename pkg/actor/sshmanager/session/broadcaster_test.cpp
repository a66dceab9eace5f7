#include "pkg/actor/sshmanager/session/broadcaster.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::sshmanager::session {
namespace {

std::vector<std::string> Texts(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(*c);
  return out;
}

TEST(BroadcasterTest, ReplayKeepsTheNewestWholeChunksWithinTheBound) {
  Broadcaster b;
  b.Write(std::string(30000, 'a'));
  b.Write(std::string(30000, 'b'));
  b.Write(std::string(10000, 'c'));
  // 70000 bytes in all: the oldest chunk goes whole, none is cut.
  auto sub = b.Subscribe();
  ASSERT_EQ(sub.replay.size(), 2u);
  EXPECT_EQ(sub.replay[0]->front(), 'b');
  EXPECT_EQ(sub.replay[1]->size(), 10000u);
  EXPECT_EQ(b.ReplayBytes(), 40000u);

  Broadcaster big;
  big.Write(std::string(70000, 'x'));
  EXPECT_TRUE(big.Subscribe().replay.empty());
}

TEST(BroadcasterTest, AReaderGetsTheReplayThenOnlyLaterChunks) {
  Broadcaster b;
  b.Write("one ");
  b.Write("two ");
  auto sub = b.Subscribe();
  b.Write("three");
  EXPECT_EQ(Texts(sub.replay), (std::vector<std::string>{"one ", "two "}));
  auto live = sub.queue->TryPop();
  ASSERT_TRUE(live);
  EXPECT_EQ(**live, "three");
  EXPECT_FALSE(sub.queue->TryPop());
}

TEST(BroadcasterTest, AReaderThatFallsBehindIsDroppedAndItsQueueClosed) {
  Broadcaster b;
  auto slow = b.Subscribe();
  auto fast = b.Subscribe();
  for (std::size_t i = 0; i < kQueueChunks; ++i) {
    b.Write("x");
    ASSERT_TRUE(fast.queue->TryPop());
  }
  EXPECT_FALSE(slow.queue->Ended());
  b.Write("one too many");
  // The slow reader still drains what it had, then sees the end.
  std::size_t drained = 0;
  while (slow.queue->TryPop()) ++drained;
  EXPECT_EQ(drained, kQueueChunks);
  EXPECT_TRUE(slow.queue->Ended());
  EXPECT_FALSE(fast.queue->Ended());
  EXPECT_EQ(**fast.queue->TryPop(), "one too many");
}

TEST(BroadcasterTest, CloseEndsEveryReaderAndLaterSubscriptions) {
  Broadcaster b;
  b.Write("kept");
  auto sub = b.Subscribe();
  bool woke = false;
  sub.queue->WhenReady([&] { woke = true; });
  b.Close();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(sub.queue->Ended());
  b.Write("after");
  auto late = b.Subscribe();
  EXPECT_TRUE(late.replay.empty());
  EXPECT_TRUE(late.queue->Ended());
  EXPECT_EQ(b.Tail(), "");
}

TEST(BroadcasterTest, ReadyRunsOnceWhenAChunkArrives) {
  Broadcaster b;
  auto sub = b.Subscribe();
  int calls = 0;
  sub.queue->WhenReady([&] { ++calls; });
  b.Write("a");
  b.Write("b");
  EXPECT_EQ(calls, 1);
  // Armed again with chunks waiting, it runs at once.
  sub.queue->WhenReady([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quillnest::sshmanager::session
