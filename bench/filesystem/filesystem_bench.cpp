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
// BM_GlobGo runs "filesystem.glob" **/*.go over a 100,000-file tree with a
// node_modules folder and a .gitignore (target: within 1.5x `fdfind -u -e
// go`, which like this call reads no ignore files, and 400 ms warm) beside
// BM_FdGo when fdfind is installed. BM_GrepRare runs "filesystem.grep" in
// files mode for a token no file holds (target: within 2x GNU `grep -rl`,
// sequential like this call) beside BM_GnuGrepRare and BM_RgRare when rg is
// installed.
//
// The inputs are made once below the system's temporary folder (TMPDIR
// picks the disk) and removed at exit; QN_BENCH_GREP_FILES sets the number
// of 10 KB text files searched (100,000, about 1 GB, for the target figure;
// 10,000 by default). Run pinned to two idle cores, e.g.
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
    WriteFile(Glob() + "/.gitignore", "gen/\n*.tmp\n");
    for (int d = 0; d < 90; ++d) {
      const std::string dir = fmt::format("{}/pkg/p{:02}", Glob(), d);
      fs::create_directories(dir);
      for (int f = 0; f < 500; ++f) {
        WriteFile(fmt::format("{}/f{:03}.go", dir, f), "package p\n");
        WriteFile(fmt::format("{}/f{:03}.md", dir, f), "");
      }
    }
    for (int d = 0; d < 10; ++d) {
      const std::string dir = fmt::format("{}/node_modules/m{:02}", Glob(), d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) WriteFile(fmt::format("{}/i{:03}.js", dir, f), "");
    }
    std::string chunk;
    while (chunk.size() < 10 * 1024) chunk += "the quick brown fox jumps over the lazy dog common\n";
    const char* n_env = std::getenv("QN_BENCH_GREP_FILES");
    const int n = n_env != nullptr ? std::atoi(n_env) : 10000;
    for (int d = 0; d < (n + 999) / 1000; ++d) {
      const std::string dir = fmt::format("{}/grep/d{:03}", root_, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000 && d * 1000 + f < n; ++f) WriteFile(fmt::format("{}/f{:04}.txt", dir, f), chunk);
    }
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Root() const { return root_; }
  std::string List() const { return root_ + "/list"; }
  std::string Big() const { return root_ + "/big.txt"; }
  std::string Glob() const { return root_ + "/glob"; }
  std::string Grep() const { return root_ + "/grep"; }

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

bool Have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

void BM_GlobGo(benchmark::State& state) {
  quillnest::domain::FileSystemGlobReq req;
  req.Pattern = "**/*.go";
  req.Path = In().Glob();
  for (auto _ : state) {
    auto found = Service().Glob(nullptr, req);
    if (!found || found->NumFiles != 45000) state.SkipWithError("glob failed");
  }
}
BENCHMARK(BM_GlobGo)->Unit(benchmark::kMillisecond);

void BM_FdGo(benchmark::State& state) {
  if (!Have("fdfind")) {
    state.SkipWithError("fdfind is not installed");
    return;
  }
  for (auto _ : state) Run(In().Glob(), "fdfind -u -e go");
}
BENCHMARK(BM_FdGo)->Unit(benchmark::kMillisecond);

void BM_GrepRare(benchmark::State& state) {
  quillnest::domain::FileSystemGrepReq req;
  req.Pattern = "zebra";
  req.Path = In().Grep();
  for (auto _ : state) {
    auto found = Service().GrepFiles(nullptr, req);
    if (!found || !found->Files.empty()) state.SkipWithError("grep failed");
  }
}
BENCHMARK(BM_GrepRare)->Unit(benchmark::kMillisecond);

void BM_GnuGrepRare(benchmark::State& state) {
  for (auto _ : state) Run(In().Grep(), "grep -rl zebra .");
}
BENCHMARK(BM_GnuGrepRare)->Unit(benchmark::kMillisecond);

void BM_RgRare(benchmark::State& state) {
  if (!Have("rg")) {
    state.SkipWithError("rg is not installed");
    return;
  }
  for (auto _ : state) Run(In().Grep(), "rg -l zebra");
}
BENCHMARK(BM_RgRare)->Unit(benchmark::kMillisecond);

}  // namespace filesystem_bench
