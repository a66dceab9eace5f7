// The frontier of one workflow map beside its floor.
//
// The wiki folder holds a map whose include list names 1,000 task cards;
// each task depends on the next two (2,000 edges) and every third is done.
// BM_Frontier is one frontier call (reconciliation, load, frontier) over a
// warm card cache (target: within 25 ms); BM_ListCached one cached listing
// of the same store, which the reconciliation also makes (target: the
// frontier within 4 times it). Counter "task_reads" is the card reads per
// task card and call (target: at most 2).
//
// Run pinned to two idle cores, e.g. `taskset -c 6,7 bench_workflow
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"

namespace workflow_bench {

namespace cards = quillnest::cards;
namespace workflowgraph = quillnest::project::workflowgraph;
namespace fs = std::filesystem;

constexpr int kTasks = 1000;

std::string TaskID(int i) { return fmt::format("task-{:04d}", i); }

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The wiki folder, filled once for the whole program and removed at exit.
class Wiki {
 public:
  Wiki() {
    path_ = (fs::temp_directory_path() / fmt::format("qn-bench-workflow-{}", ::getpid()) / "wiki").string();
    fs::remove_all(fs::path(path_).parent_path());
    fs::create_directories(path_);
    std::string map = "---\nid: map\ntype: workflow\nstatus: doing\ndata:\n  scope:\n    include:\n";
    for (int i = 0; i < kTasks; ++i) map += fmt::format("      - {}\n", TaskID(i));
    map += "  workflowTopo: '{\"rev\":1}'\n---\n\nThe map.\n";
    WriteFile(path_ + "/" + cards::CardFileName("map"), map);
    for (int i = 0; i < kTasks; ++i) {
      WriteFile(
          path_ + "/" + cards::CardFileName(TaskID(i)),
          fmt::format("---\nid: {}\ntype: task\nparent: map\nstatus: {}\ntags: [bench]\n"
                      "data:\n  depends_on: [{}, {}]\n---\n\nTask {}.\n",
                      TaskID(i), i % 3 == 0 ? "done" : "todo", TaskID((i + 1) % kTasks), TaskID((i + 2) % kTasks), i));
    }
  }
  ~Wiki() { fs::remove_all(fs::path(path_).parent_path()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Wiki& TheWiki() {
  static Wiki wiki;
  return wiki;
}

std::shared_ptr<cards::FSCardStore> WarmStore() {
  auto store = std::make_shared<cards::FSCardStore>(TheWiki().path(), cards::FSCardStoreOptions{.watch = false});
  if (auto all = store->List()) {
    for (const cards::CardRecord& c : *all) (void)store->Get(c.Title);
  }
  return store;
}

void BM_Frontier(benchmark::State& state) {
  std::shared_ptr<cards::FSCardStore> store = WarmStore();
  workflowgraph::Topology topo(store, nullptr, nullptr);
  const std::uint64_t before = store->GetCount();
  for (auto _ : state) {
    auto resp = workflowgraph::HandleWikiFrontier(topo, {"map"});
    if (!resp) state.SkipWithError("frontier failed");
    benchmark::DoNotOptimize(resp);
  }
  state.counters["task_reads"] =
      static_cast<double>(store->GetCount() - before) / static_cast<double>(state.iterations()) / kTasks;
}
BENCHMARK(BM_Frontier)->Unit(benchmark::kMillisecond);

void BM_ListCached(benchmark::State& state) {
  std::shared_ptr<cards::FSCardStore> store = WarmStore();
  for (auto _ : state) {
    auto list = store->List();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListCached)->Unit(benchmark::kMillisecond);

}  // namespace workflow_bench
