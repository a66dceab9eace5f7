#include "wendrel/discovery/provider.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::discovery {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using zarvo::base::Time;

const Time kStart = Time::Unix(1'700'000'000);

Instance Inst(std::string key, std::string service) {
  Instance in;
  in.Namespace = std::move(key);
  in.Service = std::move(service);
  in.InstanceGroupID = in.Namespace + "-default";
  in.RuntimeSlotID = 7;
  in.Address = "inproc";
  return in;
}

// Everything queued right now, without waiting.
std::vector<Event> Drain(const Watcher& w) {
  std::vector<Event> out;
  while (auto ev = w.C->TryPop()) out.push_back(std::move(*ev));
  return out;
}

std::vector<std::uint64_t> Seqs(const std::vector<Event>& evs) {
  std::vector<std::uint64_t> out;
  for (const auto& ev : evs) out.push_back(ev.SeqNo);
  return out;
}

std::vector<std::string> Kinds(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(ev.Kind);
  return out;
}

std::vector<std::string> Keys(const std::vector<Instance>& insts) {
  std::vector<std::string> out;
  for (const auto& in : insts) out.push_back(in.Namespace);
  return out;
}

TEST(MemoryProvider, EventsAreNumberedFromOneWhateverTheirKind) {
  MemoryProvider p(kStart);
  auto w = p.Subscribe(0).value();
  ASSERT_TRUE(p.Register(Inst("a", "svc"), seconds(60)));
  ASSERT_TRUE(p.Deregister("a"));
  ASSERT_TRUE(p.Register(Inst("a", "svc"), seconds(60)));
  ASSERT_TRUE(p.Register(Inst("a", "other"), seconds(60)));  // present: replaced
  ASSERT_TRUE(p.Renew("a", seconds(5)));

  auto evs = Drain(w);
  EXPECT_THAT(Seqs(evs), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(Kinds(evs), ElementsAre("registered", "expired", "rejoined", "registered", "renewed"));
  EXPECT_EQ(evs[1].Instance.Service, "svc");  // the instance that left
  EXPECT_EQ(evs[3].Service, "other");
  EXPECT_EQ(evs[4].Instance.LeaseUntil, kStart.Add(seconds(5)));
  EXPECT_TRUE(p.Resolve("svc").empty());
  EXPECT_THAT(Keys(p.Resolve("other")), ElementsAre("a"));
}

TEST(MemoryProvider, UnknownKeyFailsAndPublishesNothing) {
  MemoryProvider p(kStart);
  auto w = p.Subscribe(0).value();
  auto renew = p.Renew("ghost", seconds(1));
  auto dereg = p.Deregister("ghost");
  ASSERT_FALSE(renew);
  ASSERT_FALSE(dereg);
  EXPECT_TRUE(renew.error().Is(kErrInstanceNotFound));
  EXPECT_TRUE(dereg.error().Is(kErrInstanceNotFound));
  EXPECT_EQ(dereg.error().Text(), "discovery: instance not found");
  EXPECT_TRUE(Drain(w).empty());
  // A key that left is still "not found" for Renew, and its return is a rejoin.
  ASSERT_TRUE(p.Register(Inst("a", "svc"), seconds(1)));
  ASSERT_TRUE(p.Deregister("a"));
  EXPECT_FALSE(p.Renew("a", seconds(1)));
  ASSERT_TRUE(p.Register(Inst("a", "svc"), seconds(1)));
  EXPECT_THAT(Seqs(Drain(w)), ElementsAre(1, 2, 3));
}

TEST(MemoryProvider, ResolveOrdersByKeyAndIgnoresLeases) {
  MemoryProvider p(kStart);
  ASSERT_TRUE(p.Register(Inst("ns-b", "search"), seconds(60)));
  ASSERT_TRUE(p.Register(Inst("ns-a", "search"), seconds(0)));  // lease already over
  ASSERT_TRUE(p.Register(Inst("ns-c", "files"), seconds(60)));
  auto found = p.Resolve("search");
  EXPECT_THAT(Keys(found), ElementsAre("ns-a", "ns-b"));
  EXPECT_EQ(found[0].RefInfo(), std::make_pair(std::string("ns-a"), std::uint16_t{7}));
  EXPECT_TRUE(p.Resolve("nothing").empty());
}

TEST(MemoryProvider, AdvanceExpiresLeasesEndingAtOrBeforeTheClock) {
  MemoryProvider p(kStart);
  ASSERT_TRUE(p.Register(Inst("zero", "s"), seconds(0)));
  ASSERT_TRUE(p.Register(Inst("ten", "s"), seconds(10)));
  ASSERT_TRUE(p.Register(Inst("five", "s"), seconds(5)));
  auto w = p.Subscribe(3).value();

  // Back in time: the clock stays, but a lease equal to it has run out.
  EXPECT_THAT(Keys(p.Advance(kStart.Add(-seconds(100)))), ElementsAre("zero"));
  EXPECT_TRUE(p.Advance(kStart.Add(seconds(4))).empty());
  // Both remaining leases have ended at 10 s; returned ordered by key.
  EXPECT_THAT(Keys(p.Advance(kStart.Add(seconds(10)))), ElementsAre("five", "ten"));
  EXPECT_TRUE(p.Resolve("s").empty());

  auto evs = Drain(w);
  EXPECT_THAT(Seqs(evs), ElementsAre(4, 5, 6));
  EXPECT_THAT(Kinds(evs), ElementsAre("expired", "expired", "expired"));
  // The clock moved to 10 s, so a new lease counts from there.
  ASSERT_TRUE(p.Register(Inst("ten", "s"), seconds(1)));
  auto back = Drain(w);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Kind, "rejoined");
  EXPECT_EQ(back[0].Instance.LeaseUntil, kStart.Add(seconds(11)));
}

TEST(MemoryProvider, SubscribeReplaysTheBacklogAfterSince) {
  struct Case {
    std::uint64_t since;
    std::vector<std::uint64_t> want;
  };
  for (const Case& c : {Case{0, {1, 2, 3, 4}}, Case{2, {3, 4}}, Case{3, {4}}, Case{9, {4}}}) {
    MemoryProvider p(kStart);
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(p.Register(Inst(key, "s"), seconds(1)));
    auto w = p.Subscribe(c.since).value();
    ASSERT_TRUE(p.Renew("a", seconds(1)));
    EXPECT_EQ(Seqs(Drain(w)), c.want) << "since " << c.since;
  }
}

TEST(MemoryProvider, BacklogKeepsTheNewest256AndReplaysThemWhole) {
  MemoryProvider p(kStart);
  ASSERT_TRUE(p.Register(Inst("a", "s"), seconds(1)));
  for (int i = 1; i < 300; ++i) ASSERT_TRUE(p.Renew("a", seconds(1)));
  // A replay longer than the usual queue must neither block nor be cut short.
  auto w = p.Subscribe(0).value();
  auto evs = Drain(w);
  ASSERT_EQ(evs.size(), 256u);
  EXPECT_EQ(evs.front().SeqNo, 45u);
  EXPECT_EQ(evs.back().SeqNo, 300u);
}

TEST(MemoryProvider, FullSubscriberIsCutOffWithoutHoldingUpOthers) {
  MemoryProvider p(kStart);
  auto stalled = p.Subscribe(0).value();
  auto reader = p.Subscribe(0).value();
  ASSERT_TRUE(p.Register(Inst("a", "s"), seconds(1)));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(p.Renew("a", seconds(1)));
    Drain(reader);
  }
  // The stalled queue held events 1 to 32; event 33 found it full and cut it
  // off. Its reader drains what it has, then sees the end.
  auto held = Drain(stalled);
  ASSERT_EQ(held.size(), 32u);
  EXPECT_EQ(held.back().SeqNo, 32u);
  EXPECT_TRUE(stalled.C->Closed());
  EXPECT_EQ(stalled.C->Pop(), std::nullopt);
  EXPECT_FALSE(reader.C->Closed());
  stalled.Close();  // already removed: harmless
}

TEST(MemoryProvider, CloseEndsOnlyThatSubscription) {
  auto p = NewMemoryProvider(kStart);
  auto a = p->Subscribe(0).value();
  auto b = p->Subscribe(0).value();
  a.Close();
  a.Close();
  ASSERT_TRUE(p->Register(Inst("k", "s"), seconds(1)));
  EXPECT_EQ(a.C->Pop(), std::nullopt);
  EXPECT_EQ(Drain(b).size(), 1u);
  p.reset();
  b.Close();  // the provider is gone: nothing to do, nothing to crash on
  Watcher empty;
  empty.Close();
}

TEST(MemoryProvider, ConcurrentPublishersReachAReaderInOrder) {
  MemoryProvider p(kStart);
  auto w = p.Subscribe(0).value();
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    while (auto ev = w.C->Pop()) seen.push_back(ev->SeqNo);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        (void)p.Register(Inst(key, "s"), seconds(1));
        (void)p.Resolve("s");
      }
    });
  }
  for (auto& t : writers) t.join();
  w.Close();
  reader.join();
  // The reader may have been cut off if it fell behind; what it saw is in
  // order and without gaps, and it saw something.
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  EXPECT_EQ(p.Resolve("s").size(), std::size_t{kWriters});
}

}  // namespace
}  // namespace wendrel::discovery
