// A review changeset of a worktree with 200 changed tracked files (150
// committed on the branch, 50 edited since) and 20 new ones (target: within
// 5 s), beside one "git diff <base>..HEAD" and one "git diff" of the same
// folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/review/review_changeset.h"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;

// Setup can't go on from a half-built repository, so a failing command prints git's output and
// ends the program.
void Git(const std::string& dir, const std::vector<std::string>& args) {
  git::GitRunResult r = git::GitRunWithTimeout(git::kGitTimeout, nullptr, dir, args);
  if (!r.status) {
    fmt::print(stderr, "git {}: {}\n", args[0], r.output);
    std::abort();
  }
}

struct Fixture {
  std::string base, repo;
  Fixture() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qn-bench-review-XXXXXX";
    base = ::mkdtemp(tmpl);
    repo = base + "/repo";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", base.c_str(), 1);
    auto write = [&](int i, std::string_view tag) {
      const fs::path p = fs::path(repo) / fmt::format("d{}", i / 50) / fmt::format("f{:03}.txt", i);
      fs::create_directories(p.parent_path());
      std::ofstream out(p);
      for (int l = 0; l < 40; ++l) out << (l % 10 == 0 ? tag : "line") << ' ' << l << '\n';
    };
    for (int i = 0; i < 400; ++i) write(i, "line");
    Git(repo, {"init", "-q", "-b", "main"});
    Git(repo, {"config", "user.name", "Bench"});
    Git(repo, {"config", "user.email", "bench@example.invalid"});
    Git(repo, {"add", "-A"});
    Git(repo, {"commit", "-q", "-m", "files"});
    // Main stays at the first commit from here on, so it can serve as the base of the comparison.
    Git(repo, {"checkout", "-q", "-b", "wt"});
    for (int i = 0; i < 150; ++i) write(i, "committed");
    Git(repo, {"commit", "-q", "-am", "work"});
    // Left uncommitted, and disjoint from the committed files 0 to 149, so the two sets add up to
    // 200 changed files.
    for (int i = 150; i < 200; ++i) write(i, "edited");
    // Never added to the index, so these count as untracked.
    for (int i = 0; i < 20; ++i) std::ofstream(fmt::format("{}/new{:02}.txt", repo, i)) << "new " << i << '\n';
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop.
Fixture& TheFixture() {
  static Fixture f;  // removed at the program's exit
  return f;
}

void BM_ReviewChangeset(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto g = GenerateReviewChangesetSync(nullptr, "a", f.repo, "main", "", std::chrono::seconds(60), wc::RealClock());
    // 150 committed plus 50 edited files, and the 20 new ones; any other count means the timing
    // would cover different work.
    if (!g || g->summary.Files.size() != 200 || g->summary.UntrackedFiles.size() != 20) {
      state.SkipWithError("unexpected changeset");
      break;
    }
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_ReviewChangeset)->Name("review_changeset/200+20")->Unit(benchmark::kMillisecond)->UseRealTime();

// With range set, the diff covers the 150 committed files; without it, the 50 edits not yet
// staged. Neither lists the untracked files.
void BM_GitDiff(benchmark::State& state, bool range) {
  Fixture& f = TheFixture();
  const std::vector<std::string> args =
      range ? std::vector<std::string>{"diff", "main..HEAD"} : std::vector<std::string>{"diff"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(git::GitRunWithTimeout(git::kGitTimeout, nullptr, f.repo, args));
  }
}
BENCHMARK_CAPTURE(BM_GitDiff, range, true)->Name("git_diff_base_head")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GitDiff, folder, false)->Name("git_diff")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::project

BENCHMARK_MAIN();
