// Creating a worktree of a 20,000-file repository (target: the registry's
// creation, all its steps, within 1.3x of plain git in the same run):
// - "project.worktree_create": the registry's creation (new branch and
//   checkout, the link walk, the workspace file, the record and its
//   manifest);
// - plain "git worktree add --no-track -b" of the same repository.
// Each iteration's worktree and branch are removed outside the timing.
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
#include "pkg/util/command.h"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20'000;

void Git(const std::string& dir, const std::vector<std::string>& args) {
  git::GitRunResult r = git::GitRunWithTimeout(git::kGitTimeout, nullptr, dir, args);
  if (!r.status) {
    fmt::print(stderr, "git {}: {}\n", args[0], r.output);
    std::abort();
  }
}

// One repository for the whole run, bound to nothing remote.
struct Repo {
  std::string base, repo;
  Repo() {
    char tmpl[] = "/tmp/qn-bench-git-XXXXXX";
    base = ::mkdtemp(tmpl);
    repo = base + "/repo";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", base.c_str(), 1);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = fs::path(repo) / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.txt", i);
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

void Cleanup(const std::string& repo, const std::string& folder, const std::string& branch) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  Git(repo, {"worktree", "prune"});
  Git(repo, {"branch", "-D", branch});
}

void BM_WorktreeCreate(benchmark::State& state) {
  Repo& r = TheRepo();
  WorktreeRegistry registry(r.base + "/.actors");
  registry.Attach(WorktreeOwner{"0123456789abcdef0123456789abcdef", nullptr, nullptr});
  WorktreeTables tables;
  int n = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("made-{}", n++);
    zarvo::base::Result<domain::ProjectWorktree> w = registry.Create(r.repo, tables, name, "", "", "");
    state.PauseTiming();
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      break;
    }
    Cleanup(r.repo, w->Path, name);
    tables.worktrees.clear();
    (void)registry.DeleteWorktreeManifest(w->ID);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorktreeCreate)->Name("project.worktree_create")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWorktreeAdd(benchmark::State& state) {
  Repo& r = TheRepo();
  int n = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("plain-{}", n++);
    const std::string folder = r.base + "/plain/" + name;
    Git(r.repo, {"worktree", "add", "--no-track", "-b", name, folder, "HEAD"});
    state.PauseTiming();
    Cleanup(r.repo, folder, name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainWorktreeAdd)->Name("git_worktree_add")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::project

BENCHMARK_MAIN();
