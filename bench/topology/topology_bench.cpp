// The cost of one topology rebuild, by the number of agents: the graph
// assembly over the projections (the 31 system actors, one project per four
// agents, the agents with their turn state, four MCP servers of which two
// are connected), the comparison with the current graph and the patch.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/runtime/topology/cards.h"
#include "pkg/runtime/topology/graph_build.h"
#include "pkg/runtime/topology/graph_diff.h"
#include "pkg/runtime/topology/shared_graph.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace topo = quillnest::topology;
namespace wp = wendrel::projection;
namespace zs = zarvo::schema;
namespace domain = quillnest::domain;

std::string Hex(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

void PublishValue(wp::StoreImpl& store, const std::string& actor, const std::string& component, zs::Any value,
                  std::uint64_t version) {
  wp::Snapshot s{.ActorID = *wendrel::id::Parse(actor), .Version = version};
  s.Fields[component].Fields["value"] = std::move(value);
  store.Publish(s.ActorID, s);
}

struct World {
  wp::StoreImpl store;
  topo::ManifestCache cache;
  topo::WorkspaceListCache lists;
  std::vector<topo::ActorNode> actors;
  std::vector<domain::AgentRef> refs;  // the workspace's agent list as published

  explicit World(int agents) {
    const std::string root = Hex(1), workspace = Hex(2);
    actors.push_back({.ID = root,
                      .Label = "runtime",
                      .Kind = "runtime",
                      .Callables = {{.Name = "runtime.build_info", .Kind = "unary"},
                                    {.Name = "runtime.list_services", .Kind = "unary"}}});
    actors.push_back({.ID = workspace, .ParentID = root, .Label = "workspace", .Kind = "workspace"});
    for (int i = 0; i < 30; ++i) {
      actors.push_back({.ID = Hex(10 + i), .ParentID = root, .Label = "svc", .Kind = "svc" + std::to_string(i)});
    }
    for (int i = 0; i < agents; ++i) {
      std::string project = Hex(1000 + i / 4), agent = Hex(2000 + i);
      if (i % 4 == 0) actors.push_back({.ID = project, .ParentID = workspace, .Label = "project", .Kind = "project"});
      actors.push_back({.ID = agent, .ParentID = project, .Label = "agent", .Kind = "agent"});
      refs.push_back({.ID = "a" + std::to_string(i),
                      .ActorID = agent,
                      .DisplayName = "Agent " + std::to_string(i),
                      .AgentKind = "coder"});
      PublishValue(store, agent, "turnState", std::string("idle"), 1);
    }
    for (int i = 0; i < 4; ++i) {
      std::string mcp = Hex(3000 + i);
      actors.push_back({.ID = mcp, .ParentID = workspace, .Label = "mcpinstance", .Kind = "mcpinstance"});
      std::vector<topo::McpServerView> views{{.Name = "tool" + std::to_string(i), .Status = {.Connected = i < 2}}};
      PublishValue(store, mcp, "serverViews", *wp::SnapshotValue(zs::TypeOf<decltype(views)>(), &views), 1);
    }
    PublishValue(store, workspace, "agents", *wp::SnapshotValue(zs::TypeOf<decltype(refs)>(), &refs), 1);
  }

  // With `kept`, the workspace's lists are kept between builds, as the
  // running program keeps them; without, every build decodes them afresh.
  topo::GraphInputs Inputs(bool kept) {
    return {.store = &store,
            .workspace = *wendrel::id::Parse(Hex(2)),
            .cache = &cache,
            .workspace_lists = kept ? &lists : nullptr,
            .version = "1"};
  }
};

void BM_RebuildAndDiff(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  domain::UnifiedGraph current = topo::AssembleGraph(world.actors, {}, world.Inputs(false));
  std::uint64_t version = 2;
  for (auto _ : state) {
    // One agent's turn state changes, as a watcher's signal reports it.
    PublishValue(world.store, Hex(2000), "turnState", std::string(version % 2 ? "running" : "idle"), version);
    ++version;
    domain::UnifiedGraph next = topo::AssembleGraph(world.actors, current, world.Inputs(false));
    if (!topo::GraphsEqual(next, current)) {
      domain::GraphPatch patch = topo::DiffGraphs(current, next);
      benchmark::DoNotOptimize(patch);
    }
    current = std::move(next);
  }
  state.counters["nodes"] = static_cast<double>(current.Nodes.size());
}
BENCHMARK(BM_RebuildAndDiff)->Arg(0)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

// The same signal as the provider handles it: the shared graph rebuilt from
// the previous one, which hands on every node but the one that changed, and
// the diff that finds it. Second argument: 1 keeps the workspace's lists
// between builds (as the program does), 0 decodes them every build.
void BM_SharedRebuildAndDiff(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  const bool kept = state.range(1) != 0;
  topo::SharedGraph current = topo::AssembleSharedGraph(world.actors, {}, world.Inputs(kept));
  std::uint64_t version = 2;
  for (auto _ : state) {
    PublishValue(world.store, Hex(2000), "turnState", std::string(version % 2 ? "running" : "idle"), version);
    ++version;
    topo::SharedGraph next = topo::AssembleSharedGraph(world.actors, current, world.Inputs(kept));
    topo::SharedPatch patch = topo::DiffGraphs(current, next);
    if (!topo::UnchangedBy(patch, current, next)) current = std::move(next);
    benchmark::DoNotOptimize(patch);
  }
  state.counters["nodes"] = static_cast<double>(current.Nodes.size());
}
BENCHMARK(BM_SharedRebuildAndDiff)
    ->Args({8, 0})
    ->Args({128, 0})
    ->Args({1000, 0})
    ->Args({8, 1})
    ->Args({128, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);

// A rebuild after the workspace published its agent list with one entry
// changed (the publish itself untimed), as every spawn and every counted
// status write has it do. Arguments as BM_SharedRebuildAndDiff's.
void BM_SharedRebuildAfterListChange(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  const bool kept = state.range(1) != 0;
  topo::SharedGraph current = topo::AssembleSharedGraph(world.actors, {}, world.Inputs(kept));
  std::vector<domain::AgentRef> refs = world.refs;
  std::uint64_t version = 2;
  for (auto _ : state) {
    state.PauseTiming();
    refs.back().Title = "turn " + std::to_string(version);
    PublishValue(world.store, Hex(2), "agents", *wp::SnapshotValue(zs::TypeOf<decltype(refs)>(), &refs), version);
    ++version;
    state.ResumeTiming();
    topo::SharedGraph next = topo::AssembleSharedGraph(world.actors, current, world.Inputs(kept));
    topo::SharedPatch patch = topo::DiffGraphs(current, next);
    if (!topo::UnchangedBy(patch, current, next)) current = std::move(next);
    benchmark::DoNotOptimize(patch);
  }
  state.counters["nodes"] = static_cast<double>(current.Nodes.size());
}
BENCHMARK(BM_SharedRebuildAfterListChange)
    ->Args({128, 0})
    ->Args({1000, 0})
    ->Args({128, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
