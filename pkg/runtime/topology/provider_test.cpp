// The topology provider's epochs, history and catch-up, over a stand-in
// source whose graph the tests change.
#include "pkg/runtime/topology/provider.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/runtime/topology/graph_diff.h"
#include "wendrel/concurrency/testing/fake_clock.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

// A world the tests edit; BuildGraph returns it with a fresh Version.
class FakeSource final : public GraphSource {
 public:
  std::vector<ActorNode> ActorList() override {
    std::lock_guard lk(mu_);
    ++lists_;
    return actors_;
  }
  bool ManifestChanged() override {
    std::lock_guard lk(mu_);
    return std::exchange(manifest_changed_, false);
  }
  SharedGraph BuildGraph(const std::vector<ActorNode>& actors, const SharedGraph&) override {
    if (during_build) during_build();
    std::lock_guard lk(mu_);
    ++builds_;
    built_from_ = actors.size();
    domain::UnifiedGraph g = world_;
    g.Version = std::to_string(builds_);
    return ShareGraph(std::move(g));
  }
  void EnsureServiceSubscriptions() override {}
  std::optional<std::uint64_t> TypesGeneration() override {
    std::lock_guard lk(mu_);
    return types_generation_;
  }
  void SetTypesGeneration(std::optional<std::uint64_t> generation) {
    std::lock_guard lk(mu_);
    types_generation_ = generation;
  }
  // Runs at the start of every graph build, outside the source's lock: set
  // before the provider builds on another thread.
  std::function<void()> during_build;
  void Close() override {}
  std::shared_ptr<wendrel::app::App> App() const override { return nullptr; }

  void Edit(const std::function<void(domain::UnifiedGraph&)>& edit) {
    std::lock_guard lk(mu_);
    edit(world_);
  }
  void SetActors(std::vector<ActorNode> actors) {
    std::lock_guard lk(mu_);
    actors_ = std::move(actors);
  }
  void SetManifestChanged() {
    std::lock_guard lk(mu_);
    manifest_changed_ = true;
  }
  int Builds() {
    std::lock_guard lk(mu_);
    return builds_;
  }
  int Lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  // How many actors the last graph build was given.
  std::size_t BuiltFrom() {
    std::lock_guard lk(mu_);
    return built_from_;
  }

 private:
  std::mutex mu_;
  domain::UnifiedGraph world_{.Nodes = {{.ID = "root", .Kind = "runtime", .Label = "runtime", .Status = "running"},
                                        {.ID = "ws", .Kind = "workspace", .Label = "workspace", .Status = "running"}},
                              .Edges = {{.ID = "e:ws", .From = "root", .To = "ws", .Kind = "child"}}};
  std::vector<ActorNode> actors_;
  bool manifest_changed_ = false;
  std::optional<std::uint64_t> types_generation_;
  int builds_ = 0;
  int lists_ = 0;
  std::size_t built_from_ = 0;
};

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    provider_.SetSource(source_);
    provider_.OnEpochChange([this](std::int32_t epoch, const domain::GraphPatch& patch) {
      std::lock_guard lk(mu_);
      epochs_.push_back(epoch);
      last_patch_ = patch;
      EXPECT_EQ(patch.Epoch, epoch);
    });
  }

  // Advances the graph by one epoch: the workspace's label counts up.
  void Step() {
    source_->Edit([n = ++steps_](domain::UnifiedGraph& g) { g.Nodes[1].Label = "ws-" + std::to_string(n); });
    provider_.MarkDirty();
  }
  void StepTo(std::int32_t epoch) {
    while (provider_.CurrentEpoch() < epoch) Step();
  }
  std::vector<std::int32_t> Epochs() {
    std::lock_guard lk(mu_);
    return epochs_;
  }
  static std::vector<std::int32_t> PatchEpochs(const std::vector<domain::GraphPatch>& patches) {
    std::vector<std::int32_t> epochs;
    for (const auto& p : patches) epochs.push_back(p.Epoch);
    return epochs;
  }
  static std::vector<std::int32_t> Range(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> r;
    for (std::int32_t e = from; e <= to; ++e) r.push_back(e);
    return r;
  }

  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  Provider provider_{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); }};
  int steps_ = 0;
  std::mutex mu_;
  std::vector<std::int32_t> epochs_;
  domain::GraphPatch last_patch_;
};

TEST_F(ProviderTest, EnablePushBuildsEpochOneWithEverythingAdded) {
  EXPECT_EQ(provider_.CurrentEpoch(), 0);
  provider_.EnablePush();
  EXPECT_EQ(provider_.CurrentEpoch(), 1);
  EXPECT_EQ(Epochs(), (std::vector<std::int32_t>{1}));
  domain::TopologySyncResp resp = provider_.Sync(0);
  ASSERT_TRUE(resp.Snapshot);
  EXPECT_EQ(resp.Snapshot->Nodes.size(), 2u);
  auto history = provider_.HistoryEntries();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].ChangeCount, 2);
  EXPECT_EQ(provider_.SnapshotEpochs(), (std::vector<std::int32_t>{1}));
  // The listener got the whole patch.
  std::lock_guard lk(mu_);
  EXPECT_EQ(last_patch_.AddedNodes.size(), 2u);
  EXPECT_EQ(last_patch_.AddedEdges.size(), 1u);
  EXPECT_TRUE(last_patch_.RemovedNodes.empty() && last_patch_.UpdatedNodes.empty() && last_patch_.RemovedEdges.empty());
}

TEST_F(ProviderTest, RebuildThatChangesOnlyTheVersionAdvancesNothing) {
  provider_.EnablePush();
  const int builds = source_->Builds();
  provider_.MarkDirty();
  EXPECT_EQ(source_->Builds(), builds + 1);
  EXPECT_EQ(provider_.CurrentEpoch(), 1);
  EXPECT_EQ(Epochs(), (std::vector<std::int32_t>{1}));
}

// With pushes coalesced, a burst of change signals costs one rebuild once
// the wait has passed, a read in between still sees the change at once, and
// the wait grows with what a slow rebuild took.
TEST_F(ProviderTest, CoalescedPushesRebuildOnceForABurst) {
  wendrel::concurrency::testing::FakeClock clock;
  provider_.CoalescePushes(clock, std::chrono::milliseconds(50), std::chrono::seconds(2));
  provider_.EnablePush();
  ASSERT_EQ(provider_.CurrentEpoch(), 1);
  const int builds = source_->Builds();
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_EQ(source_->Builds(), builds);
  EXPECT_EQ(provider_.CurrentEpoch(), 1);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::milliseconds(49));
  EXPECT_EQ(source_->Builds(), builds);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(source_->Builds(), builds + 1);
  EXPECT_EQ(provider_.CurrentEpoch(), 2);
  EXPECT_EQ(Epochs(), (std::vector<std::int32_t>{1, 2}));

  // A read does not wait for the timer; the timer then finds nothing to do.
  // Its wait may have grown with what the first rebuild took in real time
  // (under ThreadSanitizer on a busy machine, more than 50 ms / 16), so the
  // clock goes on by the longest wait.
  Step();
  EXPECT_EQ(provider_.UnifiedGraph().Nodes[1].Label, "ws-6");
  EXPECT_EQ(provider_.CurrentEpoch(), 3);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(provider_.CurrentEpoch(), 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // Closing disarms a waiting rebuild: nothing rebuilds after the stop.
  Step();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  const int before_close = source_->Builds();
  provider_.Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(std::chrono::seconds(5));
  Step();
  EXPECT_EQ(source_->Builds(), before_close);
  EXPECT_EQ(provider_.CurrentEpoch(), 3);
}

TEST_F(ProviderTest, CoalescedPushesWaitLongerAfterASlowRebuild) {
  wendrel::concurrency::testing::FakeClock clock;
  provider_.CoalescePushes(clock, std::chrono::milliseconds(50), std::chrono::seconds(2));
  provider_.EnablePush();
  // A rebuild that takes real time (the fake clock stands still meanwhile).
  source_->Edit([](domain::UnifiedGraph& g) { g.Nodes[1].Label = "slow"; });
  provider_.OnEpochChange(
      [](std::int32_t, const domain::GraphPatch&) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  provider_.MarkDirty();
  clock.Advance(std::chrono::milliseconds(50));
  ASSERT_EQ(provider_.CurrentEpoch(), 2);
  // At least kPushWaitPerRebuild x 30 ms now.
  Step();
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(provider_.CurrentEpoch(), 2);
  clock.Advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(provider_.CurrentEpoch(), 3);
}

TEST_F(ProviderTest, SyncAnswersByTheClientsEpoch) {
  provider_.EnablePush();
  StepTo(5);
  struct Case {
    std::int32_t client;
    bool snapshot;
    std::vector<std::int32_t> patches;
  };
  const std::vector<Case> cases = {{0, true, {1, 2, 3, 4, 5}}, {5, false, {}}, {9, false, {}}, {3, false, {4, 5}}};
  for (const Case& c : cases) {
    domain::TopologySyncResp resp = provider_.Sync(c.client);
    EXPECT_EQ(resp.CurrentEpoch, 5) << c.client;
    EXPECT_EQ(resp.Snapshot.has_value(), c.snapshot) << c.client;
    EXPECT_EQ(PatchEpochs(resp.Patches), c.patches) << c.client;
  }
  // Epoch 0 gets reduced patches: ids of added nodes only, nothing updated.
  domain::TopologySyncResp fresh = provider_.Sync(0);
  EXPECT_EQ(fresh.Patches[0].AddedNodes[0].Label, "");
  EXPECT_FALSE(fresh.Patches[0].AddedNodes[0].ID.empty());
  EXPECT_TRUE(fresh.Patches[4].UpdatedNodes.empty());
  EXPECT_EQ(fresh.Snapshot->Nodes[1].Label, "ws-4");
  // A client further on gets the whole patches.
  domain::TopologySyncResp behind = provider_.Sync(3);
  ASSERT_EQ(behind.Patches[1].UpdatedNodes.size(), 1u);
  EXPECT_EQ(behind.Patches[1].UpdatedNodes[0].Label, "ws-4");
  EXPECT_EQ(behind.Patches[1].Timestamp.size(),
            std::string("2027-01-15T08:00:00").size() + (behind.Patches[1].Timestamp.back() == 'Z' ? 1 : 6));
}

// The history shares the callables and card sections a node keeps from one
// epoch to the next; a client catching up still gets each patch as it was
// sent, whichever part changed at which epoch.
TEST_F(ProviderTest, CatchUpGivesEachPatchAsSentWhateverPartChanged) {
  std::vector<domain::GraphPatch> sent;
  std::mutex sent_mu;
  provider_.OnEpochChange([&](std::int32_t, const domain::GraphPatch& patch) {
    std::lock_guard lk(sent_mu);
    sent.push_back(patch);
  });
  auto section = [](std::string key, std::string value) {
    return domain::TopologyCardSection{.Key = key, .Title = key, .Rows = {{.Label = "row", .Value = value}}};
  };
  source_->Edit([&](domain::UnifiedGraph& g) {
    g.Nodes[1].Interfaces = {{.Name = "ws.a", .Kind = "unary"}};
    g.Nodes[1].Card =
        domain::TopologyCard{.Label = "ws", .DetailSections = {section("basic", "1"), section("callables", "a")}};
  });
  provider_.EnablePush();
  const std::vector<std::function<void(domain::UnifiedGraph&)>> edits = {
      [](domain::UnifiedGraph& g) { g.Nodes[1].Status = "busy"; },
      [&](domain::UnifiedGraph& g) { g.Nodes[1].Card->DetailSections[0] = section("basic", "2"); },
      [](domain::UnifiedGraph& g) { g.Nodes[1].Interfaces.push_back({.Name = "ws.b", .Kind = "unary"}); },
      [&](domain::UnifiedGraph& g) { g.Nodes[1].Card->DetailSections.push_back(section("events", "e")); },
      [](domain::UnifiedGraph& g) { g.Nodes[1].Status = "running"; },
      [](domain::UnifiedGraph& g) { g.Nodes[1].Card->DetailSections.erase(g.Nodes[1].Card->DetailSections.begin()); },
  };
  for (const auto& edit : edits) {
    source_->Edit(edit);
    provider_.MarkDirty();
  }
  ASSERT_EQ(provider_.CurrentEpoch(), 7);
  domain::TopologySyncResp resp = provider_.Sync(1);
  std::lock_guard lk(sent_mu);
  ASSERT_EQ(resp.Patches.size(), 6u);
  for (std::size_t i = 0; i < resp.Patches.size(); ++i) {
    const domain::GraphPatch& want = sent[i + 1];
    const domain::GraphPatch& got = resp.Patches[i];
    EXPECT_EQ(got.Epoch, want.Epoch);
    ASSERT_EQ(got.UpdatedNodes.size(), 1u) << got.Epoch;
    EXPECT_TRUE(NodesEqual(got.UpdatedNodes[0], want.UpdatedNodes[0])) << got.Epoch;
  }
}

TEST_F(ProviderTest, HistoryKeepsTheNewestFiveHundredPatches) {
  provider_.EnablePush();
  StepTo(501);
  auto history = provider_.HistoryEntries();
  ASSERT_EQ(history.size(), kMaxPatches);
  EXPECT_EQ(history.front().Epoch, 2);
  EXPECT_EQ(history.back().Epoch, 501);
}

TEST_F(ProviderTest, SixthSnapshotDropsTheOldestAndItsPatches) {
  provider_.EnablePush();
  StepTo(1001);
  EXPECT_EQ(provider_.SnapshotEpochs(), (std::vector<std::int32_t>{201, 401, 601, 801, 1001}));
  auto history = provider_.HistoryEntries();
  EXPECT_EQ(history.front().Epoch, 502);
  EXPECT_EQ(history.back().Epoch, 1001);
}

// A client too far behind for the patches gets a snapshot that the returned
// patches continue without a gap, and replaying them gives the current graph.
TEST_F(ProviderTest, FarBehindClientCatchesUpWithoutGaps) {
  provider_.EnablePush();
  StepTo(1100);
  for (std::int32_t client : {1, 300, 450, 580}) {
    domain::TopologySyncResp resp = provider_.Sync(client);
    ASSERT_TRUE(resp.Snapshot) << client;
    domain::UnifiedGraph g = *resp.Snapshot;
    std::int32_t epoch = resp.Patches.empty() ? 1100 : resp.Patches.front().Epoch - 1;
    for (const domain::GraphPatch& p : resp.Patches) {
      ASSERT_EQ(p.Epoch, epoch + 1) << client;
      epoch = p.Epoch;
      for (const auto& n : p.UpdatedNodes) {
        for (auto& held : g.Nodes) {
          if (held.ID == n.ID) held = n;
        }
      }
    }
    EXPECT_EQ(epoch, 1100) << client;
    EXPECT_TRUE(GraphsEqual(g, provider_.UnifiedGraph())) << client;
  }
  // Still within the patches: no snapshot.
  EXPECT_FALSE(provider_.Sync(700).Snapshot);
}

TEST_F(ProviderTest, EdgeOnlyPatchCountsNoChanges) {
  provider_.EnablePush();
  source_->Edit(
      [](domain::UnifiedGraph& g) { g.Edges.push_back({.ID = "e:x", .From = "root", .To = "ws", .Kind = "call"}); });
  provider_.MarkDirty();
  ASSERT_EQ(provider_.CurrentEpoch(), 2);
  EXPECT_EQ(provider_.HistoryEntries().back().ChangeCount, 0);
}

TEST(ProviderWithoutSourceTest, AnswersFromTheEmptyState) {
  Provider provider;
  domain::TopologySyncResp resp = provider.Sync(0);
  EXPECT_EQ(resp.CurrentEpoch, 0);
  ASSERT_TRUE(resp.Snapshot);
  EXPECT_TRUE(resp.Snapshot->Nodes.empty());
  EXPECT_FALSE(provider.Sync(3).Snapshot);
  EXPECT_TRUE(provider.Snapshot().empty());
  provider.EnablePush();
  EXPECT_EQ(provider.CurrentEpoch(), 0);
}

TEST_F(ProviderTest, WithoutPushSignalsOnlyMarkAndNotify) {
  int changes = 0;
  provider_.OnChange([&] { ++changes; });
  Step();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(source_->Builds(), 0);
  EXPECT_EQ(provider_.CurrentEpoch(), 0);  // never builds
  provider_.EnablePush();
  Step();
  EXPECT_EQ(provider_.CurrentEpoch(), 2);
  EXPECT_EQ(changes, 2);
}

TEST_F(ProviderTest, SnapshotRebuildsTheListOnlyWhenSomethingChanged) {
  source_->SetActors({{.ID = "a", .Label = "workspace", .Kind = "workspace"}});
  EXPECT_EQ(provider_.Snapshot().size(), 1u);
  EXPECT_EQ(provider_.Snapshot().size(), 1u);
  EXPECT_EQ(source_->Lists(), 1);
  source_->SetManifestChanged();
  provider_.Snapshot();
  EXPECT_EQ(source_->Lists(), 2);
  // The list rebuild does not consume the graph's pending change.
  provider_.EnablePush();
  EXPECT_EQ(provider_.CurrentEpoch(), 1);
}

// After a change of the actors one list serves the readers and the graph,
// whichever reads first; a change between the two makes the second read
// the actors again, and the graph shows the list it read.
TEST_F(ProviderTest, ReadersAndTheGraphShareTheListOfOneChange) {
  source_->SetActors({{.ID = "a", .Label = "workspace", .Kind = "workspace"}});
  provider_.MarkDirty();
  EXPECT_EQ(provider_.Snapshot().size(), 1u);
  (void)provider_.UnifiedGraph();
  EXPECT_EQ(source_->Lists(), 1) << "the graph walked the actors again";

  source_->SetActors(
      {{.ID = "a", .Label = "workspace", .Kind = "workspace"}, {.ID = "b", .Label = "agent", .Kind = "agent"}});
  provider_.MarkDirty();
  (void)provider_.UnifiedGraph();
  EXPECT_EQ(provider_.Snapshot().size(), 2u);
  EXPECT_EQ(source_->Lists(), 2);

  source_->SetActors({{.ID = "c", .Label = "agent", .Kind = "agent"}});
  provider_.MarkDirty();
  EXPECT_EQ(provider_.Snapshot().size(), 1u);
  source_->SetActors({{.ID = "c", .Label = "agent", .Kind = "agent"}, {.ID = "d", .Label = "agent", .Kind = "agent"}});
  provider_.MarkDirty();
  (void)provider_.UnifiedGraph();
  EXPECT_EQ(source_->Lists(), 4) << "a list older than the last change was taken";
  EXPECT_EQ(provider_.Snapshot().size(), 2u);
  EXPECT_EQ(source_->Lists(), 4);
}

// A state signal, the one every agent turn gives, rebuilds the graph from
// the list the last build read; only a change of the actors, or of the
// manifest, reads the list again.
TEST_F(ProviderTest, StateSignalsRebuildTheGraphFromTheListItHas) {
  source_->SetActors({{.ID = "a", .Label = "workspace", .Kind = "workspace"}});
  provider_.EnablePush();
  ASSERT_EQ(source_->Lists(), 1);
  const int builds = source_->Builds();
  for (int i = 1; i <= 3; ++i) {
    source_->Edit([i](domain::UnifiedGraph& g) { g.Nodes[1].Status = "busy-" + std::to_string(i); });
    provider_.MarkStateDirty();
    EXPECT_EQ(provider_.CurrentEpoch(), 1 + i);
  }
  EXPECT_EQ(source_->Builds(), builds + 3);
  EXPECT_EQ(source_->Lists(), 1) << "a state change read the actor list again";
  EXPECT_EQ(provider_.Snapshot().size(), 1u);
  EXPECT_EQ(source_->Lists(), 1);

  source_->SetActors(
      {{.ID = "a", .Label = "workspace", .Kind = "workspace"}, {.ID = "b", .Label = "agent", .Kind = "agent"}});
  provider_.MarkDirty();
  EXPECT_EQ(source_->Lists(), 2);
  EXPECT_EQ(provider_.Snapshot().size(), 2u) << "the graph's new list is the snapshot's";
  EXPECT_EQ(source_->Lists(), 2);

  // A manifest change a reader found reaches the graph: it is built from
  // the list read for that change, not from the one it had.
  source_->SetActors({{.ID = "a", .Label = "workspace", .Kind = "workspace"},
                      {.ID = "b", .Label = "agent", .Kind = "agent"},
                      {.ID = "c", .Label = "agent", .Kind = "agent"}});
  source_->SetManifestChanged();
  provider_.Snapshot();
  EXPECT_EQ(source_->Lists(), 3);
  provider_.MarkStateDirty();
  EXPECT_EQ(source_->BuiltFrom(), 3u) << "the graph missed the manifest's change";
  EXPECT_EQ(source_->Lists(), 3) << "the reader's list was not taken";
}

// A reader that arrives while the graph of a change is being built gets the
// list that build read, never the one from before the change.
TEST_F(ProviderTest, AReaderDuringARebuildSeesTheChangedActors) {
  source_->SetActors({{.ID = "a", .Label = "workspace", .Kind = "workspace"}});
  ASSERT_EQ(provider_.Snapshot().size(), 1u);
  source_->SetActors(
      {{.ID = "a", .Label = "workspace", .Kind = "workspace"}, {.ID = "b", .Label = "agent", .Kind = "agent"}});
  provider_.MarkDirty();
  std::size_t seen = 0;
  source_->during_build = [&] { seen = provider_.SharedSnapshot()->size(); };
  (void)provider_.UnifiedGraph();
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(provider_.Snapshot().size(), 2u);
}

// Readers of an unchanged list share one list instead of a copy each.
TEST_F(ProviderTest, SharedSnapshotsAreOneList) {
  source_->SetActors({{.ID = "a", .Label = "workspace", .Kind = "workspace"}});
  const auto first = provider_.SharedSnapshot();
  const auto second = provider_.SharedSnapshot();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(source_->Lists(), 1);
}

// Signals from many tasks at once: every change ends up in the graph, and
// the epochs the listeners saw rise by one without repeats.
TEST_F(ProviderTest, ConcurrentSignalsLoseNoChange) {
  provider_.EnablePush();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        source_->Edit([&](domain::UnifiedGraph& g) {
          g.Nodes.push_back({.ID = "n" + std::to_string(t) + "-" + std::to_string(i), .Kind = "actor"});
        });
        provider_.MarkDirty();
        provider_.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(provider_.UnifiedGraph().Nodes.size(), 2u + kThreads * kEach);
  std::vector<std::int32_t> seen = Epochs();
  EXPECT_EQ(seen, Range(1, static_cast<std::int32_t>(seen.size())));
  EXPECT_EQ(provider_.CurrentEpoch(), static_cast<std::int32_t>(seen.size()));
}

// The callables map is kept while the source says the live types are the
// same (one more agent of a live kind), and built afresh from a new list
// when they moved or when the source cannot tell.
TEST_F(ProviderTest, KeepsTheCallablesWhileTheLiveTypesStayTheSame) {
  auto callable = [](std::string name) {
    domain::CallableInterface c;
    c.Name = std::move(name);
    return c;
  };
  ActorNode a{.ID = "a", .Kind = "agent"};
  a.Callables = {callable("chat_submit")};
  ActorNode b = a;
  b.ID = "b";
  ActorNode p{.ID = "p", .Kind = "project"};
  p.Callables = {callable("project.read"), callable("chat_submit")};

  source_->SetTypesGeneration(1);
  source_->SetActors({a});
  provider_.MarkDirty();
  const auto first = provider_.SharedCallables();
  ASSERT_EQ(first->size(), 1u);
  const int lists = source_->Lists();

  source_->SetActors({a, b});
  provider_.MarkDirty();
  EXPECT_EQ(provider_.SharedCallables(), first);
  EXPECT_EQ(source_->Lists(), lists);  // no list built for it

  source_->SetTypesGeneration(2);
  source_->SetActors({a, b, p});
  provider_.MarkDirty();
  const auto second = provider_.SharedCallables();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 2u);
  EXPECT_TRUE(second->contains("project.read"));

  source_->SetTypesGeneration(std::nullopt);
  source_->SetActors({a});
  provider_.MarkDirty();
  EXPECT_EQ(provider_.SharedCallables()->size(), 1u);
}

}  // namespace
}  // namespace quillnest::topology
