// Costs of the workspace's git status on a repository of 100,000 files
// with a few changed (targets: a cache hit at most 1 ms; a miss at most
// git's own status plus 20 ms), each measured in the same run:
// - "workspace.git_status" answered from the cache (counter p50_us);
// - "workspace.git_status" computed afresh: each iteration asks through
//   another mount of the same folder, whose cache entry is empty
//   (counter p50_us);
// - `git --no-optional-locks status -z --porcelain` run on the folder
//   (counter p50_us).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

namespace quillnest::workspace {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;
constexpr int kPerDir = 100;
constexpr int kChanged = 10;
// Mounts of the one folder: the first serves the hits, each other one miss.
constexpr int kMounts = 41;
constexpr std::string_view kWorkspaceID = "0123456789abcdef0123456789abcdef";

std::string MountActorID(int i) { return fmt::format("{:032x}", 1 + i); }

void MustRun(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::abort();
  }
}

// A repository of kFiles small committed files, kChanged of them changed
// and one new file beside them.
void MakeRepository(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path sub = dir / fmt::format("d{:04}", i / kPerDir);
    if (i % kPerDir == 0) fs::create_directories(sub);
    std::ofstream(sub / fmt::format("f{:03}.txt", i % kPerDir)) << "line " << i << '\n';
  }
  const std::string git = fmt::format("git -C '{}' -c user.name=bench -c user.email=bench@localhost", dir.string());
  MustRun(fmt::format("{} init -q -b main", git));
  MustRun(fmt::format("{} add -A", git));
  MustRun(fmt::format("{} commit -q -m base", git));
  for (int i = 0; i < kChanged; ++i) {
    std::ofstream(dir / fmt::format("d{:04}", i * 7) / "f000.txt", std::ios::app) << "changed\n";
  }
  std::ofstream(dir / "new.txt") << "new\n";
  // git refreshes its index stat data once, so each later status is alike.
  MustRun(fmt::format("git -C '{}' status --porcelain > /dev/null", dir.string()));
}

class Idle final : public wa::Base {};

struct Env {
  fs::path dir, repo;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr workspace;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = fs::temp_directory_path() / fmt::format("qn-wsgitbench-{}", ::getpid());
      fs::remove_all(e->dir);
      e->repo = e->dir / "repo";
      MakeRepository(e->repo);
      const persist::PersistConfig cfg{
          .Backend = "fs", .DataDir = (e->dir / "store").string(), .Prefix = std::string(kStorePrefix)};
      std::vector<domain::ProjectRef> mounts;
      for (int i = 0; i < kMounts; ++i) {
        domain::ProjectRef p;
        p.Name = fmt::format("repo-{}", i);
        p.Path = e->repo.string();
        p.ActorID = MountActorID(i);
        mounts.push_back(std::move(p));
      }
      auto store = persist::New(cfg);
      if (!store || !(*store)->Save(fmt::format("{}/rmounts", kWorkspaceID), mounts)) std::abort();
      auto started = std::make_shared<wendrel::concurrency::Signal>();
      auto root = wendrel::app::WithRootActor([e, cfg, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->cfg = cfg;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      for (int i = 0; i < 3000 && !e->app->LookupService(kServiceName); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!e->workspace || !e->app->LookupService(kServiceName)) std::abort();
      return e;
    }();
    return *env;
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    persist::PersistConfig cfg;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    zb::Status OnInit(const wa::ContextPtr& ctx) override {
      Options o;
      o.store = cfg;
      o.no_system_project = true;
      // The git calls run in the workspace; the projects only stand there.
      o.project_factory = [](const std::string&, bool) -> wa::ActorPtr { return std::make_shared<Idle>(); };
      auto ws = ctx->Spawn(
          wa::Props([o] { return std::make_shared<workspace::Actor>(o); }).WithID(*wendrel::id::Parse(kWorkspaceID)),
          "workspace");
      if (!ws) return zb::Fail(std::string("spawn failed"));
      env->workspace = *ws;
      return {};
    }
    zb::Status OnStart(const wa::ContextPtr&) override {
      started->Notify();
      return {};
    }
  };
};

// One status call as an administrator; false on failure.
bool Status(Env& env, int mount) {
  domain::WorkspaceGitStatusReq req;
  req.ProjectID = MountActorID(mount);
  const std::vector<wendrel::message::Headers> admin = {{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wa::CallPtr call = env.app->InvokeAsCaller(nullptr, env.workspace, "workspace.git_status", zs::Any(req), admin);
  if (!call) return false;
  zb::Result<zs::Any> v = call->Final(wendrel::concurrency::Background());
  if (!v) fmt::print(stderr, "workspace.git_status: {}\n", v.error().Text());
  return v.has_value();
}

void ReportP50(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_StatusCacheHit(benchmark::State& state) {
  Env& env = Env::Get();
  if (!Status(env, 0)) {
    state.SkipWithError("status failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!Status(env, 0)) {
      state.SkipWithError("status failed");
      break;
    }
    us.push_back(Since(start));
  }
  ReportP50(state, us);
}

void BM_StatusCacheMiss(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> us;
  int mount = 1;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!Status(env, mount++)) {
      state.SkipWithError("status failed");
      break;
    }
    us.push_back(Since(start));
  }
  ReportP50(state, us);
}

extern "C" char** environ;

// Runs git with `args` straight (no shell), its output dropped; true when
// it exits 0.
bool RunGit(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("git"));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_GitStatusItself(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> us;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!RunGit({"-C", env.repo.string(), "--no-optional-locks", "status", "-z", "--porcelain"})) {
      state.SkipWithError("git status failed");
      break;
    }
    us.push_back(Since(start));
  }
  ReportP50(state, us);
}

BENCHMARK(BM_StatusCacheHit)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GitStatusItself)->Iterations(kMounts - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusCacheMiss)->Iterations(kMounts - 1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::workspace
