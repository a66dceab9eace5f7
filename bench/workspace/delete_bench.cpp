// Costs of deleting a tree of 200 agents (target: from the call to the
// finalize's registry save at most 1 s, with that one save), each measured
// in the same run on a fresh container per iteration:
// - "workspace.delete_agent" of the tree's root, the agents being actors
//   that answer "turn_cancel" and the project answering the worktree
//   release and the card unbinding at once; counters: delete_ms (the call
//   to the finalize's save) and finalize_saves (registry saves after the
//   marks were saved, until the tree is gone);
// - destroying the same 200 actors in a plain loop, children first
//   (counter destroy_ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

namespace quillnest::workspace {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 200;
// Each agent's parent is (i - 1) / kFanOut: a tree four levels deep.
constexpr int kFanOut = 4;
constexpr std::string_view kWorkspaceID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kProjectID = "00000000000000000000000000000001";

std::string AgentActorID(int i) { return fmt::format("{:032x}", 10'000 + i); }
std::string AgentID(int i) { return fmt::format("agent-{}#{:04x}", i, i); }

std::vector<domain::AgentRef> Tree() {
  std::vector<domain::AgentRef> out;
  for (int i = 0; i < kAgents; ++i) {
    domain::AgentRef a;
    a.ID = AgentID(i);
    a.ActorID = AgentActorID(i);
    a.ProjectID = std::string(kProjectID);
    if (i > 0) a.ParentAgentID = AgentActorID((i - 1) / kFanOut);
    a.DisplayName = fmt::format("Agent {}", i);
    a.AgentKind = "coder";
    a.Status = "idle";
    a.LoadState = "loaded";
    out.push_back(std::move(a));
  }
  return out;
}

// Counts the saves of the agent registry and lets a waiter see them.
struct SaveCount {
  std::mutex mu;
  std::condition_variable cv;
  int saves = 0;  // guarded by mu

  void Add() {
    {
      std::lock_guard lk(mu);
      ++saves;
    }
    cv.notify_all();
  }
  int Now() {
    std::lock_guard lk(mu);
    return saves;
  }
  bool AwaitAtLeast(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return saves >= n; });
  }
};
SaveCount* g_count = nullptr;  // the running iteration's

class CountingStore final : public persist::Persist {
 public:
  explicit CountingStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    Status st = inner_->Save(name, value);
    if (name.ends_with("/ragents") && g_count) g_count->Add();
    return st;
  }

 private:
  std::shared_ptr<persist::Persist> inner_;
};

// An agent with a turn to cancel and nothing else to do.
class Agent final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    return ctx->Register("turn_cancel", [](const wa::PureContextPtr&) -> zb::Status { return {}; });
  }
};

// A project that releases worktrees and unbinds cards at once.
class Project final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (zb::Status st = ctx->Register(
            "project.worktree_release_binding",
            [](const wa::PureContextPtr&, domain::ProjectWorktreeReleaseBindingReq) -> zb::Status { return {}; });
        !st) {
      return st;
    }
    return ctx->Register("project.wiki_unbind_agent",
                         [](const wa::PureContextPtr&, domain::ProjectWikiUnbindAgentReq) -> zb::Status { return {}; });
  }
};

// One container holding the workspace on a store with the tree, its
// project and the tree's 200 agent actors; stopped when it goes.
class Env {
 public:
  Env() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("qn-wsdeletebench-{}-{}", ::getpid(), ++serial_);
    std::filesystem::remove_all(dir_);
    const persist::PersistConfig fs_cfg{.Backend = "fs", .DataDir = dir_.string(), .Prefix = std::string(kStorePrefix)};
    domain::ProjectRef mount;
    mount.Name = "project";
    mount.Path = (dir_ / "project").string();
    mount.ActorID = std::string(kProjectID);
    auto store = persist::New(fs_cfg);
    if (!store || !(*store)->Save(fmt::format("{}/ragents", kWorkspaceID), Tree()) ||
        !(*store)->Save(fmt::format("{}/rmounts", kWorkspaceID), std::vector<domain::ProjectRef>{mount})) {
      std::abort();
    }
    persist::PersistConfig cfg = fs_cfg;
    cfg.Backend = "bench-counting";
    auto started = std::make_shared<wc::Signal>();
    auto root = wendrel::app::WithRootActor([this, cfg, started] {
      auto r = std::make_shared<Root>();
      r->env = this;
      r->cfg = cfg;
      r->started = started;
      return r;
    });
    auto made =
        wendrel::app::New({wendrel::app::WithNamespace("qn"), root, bench::WithoutLogs(), bench::WithNoGateway()});
    if (!made) std::abort();
    app_ = *made;
    auto [ctx, cancel] = wc::WithCancel(wc::Background());
    cancel_ = cancel;
    runner_ = std::thread([app = app_, ctx] { (void)app->Run(ctx); });
    (void)app_->GatewayServer()->Ready().WaitFor(std::chrono::seconds(30));
    (void)started->WaitFor(std::chrono::seconds(30));
    // The workspace has loaded the registry once its service is up.
    for (int i = 0; i < 3000 && !app_->LookupService(kServiceName); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!workspace_ || !app_->LookupService(kServiceName)) std::abort();
  }
  ~Env() {
    (void)app_->Shutdown(wc::Background());
    cancel_();
    runner_.join();
    std::filesystem::remove_all(dir_);
  }

  bool DeleteRoot() {
    const std::vector<wendrel::message::Headers> admin = {
        {{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    wa::CallPtr call = app_->InvokeAsCaller(nullptr, workspace_, "workspace.delete_agent",
                                            zs::Any(domain::WorkspaceDeleteAgentReq{AgentID(0)}), admin);
    if (!call) return false;
    zb::Result<zs::Any> v = call->Final(wc::Background());
    if (!v && !v.error().Is(zb::kEOF)) {
      fmt::print(stderr, "delete: {}\n", v.error().Text());
      return false;
    }
    return true;
  }

  // Destroys the 200 agent actors one by one, the deepest first.
  bool DestroyAll() {
    for (int i = kAgents - 1; i >= 0; --i) {
      wa::RefPtr ref = root_->LookupID(*wendrel::id::Parse(AgentActorID(i)));
      if (!ref || !root_->Destroy(ref)) return false;
    }
    return true;
  }

 private:
  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    persist::PersistConfig cfg;
    std::shared_ptr<wc::Signal> started;
    zb::Status OnInit(const wa::ContextPtr& ctx) override {
      Options o;
      o.store = cfg;
      o.no_system_project = true;
      o.project_factory = [](const std::string&, bool) -> wa::ActorPtr { return std::make_shared<Project>(); };
      auto ws = ctx->Spawn(wa::Props([o] { return std::make_shared<workspace::Actor>(o); })
                               .WithID(*wendrel::id::Parse(kWorkspaceID))
                               .WithPlanner(),
                           "workspace");
      if (!ws) return zb::Fail(std::string("spawn failed"));
      env->workspace_ = *ws;
      for (int i = 0; i < kAgents; ++i) {
        auto agent =
            ctx->Spawn(wa::Props([] { return std::make_shared<Agent>(); }).WithID(*wendrel::id::Parse(AgentActorID(i))),
                       fmt::format("agent-{}", i));
        if (!agent) return zb::Fail(std::string("spawn agent failed"));
      }
      return {};
    }
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root_ = ctx;
      started->Notify();
      return {};
    }
  };

  static inline int serial_ = 0;
  std::filesystem::path dir_;
  std::shared_ptr<wendrel::app::App> app_;
  wc::CancelFunc cancel_;
  std::thread runner_;
  wa::RefPtr workspace_;
  wa::ContextPtr root_;
};

void RegisterCountingStore() {
  static const bool once = [] {
    persist::RegisterBackend("bench-counting",
                             [](const persist::PersistConfig& c) -> Result<std::shared_ptr<persist::Persist>> {
                               persist::PersistConfig inner = c;
                               inner.Backend = "fs";
                               Result<std::shared_ptr<persist::Persist>> made = persist::New(inner);
                               if (!made) return zb::Fail(made.error());
                               return std::shared_ptr<persist::Persist>(std::make_shared<CountingStore>(*made));
                             });
    return true;
  }();
  (void)once;
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DeleteTreeOf200(benchmark::State& state) {
  RegisterCountingStore();
  double total_ms = 0;
  int finalize_saves = 0;
  for (auto _ : state) {
    SaveCount count;
    g_count = &count;
    auto env = std::make_unique<Env>();
    const int before = count.Now();
    const Clock::time_point start = Clock::now();
    if (!env->DeleteRoot()) {
      state.SkipWithError("delete failed");
      break;
    }
    // The call returns once the marks are saved; the finalize saves next.
    const int marked = count.Now();
    if (marked <= before || !count.AwaitAtLeast(marked + 1)) {
      state.SkipWithError("no finalize save");
      break;
    }
    const double ms = MillisSince(start);
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    // Saves that came after the finalize's would show here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finalize_saves += count.Now() - marked;
    env.reset();
    g_count = nullptr;
  }
  if (state.iterations() > 0) {
    state.counters["delete_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["finalize_saves"] = static_cast<double>(finalize_saves) / static_cast<double>(state.iterations());
  }
}

void BM_PlainDestroyLoopOf200(benchmark::State& state) {
  RegisterCountingStore();
  double total_ms = 0;
  for (auto _ : state) {
    SaveCount count;
    g_count = &count;
    auto env = std::make_unique<Env>();
    const Clock::time_point start = Clock::now();
    if (!env->DestroyAll()) {
      state.SkipWithError("destroy failed");
      break;
    }
    const double ms = MillisSince(start);
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    env.reset();
    g_count = nullptr;
  }
  if (state.iterations() > 0) state.counters["destroy_ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DeleteTreeOf200)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDestroyLoopOf200)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::workspace
