// What one invocation of a script app costs:
// - "zarvoapp.invoke" of the built-in call app's `ping`, from the app
//   manager's call to its answer, through the app's actor in a real
//   container (target: p50 at most 300 µs);
// - the script runtime's own CallContext of the same callable in the same
//   package, which is what the actor adds its work to.
// Each figure is printed as the benchmark's p50_us and p99_us counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/builtin/zarvocall/zarvocall.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/script/runtime.h"

namespace quillnest::zarvoapp {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The permission appears twice on purpose: the manifest declares it, and AllowedCapabilities
// grants it. The ID, version, entry module and modules match the package that
// BM_RuntimeCallContextPing loads by hand, so keep the two in step or the figures stop being
// comparable.
AppSpec CallApp() {
  namespace call = builtin::zarvocall;
  AppSpec s;
  s.Manifest.ID = std::string(call::kAppID);
  s.Manifest.Version = "1";
  s.Manifest.Namespace = "builtin.zarvocall";
  s.Manifest.Permissions = {std::string(call::kPermission)};
  for (std::string_view c : call::kCallables) {
    // Only the ID is filled in; the other descriptor fields keep their defaults.
    domain::AppCallableDescriptor d;
    d.ID = std::string(c);
    s.Manifest.Callables.push_back(d);
  }
  s.EntryModule = std::string(call::kEntryModule);
  s.Modules = call::Modules();
  s.AllowedCapabilities = {std::string(call::kPermission)};
  return s;
}

struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  // Stays null when the spawn in Root::OnStart fails; the benchmark tests it before its first
  // call.
  wa::RefPtr actor;

  // The static local runs the set-up once, on the first call, so the start of the container falls
  // outside the timed loop.
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      // The process id keeps runs going on at the same time in separate folders; the removal below
      // clears what an earlier process with the same id left.
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-zarvoappbench-{}", ::getpid());
      std::filesystem::remove_all(e->dir);
      auto started = std::make_shared<wendrel::concurrency::Signal>();
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      return e;
    }();
    return *env;
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    // Runs inside the container while Get waits on the signal. Both env->root and env->actor must
    // be written before Notify, since the benchmark's thread reads them once the wait returns.
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root = ctx;
      Options o;
      o.store = persist::PersistConfig{.Backend = "fs", .DataDir = env->dir.string(), .Prefix = "zarvoapp"};
      zb::Result<wa::RefPtr> app = ctx->Spawn(NewActorWith(CallApp(), o).WithAwaitStart(), "app");
      if (app) env->actor = *app;
      // Notified after a failed spawn too, so that Get goes on at once instead of sitting out its
      // 30 seconds.
      started->Notify();
      return {};
    }
  };
};

// Sorts the caller's samples in place, so their order of arrival is lost. With no samples it sets
// no counters.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // Multiplying before dividing keeps the integer index exact: 20000 samples give index 19800,
  // leaving 199 slower ones above it. A single sample gives index 0, so the index stays in range.
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_InvokePingThroughTheActor(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.actor) {
    state.SkipWithError("the app's actor did not start");
    return;
  }
  domain::ZarvoAppInvokeReq req;
  req.Callable = "ping";
  // Built once ahead of the loop, so wrapping the request is not part of the measured time.
  const zs::Any payload(req);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    zb::Result<wa::CallPtr> call = env.actor->Invoke(env.root->Lifecycle(), kCallInvoke, payload);
    // The order matters: the result is checked before the pointer in it, and the pointer before
    // Final is called through it. Final yields the answer, so the sample covers the whole round
    // trip.
    if (!call || !*call || !(*call)->Final(env.root->Lifecycle())) {
      state.SkipWithError("the invocation failed");
      return;
    }
    // The clock is read before push_back runs, so growth of the vector is not counted in the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_InvokePingThroughTheActor)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Uses no Env: the runtime is created here and called directly, without an actor or a container in
// between.
void BM_RuntimeCallContextPing(benchmark::State& state) {
  zb::Result<std::unique_ptr<zarvo::script::Runtime>> rt = zarvo::script::Runtime::NewRuntimeWith({});
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  // The same host functions the app is granted, so the same package loads.
  using Map = std::map<std::string, zs::Any>;
  (void)(*rt)->BindFunc("host", "invoke", [](std::string, Map) -> zb::Result<Map> { return Map{}; });
  (void)(*rt)->BindFunc("host", "invoke_app",
                        [](std::string, std::string, zs::Any, std::string) -> zb::Result<Map> { return Map{}; });
  zarvo::script::Package pkg;
  pkg.app_id = std::string(builtin::zarvocall::kAppID);
  pkg.version = "1";
  pkg.entry_module = std::string(builtin::zarvocall::kEntryModule);
  pkg.modules = builtin::zarvocall::Modules();
  // Loading happens once, before timing starts, so the samples hold calls only.
  if (!(*rt)->LoadPackage(pkg)) {
    state.SkipWithError("the package did not load");
    return;
  }
  const zarvo::script::CallContext cc;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto [result, err] = (*rt)->CallContext(cc, "ping", {});
    if (err || !result.Ok()) {
      state.SkipWithError("the call failed");
      return;
    }
    // Keeps the compiler from discarding a result that nothing else reads.
    benchmark::DoNotOptimize(result);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, us);
}
// The same fixed count as the actor benchmark, so both p99 figures rest on equally many samples.
BENCHMARK(BM_RuntimeCallContextPing)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::zarvoapp
