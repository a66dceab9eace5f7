// The filesystem service's handlers over large inputs, each beside a
// reference tool run in the same program.
//
// BM_ListTree lists a tree of 100,000 files with depth -1 as
// "filesystem.list" does (the walk stops at its 5,000-entry cap; target:
// within 60 ms) beside BM_FindHead, `find . | head -n 5000`.
// BM_EditOneLine changes one line of a 100 MB text file as "filesystem.edit"
// does (size check, read, line-end normalising, match, line diff, replace
// through a flushed temporary sibling; target: within 1.5 s) beside
// BM_SedOneLine, GNU `sed -i` of that line.
//
// The inputs are made once below the system's temporary folder (TMPDIR
// picks the disk) and removed at exit. Run pinned to two idle cores, e.g.
// `taskset -c 6,7 bench_filesystem --benchmark_repetitions=5`.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/filesystem/service.h"

namespace filesystem_bench {

namespace fs = std::filesystem;
namespace qf = quillnest::filesystem;

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs a shell command in `dir` and drops its output.
void Run(const std::string& dir, const std::string& command) {
  const std::string line = fmt::format("cd '{}' && {} >/dev/null 2>&1", dir, command);
  benchmark::DoNotOptimize(std::system(line.c_str()));
}

class Inputs {
 public:
  Inputs() {
    root_ = (fs::temp_directory_path() / fmt::format("qn-bench-fs-{}", ::getpid())).string();
    for (int d = 0; d < 100; ++d) {
      const std::string dir = fmt::format("{}/list/d{:03}", root_, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) WriteFile(fmt::format("{}/f{:04}.txt", dir, f), "");
    }
    std::string text;
    text.reserve(100 * 1024 * 1024 + 100);
    for (int i = 0; text.size() < 100 * 1024 * 1024; ++i) {
      text += fmt::format("line {:07d} of the large file, padded to a typical source width....\n", i);
    }
    WriteFile(Big(), text);
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Root() const { return root_; }
  std::string List() const { return root_ + "/list"; }
  std::string Big() const { return root_ + "/big.txt"; }

 private:
  std::string root_;
};

const Inputs& In() {
  static const Inputs kInputs;
  return kInputs;
}

// No roots and no caller identity: nothing asks for confirmation.
qf::Actor::Service& Service() {
  static qf::Actor::Service* const s = new qf::Actor::Service(qf::Options{});
  return *s;
}

void BM_ListTree(benchmark::State& state) {
  quillnest::domain::FileSystemListReq req;
  req.Path = In().List();
  req.Depth = -1;
  for (auto _ : state) {
    auto text = Service().List(nullptr, req);
    if (!text) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond);

void BM_FindHead(benchmark::State& state) {
  for (auto _ : state) Run(In().List(), "find . | head -n 5000");
}
BENCHMARK(BM_FindHead)->Unit(benchmark::kMillisecond);

bool edit_upper = false;
bool sed_upper = false;

void BM_EditOneLine(benchmark::State& state) {
  quillnest::domain::FileSystemEditReq req;
  req.Path = In().Big();
  for (auto _ : state) {
    req.OldString = edit_upper ? "LINE 0700000 " : "line 0700000 ";
    req.NewString = edit_upper ? "line 0700000 " : "LINE 0700000 ";
    if (!Service().Edit(nullptr, req)) state.SkipWithError("edit failed");
    edit_upper = !edit_upper;
  }
}
BENCHMARK(BM_EditOneLine)->Unit(benchmark::kMillisecond);

void BM_SedOneLine(benchmark::State& state) {
  for (auto _ : state) {
    Run(In().Root(), sed_upper ? "sed -i 's/^LINE 0700000 /line 0700000 /' big.txt"
                               : "sed -i 's/^line 0700000 /LINE 0700000 /' big.txt");
    sed_upper = !sed_upper;
  }
}
BENCHMARK(BM_SedOneLine)->Unit(benchmark::kMillisecond);

}  // namespace filesystem_bench
