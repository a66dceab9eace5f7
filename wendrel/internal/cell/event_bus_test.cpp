/*
 * Drives EventBus through its public calls: a test subscribes, publishes, then compares queues,
 * drop counters, statistics or log lines with exact values. Pub and Drain wrap publishing and
 * reading without a wait, and LineLogger records log calls in order. The tests rely on a queue
 * holding 256 envelopes, so they publish 257 or more where they want a drop. Each test makes its
 * own bus, so subscription ids start again at 1, and cancels what it subscribed before it returns.
 */
#include "wendrel/internal/cell/event_bus.h"

#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace wendrel::internal::cell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const id::Identity kAlice{id::IdentityKind::kToken, "alice", id::Role("user.admin")};
// An identity with nothing set; the log test expects its role to come out as empty text.
const id::Identity kNobody{};

// kA sorts before kB as text, which the order expected in the stats test depends on.
const std::string kA = "000000000000000000000000000000aa";
const std::string kB = "000000000000000000000000000000bb";

// Without a payload the envelope carries an empty std::any, on which Drain's any_cast<int> would
// throw, so tests that drain pass an int.
void Pub(EventBus& bus, const std::string& actor, const std::string& kind, std::vector<std::string> services = {},
         std::any payload = {}) {
  bus.Publish(actor, kind, services, std::move(payload));
}

// The payloads (ints) queued on `ch`, read without waiting.
std::vector<int> Drain(EnvelopeQueue& ch) {
  std::vector<int> out;
  while (auto env = ch.TryPop()) out.push_back(std::any_cast<int>(env->Payload));
  return out;
}

struct Line {
  std::string level;
  std::string msg;
  // Keyed by name, so fields compare equal whatever order they were logged in; a key logged twice
  // would keep its last value.
  std::map<std::string, std::string> fields;
};

// Takes no lock, so it suits only tests that use their bus from one thread.
struct LineLogger : Logger {
  void Debug(std::string_view m, std::span<const LogField> f) override { Add("debug", m, f); }
  void Error(std::string_view m, std::span<const LogField> f) override { Add("error", m, f); }
  void Info(std::string_view m, std::span<const LogField> f) override { Add("info", m, f); }
  void Warn(std::string_view m, std::span<const LogField> f) override { Add("warn", m, f); }
  void Add(std::string level, std::string_view m, std::span<const LogField> f) {
    // Runs before the line is stored, so the callback sees `lines` without the current one.
    if (on_line) on_line();
    Line l{std::move(level), std::string(m), {}};
    for (const auto& field : f) l.fields[std::string(field.Key)] = field.Value;
    lines.push_back(std::move(l));
  }
  std::function<void()> on_line;
  std::vector<Line> lines;
};

TEST(EventBus, EnvelopeCarriesExactlyWhatWasPublished) {
  EventBus bus;
  auto [sub, cancel] = bus.SubscribeByService("search", "indexed", kAlice);
  bus.Publish(kA, "indexed", std::vector<std::string>{"files", "search"}, std::any(42));
  EnvelopePtr env = sub.Ch->TryPop();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->ActorId, kA);
  // The subscriber to "search" gets the whole service list in published order, not just the name
  // it matched.
  EXPECT_THAT(env->Services, ElementsAre("files", "search"));
  EXPECT_EQ(env->Kind, "indexed");
  EXPECT_EQ(std::any_cast<int>(env->Payload), 42);
  cancel();
}

TEST(EventBus, APayloadIsMadeOnlyForAnEventSomeoneReceives) {
  EventBus bus;
  int made = 0;
  auto make = [&made] {
    ++made;
    return std::any(7);
  };
  bus.PublishMade(kA, "ev", {}, make);
  EXPECT_EQ(made, 0);
  // One subscription by kind and one by instance, so making the payload once has to hold across
  // indexes, not just within one.
  auto [one, c1] = bus.SubscribeByKind("ev", kNobody);
  auto [two, c2] = bus.SubscribeByInstance(kA, "ev", kAlice);
  bus.PublishMade(kA, "ev", {}, make);
  EXPECT_EQ(made, 1);  // one envelope, shared by both
  EXPECT_THAT(Drain(*one.Ch), ElementsAre(7));
  EXPECT_THAT(Drain(*two.Ch), ElementsAre(7));
  c1();
  c2();
}

TEST(EventBus, EachFlavorMatchesItsOwnKey) {
  EventBus bus;
  auto [by_service, c1] = bus.SubscribeByService("search", "ev", kAlice);
  auto [by_instance, c2] = bus.SubscribeByInstance(kA, "ev", kAlice);
  auto [by_kind, c3] = bus.SubscribeByKind("ev", kNobody);

  Pub(bus, kA, "ev", {}, 1);             // no services
  Pub(bus, kB, "ev", {"search"}, 2);     // another actor, with the service
  Pub(bus, kB, "ev", {"files"}, 3);      // a service nobody asked for
  Pub(bus, kA, "other", {"search"}, 4);  // another kind
  Pub(bus, kA, "ev", {"search", "search"}, 5);

  EXPECT_THAT(Drain(*by_service.Ch), ElementsAre(2, 5, 5));  // once per listed service
  // 4 also comes from kA but has another kind, so actor and kind must both match. The service
  // listed twice in 5 does not double it here.
  EXPECT_THAT(Drain(*by_instance.Ch), ElementsAre(1, 5));
  EXPECT_THAT(Drain(*by_kind.Ch), ElementsAre(1, 2, 3, 5));
  c1();
  c2();
  c3();
}

TEST(EventBus, FullQueueLosesItsOldestAndTellsTheHook) {
  EventBus bus;
  std::vector<LaggingEvent> lagging;
  bus.SetLaggingHook([&](const LaggingEvent& ev) { lagging.push_back(ev); });
  auto [sub, cancel] = bus.Subscribe(kA, "tick", kAlice);
  auto [reader, cancel_reader] = bus.SubscribeByKind("tick", kNobody);

  // One more than the queue holds: publishing 257 pushes out 1 and leaves 2 to 257.
  for (int i = 1; i <= 257; ++i) {
    Pub(bus, kA, "tick", {}, i);
    (void)reader.Ch->TryPop();  // keeps up: never lags
  }
  EXPECT_EQ(sub.Drops(), 1);
  EXPECT_EQ(sub.Ch->Len(), 256u);
  ASSERT_EQ(lagging.size(), 1u);
  EXPECT_EQ(lagging[0].ActorId, kA);
  EXPECT_EQ(lagging[0].Kind, "tick");
  EXPECT_EQ(lagging[0].Identity, kAlice);
  EXPECT_EQ(lagging[0].DropsTotal, 1);

  // 43 more, each pushing out one: 1 + 43 = 44 drops, and 45 to 300 remain, which is again 256
  // values.
  for (int i = 258; i <= 300; ++i) Pub(bus, kA, "tick", {}, i);
  EXPECT_EQ(sub.Drops(), 44);
  // The hook is called for each lost envelope with the running total, not once per spell of
  // lagging.
  EXPECT_EQ(lagging.size(), 44u);
  EXPECT_EQ(lagging.back().DropsTotal, 44);
  auto held = Drain(*sub.Ch);
  ASSERT_EQ(held.size(), 256u);
  EXPECT_EQ(held.front(), 45);
  EXPECT_EQ(held.back(), 300);
  // The reader holds just the 43 values published since it last popped, so one subscriber's lag
  // does not touch another's count.
  EXPECT_EQ(reader.Drops(), 0);

  bus.SetLaggingHook(nullptr);  // removed: publishing still drops, silently
  // `sub` was drained above, so 257 values overflow it once: 44 + 1 = 45. The reader no longer
  // pops and overflows here too, which is why its drops are checked before this loop.
  for (int i = 0; i < 257; ++i) Pub(bus, kA, "tick", {}, i);
  EXPECT_EQ(lagging.size(), 44u);
  EXPECT_EQ(sub.Drops(), 45);
  cancel();
  cancel_reader();
}

TEST(EventBus, PublishingWithoutSubscribersChangesNothing) {
  EventBus bus;
  auto log = std::make_shared<LineLogger>();
  bus.SetLogger(log);
  auto [sub, cancel] = bus.SubscribeByKind("wanted", kNobody);
  Pub(bus, kA, "unwanted", {"files", "search"}, 1);
  EXPECT_EQ(sub.Ch->Len(), 0u);
  EXPECT_EQ(sub.Drops(), 0);
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(log->lines[1].level, "debug");
  EXPECT_EQ(log->lines[1].msg, "eventbus: Publish dropped — no subscribers");
  EXPECT_EQ(log->lines[1].fields, (std::map<std::string, std::string>{
                                      {"actorId", kA}, {"kind", "unwanted"}, {"services", "[files search]"}}));
  cancel();
}

TEST(EventBus, LogsSubscriptionsAndPublishes) {
  EventBus bus;
  auto log = std::make_shared<LineLogger>();
  bus.SetLogger(log);
  auto [s1, c1] = bus.SubscribeByService("search", "ev", kAlice);
  auto [s2, c2] = bus.SubscribeByKind("ev", kAlice);
  auto [s3, c3] = bus.Subscribe(kA, "ev", kNobody);
  Pub(bus, kA, "ev", {"search", "files"}, 1);
  using Fields = std::map<std::string, std::string>;
  ASSERT_EQ(log->lines.size(), 4u);
  EXPECT_EQ(log->lines[0].level, "info");
  EXPECT_EQ(log->lines[0].msg, "eventbus: Subscribe");
  EXPECT_EQ(log->lines[0].fields,
            (Fields{{"value", "search"}, {"kind", "ev"}, {"subID", "1"}, {"role", "user.admin"}}));
  EXPECT_EQ(log->lines[1].msg, "eventbus: SubscribeByKind");
  // A subscription by kind has no match value, so the field is absent, whereas a missing role is
  // logged as empty text.
  EXPECT_EQ(log->lines[1].fields, (Fields{{"kind", "ev"}, {"subID", "2"}, {"role", "user.admin"}}));
  EXPECT_EQ(log->lines[2].fields, (Fields{{"value", kA}, {"kind", "ev"}, {"subID", "3"}, {"role", ""}}));
  EXPECT_EQ(log->lines[3].level, "debug");
  EXPECT_EQ(log->lines[3].msg, "eventbus: Publish");
  // The total is 1 instance + 1 service + 1 kind = 3. The kind part has no field of its own, and
  // "files" adds nothing because nobody subscribed to it.
  EXPECT_EQ(log->lines[3].fields,
            (Fields{{"actorId", kA}, {"kind", "ev"}, {"subscribers", "3"}, {"instance", "1"}, {"service", "1"}}));
  bus.SetLogger(nullptr);
  Pub(bus, kA, "ev", {}, 2);
  EXPECT_EQ(log->lines.size(), 4u);
  c1();
  c2();
  c3();
}

TEST(EventBus, CancelRemovesTheSubscriptionOnce) {
  EventBus bus;
  auto [svc, cancel_svc] = bus.SubscribeByService("search", "ev", kAlice);
  auto [inst, cancel_inst] = bus.SubscribeByInstance(kA, "ev", kAlice);
  auto [kind, cancel_kind] = bus.SubscribeByKind("ev", kAlice);
  // Leaves an envelope in each queue, so the null Pop below shows that cancelling discards what
  // was still queued.
  Pub(bus, kA, "ev", {"search"}, 1);

  cancel_svc();
  cancel_inst();
  cancel_kind();
  cancel_svc();  // a second cancel does nothing
  EXPECT_EQ(bus.SubscriberCountByService("search", "ev"), 0);
  EXPECT_EQ(bus.SubscriberCountByInstance(kA, "ev"), 0);
  EXPECT_EQ(bus.SubscriberCountByKind("ev"), 0);
  EXPECT_THAT(bus.SubscriptionStats(), IsEmpty());
  for (const Subscription* s : {&svc, &inst, &kind}) {
    EXPECT_TRUE(s->Done.IsSet());
    EXPECT_EQ(s->Ch->Pop(), nullptr);  // ended: no waiting, nothing handed out
  }
  // The keys match the cancelled subscriptions, yet nothing may be counted against them as a drop.
  Pub(bus, kA, "ev", {"search"}, 2);
  EXPECT_EQ(svc.Drops(), 0);
}

TEST(EventBus, CountsAndIdsAcrossTheThreeIndexes) {
  EventBus bus;
  std::vector<CancelFunc> cancels;
  // The Subscription is let go of here while the counts below still include it: the cancel
  // function ends a subscription, not the loss of its handle.
  auto keep = [&](std::pair<Subscription, CancelFunc> p) { cancels.push_back(std::move(p.second)); };
  keep(bus.SubscribeByService("search", "ev", kAlice));
  keep(bus.SubscribeByInstance(kA, "ev", kAlice));
  keep(bus.SubscribeByKind("ev", kAlice));
  keep(bus.Subscribe(kA, "ev", kNobody));
  keep(bus.SubscribeByService("search", "ev", kNobody));
  keep(bus.SubscribeByService("search", "other", kNobody));

  EXPECT_EQ(bus.SubscriberCountByService("search", "ev"), 2);
  EXPECT_EQ(bus.SubscriberCountByService("search", "none"), 0);
  EXPECT_EQ(bus.SubscriberCountByKind("ev"), 1);
  EXPECT_EQ(bus.SubscriberCountByKind("other"), 0);  // service subscriptions are not kind ones
  // kB has no subscriber, so the two counts are compared on an absent key as well.
  for (const std::string& actor : {kA, kB}) {
    EXPECT_EQ(bus.SubscriberCount(actor, "ev"), bus.SubscriberCountByInstance(actor, "ev"));
  }
  // One from SubscribeByInstance and one from Subscribe, which share the instance index.
  EXPECT_EQ(bus.SubscriberCount(kA, "ev"), 2);

  std::vector<std::uint64_t> ids;
  for (const SubInfo& info : bus.SubscriptionStats()) ids.push_back(info.SubID);
  // Stats are ordered by flavor first, so ids must be sorted before checking that one counter
  // numbers all three indexes.
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4, 5, 6));
  for (auto& c : cancels) c();
}

TEST(EventBus, StatsAreSortedByFlavorMatchKindAndId) {
  // Nothing here advances the clock, so the creation time can be compared exactly.
  concurrency::testing::FakeClock clock(zarvo::base::Time::Unix(1'700'000'000));
  EventBus bus(clock);
  std::vector<CancelFunc> cancels;
  auto keep = [&](std::pair<Subscription, CancelFunc> p) {
    cancels.push_back(std::move(p.second));
    return p.first;
  };
  keep(bus.SubscribeByService("b", "ev", kAlice));       // 1
  keep(bus.SubscribeByKind("ev", kNobody));              // 2
  keep(bus.SubscribeByService("a", "z", kAlice));        // 3
  auto lagging = keep(bus.Subscribe(kB, "ev", kAlice));  // 4
  keep(bus.SubscribeByService("a", "ev", kAlice));       // 5
  keep(bus.SubscribeByKind("ev", kAlice));               // 6
  keep(bus.SubscribeByInstance(kA, "ev", kNobody));      // 7
  // 258 values into a queue of 256 leave subscription 4 with a backlog of 256 and 2 drops.
  // Subscription 7 listens to kA and stays empty.
  for (int i = 0; i < 258; ++i) Pub(bus, kB, "ev", {}, i);

  auto stats = bus.SubscriptionStats();
  std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> order;
  for (const auto& s : stats) order.emplace_back(s.Flavor, s.Match, s.Kind, s.SubID);
  using T = decltype(order)::value_type;
  // Ids were handed out in another order on purpose: 5 comes before 3 because "ev" sorts before
  // "z", and 2 before 6 by id alone.
  EXPECT_THAT(order, ElementsAre(T{"instance", kA, "ev", 7}, T{"instance", kB, "ev", 4}, T{"kind", "", "ev", 2},
                                 T{"kind", "", "ev", 6}, T{"service", "a", "ev", 5}, T{"service", "a", "z", 3},
                                 T{"service", "b", "ev", 1}));
  const SubInfo& s4 = stats[1];
  EXPECT_EQ(s4.Subject, "alice");
  EXPECT_EQ(s4.Role, "user.admin");
  EXPECT_EQ(s4.Backlog, 256);
  EXPECT_EQ(s4.Drops, 2);
  EXPECT_EQ(s4.Created, clock.Now());
  EXPECT_EQ(stats[0].Backlog, 0);
  for (auto& c : cancels) c();
}

// Hooks, loggers and done callbacks may use the bus: none of them runs while
// the bus lock is held, or this test would deadlock.
TEST(EventBus, SubscriberCodeRunsOutsideTheBusLock) {
  EventBus bus;
  auto log = std::make_shared<LineLogger>();
  log->on_line = [&] { (void)bus.SubscriberCountByKind("ev"); };
  bus.SetLogger(log);
  std::vector<CancelFunc> from_hook;
  // The hook both changes the indexes and reads them. Its subscription is logged too, so the
  // logger's callback runs nested inside the hook.
  bus.SetLaggingHook([&](const LaggingEvent&) {
    from_hook.push_back(bus.SubscribeByKind("late", kNobody).second);
    (void)bus.SubscriptionStats();
  });
  auto [sub, cancel] = bus.SubscribeByKind("ev", kNobody);
  // No real count is -1, so a done callback that never ran fails the check below.
  int count_at_done = -1;
  sub.Done.OnNotify([&] { count_at_done = bus.SubscriberCountByKind("ev"); });
  for (int i = 0; i < 257; ++i) Pub(bus, kA, "ev", {}, i);
  EXPECT_EQ(from_hook.size(), 1u);
  cancel();
  // The subscription has already left the index when Done fires.
  EXPECT_EQ(count_at_done, 0);
  for (auto& c : from_hook) c();
}

TEST(EventBus, ConcurrentPublishersKeepEachOnesOrder) {
  EventBus bus;
  constexpr int kPublishers = 4, kEach = 2000;
  auto [sub, cancel] = bus.SubscribeByKind("ev", kNobody);
  std::vector<std::vector<int>> seen(kPublishers);
  std::thread reader([&, ch = sub.Ch] {
    while (EnvelopePtr env = ch->Pop()) {
      // The value encodes its sender: 4500 is publisher 4500 / 2000 = 2, step 500.
      const int v = std::any_cast<int>(env->Payload);
      seen[v / kEach].push_back(v % kEach);
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      const std::string actor = p % 2 ? kA : kB;
      for (int i = 0; i < kEach; ++i) {
        Pub(bus, actor, "ev", {}, p * kEach + i);
        // Subscribes and cancels at once, 20 times per publisher, so the indexes change while
        // others publish.
        if (i % 100 == 0) bus.SubscribeByInstance(actor, "ev", kNobody).second();  // churn
      }
    });
  }
  for (auto& t : publishers) t.join();
  while (sub.Ch->Len() > 0) std::this_thread::yield();
  // Only once the queue is empty: cancelling discards queued envelopes, which would then be
  // neither seen nor counted as drops. It also makes Pop return null, ending the reader.
  cancel();
  reader.join();
  std::size_t total = 0;
  // A full channel drops, so one publisher's values may all be gone; what
  // did arrive is in order, and something did arrive.
  for (const auto& s : seen) {
    if (!s.empty()) {
      EXPECT_TRUE(concurrency::testing::StrictlyIncreasing(s));
    }
    total += s.size();
  }
  EXPECT_GT(total, 0u) << "the reader saw nothing";
  // Each of the 4 * 2000 = 8000 envelopes was either read or counted as dropped.
  EXPECT_EQ(total + static_cast<std::size_t>(sub.Drops()), std::size_t{kPublishers * kEach});
}

}  // namespace
}  // namespace wendrel::internal::cell
