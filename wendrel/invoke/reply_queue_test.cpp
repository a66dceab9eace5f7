#include "wendrel/invoke/reply_queue.h"

#include <atomic>

#include <gtest/gtest.h>

#include "wendrel/concurrency/runner.h"

namespace wendrel::invoke {
namespace {

using concurrency::Signal;
using message::Frame;

Frame Numbered(std::uint32_t seq) {
  Frame f;
  f.Kind = message::FrameKind::kReply;
  f.Seq = seq;
  f.Body = "body";
  return f;
}

TEST(ReplyQueueTest, BoundedFifoThatKeepsARefusedFrame) {
  ReplyQueue q(2);
  Frame a = Numbered(1), b = Numbered(2), c = Numbered(3);
  ASSERT_TRUE(q.TryPush(std::move(a)));
  ASSERT_TRUE(q.TryPush(std::move(b)));
  EXPECT_FALSE(q.TryPush(std::move(c)));
  EXPECT_EQ(c.Body, "body");  // refused: still ours
  EXPECT_EQ(q.TryPop()->Seq, 1u);
  EXPECT_EQ(q.TryPop()->Seq, 2u);
  EXPECT_FALSE(q.TryPop().has_value());
  EXPECT_EQ(ReplyQueue(0).Capacity(), 1u);
}

// The queue's places grow while frames wait, also when the waiting ones
// wrap around the end of the places: order and bodies are kept.
TEST(ReplyQueueTest, KeepsOrderWhileItGrowsAndWraps) {
  ReplyQueue q(7);
  std::uint32_t pushed = 0, popped = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Frame f = Numbered(pushed);
      f.Body = std::string(40, static_cast<char>('a' + pushed % 26));  // not a short string
      ASSERT_TRUE(q.TryPush(std::move(f)));
      ++pushed;
    }
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::optional<Frame> f = q.TryPop();
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->Seq, popped);
      EXPECT_EQ(f->Body, std::string(40, static_cast<char>('a' + popped % 26)));
      ++popped;
    }
  };
  push(2);
  pop(1);
  push(2);  // wraps in the first two places, then grows
  pop(2);
  push(5);  // grows again while wrapped
  EXPECT_EQ(q.Size(), 6u);
  pop(6);
  EXPECT_FALSE(q.TryPop().has_value());
  push(3);  // left queued: ended with the queue
}

TEST(ReplyQueueTest, PairIsQueuedWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int queued_before;  // frames already waiting
    bool closed;
    bool taken;
  };
  const Case cases[] = {
      {"room for both", 2, 0, false, true},
      {"room for one only", 2, 1, false, false},
      {"capacity of one", 1, 0, false, false},
      {"closed", 4, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyQueue q(c.capacity);
    for (int i = 0; i < c.queued_before; ++i) ASSERT_TRUE(q.TryPush(Numbered(10)));
    if (c.closed) q.Close();
    Frame a = Numbered(1), b = Numbered(2);
    EXPECT_EQ(q.TryPushPair(std::move(a), std::move(b)), c.taken);
    if (!c.taken) {
      EXPECT_EQ(a.Body, "body");  // refused: both still ours
      EXPECT_EQ(b.Body, "body");
      EXPECT_EQ(q.Size(), static_cast<std::size_t>(c.queued_before));
      continue;
    }
    EXPECT_EQ(q.TryPop()->Seq, 1u);
    EXPECT_EQ(q.TryPop()->Seq, 2u);
  }
}

TEST(ReplyQueueTest, PopPrefersAQueuedFrameAndGivesUpOnStopOrClose) {
  ReplyQueue q(4);
  Signal stop;
  stop.Notify();
  ASSERT_TRUE(q.TryPush(Numbered(1)));
  EXPECT_EQ(q.Pop(stop)->Seq, 1u);  // a queued frame wins over a set stop signal
  EXPECT_FALSE(q.Pop(stop).has_value());

  ReplyQueue closed(4);
  ASSERT_TRUE(closed.TryPush(Numbered(7)));
  closed.Close();
  EXPECT_FALSE(closed.TryPush(Numbered(8)));
  EXPECT_EQ(closed.Pop(Signal()).value().Seq, 7u);  // drained after close
  EXPECT_FALSE(closed.Pop(Signal()).has_value());
}

TEST(ReplyQueueTest, BlockedPopWakesOnPushAndOnStop) {
  ReplyQueue q(4);
  Signal stop, popped;
  std::optional<Frame> got;
  concurrency::Go([&] {
    got = q.Pop(stop);
    popped.Notify();
  });
  ASSERT_TRUE(q.TryPush(Numbered(5)));
  popped.Wait();
  EXPECT_EQ(got->Seq, 5u);

  Signal stopped;
  bool empty = false;
  concurrency::Go([&] {
    empty = !q.Pop(stop).has_value();
    stopped.Notify();
  });
  stop.Notify();
  stopped.Wait();
  EXPECT_TRUE(empty);
}

TEST(ReplyQueueTest, WhenReadyRunsOnceAFrameArrives) {
  ReplyQueue q(4);
  Signal ran;
  q.WhenReady([&] { ran.Notify(); });
  EXPECT_FALSE(ran.IsSet());
  ASSERT_TRUE(q.TryPush(Numbered(1)));
  ran.Wait();  // handed to the runner, not run by the pusher

  bool at_once = false;
  q.WhenReady([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

// Every callback that waits runs once, whichever event makes the queue
// ready, and none is left behind for the next.
TEST(ReplyQueueTest, EveryWaitingCallbackRunsOnce) {
  struct Case {
    const char* name;
    int callbacks;
    bool close;  // closed rather than filled
  };
  const Case cases[] = {
      {"one, pushed", 1, false}, {"three, pushed", 3, false}, {"one, closed", 1, true}, {"three, closed", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyQueue q(4);
    auto runs = std::make_shared<std::atomic<int>>(0);
    Signal all;
    for (int i = 0; i < c.callbacks; ++i) {
      q.WhenReady([runs, &all, n = c.callbacks] {
        if (runs->fetch_add(1) + 1 == n) all.Notify();
      });
    }
    if (c.close) {
      q.Close();
    } else {
      ASSERT_TRUE(q.TryPush(Numbered(1)));
      ASSERT_TRUE(q.TryPush(Numbered(2)));  // nothing waits any more
    }
    all.Wait();
    q.Close();  // would hand on any callback left behind
    EXPECT_EQ(runs->load(), c.callbacks);
  }
}

}  // namespace
}  // namespace wendrel::invoke
