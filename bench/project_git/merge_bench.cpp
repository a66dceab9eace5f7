// Merging a finished worktree into the base branch of a 20,000-file
// repository whose main folder holds 10 user changes (target: at most 2 s):
// - "project.workflow_stop_merge_worktree": the whole merge (snapshot of the
//   user's work, checkout, merge commit, worktree removal, restore);
// - plain "git stash", "git merge --no-ff", "git stash pop" of the same
//   state.
// Each iteration's worktree carries 50 changed files; it is made, and the
// user's changes written, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20'000;
constexpr int kChanged = 50;
constexpr int kUserChanges = 10;
// Every iteration of either benchmark writes new content: both merge into
// the same base.
int serial = 0;

void Git(const std::string& dir, const std::vector<std::string>& args) {
  git::GitRunResult r = git::GitRunWithTimeout(git::kGitTimeout, nullptr, dir, args);
  if (!r.status) {
    fmt::print(stderr, "git {}: {}\n", args[0], r.output);
    std::abort();
  }
}

std::string FileName(int i) { return fmt::format("d{:03}/f{:05}.txt", i / 100, i); }

struct Repo {
  std::string base, repo;
  Repo() {
    char tmpl[] = "/tmp/qn-bench-merge-XXXXXX";
    base = ::mkdtemp(tmpl);
    repo = base + "/repo";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", base.c_str(), 1);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = fs::path(repo) / FileName(i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "line " << i << "\n";
    }
    Git(repo, {"init", "-q", "-b", "main"});
    Git(repo, {"config", "user.name", "Bench"});
    Git(repo, {"config", "user.email", "bench@example.invalid"});
    Git(repo, {"add", "-A"});
    Git(repo, {"commit", "-q", "-m", "files"});
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Repo& TheRepo() {
  static Repo repo;  // removed at the program's exit
  return repo;
}

// 50 files changed in the worktree (the upper half of the tree) and 10 user
// changes in the main folder (the lower half), so that they never meet.
void WorkIn(const std::string& folder, int n) {
  for (int i = 0; i < kChanged; ++i) {
    std::ofstream out(fs::path(folder) / FileName(kFiles - 1 - i));
    if (!out) {
      fmt::print(stderr, "cannot write in {}\n", folder);
      std::abort();
    }
    out << "work " << n << "\n";
  }
  Git(folder, {"add", "-A"});
  Git(folder, {"commit", "-q", "-m", fmt::format("work {}", n)});
}
void UserChanges(const std::string& repo, int n) {
  for (int i = 0; i < kUserChanges; ++i) std::ofstream(fs::path(repo) / FileName(i)) << "user " << n << "\n";
}

void BM_MergeIntoBase(benchmark::State& state) {
  Repo& r = TheRepo();
  auto registry = std::make_shared<WorktreeRegistry>(r.base + "/.actors");
  registry->Attach(WorktreeOwner{"0123456789abcdef0123456789abcdef", nullptr, nullptr});
  WorktreeTables tables;
  WorktreeLifecycle life(WorktreeLifecycle::Deps{[&] { return zarvo::base::Result<std::string>(r.repo); },
                                                 &tables,
                                                 registry.get(),
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 {}});
  for (auto _ : state) {
    state.PauseTiming();
    const int n = serial++;
    const std::string name = fmt::format("merge-{}", n);
    zarvo::base::Result<domain::ProjectWorktree> w = registry->Create(r.repo, tables, name, "", "", "");
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      break;
    }
    WorkIn(w->Path, n);
    UserChanges(r.repo, n);
    state.ResumeTiming();
    zarvo::base::Result<std::string> merged = life.MergeWorktreeIntoBase(nullptr, w->ID, "main");
    state.PauseTiming();
    if (!merged) {
      state.SkipWithError(merged.error().Text().c_str());
      break;
    }
    Git(r.repo, {"checkout", "-q", "--", "."});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MergeIntoBase)->Name("project.workflow_stop_merge_worktree")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainStashMergePop(benchmark::State& state) {
  Repo& r = TheRepo();
  for (auto _ : state) {
    state.PauseTiming();
    const int n = serial++;
    const std::string name = fmt::format("plain-{}", n);
    const std::string folder = r.base + "/plain/" + name;
    Git(r.repo, {"worktree", "add", "-q", "--no-track", "-b", name, folder, "HEAD"});
    WorkIn(folder, n);
    UserChanges(r.repo, n);
    state.ResumeTiming();
    Git(r.repo, {"stash", "-q"});
    Git(r.repo, {"merge", "-q", "--no-ff", "-m", "merge " + name, name});
    Git(r.repo, {"stash", "pop", "-q"});
    state.PauseTiming();
    Git(r.repo, {"checkout", "-q", "--", "."});
    Git(r.repo, {"worktree", "remove", "--force", folder});
    Git(r.repo, {"branch", "-D", "-q", name});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainStashMergePop)->Name("git_stash_merge_pop")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::project

BENCHMARK_MAIN();
