#include "wendrel/invoke/pending_table.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/message/held_value.h"
#include "zarvo/transport/json.h"

namespace wendrel::invoke {
namespace {

using message::Frame;
using message::FrameKind;

Frame Answer(id::CorID cor, FrameKind kind, std::uint32_t seq = 0, std::string body = "x") {
  Frame f;
  f.Kind = kind;
  f.CorID = cor;
  f.Seq = seq;
  f.Body = std::move(body);
  return f;
}
Frame Reply(id::CorID cor, std::uint32_t seq = 0) { return Answer(cor, FrameKind::kReply, seq); }
Frame End(id::CorID cor) { return Answer(cor, FrameKind::kEnd, 0, ""); }

// Takes every queued frame, running the pump after each one as a reader does.
std::vector<Frame> Drain(ReplyQueue& q, const PendingTable::Pump& pump = PendingTable::Pump([] {})) {
  std::vector<Frame> out;
  while (auto f = q.TryPop()) {
    out.push_back(std::move(*f));
    pump();
  }
  return out;
}

struct TableTest : ::testing::Test {
  concurrency::testing::FakeClock clock;
  std::shared_ptr<PendingTable> table = NewPendingTable(clock);

  std::shared_ptr<ReplyQueue> Open(id::CorID cor, std::size_t cap = 256, std::string_view call = "svc.op",
                                   std::string_view mode = "stream") {
    auto q = std::make_shared<ReplyQueue>(cap);
    table->Register(cor, call, mode, q);
    return q;
  }
};

TEST_F(TableTest, StalledReaderIsEvictedPastTheOverflowLimit) {
  auto q = Open(1);
  const std::size_t kAccepted = 256 + kMaxOverflowFrames;
  for (std::uint32_t i = 0; i < kAccepted; ++i) ASSERT_TRUE(table->Deliver(Reply(1, i))) << i;
  EXPECT_EQ(q->Size(), 256u);

  EXPECT_FALSE(table->Deliver(Reply(1, static_cast<std::uint32_t>(kAccepted))));  // 8193rd overflow frame
  EXPECT_FALSE(table->Has(1));
  EXPECT_FALSE(table->Deliver(Reply(1, 99999)));  // the call is gone

  std::vector<Frame> got = Drain(*q);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().Seq, 1u);  // the oldest made room for the error
  EXPECT_EQ(got[254].Seq, 255u);
  EXPECT_EQ(got.back().Kind, FrameKind::kError);
  EXPECT_EQ(got.back().CorID, 1u);
  EXPECT_EQ(got.back().Body, "invoke: caller stalled (buffer full), stream evicted");

  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.EvictedStalled, 1u);
  EXPECT_EQ(s.DroppedFrames, 8194u);
  ASSERT_TRUE(s.RecentEvictions.has_value());
  ASSERT_EQ(s.RecentEvictions->size(), 1u);
  const EvictionRecord& r = s.RecentEvictions->front();
  EXPECT_EQ(r.Reason, "stalled");
  EXPECT_EQ(r.Drops, 8194);
  EXPECT_EQ(r.CorID, 1u);
  EXPECT_EQ(r.CallID, "svc.op");
  EXPECT_EQ(r.Mode, "stream");
  EXPECT_EQ(r.At, clock.Now());
  EXPECT_EQ(s.InFlight, 0);
  EXPECT_TRUE(s.InFlightByMode.empty());
}

TEST_F(TableTest, OneBodyAboveTheByteLimitEvictsAFullQueueAtOnce) {
  auto q = Open(1, 1);
  ASSERT_TRUE(table->Deliver(Reply(1)));
  EXPECT_FALSE(table->Deliver(Answer(1, FrameKind::kReply, 1, std::string(kMaxOverflowBytes + 1, 'b'))));
  EXPECT_EQ(table->Snapshot().EvictedStalled, 1u);
  std::vector<Frame> got = Drain(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, kStalledEvictedText);

  // With room in the queue the same frame is simply taken.
  auto roomy = Open(2, 4);
  EXPECT_TRUE(table->Deliver(Answer(2, FrameKind::kReply, 0, std::string(kMaxOverflowBytes + 1, 'b'))));
}

TEST_F(TableTest, FullTableEvictsTheOldestCall) {
  std::vector<std::shared_ptr<ReplyQueue>> queues;
  for (id::CorID cor = 1; cor <= kMaxOpenCalls; ++cor) queues.push_back(Open(cor + 10, 4));
  ASSERT_TRUE(table->Deliver(Reply(11, 0)));  // the oldest call has one answer queued

  Open(5000, 4);
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.InFlight, static_cast<std::int64_t>(kMaxOpenCalls));
  EXPECT_EQ(s.EvictedCapacity, 1u);
  EXPECT_EQ(s.Registered, kMaxOpenCalls + 1);
  EXPECT_FALSE(table->Has(11));
  EXPECT_TRUE(table->Has(12));
  EXPECT_EQ(s.RecentEvictions->back().Reason, "capacity");
  EXPECT_EQ(s.RecentEvictions->back().Drops, 0);

  std::vector<Frame> got = Drain(*queues[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, FrameKind::kError);
  EXPECT_EQ(got[0].Body, "invoke: pending table at capacity, oldest stream evicted");

  // Re-registering an open id replaces it: no eviction.
  Open(12, 4);
  EXPECT_EQ(table->Snapshot().EvictedCapacity, 1u);
  EXPECT_EQ(table->Len(), kMaxOpenCalls);
}

TEST_F(TableTest, ErrorOrEndFrameEndsTheCall) {
  auto q = Open(1);
  ASSERT_TRUE(table->Deliver(Reply(1, 0)));
  ASSERT_TRUE(table->Deliver(Reply(1, 1)));
  EXPECT_EQ(table->Len(), 1u);
  ASSERT_TRUE(table->Deliver(End(1)));
  EXPECT_EQ(table->Len(), 0u);
  EXPECT_FALSE(table->Deliver(Reply(1, 2)));

  Open(2);
  ASSERT_TRUE(table->Deliver(Answer(2, FrameKind::kError, 0, "boom")));
  EXPECT_FALSE(table->Has(2));

  EXPECT_FALSE(table->Deliver(Reply(77)));  // never opened: refused, not counted
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.Completed, 1u);
  EXPECT_EQ(s.Errored, 1u);
  EXPECT_EQ(s.DroppedFrames, 0u);
  EXPECT_FALSE(s.RecentEvictions.has_value());
  EXPECT_EQ(Drain(*q).size(), 3u);
}

// A reply that ends its call reaches the reader as the reply and then the
// end, whether the queue had room for both, or the reader was behind and the
// frames went through overflow; a call that is not open refuses it.
TEST_F(TableTest, EndingReplyIsTheReplyThenTheEnd) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::uint32_t before;  // replies delivered first
  };
  const Case cases[] = {
      {"room for both", 4, 0},
      {"room for one", 4, 3},
      {"reader behind", 2, 5},
  };
  id::CorID cor = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++cor;
    auto q = Open(cor, c.capacity, "svc.op", "unary");
    for (std::uint32_t i = 0; i < c.before; ++i) ASSERT_TRUE(table->Deliver(Reply(cor, i)));
    auto pump = table->PumpFor(cor);
    ASSERT_TRUE(table->DeliverEnding(Reply(cor, c.before)));
    EXPECT_FALSE(table->Has(cor));
    EXPECT_FALSE(table->DeliverEnding(Reply(cor, 99)));  // ended: refused
    std::vector<Frame> got = Drain(*q, pump);
    ASSERT_EQ(got.size(), c.before + 2);
    for (std::uint32_t i = 0; i <= c.before; ++i) {
      EXPECT_EQ(got[i].Kind, FrameKind::kReply);
      EXPECT_EQ(got[i].Seq, i);
    }
    EXPECT_EQ(got.back().Kind, FrameKind::kEnd);
    EXPECT_EQ(got.back().CorID, cor);
  }
  EXPECT_FALSE(table->DeliverEnding(Reply(77)));  // never opened
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.Completed, std::size(cases));
  EXPECT_EQ(s.InFlight, 0);
  EXPECT_TRUE(s.InFlightByMode.empty());
}

// The table lets go of an ended call's queue soon even when the caller opens
// no further call, and at once when it opens a few more (one for each part
// of the table: a part frees what it kept as it opens a call).
TEST_F(TableTest, EndedCallsAreReleasedSoon) {
  std::vector<std::weak_ptr<ReplyQueue>> ended;
  for (id::CorID cor = 1; cor <= 100; ++cor) {
    std::weak_ptr<ReplyQueue> q = Open(cor);
    ASSERT_TRUE(table->Deliver(End(cor)));
    ended.push_back(q);
  }
  EXPECT_TRUE(ended.front().expired());
  const auto kept = std::count_if(ended.begin(), ended.end(), [](const auto& q) { return !q.expired(); });
  EXPECT_LE(kept, 16);
  for (id::CorID cor = 101; cor <= 108; ++cor) Open(cor);
  for (const auto& q : ended) EXPECT_TRUE(q.expired());
}

// Frames that had to wait in overflow, the end frame last, all reach the
// reader in order, even after the call has left the table.
TEST_F(TableTest, OverflowKeepsOrderAndTheEndFrame) {
  auto q = Open(1, 2);
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(table->Deliver(Reply(1, i)));
  auto pump = table->PumpFor(1);
  ASSERT_TRUE(table->Deliver(End(1)));
  EXPECT_FALSE(table->Has(1));
  EXPECT_EQ(table->Flush("late"), 0u);  // an ended call is not failed

  std::vector<Frame> got = Drain(*q, pump);
  ASSERT_EQ(got.size(), 6u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].Seq, i);
  EXPECT_EQ(got.back().Kind, FrameKind::kEnd);
  EXPECT_EQ(table->Snapshot().Completed, 1u);

  // The pump of a call that is not open does nothing.
  table->PumpFor(42)();
}

TEST_F(TableTest, FlushFailsEveryOpenCallAndStaysUsable) {
  std::vector<std::shared_ptr<ReplyQueue>> queues;
  for (id::CorID cor = 1; cor <= 9; ++cor) queues.push_back(Open(cor, 1));
  ASSERT_TRUE(table->Deliver(Reply(3)));
  ASSERT_TRUE(table->Deliver(Reply(3, 1)));  // into overflow, dropped by the flush

  EXPECT_EQ(table->Flush("cell destroyed"), 9u);
  for (auto& q : queues) {
    std::vector<Frame> got = Drain(*q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, "invoke: pending table flushed: cell destroyed");
  }
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.Flushed, 9u);
  EXPECT_EQ(s.DroppedFrames, 1u);
  EXPECT_EQ(s.InFlight, 0);
  EXPECT_TRUE(s.InFlightByCall.empty());
  ASSERT_EQ(s.RecentEvictions->size(), 8u);  // nine recorded, the first pushed out
  for (const auto& r : *s.RecentEvictions) EXPECT_EQ(r.Reason, "shutdown");

  Open(10);
  EXPECT_TRUE(table->Deliver(Reply(10)));
}

TEST_F(TableTest, UnregisterAndSendFailedCountOnlyOpenCalls) {
  auto q = Open(1);
  Open(2);
  table->Unregister(99);
  EXPECT_EQ(table->Snapshot().ClosedEarly, 0u);
  table->Unregister(1);
  table->Unregister(1);
  table->SendFailed(2);
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.ClosedEarly, 1u);
  EXPECT_EQ(s.SendFailed, 1u);
  EXPECT_EQ(s.InFlight, 0);
  EXPECT_EQ(q->Size(), 0u);  // the reader's queue is left alone
}

// Ended calls are made over into later ones: the counts follow each call's
// own texts, whatever call had its place before, also across a flush.
TEST_F(TableTest, InFlightCountsFollowReusedCalls) {
  using Counts = std::map<std::string, zarvo::schema::Int>;
  struct Step {
    const char* call;
    const char* mode;
  };
  const Step steps[] = {{"a.x", "unary"}, {"a.x", "unary"}, {"a.y", "stream"}, {"", ""}, {"a.x", "unary"}};
  id::CorID cor = 0;
  for (int round = 0; round < 2; ++round) {
    const id::CorID kept = ++cor;  // open throughout the round
    Open(kept, 4, "a.x", "unary");
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.call) + " in round " + std::to_string(round));
      // Enough calls, one after the other, for every part to reuse what
      // ended in it.
      for (int i = 0; i < 16; ++i) {
        Open(++cor, 4, step.call, step.mode);
        Counts by_call{{"a.x", 1}};
        Counts by_mode{{"unary", 1}};
        if (*step.call != 0) ++by_call[step.call];
        if (*step.mode != 0) ++by_mode[step.mode];
        InvokeStats s = table->Snapshot();
        EXPECT_EQ(s.InFlightByCall, by_call);
        EXPECT_EQ(s.InFlightByMode, by_mode);
        ASSERT_TRUE(table->DeliverEnding(Reply(cor)));
      }
    }
    EXPECT_EQ(table->Snapshot().InFlightByCall, (Counts{{"a.x", 1}}));
    EXPECT_EQ(table->Flush("round"), 1u);
    EXPECT_TRUE(table->Snapshot().InFlightByCall.empty());
  }
}

TEST_F(TableTest, InFlightCountsSkipEmptyTexts) {
  Open(1, 4, "a.x", "stream");
  Open(2, 4, "a.y", "stream");
  Open(3, 4, "", "");
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.InFlight, 3);
  EXPECT_EQ(s.InFlightByMode, (std::map<std::string, zarvo::schema::Int>{{"stream", 2}}));
  EXPECT_EQ(s.InFlightByCall.size(), 2u);

  ASSERT_TRUE(table->Deliver(End(1)));
  EXPECT_EQ(table->Snapshot().InFlightByMode.at("stream"), 1);
  ASSERT_TRUE(table->Deliver(End(2)));
  s = table->Snapshot();
  EXPECT_TRUE(s.InFlightByMode.empty());
  EXPECT_TRUE(s.InFlightByCall.empty());
  EXPECT_EQ(s.InFlight, 1);
}

TEST_F(TableTest, StatisticsInTheirJSONForm) {
  EXPECT_EQ(zarvo::transport::MarshalJSON(table->Snapshot()).value(),
            R"({"inFlight":0,"inFlightByMode":{},"inFlightByCall":{},"registered":0,"completed":0,)"
            R"("errored":0,"sendFailed":0,"closedEarly":0,"evictedStalled":0,"evictedCapacity":0,)"
            R"("flushed":0,"droppedFrames":0,"recentEvictions":null})");

  Open(3, 4, "svc.op", "unary");
  table->Flush("bye");
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(zarvo::transport::MarshalJSON(s.RecentEvictions->front()).value(),
            R"({"callId":"svc.op","mode":"unary","corId":3,"reason":"shutdown","drops":0,)"
            R"("at":"2024-01-01T00:00:00Z"})");
}

TEST(PendingTableLifetimeTest, DestroyedTableFailsItsOpenCalls) {
  auto q = std::make_shared<ReplyQueue>(4);
  {
    PendingTable table;
    table.Register(1, "svc.op", "unary", q);
  }
  std::vector<Frame> got = Drain(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, "invoke: pending table flushed: table destroyed");
}

// A deliverer racing a reader through a tiny queue: nothing is lost or
// reordered, and the deliverer never waits.
TEST(PendingTableConcurrencyTest, DelivererAndReaderMeetThroughOverflow) {
  auto table = NewPendingTable();
  auto q = std::make_shared<ReplyQueue>(4);
  table->Register(1, "svc.op", "stream", q);
  auto pump = table->PumpFor(1);
  constexpr std::uint32_t kFrames = 5000;  // below the stall limit whatever the timing
  concurrency::Signal delivered;
  concurrency::Go([&] {
    for (std::uint32_t i = 0; i < kFrames; ++i) EXPECT_TRUE(table->Deliver(Reply(1, i)));
    EXPECT_TRUE(table->Deliver(End(1)));
    delivered.Notify();
  });
  std::uint32_t next = 0;
  concurrency::Signal never;
  for (;;) {
    std::optional<Frame> f = q->Pop(never);
    ASSERT_TRUE(f.has_value());
    pump();
    if (f->Kind == FrameKind::kEnd) break;
    ASSERT_EQ(f->Seq, next++);
  }
  EXPECT_EQ(next, kFrames);
  delivered.Wait();
  EXPECT_EQ(table->Snapshot().DroppedFrames, 0u);
}

// Many threads open, answer and close calls at once, on every part of a
// full table: every call ends one way (answered, closed or evicted as the
// oldest), none is left open, and the counts add up.
TEST(PendingTableConcurrencyTest, CallsOpenedAndEndedAtOnceAddUp) {
  auto table = NewPendingTable();
  constexpr int kThreads = 4;
  constexpr id::CorID kPerThread = 2000;
  constexpr std::size_t kBatch = 64;
  // A full table first: the first calls below evict these.
  for (id::CorID cor = 1; cor <= kMaxOpenCalls; ++cor) {
    table->Register(cor, "svc.idle", "unary", std::make_shared<ReplyQueue>(4));
  }
  std::atomic<id::CorID> next{kMaxOpenCalls + 1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<id::CorID> open;
      for (id::CorID i = 0; i < kPerThread; ++i) {
        const id::CorID cor = next.fetch_add(1);
        table->Register(cor, "svc.op", "unary", std::make_shared<ReplyQueue>(4));
        open.push_back(cor);
        if (open.size() < kBatch) continue;
        // Half of them answered, half closed unread.
        for (std::size_t k = 0; k < open.size(); ++k) {
          if ((k + static_cast<std::size_t>(t)) % 2 == 0) {
            (void)table->Deliver(Reply(open[k], 0));
            (void)table->Deliver(End(open[k]));
          } else {
            table->Unregister(open[k]);
          }
        }
        open.clear();
      }
      for (id::CorID cor : open) table->Unregister(cor);
    });
  }
  // A reader of the statistics meanwhile: calls registered at the same
  // moment may each pass the capacity by one before they evict.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_LE(table->Snapshot().InFlight, static_cast<std::int64_t>(kMaxOpenCalls + kThreads));
    }
  });
  for (std::thread& th : threads) th.join();
  for (id::CorID cor = 1; cor <= kMaxOpenCalls; ++cor) table->Unregister(cor);
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.InFlight, 0);
  EXPECT_EQ(table->Len(), 0u);
  EXPECT_TRUE(s.InFlightByCall.empty());
  EXPECT_EQ(s.Registered, kMaxOpenCalls + kThreads * kPerThread);
  EXPECT_GT(s.EvictedCapacity, 0u);
  EXPECT_EQ(s.Completed + s.ClosedEarly + s.EvictedCapacity, s.Registered);
}

}  // namespace
}  // namespace wendrel::invoke

namespace wendrel::invoke {
namespace {

// A value whose bytes are `size` copies of a letter.
class HeldLetters final : public message::HeldValue {
 public:
  explicit HeldLetters(std::size_t size) : HeldValue(zarvo::schema::Any(std::string("v"))), size_(size) {}
  zarvo::base::Status EncodeInto(Frame& frame) const override {
    frame.Body.assign(size_, 'h');
    return {};
  }

 private:
  const std::size_t size_;
};

Frame HeldReply(id::CorID cor, std::uint32_t seq, std::size_t size) {
  Frame f = Answer(cor, FrameKind::kReply, seq, "");
  f.Held = std::make_shared<HeldLetters>(size);
  return f;
}

// A value waits for its reader as it is in the queue, and as its bytes in
// the overflow, where they count towards the byte limit as any body does.
TEST_F(TableTest, HeldValuesOverflowAsTheirBytes) {
  auto q = Open(1, 1);
  ASSERT_TRUE(table->Deliver(HeldReply(1, 0, 4)));
  EXPECT_FALSE(table->Deliver(HeldReply(1, 1, kMaxOverflowBytes + 1)));
  EXPECT_EQ(table->Snapshot().EvictedStalled, 1u);

  auto slow = Open(2, 1);
  PendingTable::Pump pump = table->PumpFor(2);
  ASSERT_TRUE(table->Deliver(HeldReply(2, 0, 4)));
  ASSERT_TRUE(table->Deliver(HeldReply(2, 1, 3)));
  ASSERT_TRUE(table->Deliver(End(2)));
  std::vector<Frame> got = Drain(*slow, pump);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].Held);
  EXPECT_TRUE(got[0].Body.empty());
  EXPECT_FALSE(got[1].Held);
  EXPECT_EQ(got[1].Body, "hhh");
  EXPECT_EQ(got[1].Seq, 1u);
  EXPECT_EQ(got[2].Kind, FrameKind::kEnd);
}

}  // namespace
}  // namespace wendrel::invoke
