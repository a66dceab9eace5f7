#include "wendrel/events/ring.h"

#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::events {
namespace {

using enum WatchKind;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

Record Rec(std::uint64_t seq, WatchKind kind = kStarted) {
  Record r;
  r.SeqNo = seq;
  r.Kind = kind;
  return r;
}

std::vector<std::uint64_t> Seqs(const std::vector<Record>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.SeqNo);
  return out;
}

TEST(Ring, KeepsTheNewestCapacityRecords) {
  struct Case {
    int capacity;
    int pushes;
    int want_cap, want_len;
    std::uint64_t want_evicted, want_oldest, want_latest;
  };
  const Case cases[] = {
      {256, 257, 256, 256, 1, 2, 257}, {0, 3, 256, 3, 0, 1, 3},  // 0 or less means the default size
      {-4, 0, 256, 0, 0, 0, 0},                                  // an empty ring reports zeros
      {3, 7, 3, 3, 4, 5, 7},           {1, 2, 1, 1, 1, 2, 2},
  };
  // Call records written in place must keep the ring's books exactly as
  // moved records do, in any mix.
  for (const bool in_place : {false, true})
    for (const Case& c : cases) {
      Ring ring(c.capacity);
      for (int i = 1; i <= c.pushes; ++i) {
        if (in_place && i % 2 == 0) {
          ring.PushCall(i, id::ActorID(), CallFields{kStarted, {}, {}, "", ""});
        } else {
          ring.Push(Rec(i));
        }
      }
      SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", pushes " << c.pushes << ", in place "
                                      << in_place);
      EXPECT_EQ(ring.Capacity(), c.want_cap);
      EXPECT_EQ(ring.Len(), c.want_len);
      EXPECT_EQ(ring.Evicted(), c.want_evicted);
      EXPECT_EQ(ring.OldestSeqNo(), c.want_oldest);
      EXPECT_EQ(ring.LatestSeqNo(), c.want_latest);
      std::vector<std::uint64_t> held;
      for (std::uint64_t s = c.want_oldest; s != 0 && s <= c.want_latest; ++s) held.push_back(s);
      EXPECT_THAT(Seqs(ring.Since(0, {}, 0)), ElementsAreArray(held));
    }
}

TEST(Ring, SinceFiltersBySeqNoKindAndLimitAcrossTheWrap) {
  Ring ring(5);
  // Even numbers are ends, odd ones starts; the ring holds 4 to 8, wrapped.
  for (int i = 1; i <= 8; ++i) {
    ring.Push(Rec(i, i % 2 == 0 ? kInvokeInEnded : kInvokeInStarted));
  }
  EXPECT_THAT(Seqs(ring.Since(0, {}, 0)), ElementsAre(4, 5, 6, 7, 8));
  EXPECT_THAT(Seqs(ring.Since(5, {}, 0)), ElementsAre(6, 7, 8));
  EXPECT_THAT(Seqs(ring.Since(0, {}, 2)), ElementsAre(4, 5));
  const WatchKind ended[] = {kInvokeInEnded};
  EXPECT_THAT(Seqs(ring.Since(0, ended, 0)), ElementsAre(4, 6, 8));
  EXPECT_THAT(Seqs(ring.Since(4, ended, 1)), ElementsAre(6));
  // Kinds are compared exactly, never as bit masks.
  const WatchKind both[] = {static_cast<WatchKind>(8 | 16)};
  EXPECT_THAT(ring.Since(0, both, 0), IsEmpty());
  const WatchKind all[] = {kAll};
  EXPECT_THAT(ring.Since(0, all, 0), IsEmpty());
  EXPECT_THAT(ring.Since(8, {}, 0), IsEmpty());
}

TEST(Ring, KeepsEveryFieldOfARecordWhateverTheSlotHeldBefore) {
  const auto id = [](std::uint64_t n) { return id::From(zarvo::identity::NewCanonicalID(1000, 1, 0, n).value()); };
  Record a;
  a.Kind = kStopped;
  a.Timestamp = zarvo::base::Time::Unix(5, 6);
  a.ActorID = id(1);
  a.Caller = id(2);
  a.Target = id(3);
  a.ChildID = id(4);
  a.CallID = std::string(40, 'c');  // longer than fits inline in a string
  a.ErrorMsg = "e";
  a.Event = std::string(17, 'v');
  a.SchemaNS = "ns";
  a.SchemaID = 3;
  a.CorID = 4;
  a.Duration = std::chrono::nanoseconds(9);
  a.Reason = "why";
  Record b;  // only some texts, the rest empty
  b.Kind = kRestarted;
  b.ActorID = id(1);
  b.Event = "evt";
  b.Reason = std::string(50, 'r');
  const CallFields call{kInvokeInEnded, zarvo::base::Time::Unix(7, 0), id(9), "t.x", "failed"};
  Record c;  // what the ring must hand back for `call`
  c.Kind = call.Kind;
  c.Timestamp = call.Timestamp;
  c.ActorID = id(1);
  c.Caller = call.Caller;
  c.CallID = "t.x";
  c.ErrorMsg = "failed";

  // A ring of two: each record lands in a slot that held another kind.
  Ring ring(2);
  std::vector<Record> pushed;
  const auto push = [&](const Record& r) {
    Record numbered = r;
    numbered.SeqNo = pushed.size() + 1;
    pushed.push_back(numbered);
    if (&r == &c) {
      ring.PushCall(numbered.SeqNo, id(1), call);
    } else {
      ring.Push(numbered);
    }
    const std::vector<Record> held = ring.Since(0, {}, 0);
    ASSERT_EQ(held.back(), numbered) << "record " << numbered.SeqNo;
    if (held.size() == 2) {
      EXPECT_EQ(held.front(), pushed[pushed.size() - 2]);
    }
  };
  for (const Record* r : {&a, &c, &b, &c, &c, &a, &b, &a, &c, &c}) push(*r);
}

// Texts that fit a slot and texts that do not, at the sizes around the
// limit, read back whole after the ring's storage has grown (its slots
// moved) and after every slot was written again.
TEST(Ring, TextsReadBackWholeAcrossGrowthAndRewrites) {
  const std::size_t sizes[] = {0, 1, 39, 40, 41, 300, 40, 2};
  Ring ring(static_cast<int>(std::size(sizes)));
  std::vector<Record> pushed;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      Record r = Rec(pushed.size() + 1);
      // The second round writes each slot with a text of another size.
      const std::size_t size = sizes[(i + round) % std::size(sizes)];
      r.CallID = std::string(size, static_cast<char>('a' + i));
      r.Reason = round == 0 ? "" : "r";
      ring.Push(r);
      pushed.push_back(r);
    }
    const std::vector<Record> held = ring.Since(0, {}, 0);
    EXPECT_THAT(held, ElementsAreArray(pushed.end() - static_cast<std::ptrdiff_t>(std::size(sizes)), pushed.end()))
        << "round " << round;
  }
}

}  // namespace
}  // namespace wendrel::events
