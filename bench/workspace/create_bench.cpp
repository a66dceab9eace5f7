// Costs of creating an agent in a project with 1,000 agents registered
// (target: the workspace's own share of "workspace.create_agent", that is
// the call less a bare "project.spawn_agent" and one full Save, at most
// 1 ms at the median and 5 ms at the 99th percentile), each measured in the
// same run:
// - "workspace.create_agent" of a coder in a project whose actor answers
//   "project.spawn_agent" at once by spawning an empty actor; the new agent
//   is deleted again outside the timing, so the registry keeps its size;
// - the bare "project.spawn_agent" call to the same project actor;
// - one full Save of the workspace's ten documents;
// - "workspace.create_agent" again with the store's writes dropped, which
//   leaves the workspace's own share beside the bare spawn alone;
// - the full Save again with the writes dropped: what the create's save
//   costs the workspace itself (the copies of the documents);
// - the create with writes dropped while an actor subscribes to
//   "agent_list_state", as an open page does: each create then builds and
//   sends the whole list.
// Each reports its p50 and p99 per call (counters p50_us and p99_us).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 1'000;
constexpr int kProjects = 10;
constexpr std::string_view kWorkspaceID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSpawnAgent = "project.spawn_agent";

std::string ProjectActorID(int i) { return fmt::format("{:032x}", 1 + i); }

std::vector<domain::ProjectRef> Mounts() {
  std::vector<domain::ProjectRef> out;
  for (int i = 0; i < kProjects; ++i) {
    domain::ProjectRef p;
    p.Name = fmt::format("project-{}", i);
    p.Path = fmt::format("/work/projects/{}", i);
    p.ActorID = ProjectActorID(i);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<domain::AgentRef> Agents() {
  std::vector<domain::AgentRef> out;
  for (int i = 0; i < kAgents; ++i) {
    domain::AgentRef a;
    a.ID = fmt::format("agent-{}#{:04x}", i, i);
    a.ActorID = fmt::format("{:032x}", 10'000 + i);
    a.ProjectID = ProjectActorID(i % kProjects);
    a.DisplayName = fmt::format("Agent {}", i);
    a.AgentKind = "coder";
    a.Status = "idle";
    a.Title = "a task of some length, as titles are";
    out.push_back(std::move(a));
  }
  return out;
}

// The file store, whose writes can be dropped for a while.
std::atomic<bool> g_drop_writes{false};

class SwitchStore final : public persist::Persist {
 public:
  explicit SwitchStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    if (g_drop_writes.load()) return {};
    return inner_->Save(name, value);
  }

 private:
  std::shared_ptr<persist::Persist> inner_;
};

class Idle final : public wa::Base {};

// A project that spawns each agent it is asked for at once, as an actor
// with nothing to do.
class Project final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    return ctx->Register(
        kSpawnAgent,
        [](const wa::PureContextPtr& c, domain::ProjectSpawnAgentReq req) -> zb::Result<domain::ProjectSpawnAgentResp> {
          zb::Result<wa::RefPtr> child = c->Spawn(wa::Props([] { return std::make_shared<Idle>(); }), req.SpawnName);
          if (!child) return zb::Fail(child.error());
          return domain::ProjectSpawnAgentResp{(*child)->ID().String()};
        });
  }
};

// A container whose root spawns the workspace on a store holding the
// projects and agents; the workspace spawns the projects itself.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr workspace;
  wa::ContextPtr root;  // for lookups by id
  std::mutex mu;
  std::shared_ptr<Actor> actor;  // guarded by mu

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-wscreatebench-{}", ::getpid());
      std::filesystem::remove_all(e->dir);
      const persist::PersistConfig fs_cfg{
          .Backend = "fs", .DataDir = e->dir.string(), .Prefix = std::string(kStorePrefix)};
      persist::RegisterBackend("bench-switch",
                               [](const persist::PersistConfig& c) -> Result<std::shared_ptr<persist::Persist>> {
                                 persist::PersistConfig inner = c;
                                 inner.Backend = "fs";
                                 Result<std::shared_ptr<persist::Persist>> made = persist::New(inner);
                                 if (!made) return zb::Fail(made.error());
                                 return std::shared_ptr<persist::Persist>(std::make_shared<SwitchStore>(*made));
                               });
      persist::PersistConfig cfg = fs_cfg;
      cfg.Backend = "bench-switch";
      auto store = persist::New(fs_cfg);
      if (!store || !(*store)->Save(fmt::format("{}/ragents", kWorkspaceID), Agents()) ||
          !(*store)->Save(fmt::format("{}/rmounts", kWorkspaceID), Mounts())) {
        std::abort();
      }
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
      o.project_factory = [](const std::string&, bool) -> wa::ActorPtr { return std::make_shared<Project>(); };
      Env* e = env;
      auto ws = ctx->Spawn(wa::Props([o, e] {
                             auto a = std::make_shared<workspace::Actor>(o);
                             std::lock_guard lk(e->mu);
                             e->actor = a;
                             return a;
                           })
                               .WithID(*wendrel::id::Parse(kWorkspaceID))
                               .WithPlanner(),
                           "workspace");
      if (!ws) return zb::Fail(std::string("spawn failed"));
      env->workspace = *ws;
      return {};
    }
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root = ctx;
      started->Notify();
      return {};
    }
  };

  std::shared_ptr<Actor> Workspace() {
    std::lock_guard lk(mu);
    return actor;
  }
};

std::vector<wendrel::message::Headers> Admin() {
  return {{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
}

// One call as the root, waited for; its reply, or nothing on failure.
std::optional<zs::Any> Call(Env& env, const wa::RefPtr& target, std::string_view call_id, const zs::Any& payload) {
  wa::CallPtr call = env.app->InvokeAsCaller(nullptr, target, call_id, payload, Admin());
  if (!call) return std::nullopt;
  zb::Result<zs::Any> v = call->Final(wendrel::concurrency::Background());
  if (!v && !v.error().Is(zb::kEOF)) fmt::print(stderr, "{}: {}\n", call_id, v.error().Text());
  if (!v) return v.error().Is(zb::kEOF) ? std::optional<zs::Any>(zs::Any()) : std::nullopt;
  return *v;
}

// The percentiles of the timed calls, in microseconds.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void CreateAgents(benchmark::State& state) {
  Env& env = Env::Get();
  domain::WorkspaceCreateAgentReq req;
  req.AgentKind = "coder";
  req.ProjectID = ProjectActorID(0);
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    req.DisplayName = fmt::format("Bench {}", n++);
    const Clock::time_point start = Clock::now();
    std::optional<zs::Any> made = Call(env, env.workspace, "workspace.create_agent", req);
    us.push_back(Since(start));
    const domain::AgentRef* ref = made ? made->Get<domain::AgentRef>() : nullptr;
    std::string id;
    if (ref) {
      id = ref->ID;
    } else if (made && made->Get<zs::Bytes>()) {
      domain::AgentRef decoded;
      if (zarvo::transport::UnmarshalJSON(made->Get<zs::Bytes>()->view(), decoded)) id = decoded.ID;
    }
    if (id.empty()) {
      state.SkipWithError("create failed");
      break;
    }
    // The registry keeps its 1,000 agents.
    state.PauseTiming();
    (void)Call(env, env.workspace, "workspace.delete_agent", domain::WorkspaceDeleteAgentReq{id});
    state.ResumeTiming();
  }
  ReportPercentiles(state, us);
}

void BM_CreateAgent(benchmark::State& state) { CreateAgents(state); }

void BM_CreateAgentWithoutWrites(benchmark::State& state) {
  g_drop_writes.store(true);
  CreateAgents(state);
  g_drop_writes.store(false);
}

void BM_CreateAgentListenedWithoutWrites(benchmark::State& state) {
  Env& env = Env::Get();
  std::atomic<int> heard{0};
  zb::Result<wendrel::concurrency::CancelFunc> sub =
      env.root->SubscribeEventKind("agent_list_state", [&heard](const wa::EventEnvelope&) { heard.fetch_add(1); });
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  g_drop_writes.store(true);
  CreateAgents(state);
  g_drop_writes.store(false);
  (*sub)();
  if (heard.load() == 0) state.SkipWithError("no list state was sent");
}

void BM_BareProjectSpawn(benchmark::State& state) {
  Env& env = Env::Get();
  wa::RefPtr project = env.root->LookupID(*wendrel::id::Parse(ProjectActorID(1)));
  if (!project) {
    state.SkipWithError("no project");
    return;
  }
  domain::ProjectSpawnAgentReq req;
  req.AgentKind = "coder";
  req.ProjectID = ProjectActorID(1);
  std::vector<double> us;
  static int n = 0;  // names stay taken across the runs of the function
  for (auto _ : state) {
    req.SpawnName = fmt::format("bare-{}", n++);
    const Clock::time_point start = Clock::now();
    std::optional<zs::Any> made = Call(env, project, kSpawnAgent, req);
    us.push_back(Since(start));
    if (!made) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  ReportPercentiles(state, us);
}

void FullSaves(benchmark::State& state) {
  Env& env = Env::Get();
  std::shared_ptr<Actor> actor = env.Workspace();
  std::vector<double> us;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const Status st = actor->Save();
    us.push_back(Since(start));
    if (!st) {
      state.SkipWithError("save failed");
      break;
    }
  }
  ReportPercentiles(state, us);
}

void BM_FullSave(benchmark::State& state) { FullSaves(state); }

void BM_FullSaveWithoutWrites(benchmark::State& state) {
  g_drop_writes.store(true);
  FullSaves(state);
  g_drop_writes.store(false);
}

BENCHMARK(BM_CreateAgent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProjectSpawn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateAgentWithoutWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullSaveWithoutWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateAgentListenedWithoutWrites)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::workspace
