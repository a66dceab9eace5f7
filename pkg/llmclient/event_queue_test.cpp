// The stream event queue: bounded, blocking for its writer until the
// consumer abandons the stream.
#include "pkg/llmclient/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillnest::llmclient {
namespace {

Event Text(std::string t) {
  Event e;
  e.kind = std::string(kind::kTextDelta);
  e.text = std::move(t);
  return e;
}

TEST(EventQueue, HoldsSixteenAndBlocksTheWriterUntilAbandoned) {
  EventQueue q;
  EXPECT_EQ(q.Capacity(), 16u);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(q.Push(Text(std::to_string(i))));
  EXPECT_FALSE(q.TryPush(Text("17")));
  std::atomic<bool> returned{false};
  bool pushed = true;
  std::thread writer([&] {
    pushed = q.Push(Text("17"));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  q.Abandon();
  writer.join();
  EXPECT_FALSE(pushed);  // dropped: the consumer has gone
  q.Close();
  int n = 0;
  while (q.Pop()) ++n;
  EXPECT_EQ(n, 16);  // what was queued still drains after the close
}

TEST(EventQueue, AWaitingWriterProceedsWhenTheConsumerReads) {
  EventQueue q(1);
  ASSERT_TRUE(q.Push(Text("a")));
  std::thread writer([&] { EXPECT_TRUE(q.Push(Text("b"))); });
  EXPECT_EQ(q.Pop()->text, "a");
  writer.join();
  EXPECT_EQ(q.Pop()->text, "b");
  q.Close();
  EXPECT_FALSE(q.Pop());
  EXPECT_FALSE(q.Push(Text("c")));
}

}  // namespace
}  // namespace quillnest::llmclient
