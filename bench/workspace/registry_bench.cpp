// Costs of the agent registry's calls with 1,000 agents registered
// (targets: "workspace.agent_status_update" p50 <= 1 ms and p99 <= 5 ms
// with its list build and comparison, "workspace.list_agents" with a Query
// p50 <= 2 ms), each beside a bare stateless call to a test actor made the
// same way in the same run:
// - a status report from the agent's own actor, its title changing each
//   time, so every report builds, compares and emits a new list state;
// - a page's access stamp of an agent;
// - the filtered listing;
// - the bare call.
// The first two run unwatched (argument 0) and with the workspace's
// projection watched (1), as the topology and an open page watch it in the
// running program: then every call also refreshes the workspace's
// components. Each reports its p50 and p99 per call (counters p50_us and
// p99_us).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "wendrel/projection/store.h"

namespace quillnest::workspace {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr int kAgents = 1'000;
constexpr std::string_view kWorkspaceID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kEcho = "bench.echo";

std::string AgentActorID(int i) { return fmt::format("{:032x}", 10'000 + i); }

std::vector<domain::AgentRef> Agents() {
  std::vector<domain::AgentRef> out;
  for (int i = 0; i < kAgents; ++i) {
    domain::AgentRef a;
    a.ID = fmt::format("agent-{}#{:04x}", i, i);
    a.ActorID = AgentActorID(i);
    a.ProjectID = fmt::format("{:032x}", 1 + i % 10);
    a.DisplayName = fmt::format("Agent {}", i);
    a.AgentKind = i % 3 == 0 ? "worker" : "coder";
    a.Status = "idle";
    a.Title = "a task of some length, as titles are";
    if (i % 5 == 1) a.ParentAgentID = AgentActorID(i - 1);
    out.push_back(std::move(a));
  }
  return out;
}

// An actor that answers one stateless call with its request.
class Echo final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    return ctx->Register(kEcho, [](const wa::PureContextPtr&, domain::WorkspaceAgentAccessReq req) { return req; });
  }
};

// A container whose root spawns the workspace on a store holding the
// agents, one actor standing for the first agent, and the echo actor.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr workspace;
  wa::RefPtr agent;
  wa::RefPtr echo;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-wsregbench-{}", ::getpid());
      std::filesystem::remove_all(e->dir);
      const persist::PersistConfig cfg{
          .Backend = "fs", .DataDir = e->dir.string(), .Prefix = std::string(kStorePrefix)};
      auto store = persist::New(cfg);
      if (!store || !(*store)->Save(fmt::format("{}/ragents", kWorkspaceID), Agents())) std::abort();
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
      // The workspace registers its calls while it starts.
      for (int i = 0; i < 3000 && !e->app->LookupService(kServiceName); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!e->workspace || !e->agent || !e->echo) std::abort();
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
      auto ws = ctx->Spawn(wa::Props([o] { return std::make_shared<workspace::Actor>(o); })
                               .WithID(*wendrel::id::Parse(kWorkspaceID))
                               .WithPlanner(),
                           "workspace");
      auto agent = ctx->Spawn(
          wa::Props([] { return std::make_shared<Echo>(); }).WithID(*wendrel::id::Parse(AgentActorID(0))), "agent");
      auto echo = ctx->Spawn(wa::Props([] { return std::make_shared<Echo>(); }), "echo");
      if (!ws || !agent || !echo) return zb::Fail(std::string("spawn failed"));
      env->workspace = *ws;
      env->agent = *agent;
      env->echo = *echo;
      return {};
    }
    zb::Status OnStart(const wa::ContextPtr&) override {
      started->Notify();
      return {};
    }
  };
};

// One call made as `caller`, waited for.
bool CallAs(Env& env, const wa::RefPtr& caller, const wa::RefPtr& target, std::string_view call_id,
            const zs::Any& payload) {
  wa::CallPtr call = env.app->InvokeAsCaller(caller, target, call_id, payload);
  if (!call) return false;
  zb::Result<zs::Any> v = call->Final(wendrel::concurrency::Background());
  return v || v.error().Is(zb::kEOF);
}

using Clock = std::chrono::steady_clock;

// Times each call of a benchmark and reports the percentiles, in
// microseconds, when it ends.
class Percentiles {
 public:
  explicit Percentiles(benchmark::State& state) : state_(state) {}
  ~Percentiles() {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    auto at = [&](double q) {
      return us_[std::min(us_.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us_.size())))];
    };
    state_.counters["p50_us"] = at(0.50);
    state_.counters["p99_us"] = at(0.99);
  }
  template <class F>
  bool Time(F&& f) {
    const Clock::time_point start = Clock::now();
    const bool ok = f();
    us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return ok;
  }

 private:
  benchmark::State& state_;
  std::vector<double> us_;
};

// Watches the workspace's projection while it lives, when `on`; Drain
// takes the updates delivered so far, outside the timed calls.
class Watch {
 public:
  Watch(Env& env, bool on) {
    if (!on) return;
    auto sub = env.app->Projections()->Watch(env.workspace->ID());
    if (!sub) std::abort();
    sub_ = *sub;
  }
  // The refresh after the last call may still be reading the agents when
  // the watch ends, and the program may end right after: static
  // destruction would free the record descriptions it reads. A refresh
  // takes a few milliseconds, and none starts once nobody watches.
  ~Watch() {
    if (!sub_) return;
    (void)sub_->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void Drain() {
    if (!sub_) return;
    for (;;) {
      zb::Result<std::optional<wendrel::projection::Update>> next = sub_->TryRecv();
      if (!next || !*next) return;
    }
  }

 private:
  std::shared_ptr<wendrel::projection::UpdateSubscription> sub_;
};

void BM_StatusUpdate(benchmark::State& state) {
  Env& env = Env::Get();
  Watch watch(env, state.range(0) != 0);
  domain::WorkspaceAgentStatusUpdateReq req;
  req.AgentActorID = AgentActorID(0);
  req.State = "running";
  int n = 0;
  // The first call after the watch starts reads every component.
  (void)CallAs(env, env.agent, env.workspace, "workspace.agent_status_update", req);
  Percentiles p(state);
  for (auto _ : state) {
    req.Title = (n++ % 2) ? "one title" : "another title";
    if (!p.Time([&] { return CallAs(env, env.agent, env.workspace, "workspace.agent_status_update", req); })) {
      state.SkipWithError("status update failed");
      break;
    }
    watch.Drain();
  }
}

void BM_AgentAccess(benchmark::State& state) {
  Env& env = Env::Get();
  Watch watch(env, state.range(0) != 0);
  const domain::WorkspaceAgentAccessReq req{AgentActorID(0)};
  (void)CallAs(env, env.agent, env.workspace, "workspace.agent_access", req);
  Percentiles p(state);
  for (auto _ : state) {
    if (!p.Time([&] { return CallAs(env, env.agent, env.workspace, "workspace.agent_access", req); })) {
      state.SkipWithError("access stamp failed");
      break;
    }
    watch.Drain();
  }
}

void BM_ListAgentsQuery(benchmark::State& state) {
  Env& env = Env::Get();
  domain::WorkspaceListAgentsReq req;
  req.Query = "agent 99";
  Percentiles p(state);
  for (auto _ : state) {
    if (!p.Time([&] { return CallAs(env, env.agent, env.workspace, "workspace.list_agents", req); })) {
      state.SkipWithError("list failed");
      break;
    }
  }
}

void BM_BareStatelessCall(benchmark::State& state) {
  Env& env = Env::Get();
  domain::WorkspaceAgentAccessReq req;
  req.AgentActorID = AgentActorID(0);
  Percentiles p(state);
  for (auto _ : state) {
    if (!p.Time([&] { return CallAs(env, env.agent, env.echo, kEcho, req); })) {
      state.SkipWithError("echo failed");
      break;
    }
  }
}

BENCHMARK(BM_StatusUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentAccess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListAgentsQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareStatelessCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::workspace
