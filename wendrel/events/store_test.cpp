#include "wendrel/events/store.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/sync.h"

namespace wendrel::events {
namespace {

using concurrency::testing::StrictlyIncreasing;
using enum WatchKind;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

id::ActorID Aid(std::uint64_t seq) { return id::From(zarvo::identity::NewCanonicalID(1000, 1, 0, seq).value()); }

Record Rec(WatchKind kind = kStarted) {
  Record r;
  r.Kind = kind;
  r.SeqNo = 999;  // the store numbers records itself
  return r;
}

void PushN(StoreImpl& s, const id::ActorID& a, int n, WatchKind kind = kStarted) {
  for (int i = 0; i < n; ++i) s.Push(a, Rec(kind));
}

std::vector<std::uint64_t> Seqs(const std::vector<Record>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.SeqNo);
  return out;
}

// Reads what a subscription holds; stops at the first record whose number is
// not above the previous one's, which the store never produces.
std::vector<std::uint64_t> RecvN(Subscription& sub, int n) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) {
    auto r = sub.Recv();
    if (!r) break;
    out.push_back(r->SeqNo);
  }
  return out;
}

TEST(Store, NumbersEachActorFromOne) {
  StoreImpl s(0);
  PushN(s, Aid(1), 3);
  PushN(s, Aid(2), 2);
  EXPECT_THAT(Seqs(s.Recent(Aid(1), 0, {}, 0)), ElementsAre(1, 2, 3));
  EXPECT_THAT(Seqs(s.Recent(Aid(2), 0, {}, 0)), ElementsAre(1, 2));
}

TEST(Store, RecentReadsHeldRecordsWithoutCreatingActors) {
  StoreImpl s(0);
  for (int i = 1; i <= 30; ++i) {
    s.Push(Aid(1), Rec(i % 3 == 0 ? kInvokeInEnded : kInvokeInStarted));
  }
  EXPECT_EQ(s.Recent(Aid(1), 0, {}, 0).size(), 30u);
  EXPECT_THAT(Seqs(s.Recent(Aid(1), 0, {}, 10)), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  EXPECT_THAT(Seqs(s.Recent(Aid(1), 20, {}, 3)), ElementsAre(21, 22, 23));
  const WatchKind ended[] = {kInvokeInEnded};
  EXPECT_THAT(Seqs(s.Recent(Aid(1), 20, ended, 0)), ElementsAre(21, 24, 27, 30));
  EXPECT_THAT(s.Recent(Aid(9), 0, {}, 0), IsEmpty());
  ASSERT_EQ(s.RingStats().size(), 1u);  // the unknown actor got no ring
}

TEST(Store, SubscribeRefusesKindsThatAreNotSingleFlags) {
  StoreImpl s(0);
  struct Case {
    std::vector<int> kinds;
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {{3}, "wendrel.events.invalid_kinds: 3 is not a valid WatchKind"},
      {{-1}, "wendrel.events.invalid_kinds: -1 is not a valid WatchKind"},
      {{0}, "wendrel.events.invalid_kinds: 0 is not a valid WatchKind"},
      {{8192}, "wendrel.events.invalid_kinds: 8192 is not a valid WatchKind"},
      {{8, 24, 5}, "wendrel.events.invalid_kinds: 24 is not a valid WatchKind"},
      {{4096}, nullptr},
      {{1, 2048}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<WatchKind> kinds;
    for (int k : c.kinds) kinds.push_back(static_cast<WatchKind>(k));
    auto sub = s.Subscribe(Aid(1), 0, kinds);
    if (c.want == nullptr) {
      EXPECT_TRUE(sub.has_value()) << c.kinds.size();
      continue;
    }
    ASSERT_FALSE(sub.has_value()) << c.want;
    EXPECT_EQ(sub.error().Text(), c.want);
    EXPECT_EQ(sub.error().Code(), kCodeInvalidKinds);
  }
  EXPECT_EQ(s.SubscriberStats().size(), 3u);  // refused ones left no trace
}

TEST(Store, FullSubscriberLosesTheNewestButThePushGoesOn) {
  StoreImpl s(0);
  auto sub = s.Subscribe(Aid(1), 0, {}).value();
  PushN(s, Aid(1), 20);
  auto stats = s.SubscriberStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Dropped, 4u);
  EXPECT_EQ(stats[0].BufferCap, 16);
  auto got = RecvN(*sub, 16);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 16u);
  // The lost records are still in the ring.
  EXPECT_THAT(Seqs(s.Recent(Aid(1), got.back(), {}, 0)), ElementsAre(17, 18, 19, 20));
  PushN(s, Aid(1), 1);
  EXPECT_EQ(sub->Recv()->SeqNo, 21u);
}

TEST(Store, SubscribeReplaysHeldRecordsAfterSince) {
  StoreImpl s(0);
  PushN(s, Aid(1), 40);
  auto from_zero = s.Subscribe(Aid(1), 0, {}).value();
  auto from_five = s.Subscribe(Aid(1), 5, {}).value();
  PushN(s, Aid(1), 1);
  EXPECT_EQ(from_zero->Recv()->SeqNo, 41u);  // since 0 replays nothing
  auto got = RecvN(*from_five, 16);
  EXPECT_EQ(got.front(), 6u);
  EXPECT_EQ(got.back(), 21u);
  auto stats = s.SubscriberStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].Dropped, 20u);  // 19 at subscribe, then record 41
  EXPECT_EQ(stats[1].Dropped, 0u);
}

TEST(Store, SubscriptionSeesOnlyItsKinds) {
  StoreImpl s(0);
  const WatchKind kinds[] = {kStopped, WatchKind::kEventEmitted};
  auto sub = s.Subscribe(Aid(1), 0, kinds).value();
  for (WatchKind k : {kStarted, WatchKind::kEventEmitted, kInvokeInStarted, kStopped}) {
    s.Push(Aid(1), Rec(k));
  }
  PushN(s, Aid(2), 3, kStopped);  // another actor
  EXPECT_THAT(RecvN(*sub, 2), ElementsAre(2, 4));
  EXPECT_EQ(s.SubscriberStats()[0].Kinds, std::vector<WatchKind>(std::begin(kinds), std::end(kinds)));
  EXPECT_EQ(s.SubscriberStats()[0].Dropped, 0u);
}

TEST(Store, CloseEndsTheSubscriptionAtOnce) {
  StoreImpl s(0);
  auto sub = s.Subscribe(Aid(1), 0, {}).value();
  PushN(s, Aid(1), 2);
  EXPECT_TRUE(s.HasSubscribers(Aid(1)));
  ASSERT_TRUE(sub->Close());
  ASSERT_TRUE(sub->Close());
  EXPECT_TRUE(sub->Done().IsSet());
  auto r = sub->Recv();  // queued records are not handed out after Close
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kEOF));
  EXPECT_EQ(r.error().Text(), "EOF");
  EXPECT_FALSE(s.HasSubscribers(Aid(1)));
  EXPECT_THAT(s.SubscriberStats(), IsEmpty());
}

TEST(Store, CloseWakesABlockedReader) {
  StoreImpl s(0);
  auto sub = s.Subscribe(Aid(1), 0, {}).value();
  std::thread reader([&] { EXPECT_TRUE(sub->Recv().error().Is(kEOF)); });
  (void)sub->Close();
  reader.join();
}

TEST(Store, StoreCloseEndsSubscriptionsOnceAndStaysUsable) {
  StoreImpl s(0);
  auto a = s.Subscribe(Aid(1), 0, {}).value();
  auto b = s.Subscribe(Aid(2), 0, {}).value();
  // A Done callback may use the store: it runs with no store lock held.
  bool had_subscribers = true;
  a->Done().OnNotify([&] { had_subscribers = s.HasSubscribers(Aid(1)); });
  s.Close();
  EXPECT_TRUE(a->Done().IsSet());
  EXPECT_TRUE(b->Done().IsSet());
  EXPECT_FALSE(had_subscribers);
  PushN(s, Aid(1), 1);
  auto c = s.Subscribe(Aid(1), 0, {}).value();
  s.Close();  // runs once only
  PushN(s, Aid(1), 1);
  EXPECT_EQ(c->Recv()->SeqNo, 2u);
  EXPECT_EQ(s.Recent(Aid(1), 0, {}, 0).size(), 2u);
}

TEST(Store, RingStatsOrderByEvictedThenActor) {
  StoreImpl s(2);
  PushN(s, Aid(3), 3);  // 1 evicted
  PushN(s, Aid(1), 5);  // 3 evicted
  PushN(s, Aid(2), 3);  // 1 evicted
  PushN(s, Aid(4), 1);
  EXPECT_THAT(s.RingStats(), ElementsAre(RingStat{Aid(1), 2, 2, 3}, RingStat{Aid(2), 2, 2, 1},
                                         RingStat{Aid(3), 2, 2, 1}, RingStat{Aid(4), 1, 2, 0}));
}

// Actors are kept apart by shard; reads across all of them must still see
// every actor once, in the documented order, and each history on its own.
TEST(Store, ManyActorsKeepTheirOwnHistoriesAndStatsSeeThemAll) {
  constexpr int kActors = 500;
  StoreImpl s(4);
  for (int i = 1; i <= kActors; ++i) PushN(s, Aid(static_cast<std::uint64_t>(i)), 1 + i % 7);
  const std::vector<RingStat> stats = s.RingStats();
  ASSERT_EQ(stats.size(), static_cast<std::size_t>(kActors));
  for (std::size_t i = 1; i < stats.size(); ++i) {
    const RingStat& a = stats[i - 1];
    const RingStat& b = stats[i];
    EXPECT_TRUE(a.Evicted > b.Evicted || (a.Evicted == b.Evicted && a.ActorID < b.ActorID)) << i;
  }
  for (int i = 1; i <= kActors; ++i) {
    const int pushed = 1 + i % 7;
    const std::vector<Record> held = s.Recent(Aid(static_cast<std::uint64_t>(i)), 0, {}, 0);
    ASSERT_EQ(held.size(), static_cast<std::size_t>(std::min(pushed, 4))) << i;
    EXPECT_EQ(held.back().SeqNo, static_cast<std::uint64_t>(pushed)) << i;
  }
  s.RemoveActor(Aid(7));
  EXPECT_THAT(s.Recent(Aid(7), 0, {}, 0), IsEmpty());
  EXPECT_EQ(s.RingStats().size(), static_cast<std::size_t>(kActors - 1));
}

TEST(Store, SubscriberStatsOrderByDroppedThenActor) {
  StoreImpl s(0);
  auto quiet = s.Subscribe(Aid(2), 0, {}).value();
  auto lag_b = s.Subscribe(Aid(2), 0, {}).value();
  auto lag_a = s.Subscribe(Aid(1), 0, {}).value();
  PushN(s, Aid(1), 17);
  for (int i = 0; i < 17; ++i) {
    s.Push(Aid(2), Rec());
    (void)quiet->Recv();
  }
  auto stats = s.SubscriberStats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].ActorID, Aid(1));
  EXPECT_EQ(stats[1].ActorID, Aid(2));
  EXPECT_EQ(stats[1].Dropped, 1u);
  EXPECT_EQ(stats[2].Dropped, 0u);
}

TEST(Store, RemoveActorFreesItsHistoryAndLetsReadersFinish) {
  StoreImpl s(0);
  auto sub = s.Subscribe(Aid(1), 0, {}).value();
  PushN(s, Aid(1), 2);
  s.Push(Aid(1), Rec(kTerminated));
  PushN(s, Aid(2), 1);
  s.RemoveActor(Aid(1));
  s.RemoveActor(Aid(7));  // unknown: nothing happens

  EXPECT_TRUE(sub->Done().IsSet());
  EXPECT_FALSE(s.HasSubscribers(Aid(1)));
  EXPECT_THAT(s.RingStats(), ElementsAre(RingStat{Aid(2), 1, 256, 0}));
  EXPECT_THAT(s.Recent(Aid(1), 0, {}, 0), IsEmpty());
  // What was queued, the terminated record included, is still read, then EOF.
  EXPECT_THAT(RecvN(*sub, 3), ElementsAre(1, 2, 3));
  EXPECT_TRUE(sub->Recv().error().Is(kEOF));
  ASSERT_TRUE(sub->Close());
  EXPECT_TRUE(sub->Recv().error().Is(kEOF));
}

TEST(Store, ARemovedActorStartsAFreshHistoryEvenWhenItPushedLast) {
  StoreImpl s(0);
  PushN(s, Aid(2), 1);
  PushN(s, Aid(1), 2);  // the actor pushed last is the one removed
  s.RemoveActor(Aid(1));
  PushN(s, Aid(1), 1);
  PushN(s, Aid(2), 1);
  const std::vector<Record> one = s.Recent(Aid(1), 0, {}, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].SeqNo, 1u);
  const std::vector<Record> two = s.Recent(Aid(2), 0, {}, 0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].SeqNo, 2u);
}

struct RecordingSink : RemoteSink {
  explicit RecordingSink(StoreImpl& s) : store(s) {}
  void Push(const id::ActorID& actor, const Record& r) override {
    // Reading the store from the sink shows the store lock is not held here.
    seen.push_back({actor, r.SeqNo, store.Recent(actor, 0, {}, 0).size()});
  }
  struct Seen {
    id::ActorID actor;
    std::uint64_t seq;
    std::size_t held;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  StoreImpl& store;
  std::vector<Seen> seen;
};

TEST(Store, RemoteSinkSeesNumberedRecordsOutsideTheLock) {
  StoreImpl s(0);
  auto sink = std::make_shared<RecordingSink>(s);
  s.SetRemoteSink(sink);
  PushN(s, Aid(1), 2);
  s.SetRemoteSink(nullptr);
  PushN(s, Aid(1), 1);
  using Seen = RecordingSink::Seen;
  EXPECT_THAT(sink->seen, ElementsAre(Seen{Aid(1), 1, 1}, Seen{Aid(1), 2, 2}));
}

TEST(Store, ConcurrentPushersNumberWithoutGapsAndReadersSeeOrder) {
  StoreImpl s(64);
  auto sub = s.Subscribe(Aid(1), 0, {}).value();
  constexpr int kPushers = 4, kEach = 500;
  std::vector<std::uint64_t> seen;
  std::atomic<std::size_t> count{0};
  std::thread reader([&] {
    while (auto r = sub->Recv()) {
      seen.push_back(r->SeqNo);
      count.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        s.Push(Aid(1), Rec());
        (void)s.Recent(Aid(1), 0, {}, 4);
        (void)s.SubscriberStats();
      }
    });
  }
  for (auto& t : pushers) t.join();
  // Close drops what is still queued, so on a loaded machine the reader may
  // not have been scheduled yet: let it read before the feed ends.
  EXPECT_TRUE(concurrency::testing::Eventually([&] { return count.load(std::memory_order_acquire) > 0; }));
  (void)sub->Close();
  reader.join();
  EXPECT_TRUE(StrictlyIncreasing(seen));
  EXPECT_EQ(s.RingStats()[0].Evicted, std::uint64_t{kPushers * kEach - 64});
  EXPECT_EQ(s.Recent(Aid(1), 0, {}, 0).back().SeqNo, std::uint64_t{kPushers * kEach});
}

TEST(Store, CallRecordsMatchWhatPushWouldKeepWhoeverReads) {
  // A record that sets every field, so that a slot it leaves behind shows
  // any field a call record fails to reset.
  Record full;
  full.Kind = kStopped;
  full.Timestamp = zarvo::base::Time::Unix(5, 6);
  full.ActorID = Aid(1);
  full.Caller = Aid(7);
  full.Target = Aid(8);
  full.CallID = std::string(40, 'c');
  full.Event = "evt";
  full.SchemaNS = "ns";
  full.SchemaID = 3;
  full.CorID = 4;
  full.Duration = std::chrono::nanoseconds(9);
  full.ErrorMsg = std::string(40, 'e');
  full.Reason = "why";
  full.ChildID = Aid(9);

  const std::string long_id(30, 'x');  // longer than fits inline in a string
  const StoreImpl::CallFields calls[] = {
      {kInvokeInStarted, zarvo::base::Time::Unix(10, 0), Aid(2), long_id, ""},
      {kInvokeInEnded, zarvo::base::Time::Unix(11, 0), Aid(2), "t.x", "failed"},
      {kInvokeInEnded, zarvo::base::Time::Unix(12, 0), Aid(3), "", ""},
  };
  std::vector<Record> want;
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    Record r;
    r.SeqNo = i + 3;
    r.Kind = calls[i].Kind;
    r.Timestamp = calls[i].Timestamp;
    r.ActorID = Aid(1);
    r.Caller = calls[i].Caller;
    r.CallID = std::string(calls[i].CallID);
    r.ErrorMsg = std::string(calls[i].ErrorMsg);
    want.push_back(std::move(r));
  }

  enum Reader { kRingOnly, kSubscriber, kSink };
  for (const Reader reader : {kRingOnly, kSubscriber, kSink}) {
    SCOPED_TRACE(testing::Message() << "reader " << reader);
    StoreImpl s(3);  // the call records overwrite full slots
    std::shared_ptr<Subscription> sub;
    if (reader == kSubscriber) sub = s.Subscribe(Aid(1), 0, {}).value();
    auto sink = std::make_shared<RecordingSink>(s);
    if (reader == kSink) s.SetRemoteSink(sink);
    for (int i = 0; i < 2; ++i) s.Push(Aid(1), Record(full));
    for (const auto& call : calls) s.PushCall(Aid(1), call);

    EXPECT_EQ(s.Recent(Aid(1), 0, {}, 0), want);
    if (sub) {
      std::vector<Record> got;
      for (std::size_t i = 0; i < 2 + std::size(calls); ++i) got.push_back(sub->Recv().value());
      EXPECT_EQ(std::vector<Record>(got.begin() + 2, got.end()), want);
    }
    if (reader == kSink) {
      EXPECT_EQ(sink->seen.size(), 2 + std::size(calls));
    }
  }
}

// What a store shows of one actor: its history, its subscriptions' counts,
// and what a subscription and a sink received.
struct Observed {
  std::vector<Record> recent;
  std::vector<RingStat> rings;
  std::vector<SubscriberStat> subscribers;
  std::vector<Record> received;
  std::vector<RecordingSink::Seen> sunk;
  friend bool operator==(const Observed&, const Observed&) = default;
};

enum class Reader { kRingOnly, kSubscriber, kSink };

// Runs `produce` on a fresh store read by `reader` and reports what it shows.
// The subscription never reads while records arrive, so that it also drops.
template <class Produce>
Observed Observe(Reader reader, Produce&& produce) {
  StoreImpl s(4);  // small, so that records overwrite full slots
  std::shared_ptr<Subscription> sub;
  if (reader == Reader::kSubscriber) sub = s.Subscribe(Aid(1), 0, {}).value();
  auto sink = std::make_shared<RecordingSink>(s);
  if (reader == Reader::kSink) s.SetRemoteSink(sink);
  produce(s);
  Observed out{s.Recent(Aid(1), 0, {}, 0), s.RingStats(), s.SubscriberStats(), {}, sink->seen};
  // Removal ends the subscription but lets it hand out what it queued.
  s.RemoveActor(Aid(1));
  while (sub) {
    auto r = sub->Recv();
    if (!r) break;
    out.received.push_back(*std::move(r));
  }
  return out;
}

// A call of index `i`, with text long enough to need storage of its own.
StoreImpl::CallFields Call(int i) {
  static const std::string ids[] = {std::string(30, 'a'), "b", std::string(20, 'c')};
  static const std::string errors[] = {"", std::string(25, 'e'), "failed"};
  return {i % 2 == 0 ? kInvokeInStarted : kInvokeInEnded, zarvo::base::Time::Unix(100 + i, i), Aid(50 + i % 3),
          ids[i % 3], errors[i % 3]};
}

TEST(Store, CallRecorderKeepsWhatPushCallKeepsInOneNumbering) {
  constexpr int kCalls = 22;  // more than a subscription holds, so it drops
  for (const Reader reader : {Reader::kRingOnly, Reader::kSubscriber, Reader::kSink}) {
    SCOPED_TRACE(testing::Message() << "reader " << static_cast<int>(reader));
    const Observed want = Observe(reader, [](StoreImpl& s) {
      for (int i = 0; i < kCalls; ++i) {
        if (i % 5 == 4) {
          s.Push(Aid(1), Rec(kStopped));
        } else {
          s.PushCall(Aid(1), Call(i));
        }
      }
    });
    // The same records, most through a recorder, the rest through the store,
    // and a recorder of another actor in between that must not touch them.
    const Observed got = Observe(reader, [](StoreImpl& s) {
      const CallRecorder rec = s.CallRecorderFor(Aid(1));
      const CallRecorder other = s.CallRecorderFor(Aid(2));
      for (int i = 0; i < kCalls; ++i) {
        if (i % 5 == 4) {
          s.Push(Aid(1), Rec(kStopped));
        } else if (i % 3 == 0) {
          s.PushCall(Aid(1), Call(i));
        } else {
          rec.Push(Call(i));
          other.Push(Call(i));
        }
      }
    });
    ASSERT_EQ(want.recent.size(), 4u);
    EXPECT_EQ(want.recent.back().SeqNo, std::uint64_t{kCalls});
    EXPECT_EQ(got.recent, want.recent);
    EXPECT_EQ(got.rings.front(), want.rings.front());  // Aid(1)'s ring comes first: most evicted
    EXPECT_EQ(got.subscribers, want.subscribers);
    EXPECT_EQ(got.received, want.received);
    if (reader == Reader::kSubscriber) {
      EXPECT_EQ(want.subscribers.at(0).Dropped, std::uint64_t{kCalls - kSubscriptionBuffer});
      ASSERT_EQ(want.received.size(), std::size_t{kSubscriptionBuffer});
      EXPECT_EQ(want.received.back().SeqNo, std::uint64_t{kSubscriptionBuffer});
    }
    // The sink also saw the other actor's records; Aid(1)'s must match.
    std::vector<RecordingSink::Seen> own;
    for (const auto& seen : got.sunk) {
      if (seen.actor == Aid(1)) own.push_back(seen);
    }
    EXPECT_EQ(own, want.sunk);
    if (reader == Reader::kSink) {
      EXPECT_EQ(want.sunk.size(), std::size_t{kCalls});
    }
  }
}

TEST(Store, CallRecorderFeedsSubscriptionsWithWholeRecords) {
  StoreImpl s(0);
  const CallRecorder rec = s.CallRecorderFor(Aid(1));
  const WatchKind ended[] = {kInvokeInEnded};
  auto sub = s.Subscribe(Aid(1), 0, ended).value();
  for (int i = 0; i < 4; ++i) rec.Push(Call(i));
  const std::vector<Record> held = s.Recent(Aid(1), 0, {}, 0);
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(s.SubscriberStats().at(0).Dropped, 0u);
  s.RemoveActor(Aid(1));  // so that reading cannot wait for what never came
  std::vector<Record> got;
  while (auto r = sub->Recv()) got.push_back(*std::move(r));
  EXPECT_THAT(got, ElementsAre(held[1], held[3]));
  EXPECT_EQ(held[3].CallID, std::string(30, 'a'));
  EXPECT_EQ(held[3].ErrorMsg, "");
  EXPECT_EQ(held[1].ErrorMsg, std::string(25, 'e'));
  EXPECT_EQ(held[1].ActorID, Aid(1));
}

// After RemoveActor a recorder must neither write into the freed history nor
// keep one of its own: its records start the actor's fresh history exactly
// as PushCall's would, and everyone who looks at the store sees them there.
TEST(Store, CallRecorderAfterRemovalActsAsPushCall) {
  for (const Reader reader : {Reader::kRingOnly, Reader::kSink}) {
    SCOPED_TRACE(testing::Message() << "reader " << static_cast<int>(reader));
    const Observed want = Observe(reader, [](StoreImpl& s) {
      for (int i = 0; i < 3; ++i) s.PushCall(Aid(1), Call(i));
      s.RemoveActor(Aid(1));
      for (int i = 3; i < 6; ++i) s.PushCall(Aid(1), Call(i));
      s.Push(Aid(1), Rec(kStopped));
    });
    const Observed got = Observe(reader, [](StoreImpl& s) {
      const CallRecorder rec = s.CallRecorderFor(Aid(1));
      for (int i = 0; i < 3; ++i) rec.Push(Call(i));
      s.RemoveActor(Aid(1));
      rec.Push(Call(3));
      s.PushCall(Aid(1), Call(4));
      rec.Push(Call(5));
      s.Push(Aid(1), Rec(kStopped));
    });
    EXPECT_THAT(Seqs(got.recent), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(got.recent, want.recent);
    EXPECT_EQ(got.rings, want.rings);
    EXPECT_EQ(got.sunk, want.sunk);
  }

  StoreImpl s(0);
  const CallRecorder rec = s.CallRecorderFor(Aid(1));
  rec.Push(Call(0));
  auto before = s.Subscribe(Aid(1), 0, {}).value();
  s.RemoveActor(Aid(1));
  EXPECT_THAT(s.RingStats(), IsEmpty());  // the removed history is gone for good
  auto after = s.Subscribe(Aid(1), 0, {}).value();
  rec.Push(Call(1));
  EXPECT_TRUE(before->Recv().error().Is(kEOF));                   // ended by the removal
  ASSERT_THAT(Seqs(s.Recent(Aid(1), 0, {}, 0)), ElementsAre(1));  // else the read below would wait forever
  const Record got = after->Recv().value();
  EXPECT_EQ(got.SeqNo, 1u);
  EXPECT_EQ(got.Timestamp, Call(1).Timestamp);
  // A recorder made after the removal shares the fresh history.
  s.CallRecorderFor(Aid(1)).Push(Call(2));
  EXPECT_THAT(Seqs(s.Recent(Aid(1), 0, {}, 0)), ElementsAre(1, 2));
  EXPECT_EQ(after->Recv()->SeqNo, 2u);

  CallRecorder none;  // records nothing, and does not fail
  EXPECT_FALSE(none);
  none.Push(Call(0));
}

// Recorders push on several threads while the store pushes, reads, counts
// and removes the actor; under the thread sanitizer this also checks that
// the actor's lock alone guards what a recorder touches.
TEST(Store, CallRecordersRaceWithTheStoreWithoutLosingOrder) {
  StoreImpl s(64);
  const CallRecorder rec = s.CallRecorderFor(Aid(1));
  auto sub = s.Subscribe(Aid(1), 0, {}).value();
  std::vector<std::uint64_t> seen;
  std::atomic<std::size_t> count{0};
  std::thread reader([&] {
    while (auto r = sub->Recv()) {
      seen.push_back(r->SeqNo);
      count.fetch_add(1, std::memory_order_release);
    }
  });
  constexpr int kPushers = 4, kEach = 400;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&, t, copy = rec] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0 && i % 2 == 0) {
          s.PushCall(Aid(1), Call(i));
        } else {
          copy.Push(Call(i));
        }
        if (t == 1) (void)s.Recent(Aid(1), 0, {}, 4);
        if (t == 2) (void)s.RingStats();
      }
    });
  }
  for (auto& t : pushers) t.join();
  EXPECT_EQ(s.Recent(Aid(1), 0, {}, 0).back().SeqNo, std::uint64_t{kPushers * kEach});

  // Again, with the actor removed and subscribed to while records arrive.
  pushers.clear();
  for (int t = 0; t < 2; ++t) {
    pushers.emplace_back([&, copy = rec] {
      for (int i = 0; i < kEach; ++i) copy.Push(Call(i));
    });
  }
  std::shared_ptr<Subscription> late;
  pushers.emplace_back([&] {
    s.RemoveActor(Aid(1));
    late = s.Subscribe(Aid(1), 0, {}).value();
  });
  for (auto& t : pushers) t.join();
  reader.join();  // the removal ended the first subscription
  EXPECT_TRUE(StrictlyIncreasing(seen));
  // The removal may have come after every push: then nothing is held.
  const std::vector<Record> held = s.Recent(Aid(1), 0, {}, 0);
  const std::uint64_t latest = held.empty() ? 0 : held.back().SeqNo;
  EXPECT_LE(latest, std::uint64_t{2 * kEach});
  rec.Push(Call(0));
  EXPECT_EQ(s.Recent(Aid(1), 0, {}, 0).back().SeqNo, latest + 1);
  (void)late->Close();
}

}  // namespace
}  // namespace wendrel::events
