#include "wendrel/projection/store.h"

#include <chrono>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace wendrel::projection {
namespace {

using ::testing::ElementsAre;
using zarvo::schema::Any;
using namespace std::chrono_literals;

id::ActorID Aid(std::uint64_t seq) { return id::From(zarvo::identity::NewCanonicalID(1000, 1, 0, seq).value()); }

const id::ActorID kActor = Aid(1);

// A view whose Fields hold {"value": v}.
ViewProjection View(std::int64_t v) {
  ViewProjection view;
  view.Fields.emplace("value", Any(v));
  return view;
}

// A snapshot of kActor with one integer component per entry.
Snapshot Snap(std::uint64_t version, const std::map<std::string, std::int64_t>& components) {
  Snapshot s;
  s.ActorID = kActor;
  s.Version = version;
  for (const auto& [name, v] : components) s.Fields.emplace(name, View(v));
  return s;
}

// Component name -> its integer value, for comparing deltas and snapshots.
std::map<std::string, std::int64_t> Values(const ComponentViews& views) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [name, view] : views) out[name] = *view.Fields.at("value").Get<std::int64_t>();
  return out;
}

using Ints = std::map<std::string, std::int64_t>;

Update Next(const std::shared_ptr<UpdateSubscription>& sub) {
  auto u = sub->Recv();
  EXPECT_TRUE(u.has_value());
  return u.value_or(Update{});
}

bool IsEOF(const zarvo::base::Result<Update>& r) { return !r.has_value() && r.error().Is(kEOF); }

std::shared_ptr<UpdateSubscription> MustWatch(StoreImpl& store, const std::vector<WatchOption>& options = {}) {
  auto sub = store.Watch(kActor, options);
  EXPECT_TRUE(sub.has_value());
  return *sub;
}

TEST(StoreTest, WatchBeforeFirstPublishGetsTheFirstDelta) {
  StoreImpl store;
  auto sub = MustWatch(store);
  EXPECT_TRUE(store.HasSubscribers(kActor));
  EXPECT_FALSE(store.Has(kActor));

  store.Publish(kActor, Snap(1, {{"a", 1}, {"b", 2}}));
  Update u = Next(sub);
  EXPECT_EQ(u.Kind, kUpdateDelta);
  EXPECT_EQ(u.Version, 1u);
  EXPECT_EQ(u.PrevVersion, 0u);
  EXPECT_EQ(Values(u.Delta), (Ints{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(u.Snapshot.Fields.empty());
}

TEST(StoreTest, FullSnapshotFirstThenOnlyChangedComponents) {
  StoreImpl store;
  store.Publish(kActor, Snap(7, {{"a", 1}, {"b", 2}, {"c", 3}}));
  auto sub = MustWatch(store);

  Update first = Next(sub);
  EXPECT_EQ(first.Kind, kUpdateFullSnapshot);
  EXPECT_EQ(first.Version, 7u);
  EXPECT_EQ(first.PrevVersion, 0u);
  EXPECT_EQ(first.Snapshot.Version, 7u);
  EXPECT_EQ(Values(first.Snapshot.Fields), (Ints{{"a", 1}, {"b", 2}, {"c", 3}}));

  // Schema and identity are carried, not compared: only b changed.
  Snapshot next = Snap(8, {{"a", 1}, {"b", 20}, {"c", 3}});
  next.Fields["a"].Identity = Aid(99).Canonical();
  store.Publish(kActor, next);
  Update delta = Next(sub);
  EXPECT_EQ(delta.Kind, kUpdateDelta);
  EXPECT_EQ(delta.Version, 8u);
  EXPECT_EQ(delta.PrevVersion, 7u);
  EXPECT_EQ(Values(delta.Delta), (Ints{{"b", 20}}));

  // A component that disappears is not reported; a publish without changes
  // still makes a delta.
  store.Publish(kActor, Snap(9, {{"a", 1}}));
  Update empty = Next(sub);
  EXPECT_EQ(empty.Version, 9u);
  EXPECT_TRUE(empty.Delta.empty());
}

TEST(StoreTest, VersionZeroIsStoredButNotSent) {
  StoreImpl store;
  auto sub = MustWatch(store);
  store.Publish(kActor, Snap(0, {{"a", 1}}));
  ASSERT_TRUE(store.Get(kActor).has_value());
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"a", 1}}));

  store.Publish(kActor, Snap(1, {{"a", 1}, {"b", 2}}));
  Update u = Next(sub);  // the version-0 publish never arrived
  EXPECT_EQ(u.Version, 1u);
  EXPECT_EQ(u.PrevVersion, 0u);
  EXPECT_EQ(Values(u.Delta), (Ints{{"b", 2}}));
}

TEST(StoreTest, ReadersGetCopies) {
  StoreImpl store;
  EXPECT_FALSE(store.Get(kActor).has_value());
  store.Publish(kActor, Snap(1, {}));
  EXPECT_FALSE(store.Get(kActor).has_value());
  EXPECT_FALSE(store.Has(kActor));

  store.Publish(kActor, Snap(2, {{"a", 1}}));
  EXPECT_TRUE(store.Has(kActor));
  EXPECT_FALSE(store.GetField(kActor, "missing").has_value());
  std::optional<ViewProjection> view = store.GetField(kActor, "a");
  ASSERT_TRUE(view.has_value());
  view->Fields["value"] = Any(std::int64_t{100});
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"a", 1}}));
}

TEST(StoreTest, SharedSnapshotIsOneObjectUntilTheNextPublish) {
  StoreImpl store;
  EXPECT_EQ(store.GetShared(kActor), nullptr);
  store.Publish(kActor, Snap(1, {}));
  EXPECT_EQ(store.GetShared(kActor), nullptr);  // no component

  store.Publish(kActor, Snap(2, {{"a", 1}}));
  std::shared_ptr<const Snapshot> first = store.GetShared(kActor);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(store.GetShared(kActor), first);  // nothing published: the same object

  // A publish of equal views is still a new object, and the one a reader
  // holds keeps what it had.
  store.Publish(kActor, Snap(3, {{"a", 1}}));
  std::shared_ptr<const Snapshot> second = store.GetShared(kActor);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  store.Publish(kActor, Snap(4, {{"a", 5}}));
  EXPECT_EQ(first->Version, 2u);
  EXPECT_EQ(Values(first->Fields), (Ints{{"a", 1}}));
  EXPECT_EQ(Values(store.GetShared(kActor)->Fields), (Ints{{"a", 5}}));
}

TEST(StoreTest, SinceVersionReplaysOrReportsAGap) {
  struct Case {
    std::uint64_t since;
    std::vector<std::string> kinds;
    std::vector<std::uint64_t> versions;
  };
  const Case cases[] = {
      {5, {"gap_too_large", "full_snapshot"}, {73, 73}},
      {70, {"delta", "delta", "delta"}, {71, 72, 73}},
      // More deltas than a watcher's queue takes: the snapshot instead.
      {50, {"gap_too_large", "full_snapshot"}, {73, 73}},
      {57, std::vector<std::string>(16, "delta"), {58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73}},
      {0, {"full_snapshot"}, {73}},
      {73, {"delta"}, {74}},  // current: nothing until the next publish
  };
  StoreImpl store(64);
  for (std::uint64_t v = 10; v <= 73; ++v) store.Publish(kActor, Snap(v, {{"a", static_cast<std::int64_t>(v)}}));

  for (const Case& c : cases) {
    auto sub = MustWatch(store, {WithSinceVersion(c.since)});
    if (c.since == 73) store.Publish(kActor, Snap(74, {{"a", 74}}));
    std::vector<std::string> kinds;
    std::vector<std::uint64_t> versions;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      Update u = Next(sub);
      kinds.push_back(u.Kind);
      versions.push_back(u.Version);
      if (u.Kind != kUpdateDelta) {
        EXPECT_EQ(Values(u.Snapshot.Fields), (Ints{{"a", 73}})) << c.since;
      }
    }
    EXPECT_EQ(kinds, c.kinds) << c.since;
    EXPECT_EQ(versions, c.versions) << c.since;
  }
}

// Once the deltas are let go (the program rests), a watcher from an
// earlier version is sent the snapshot, and one that is current only what
// is published next, which every watcher gets as before.
TEST(StoreTest, ReleasedDeltasAnswerWithTheSnapshot) {
  StoreImpl store(64);
  for (std::uint64_t v = 10; v <= 20; ++v) store.Publish(kActor, Snap(v, {{"a", static_cast<std::int64_t>(v)}}));
  store.ReleaseDeltas();

  auto behind = MustWatch(store, {WithSinceVersion(15)});
  for (const std::string_view kind : {kUpdateGapTooLarge, kUpdateFullSnapshot}) {
    const Update u = Next(behind);
    EXPECT_EQ(u.Kind, kind);
    EXPECT_EQ(Values(u.Snapshot.Fields), (Ints{{"a", 20}}));
  }
  auto current = MustWatch(store, {WithSinceVersion(20)});
  store.Publish(kActor, Snap(21, {{"a", 21}}));
  for (const auto& sub : {behind, current}) {
    const Update u = Next(sub);
    EXPECT_EQ(u.Kind, kUpdateDelta);
    EXPECT_EQ(u.Version, 21u);
    EXPECT_EQ(Values(u.Delta), (Ints{{"a", 21}}));
  }
}

TEST(StoreTest, FullQueueLosesUpdatesWithoutBlocking) {
  StoreImpl store;
  auto sub = MustWatch(store);
  for (std::uint64_t v = 1; v <= 20; ++v) store.Publish(kActor, Snap(v, {{"a", static_cast<std::int64_t>(v)}}));
  for (std::uint64_t v = 1; v <= 16; ++v) EXPECT_EQ(Next(sub).Version, v);

  store.Publish(kActor, Snap(21, {{"a", 21}}));
  Update u = Next(sub);  // 17 to 20 are gone
  EXPECT_EQ(u.Version, 21u);
  EXPECT_EQ(u.PrevVersion, 20u);
}

TEST(StoreTest, DeleteAndCloseEndWatches) {
  StoreImpl store;
  store.Publish(kActor, Snap(1, {{"a", 1}}));
  auto sub = MustWatch(store);
  auto other = *store.Watch(Aid(2));
  store.Delete(kActor);
  EXPECT_FALSE(store.Has(kActor));
  EXPECT_FALSE(store.HasSubscribers(kActor));
  EXPECT_TRUE(sub->Done().IsSet());
  EXPECT_TRUE(IsEOF(sub->Recv()));  // even with the full snapshot queued
  EXPECT_FALSE(other->Done().IsSet());

  store.Close();
  EXPECT_TRUE(other->Done().IsSet());
  EXPECT_FALSE(store.HasSubscribers(Aid(2)));

  // Closing a watcher takes it off its actor's list; again is harmless.
  auto late = MustWatch(store);
  EXPECT_TRUE(store.HasSubscribers(kActor));
  EXPECT_TRUE(late->Close().has_value());
  EXPECT_TRUE(late->Close().has_value());
  EXPECT_FALSE(store.HasSubscribers(kActor));
}

TEST(StoreTest, BatchesFoldIntoOneDelta) {
  concurrency::testing::FakeClock clock;
  StoreImpl store(0, clock);
  store.Publish(kActor, Snap(4, {{"A", 0}, {"B", 0}}));
  auto sub = MustWatch(store, {WithBatchTimeout(50ms)});
  EXPECT_EQ(Next(sub).Kind, kUpdateFullSnapshot);  // first updates are not batched

  store.Publish(kActor, Snap(5, {{"A", 5}, {"B", 0}}));
  store.Publish(kActor, Snap(6, {{"A", 5}, {"B", 6}}));
  clock.Advance(40ms);
  store.Publish(kActor, Snap(7, {{"A", 7}, {"B", 6}}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(10ms);  // 50 ms after delta 5, not after delta 7
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Update u = Next(sub);
  EXPECT_EQ(u.Kind, kUpdateDelta);
  EXPECT_EQ(u.Version, 7u);
  EXPECT_EQ(u.PrevVersion, 4u);
  EXPECT_EQ(Values(u.Delta), (Ints{{"A", 7}, {"B", 6}}));

  // The next delta starts a batch of its own.
  store.Publish(kActor, Snap(8, {{"A", 8}, {"B", 6}}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(50ms);
  u = Next(sub);
  EXPECT_EQ(u.Version, 8u);
  EXPECT_EQ(u.PrevVersion, 7u);
  EXPECT_EQ(Values(u.Delta), (Ints{{"A", 8}}));
}

TEST(StoreTest, ClosingDropsThePendingBatch) {
  concurrency::testing::FakeClock clock;
  StoreImpl store(0, clock);
  auto sub = MustWatch(store, {WithBatchTimeout(50ms)});
  store.Publish(kActor, Snap(1, {{"A", 1}}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  ASSERT_TRUE(sub->Close().has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(100ms);
  EXPECT_TRUE(IsEOF(sub->Recv()));
}

// Publishers, batch timers, readers and closes on several threads; run under
// ThreadSanitizer. Whatever is lost, a reader sees versions only go up.
TEST(StoreTest, ConcurrentPublishWatchAndClose) {
  StoreImpl store;
  std::vector<std::shared_ptr<UpdateSubscription>> subs{MustWatch(store), MustWatch(store, {WithBatchTimeout(1ms)})};
  std::vector<std::thread> readers;
  for (const auto& sub : subs) {
    readers.emplace_back([sub] {
      std::uint64_t last = 0;
      for (auto u = sub->Recv(); u.has_value(); u = sub->Recv()) {
        EXPECT_GT(u->Version, last);
        EXPECT_LT(u->PrevVersion, u->Version);
        last = u->Version;
      }
    });
  }
  std::thread publisher([&] {
    for (std::uint64_t v = 1; v <= 2000; ++v) {
      store.Publish(kActor, Snap(v, {{"a", static_cast<std::int64_t>(v % 7)}}));
      if (v % 500 == 0) (void)store.Get(kActor);
    }
  });
  publisher.join();
  for (const auto& sub : subs) (void)sub->Close();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(store.HasSubscribers(kActor));
}

// A batch taken by its timer and a later delta must reach the watcher in
// the order they were published, however the timer thread and the
// publisher interleave.
TEST(StoreTest, BatchFlushesNeverOvertakeLaterDeltas) {
  concurrency::testing::FakeClock clock;
  StoreImpl store(kDefaultDeltaCap, clock);
  auto batched = MustWatch(store, {WithBatchTimeout(1ms)});
  std::atomic<bool> publishing{true};
  std::thread timers([&] {
    while (publishing.load()) clock.Advance(1ms);
  });
  std::thread reader([&] {
    std::uint64_t last = 0;
    for (auto u = batched->Recv(); u.has_value(); u = batched->Recv()) {
      EXPECT_GT(u->Version, last);
      last = u->Version;
    }
  });
  for (std::uint64_t v = 1; v <= 3000; ++v) store.Publish(kActor, Snap(v, {{"a", static_cast<std::int64_t>(v)}}));
  publishing.store(false);
  timers.join();
  clock.Advance(1ms);
  (void)batched->Close();
  reader.join();
}

// A clock whose timers call back into the store, as a watcher's batch timer
// may lead anywhere: the store must not hold its lock while it delivers.
class ReentrantClock final : public concurrency::Clock {
 public:
  zarvo::base::Time Now() const override { return inner_.Now(); }
  concurrency::MonoTime MonotonicNow() const override { return inner_.MonotonicNow(); }
  void Sleep(concurrency::Duration d) override { inner_.Sleep(d); }
  concurrency::Timer AfterFunc(concurrency::Duration d, concurrency::Job fn) override {
    if (store != nullptr) {
      // On another thread, so that a store lock held here fails the test
      // instead of hanging it.
      std::packaged_task<bool()> read([this] { return store->Has(kActor); });
      std::future<bool> done = read.get_future();
      std::thread(std::move(read)).detach();
      reentered = done.wait_for(10s) == std::future_status::ready;
    }
    return inner_.AfterFunc(d, std::move(fn));
  }
  StoreImpl* store = nullptr;
  bool reentered = false;

 private:
  concurrency::testing::FakeClock inner_;
};

TEST(StoreTest, DeliversOutsideTheStoreLock) {
  ReentrantClock clock;
  StoreImpl store(kDefaultDeltaCap, clock);
  clock.store = &store;
  auto batched = MustWatch(store, {WithBatchTimeout(1ms)});
  store.Publish(kActor, Snap(1, {{"a", 1}}));  // starts a batch: arms a timer
  EXPECT_TRUE(clock.reentered);
  clock.store = nullptr;
}

// What the watchers of an actor read together: every component as soon as
// one of them names none.
TEST(StoreTest, ObserveJoinsWhatTheWatchersName) {
  StoreImpl store;
  EXPECT_FALSE(store.Observe(kActor).has_value());
  auto ab = MustWatch(store, {WithComponents({"b", "a", "b"})});
  auto bc = MustWatch(store, {WithComponents({"c", "b"})});
  std::optional<StoreImpl::Observation> seen = store.Observe(kActor);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->interest.all);
  EXPECT_THAT(seen->interest.components, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(seen->interest.Covers("c"));
  EXPECT_FALSE(seen->interest.Covers("d"));

  auto everything = MustWatch(store);
  EXPECT_TRUE(store.Observe(kActor)->interest.all);
  (void)everything->Close();
  EXPECT_THAT(store.Observe(kActor)->interest.components, ElementsAre("a", "b", "c"));
  (void)ab->Close();
  EXPECT_THAT(store.Observe(kActor)->interest.components, ElementsAre("b", "c"));
  (void)bc->Close();
  EXPECT_FALSE(store.Observe(kActor).has_value());
}

// While every watcher names its components, nothing else of the actor is
// kept: what no watcher reads any longer goes from the snapshot at once, so
// that no read answers a copy that nobody keeps fresh, and the trim is
// counted for the publisher.
TEST(StoreTest, WhatNoWatcherReadsLeavesTheSnapshot) {
  StoreImpl store;
  auto everything = MustWatch(store);
  store.Publish(kActor, Snap(1, {{"a", 1}, {"b", 2}, {"c", 3}}));
  (void)Next(everything);

  auto narrow = MustWatch(store, {WithComponents({"a"})});
  Update first = Next(narrow);
  EXPECT_EQ(first.Kind, kUpdateFullSnapshot);
  EXPECT_EQ(Values(first.Snapshot.Fields), (Ints{{"a", 1}}));
  EXPECT_TRUE(first.Snapshot.Partial);
  // A watcher of everything still reads it all: nothing is trimmed.
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_FALSE(store.Partial(kActor));
  const std::uint64_t trims = store.Observe(kActor)->trims;

  (void)everything->Close();
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"a", 1}}));
  EXPECT_FALSE(store.GetField(kActor, "b").has_value());
  EXPECT_TRUE(store.Partial(kActor));
  EXPECT_EQ(store.Get(kActor)->Version, 1u);
  EXPECT_EQ(store.Observe(kActor)->trims, trims + 1);

  // A narrowed publish replaces it; once nobody watches, it stays.
  store.Publish(kActor, Snapshot{kActor, {{"a", View(5)}}, 2, true});
  EXPECT_EQ(Values(Next(narrow).Delta), (Ints{{"a", 5}}));
  (void)narrow->Close();
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"a", 5}}));
  EXPECT_TRUE(store.Partial(kActor));

  // A narrow watcher arriving at a whole snapshot trims it too.
  store.Publish(kActor, Snap(3, {{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(store.Partial(kActor));
  auto late = MustWatch(store, {WithComponents({"b"})});
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"b", 2}}));
  EXPECT_EQ(Values(Next(late).Snapshot.Fields), (Ints{{"b", 2}}));

  // A publisher that saw a watcher of everything, which left before the
  // publish arrived: what only that watcher read does not stay behind.
  const std::uint64_t before = store.Observe(kActor)->trims;
  store.Publish(kActor, Snap(4, {{"a", 7}, {"b", 8}}));
  EXPECT_EQ(Values(Next(late).Delta), (Ints{{"a", 7}, {"b", 8}}));
  EXPECT_EQ(Values(store.Get(kActor)->Fields), (Ints{{"b", 8}}));
  EXPECT_FALSE(store.GetField(kActor, "a").has_value());
  EXPECT_TRUE(store.Partial(kActor));
  EXPECT_EQ(store.Get(kActor)->Version, 4u);
  EXPECT_EQ(store.Observe(kActor)->trims, before + 1);
}

}  // namespace
}  // namespace wendrel::projection
