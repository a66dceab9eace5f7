// The git panel's summary and the uncommitted line diff against git itself,
// in the same run:
// - "project.git_status" on a 100,000-file repository with a few changes
//   (target: within 20 ms of "git status --porcelain -z" alone);
// - UnifiedDiff of two 5000-line texts (the exact method at its largest:
//   target 300 ms, its table near 50 MB against a 120 MB bound) and of two
//   100,000-line texts (the greedy pass: target 50 ms), beside
//   "git diff --no-index" of the same files.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/git/git_status.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/textdiff/unified_diff.h"
#include "pkg/util/command.h"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;

constexpr int kFiles = 100'000;

void Git(const std::string& dir, const std::vector<std::string>& args) {
  git::GitRunResult r = git::GitRunWithTimeout(git::kGitTimeout, nullptr, dir, args);
  if (!r.status) {
    fmt::print(stderr, "git {}: {}\n", args[0], r.output);
    std::abort();
  }
}

// Lines "line <i>", every `stride`-th one changed when `edited`.
std::string Text(int lines, bool edited, int stride) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    if (edited && i % stride == 0) {
      out += fmt::format("changed {}\n", i);
    } else {
      out += fmt::format("line {}\n", i);
    }
  }
  return out;
}

struct Fixture {
  std::string base, repo;
  std::string old5k, new5k, old100k, new100k;
  Fixture() {
    char tmpl[] = "/tmp/qn-bench-gitstatus-XXXXXX";
    base = ::mkdtemp(tmpl);
    repo = base + "/repo";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", base.c_str(), 1);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = fs::path(repo) / fmt::format("d{:04}", i / 100) / fmt::format("f{:06}.txt", i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "line " << i << "\n";
    }
    Git(repo, {"init", "-q", "-b", "main"});
    Git(repo, {"config", "user.name", "Bench"});
    Git(repo, {"config", "user.email", "bench@example.invalid"});
    Git(repo, {"add", "-A"});
    Git(repo, {"commit", "-q", "-m", "files"});
    for (int i = 0; i < kFiles; i += 5000) {
      std::ofstream(fs::path(repo) / fmt::format("d{:04}", i / 100) / fmt::format("f{:06}.txt", i)) << "edited\n";
    }
    std::ofstream(repo + "/untracked.txt") << "new\n";
    // The call's status takes no optional lock and so never refreshes the
    // index: one plain status a second after the last write leaves no racy
    // entries, so both sides of the comparison read the same index.
    ::sleep(1);
    Git(repo, {"status", "--porcelain"});
    old5k = Text(5000, false, 1);
    new5k = Text(5000, true, 50);
    old100k = Text(100'000, false, 1);
    new100k = Text(100'000, true, 50);
    for (auto [name, text] :
         {std::pair{"old5k", &old5k}, {"new5k", &new5k}, {"old100k", &old100k}, {"new100k", &new100k}}) {
      std::ofstream(base + "/" + name) << *text;
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& TheFixture() {
  static Fixture f;  // removed at the program's exit
  return f;
}

void BM_ProjectGitStatus(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto st = git::GitStatus(nullptr, f.repo, wc::RealClock());
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(*st);
    if (st->Files.size() != kFiles / 5000 + 1) state.SkipWithError("unexpected status");
  }
}
BENCHMARK(BM_ProjectGitStatus)->Name("project.git_status")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPorcelain(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(git::GitOutputRawDone(nullptr, f.repo, {"status", "--porcelain", "-z"}));
  }
}
BENCHMARK(BM_GitStatusPorcelain)->Name("git_status_porcelain_z")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnifiedDiff(benchmark::State& state, bool large) {
  Fixture& f = TheFixture();
  const std::string& a = large ? f.old100k : f.old5k;
  const std::string& b = large ? f.new100k : f.new5k;
  for (auto _ : state) benchmark::DoNotOptimize(textdiff::UnifiedDiff(a, b, "f", "f"));
  if (!large) state.counters["table_MB"] = 5001.0 * 5001.0 * 2 / 1e6;
}
BENCHMARK_CAPTURE(BM_UnifiedDiff, exact_5000, false)->Name("UnifiedDiff/5000x5000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiff, greedy_100000, true)
    ->Name("UnifiedDiff/100000_greedy")
    ->Unit(benchmark::kMillisecond);

void BM_GitDiffNoIndex(benchmark::State& state, bool large) {
  Fixture& f = TheFixture();
  const std::string a = f.base + (large ? "/old100k" : "/old5k");
  const std::string b = f.base + (large ? "/new100k" : "/new5k");
  for (auto _ : state) {
    // Exits 1 when the files differ; only the time counts.
    benchmark::DoNotOptimize(git::GitOutputRawDone(nullptr, f.base, {"diff", "--no-index", "--", a, b}));
  }
}
BENCHMARK_CAPTURE(BM_GitDiffNoIndex, exact_5000, false)
    ->Name("git_diff_no_index/5000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GitDiffNoIndex, greedy_100000, true)
    ->Name("git_diff_no_index/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillnest::project

BENCHMARK_MAIN();
