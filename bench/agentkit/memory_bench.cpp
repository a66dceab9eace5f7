// The memory graph at the size of a long-lived agent: 1,000 nodes and 5,000
// edges. Times the prompt injection, one layer recall, the decay of 200,000
// tokens (200 ticks), the communities, and a checkpoint of 1,000 cards into
// Markdown files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "pkg/actor/agent/memory/memory_graph.h"
#include "pkg/persist/markdown_persist.h"

namespace {

using quillnest::agent::memory::EdgeType;
using quillnest::agent::memory::MemoryGraph;
using quillnest::agent::memory::NodeType;

constexpr int kNodes = 1000;
constexpr std::size_t kEdges = 5000;

std::string NodeName(int i) { return "node-" + std::to_string(i); }

// Nodes spread over the three layers, touched at different ticks, and edges
// the layer rules accept (peer and antagonist within a layer, cross between
// neighbouring layers).
void Fill(MemoryGraph& g) {
  std::mt19937 rng(42);
  for (int i = 0; i < kNodes; ++i) {
    const auto layer = static_cast<NodeType>(i % 3);
    g.AddNode(NodeName(i), layer, "remembered fact number " + std::to_string(i), "fact " + std::to_string(i), 12);
    if (i % 7 == 0) g.TickTokens(1000);
  }
  while (g.EdgeCount() < kEdges) {
    const int from = static_cast<int>(rng() % kNodes);
    int to = static_cast<int>(rng() % kNodes);
    EdgeType type = EdgeType::kPeer;
    switch (rng() % 4) {
      case 0: type = EdgeType::kAntagonist; [[fallthrough]];
      case 1:
      case 2: to = to - to % 3 + from % 3; break;  // same layer
      default:
        type = EdgeType::kCross;
        to = to - to % 3 + (from % 3 == 1 ? (rng() % 2 == 0 ? 0 : 2) : 1);  // adjacent layer
    }
    if (to >= kNodes) to -= 3;
    (void)g.AddEdge(NodeName(from), NodeName(to), type);
  }
  for (int i = 0; i < kNodes; i += 5) g.Touch(NodeName(i));
}

// One graph for the read-only benchmarks, and its snapshot for resetting the
// graph that decays.
MemoryGraph& Shared() {
  static MemoryGraph g;
  static const bool filled = (Fill(g), true);
  (void)filled;
  return g;
}

void BM_RecallInjection(benchmark::State& state) {
  MemoryGraph& g = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(g.RecallInjection());
}
BENCHMARK(BM_RecallInjection)->Unit(benchmark::kMicrosecond);

void BM_Recall(benchmark::State& state) {
  MemoryGraph& g = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(g.Recall(NodeType::kExperience, 0));
}
BENCHMARK(BM_Recall)->Unit(benchmark::kMicrosecond);

void BM_Communities(benchmark::State& state) {
  MemoryGraph& g = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(g.Communities());
}
BENCHMARK(BM_Communities)->Unit(benchmark::kMicrosecond);

// Each iteration decays a fresh copy: a graph that has already decayed has
// fewer live nodes to work on.
void BM_TickTokens200k(benchmark::State& state) {
  const std::string snapshot = *Shared().Snapshot();
  MemoryGraph g;
  for (auto _ : state) {
    state.PauseTiming();
    (void)g.Restore(snapshot);
    state.ResumeTiming();
    g.TickTokens(200000);
  }
}
BENCHMARK(BM_TickTokens200k)->Unit(benchmark::kMillisecond);

void BM_Checkpoint1000Cards(benchmark::State& state) {
  MemoryGraph& g = Shared();
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-memory-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  quillnest::persist::MarkdownPersist store(pattern);
  std::string manifest;
  for (auto _ : state) {
    auto next = g.CheckpointDadavaves(store, manifest);
    if (!next) {
      state.SkipWithError(next.error().Text().c_str());
      break;
    }
    manifest = std::move(*next);
  }
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}
BENCHMARK(BM_Checkpoint1000Cards)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
