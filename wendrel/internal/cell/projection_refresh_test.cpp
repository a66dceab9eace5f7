#include "wendrel/internal/cell/projection_refresh.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/handler.h"
#include "wendrel/internal/cell/testing/context_fakes.h"

namespace ptest {
struct Stats {
  std::int64_t Calls = 0;
  std::string Last;
};
ZARVO_RECORD(Stats, "ptest", ZARVO_FIELD(Calls, "Calls", "json:\"calls\""), ZARVO_FIELD(Last, "Last", ""));
}  // namespace ptest

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test doubles

// An actor with two components, Title and Stats, each with a change counter
// that its handlers move under the actor's lock.
class Doc final : public actor::Base, public projection::ComponentSource {
 public:
  void SetTitle(std::string title) {
    std::lock_guard<std::mutex> lk(mu_);
    title_ = std::move(title);
    ++title_changes_;
  }
  void Touch(std::string last) {
    std::lock_guard<std::mutex> lk(mu_);
    ++stats_.Calls;
    stats_.Last = std::move(last);
    ++stats_changes_;
  }
  void FailStats() { fail_stats_ = true; }
  int StatsReads() const { return stats_reads_.load(); }

  std::vector<projection::DeclaredComponent> Components() override {
    return {projection::DeclareValue("Title", actor::kVisibilityPublic, &title_, [this] { return title_changes_; }),
            projection::DeclaredComponent{"Stats", actor::kVisibilityAdmin,
                                          [this]() -> zb::Result<zs::Any> {
                                            ++stats_reads_;
                                            if (fail_stats_) throw std::runtime_error("boom");
                                            return projection::SnapshotValue(zs::TypeOf<ptest::Stats>(), &stats_);
                                          },
                                          [this] { return stats_changes_; }}};
  }
  void ReadComponents(const std::function<void()>& read) override {
    std::lock_guard<std::mutex> lk(mu_);
    read();
  }
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    // A stateless handler: it runs beside everything else, and so changes
    // the state only under the lock the projection reads under.
    return ctx->Register("doc.touch", [this](actor::PureContextPtr, std::string who) { Touch(std::move(who)); });
  }
  std::string Type() const override { return "doc"; }

 private:
  std::mutex mu_;
  std::string title_ = "draft";
  ptest::Stats stats_;
  std::uint64_t title_changes_ = 0;
  std::uint64_t stats_changes_ = 0;
  std::atomic<bool> fail_stats_{false};
  std::atomic<int> stats_reads_{0};
};

struct Rig {
  std::shared_ptr<Doc> doc = std::make_shared<Doc>();
  std::shared_ptr<ProjectionRefresh> refresh = std::make_shared<ProjectionRefresh>();
  TestCell t{TestCellOptions{.actor = doc, .projection = refresh}};

  Rig() { refresh->ActorStarted(*t.cell); }
  RefreshResult Refresh() { return refresh->ApplyProjectionIfObserved(*t.cell); }
  std::shared_ptr<projection::UpdateSubscription> Watch() {
    auto w = t.projections->Watch(t.self->ID());
    return w ? *w : nullptr;
  }
};

std::vector<std::string> Keys(const projection::ComponentViews& views) {
  std::vector<std::string> out;
  for (const auto& [k, v] : views) out.push_back(k);
  return out;
}

TEST(ProjectionRefresh, UnwatchedActorsPublishNothing) {
  Rig rig;
  rig.doc->SetTitle("changed");
  RefreshResult r = rig.Refresh();
  EXPECT_FALSE(r.Published);
  EXPECT_EQ(r.Version, 0u);
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(rig.t.projections->Has(rig.t.self->ID()));
  EXPECT_EQ(rig.doc->StatsReads(), 0);
}

TEST(ProjectionRefresh, PublishesOnlyWhatChanged) {
  Rig rig;
  auto watch = rig.Watch();
  ASSERT_NE(watch, nullptr);
  rig.doc->Touch("ana");

  RefreshResult first = rig.Refresh();
  EXPECT_TRUE(first.Published);
  EXPECT_EQ(first.Version, 1u);
  auto u1 = watch->Recv();
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->Version, 1u);
  EXPECT_EQ(Keys(u1->Delta), (std::vector<std::string>{"stats", "title"}));
  EXPECT_EQ(*u1->Delta.at("title").Fields.at("value").Get<std::string>(), "draft");
  EXPECT_EQ(*u1->Delta.at("stats").Fields.at("calls").Get<std::int64_t>(), 1);
  EXPECT_EQ(*u1->Delta.at("stats").Fields.at("last").Get<std::string>(), "ana");

  // Nothing moved: nothing is read again, nothing is published.
  const int reads = rig.doc->StatsReads();
  RefreshResult idle = rig.Refresh();
  EXPECT_FALSE(idle.Published);
  EXPECT_EQ(idle.Version, 1u);
  EXPECT_EQ(rig.doc->StatsReads(), reads);

  rig.doc->SetTitle("final");
  RefreshResult second = rig.Refresh();
  EXPECT_TRUE(second.Published);
  EXPECT_EQ(second.Version, 2u);
  auto u2 = watch->Recv();
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->Version, 2u);
  EXPECT_EQ(u2->PrevVersion, 1u);
  EXPECT_EQ(Keys(u2->Delta), std::vector<std::string>{"title"});
  EXPECT_EQ(rig.doc->StatsReads(), reads);
  // The store holds the whole snapshot.
  EXPECT_EQ(Keys(rig.t.projections->Get(rig.t.self->ID())->Fields), (std::vector<std::string>{"stats", "title"}));
}

// A watcher that names the components it reads makes the refresh read and
// publish only those: the others are never snapshotted for it.
TEST(ProjectionRefresh, AWatcherNamingOneComponentGetsOnlyThatOne) {
  Rig rig;
  auto watch = rig.t.projections->Watch(rig.t.self->ID(), {projection::WithComponents({"title"})});
  ASSERT_TRUE(watch);
  rig.doc->Touch("ana");
  rig.doc->SetTitle("named");

  RefreshResult r = rig.Refresh();
  EXPECT_TRUE(r.Published);
  auto u = (*watch)->Recv();
  ASSERT_TRUE(u);
  EXPECT_EQ(Keys(u->Delta), std::vector<std::string>{"title"});
  EXPECT_EQ(*u->Delta.at("title").Fields.at("value").Get<std::string>(), "named");
  std::optional<projection::Snapshot> held = rig.t.projections->Get(rig.t.self->ID());
  ASSERT_TRUE(held);
  EXPECT_EQ(Keys(held->Fields), std::vector<std::string>{"title"});
  EXPECT_TRUE(held->Partial);

  // Stats moves at every call, and is still never read.
  rig.doc->Touch("bob");
  rig.doc->SetTitle("again");
  EXPECT_TRUE(rig.Refresh().Published);
  EXPECT_EQ(rig.doc->StatsReads(), 0);
}

// A watcher of everything that arrives beside a narrow one gets every
// component fresh, also one whose counter has not moved since it was last
// read; once it leaves, the store keeps only what the narrow watcher reads,
// and the next watcher of everything gets it all again.
TEST(ProjectionRefresh, AFullWatchAfterANarrowedRefreshIsFresh) {
  Rig rig;
  auto narrow = rig.t.projections->Watch(rig.t.self->ID(), {projection::WithComponents({"title"})});
  ASSERT_TRUE(narrow);
  rig.doc->Touch("ana");
  ASSERT_TRUE(rig.Refresh().Published);
  EXPECT_EQ(rig.doc->StatsReads(), 0);

  auto stats_of = [&]() -> std::string {
    std::optional<projection::ViewProjection> v = rig.t.projections->GetField(rig.t.self->ID(), "stats");
    return v ? *v->Fields.at("last").Get<std::string>() : "(none)";
  };
  for (int round = 0; round < 2; ++round) {
    auto full = rig.Watch();
    ASSERT_NE(full, nullptr);
    RefreshResult r = rig.Refresh();
    EXPECT_TRUE(r.Published) << round;
    EXPECT_EQ(stats_of(), "ana") << round;
    EXPECT_FALSE(rig.t.projections->Partial(rig.t.self->ID())) << round;
    (void)full->Close();
    // No refresh keeps the stats fresh now: the store lets them go at once.
    EXPECT_EQ(stats_of(), "(none)") << round;
  }
  // A refresh for the narrow watcher alone reads no stats again.
  const int reads = rig.doc->StatsReads();
  rig.Refresh();
  EXPECT_EQ(rig.doc->StatsReads(), reads);
  EXPECT_EQ(stats_of(), "(none)");
}

TEST(ProjectionRefresh, AFaultingSnapshotPublishesNothing) {
  Rig rig;
  auto watch = rig.Watch();
  rig.doc->Touch("ana");
  ASSERT_TRUE(rig.Refresh().Published);
  rig.doc->FailStats();
  rig.doc->Touch("bob");
  RefreshResult r = rig.Refresh();
  EXPECT_FALSE(r.Published);
  EXPECT_EQ(r.Version, 1u);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "projection panic: boom");
  EXPECT_EQ(rig.t.projections->Get(rig.t.self->ID())->Version, 1u);
}

TEST(ProjectionRefresh, ResetStartsTheVersionsOver) {
  Rig rig;
  auto watch = rig.Watch();
  ASSERT_TRUE(rig.Refresh().Published);
  rig.doc->SetTitle("again");
  ASSERT_EQ(rig.Refresh().Version, 2u);
  rig.refresh->Reset(*rig.t.cell);
  rig.refresh->ActorStarted(*rig.t.cell);
  RefreshResult r = rig.Refresh();
  EXPECT_TRUE(r.Published);
  EXPECT_EQ(r.Version, 1u);
}

TEST(ProjectionRefresh, ActorsWithoutComponentsPublishNothing) {
  auto refresh = std::make_shared<ProjectionRefresh>();
  TestCell t({.projection = refresh});
  refresh->ActorStarted(*t.cell);
  auto watch = t.projections->Watch(t.self->ID());
  RefreshResult r = refresh->ApplyProjectionIfObserved(*t.cell);
  EXPECT_FALSE(r.Published);
  EXPECT_FALSE(r.Err);
}

// Stateless calls change the state and refresh it from their own tasks while
// refresh-projection messages arrive on the system lane: everything goes
// through the actor's lock, and the published versions keep growing.
TEST(ProjectionRefresh, RefreshesAfterCallsFromAnyTask) {
  auto doc = std::make_shared<Doc>();
  auto refresh = std::make_shared<ProjectionRefresh>();
  TestCell t({.actor = doc, .projection = refresh});
  auto watch = t.projections->Watch(t.self->ID());
  ASSERT_TRUE(watch);
  t.Start();
  // Few enough that no update overflows the watcher's queue.
  constexpr int kCalls = 6;
  for (int i = 1; i <= kCalls; ++i) {
    t.Call(NewRef(), "doc.touch", static_cast<id::CorID>(i), zs::Any(std::string("c") + std::to_string(i)));
    t.Send(actor::RefreshProjection{});
  }
  t.host->WaitDelivered(kCalls);  // every call answered
  t.Send(actor::RefreshProjection{});
  t.Shutdown();

  std::uint64_t last = 0;
  std::int64_t calls = 0;
  while (auto u = (*watch)->Recv()) {
    EXPECT_GT(u->Version, last);
    last = u->Version;
    if (auto it = u->Delta.find("stats"); it != u->Delta.end()) {
      calls = *it->second.Fields.at("calls").Get<std::int64_t>();
    }
    if (calls == kCalls) break;
  }
  EXPECT_EQ(calls, kCalls);
  std::optional<projection::Snapshot> snap = t.projections->Get(t.self->ID());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Version, refresh->Version());
  EXPECT_EQ(*snap->Fields.at("stats").Fields.at("calls").Get<std::int64_t>(), kCalls);
}

// An actor whose component function calls back into the refresh that reads
// it: the read runs outside the refresh's lock, so it neither deadlocks nor
// corrupts what is published; the nested refresh's snapshot and the outer
// one reach the watcher in version order.
class Reentrant final : public actor::Base, public projection::ComponentSource {
 public:
  std::function<void()> on_read;  // set once the cell exists
  std::vector<projection::DeclaredComponent> Components() override {
    return {projection::DeclaredComponent{"Count",
                                          actor::kVisibilityPublic,
                                          [this]() -> zb::Result<zs::Any> {
                                            if (on_read) on_read();
                                            return zs::Any(std::int64_t{++reads_});
                                          },
                                          {}}};
  }
  void ReadComponents(const std::function<void()>& read) override { read(); }
  std::string Type() const override { return "reentrant"; }

 private:
  std::atomic<std::int64_t> reads_{0};
};

TEST(ProjectionRefresh, AComponentThatReentersTheRefreshDoesNotDeadlock) {
  auto actor = std::make_shared<Reentrant>();
  auto refresh = std::make_shared<ProjectionRefresh>();
  TestCell t{TestCellOptions{.actor = actor, .projection = refresh}};
  refresh->ActorStarted(*t.cell);
  auto watch = t.projections->Watch(t.self->ID());
  ASSERT_TRUE(watch);
  int depth = 0;
  std::vector<std::uint64_t> seen_inside;
  actor->on_read = [&] {
    seen_inside.push_back(refresh->Version());
    if (depth++ == 0) {
      EXPECT_TRUE(refresh->ApplyProjectionIfObserved(*t.cell).Published);
    }
  };
  const RefreshResult outer = refresh->ApplyProjectionIfObserved(*t.cell);
  EXPECT_FALSE(outer.Err);
  // The nested refresh installed its read first; the outer one, older, gives
  // way instead of publishing over it.
  EXPECT_EQ(outer.Version, 1u);
  EXPECT_EQ(seen_inside, (std::vector<std::uint64_t>{0, 0}));
  auto first = (*watch)->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, 1u);
  actor->on_read = nullptr;
  EXPECT_EQ(refresh->ApplyProjectionIfObserved(*t.cell).Version, 2u);
  auto second = (*watch)->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Version, 2u);
}

}  // namespace
}  // namespace wendrel::internal::cell
