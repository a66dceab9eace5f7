// The project's file walks over large trees, each beside a reference tool
// run in the same program.
//
// BM_ListTree lists a tree of 100,000 files with depth -1 (the listing stops
// at its 5,000-entry cap; target: within 60 ms) beside BM_FindHead,
// `find . | head -n 5000`. BM_GlobGo globs **/*.go over a tree with a
// .gitignore and 4,000 .go files (target: within 1.5x `fdfind -e go` and
// 400 ms warm) beside BM_FdGo when fdfind is installed. BM_GrepRare walks
// the text corpus in files mode for a token that no file holds (target:
// within 2x `rg -l`) beside BM_RgRare when rg is installed and BM_GnuGrepRare
// (`grep -rl`); BM_GrepCommon searches a token every file holds with the
// default head limit (target: within 50 ms), as the walk stops once the
// limit is spent.
//
// The corpus is made once below the system's temporary folder (TMPDIR picks
// the disk): QN_BENCH_GREP_FILES text files of 10 KB each (100,000, about
// 1 GB, for the target figure; 10,000 by default). Run pinned to two idle
// cores, e.g. `taskset -c 6,7 bench_project_files --benchmark_repetitions=5`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/project/files/listing.h"
#include "pkg/actor/project/files/search.h"

namespace project_files_bench {

namespace files = quillnest::project::files;
namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

int GrepFiles() {
  const char* n = std::getenv("QN_BENCH_GREP_FILES");
  return n != nullptr ? std::atoi(n) : 10000;
}

bool Have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// Runs a shell command in `dir` and drops its output.
void Run(const std::string& dir, const std::string& command) {
  const std::string line = fmt::format("cd '{}' && {} >/dev/null 2>&1", dir, command);
  benchmark::DoNotOptimize(std::system(line.c_str()));
}

// The three trees, made once for the program and removed at exit.
class Trees {
 public:
  Trees() {
    root_ = (fs::temp_directory_path() / fmt::format("qn-bench-files-{}", ::getpid())).string();
    fs::create_directories(root_);
    for (int d = 0; d < 100; ++d) {
      const std::string dir = fmt::format("{}/list/d{:03}", root_, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) WriteFile(fmt::format("{}/f{:04}.txt", dir, f), "");
    }
    WriteFile(Glob() + "/.gitignore", "gen/\n*.tmp\n");
    for (int d = 0; d < 40; ++d) {
      const std::string dir = fmt::format("{}/pkg/p{:02}", Glob(), d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        WriteFile(fmt::format("{}/f{:03}.go", dir, f), "package p\n");
        WriteFile(fmt::format("{}/f{:03}.md", dir, f), "");
      }
    }
    fs::create_directories(Glob() + "/gen");
    for (int f = 0; f < 1000; ++f) WriteFile(fmt::format("{}/gen/g{:03}.go", Glob(), f), "");
    std::string text;
    while (text.size() < 10 * 1024) text += "the quick brown fox jumps over the lazy dog common\n";
    const int n = GrepFiles();
    for (int d = 0; d < (n + 999) / 1000; ++d) {
      const std::string dir = fmt::format("{}/grep/d{:03}", root_, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000 && d * 1000 + f < n; ++f) WriteFile(fmt::format("{}/f{:04}.txt", dir, f), text);
    }
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string List() const { return root_ + "/list"; }
  std::string Glob() const { return root_ + "/glob"; }
  std::string Grep() const { return root_ + "/grep"; }

 private:
  std::string root_;
};

const Trees& Tree() {
  static const Trees* const kTrees = new Trees();
  return *kTrees;
}

void BM_ListTree(benchmark::State& state) {
  (void)Tree();  // made before the timed loop
  files::ListOptions o;
  o.depth = -1;
  o.skip = files::BuildSkipSet("", false);
  for (auto _ : state) benchmark::DoNotOptimize(files::ListDir(Tree().List(), o));
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond);

void BM_FindHead(benchmark::State& state) {
  for (auto _ : state) Run(Tree().List(), "find . | head -n 5000");
}
BENCHMARK(BM_FindHead)->Unit(benchmark::kMillisecond);

void BM_GlobGo(benchmark::State& state) {
  files::WalkOptions o;
  o.skip = files::BuildSkipSet("", false);
  for (auto _ : state) benchmark::DoNotOptimize(files::GlobPattern(Tree().Glob(), "**/*.go", 0, o));
}
BENCHMARK(BM_GlobGo)->Unit(benchmark::kMillisecond);

void BM_FdGo(benchmark::State& state) {
  if (!Have("fdfind")) {
    state.SkipWithError("fdfind is not installed");
    return;
  }
  for (auto _ : state) Run(Tree().Glob(), "fdfind -e go");
}
BENCHMARK(BM_FdGo)->Unit(benchmark::kMillisecond);

// Files mode: each file is searched until its first hit, the walk stops
// once the head limit is spent.
void GrepFilesMode(benchmark::State& state, const char* token, int head) {
  const re2::RE2 re(token);
  const re2::RE2 prefilter(std::string("(?m)") + token);
  files::WalkOptions o;
  o.skip = files::BuildSkipSet("", false);
  const files::GrepOptions g{.mode = "files", .prefilter = &prefilter};
  for (auto _ : state) {
    int found = 0;
    files::WalkDir(
        Tree().Grep(), 0, -1, o,
        [&](const std::string& abs, const std::string&, bool is_dir) {
          if (is_dir) return true;
          found += static_cast<int>(files::GrepFile(abs, re, head - found, g).hits);
          return found < head;
        },
        Tree().Grep(), {});
    benchmark::DoNotOptimize(found);
  }
}

void BM_GrepRare(benchmark::State& state) { GrepFilesMode(state, "zebra", 250); }
BENCHMARK(BM_GrepRare)->Unit(benchmark::kMillisecond);

void BM_GrepCommon(benchmark::State& state) { GrepFilesMode(state, "common", 250); }
BENCHMARK(BM_GrepCommon)->Unit(benchmark::kMillisecond);

void BM_RgRare(benchmark::State& state) {
  if (!Have("rg")) {
    state.SkipWithError("rg is not installed");
    return;
  }
  for (auto _ : state) Run(Tree().Grep(), "rg -l zebra");
}
BENCHMARK(BM_RgRare)->Unit(benchmark::kMillisecond);

void BM_GnuGrepRare(benchmark::State& state) {
  for (auto _ : state) Run(Tree().Grep(), "grep -rl zebra .");
}
BENCHMARK(BM_GnuGrepRare)->Unit(benchmark::kMillisecond);

}  // namespace project_files_bench
