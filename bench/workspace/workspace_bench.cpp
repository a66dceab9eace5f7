// Costs of the workspace's documents, with 1,000 agents and 100 projects
// stored (targets: the actor's OnInit within 1.5x of a plain load of the
// same ten documents, its full Save within 1.2x of a plain SaveAll of them):
// - OnInit: opening the store, migrating and loading the ten documents;
// - a plain store opened and the ten documents loaded into their records;
// - Save: the ten snapshots written as one batch;
// - a plain SaveAll of the same ten values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::workspace {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr int kAgents = 1'000;
constexpr int kProjects = 100;

// The ten stored values.
struct Docs {
  // Five of these are filled by Fixture: agents, mounts, kinds, prefs and ui. The other five keep
  // their defaults, yet are stored and loaded all the same, so a run covers ten documents.
  std::vector<domain::AgentRef> agents;
  std::vector<domain::ProjectRef> mounts;
  std::vector<domain::AgentKindConfig> kinds;
  domain::AccountPreferencesSnapshot prefs;
  domain::WorkspaceUIModel ui;
  std::map<std::string, CloneState> clones;
  DeletionRetryState deletion;
  std::vector<SubMapInstance> sub_maps;
  std::vector<EventWaitRecord> waits;
  std::vector<ScatterFanout> scatter;

  // Pairs each value with its document name, "<id>/<suffix>". BM_PlainLoad spells out the same ten
  // suffixes for its reads, so one renamed here has to be renamed there too.
  std::vector<persist::Doc> List(const std::string& id) const {
    auto name = [&](std::string_view s) { return fmt::format("{}/{}", id, s); };
    return {persist::Doc::Of(name("ragents"), agents),
            persist::Doc::Of(name("rmounts"), mounts),
            persist::Doc::Of(name("rkinds"), kinds),
            persist::Doc::Of(name("rprefs"), prefs),
            persist::Doc::Of(name("rui"), ui),
            persist::Doc::Of(name("clones"), clones),
            persist::Doc::Of(name("rdel"), deletion),
            persist::Doc::Of(name("rsubmaps"), sub_maps),
            persist::Doc::Of(name("reventwaits"), waits),
            persist::Doc::Of(name("rscatter"), scatter)};
  }
};

// The values depend on nothing but the loop indexes, so two runs store the same records.
Docs Fixture() {
  Docs d;
  for (int i = 0; i < kProjects; ++i) {
    domain::ProjectRef p;
    p.Name = fmt::format("project-{}", i);
    p.Path = fmt::format("/work/projects/{}", i);
    // Counts from 1, so project 0 gets 31 zeros and a 1, not the all-zero id. Projects take 1 to
    // 100 and agents start at 10,000, so no agent shares an id with a project.
    p.ActorID = fmt::format("{:032x}", i + 1);
    p.Mounts = {{"docs", fmt::format("/work/docs/{}", i)}};
    d.mounts.push_back(std::move(p));
  }
  for (int i = 0; i < kAgents; ++i) {
    domain::AgentRef a;
    // The index appears in decimal and again as at least four hex digits: agent 255 is
    // "agent-255#00ff".
    a.ID = fmt::format("agent-{}#{:04x}", i, i);
    a.ActorID = fmt::format("{:032x}", 10'000 + i);
    // Deals the agents out in turn, ten to a project: agent 250 lands in project 50, whose id ends
    // in 33 (51 in hex). This reads the mounts, so the project loop has to run first.
    a.ProjectID = d.mounts[i % kProjects].ActorID;
    a.DisplayName = fmt::format("Agent {}", i);
    a.AgentKind = "coder";
    a.LoadState = "unloaded";
    a.Status = "idle";
    a.Title = "a task of some length, as titles are";
    d.agents.push_back(std::move(a));
  }
  for (std::string_view k : {"coder", "reviewer", "explorer", "general", "worker"}) {
    domain::AgentKindConfig c;
    c.Kind = std::string(k);
    c.DisplayName = std::string(k);
    c.DefaultBundleIDs = {"bundle.a", "bundle.b"};
    d.kinds.push_back(std::move(c));
  }
  d.prefs.AccountID = "local";
  d.prefs.Version = 3;
  d.prefs.Preferences = {{"shell", "bash"}, {"permissionMode", "ask"}};
  d.ui.WorkspaceID = "default";
  d.ui.Version = 1;
  d.ui.SchemaVersion = 1;
  return d;
}

// A running container whose root hands out its context: the actor under
// test takes the root's id for its document names.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  Docs docs = Fixture();

  // The first caller builds the environment and later calls get the same one, so the benchmarks
  // share one container and one store directory. The setup falls outside the timed loops because
  // each benchmark calls this before its own.
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-wsbench-{}", ::getpid());
      // Process ids are reused, so a directory left by an earlier run could carry this name; its
      // documents would otherwise mix with the fixture's.
      std::filesystem::remove_all(e->dir);
      auto started = std::make_shared<wendrel::concurrency::Signal>();
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      auto store = persist::New(e->Config());
      // The names need the root's id, which is known once OnStart has handed out the context;
      // hence the store is filled after the wait, not before the container starts.
      if (!store || !persist::SaveAll(**store, e->docs.List(e->root->Self()->ID().String()))) std::abort();
      return e;
    }();
    return *env;
  }

  // The seeding, the plain benchmarks and the actor's options all take their store settings from
  // here, which keeps the compared figures on the same backend, directory and prefix.
  persist::PersistConfig Config() const {
    return persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = std::string(kStorePrefix)};
  }
  Options ActorOptions() const {
    Options o;
    o.store = Config();
    o.no_system_project = true;
    return o;
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // Set before the notify, so that the thread woken in Get finds the context in place.
      env->root = ctx;
      started->Notify();
      return {};
    }
  };
};

void BM_OnInit(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    // A new actor for each iteration, so every OnInit starts from an unloaded state. It is called
    // directly with the root's context, not spawned; the actor's construction and destruction are
    // timed with it.
    Actor actor(env.ActorOptions());
    if (!actor.OnInit(env.root)) state.SkipWithError("OnInit failed");
  }
  // Ten documents per iteration, so the items rate reads as documents per second.
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_PlainLoad(benchmark::State& state) {
  Env& env = Env::Get();
  const std::string id = env.root->Self()->ID().String();
  auto name = [&](std::string_view s) { return fmt::format("{}/{}", id, s); };
  for (auto _ : state) {
    // Opened inside the loop because OnInit's time includes opening the store as well.
    auto store = persist::New(env.Config());
    if (!store) {
      state.SkipWithError("open failed");
      // SkipWithError does not leave the loop by itself, and the store is dereferenced just below.
      break;
    }
    // Fresh records each time, so no load fills containers already grown by the one before.
    Docs d;
    persist::Persist& s = **store;
    const bool ok = s.Load(name("rmounts"), d.mounts) && s.Load(name("rkinds"), d.kinds) &&
                    s.Load(name("rprefs"), d.prefs) && s.Load(name("rui"), d.ui) && s.Load(name("rdel"), d.deletion) &&
                    s.Load(name("rsubmaps"), d.sub_maps) && s.Load(name("reventwaits"), d.waits) &&
                    s.Load(name("rscatter"), d.scatter) && s.Load(name("clones"), d.clones) &&
                    s.Load(name("ragents"), d.agents);
    if (!ok) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_Save(benchmark::State& state) {
  Env& env = Env::Get();
  Actor actor(env.ActorOptions());
  // Loads the stored documents before the timing starts, which gives Save the full set to write.
  if (!actor.OnInit(env.root)) state.SkipWithError("OnInit failed");
  for (auto _ : state) {
    if (!actor.Save()) state.SkipWithError("Save failed");
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_PlainSaveAll(benchmark::State& state) {
  Env& env = Env::Get();
  auto store = persist::New(env.Config());
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  // Built once outside the loop, as is the store, leaving the SaveAll call as the timed work.
  const std::vector<persist::Doc> docs = env.docs.List(env.root->Self()->ID().String());
  for (auto _ : state) {
    if (!persist::SaveAll(**store, docs)) state.SkipWithError("SaveAll failed");
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

// Run in this order by default: both loads come before the benchmarks that rewrite the same
// documents.
BENCHMARK(BM_OnInit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSaveAll)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::workspace
