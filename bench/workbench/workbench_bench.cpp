// Costs of the UI state services, in a real container on a file store:
// - "workbench.ingest_step" from 20 agents, the call every step event
//   becomes (target: 1,000 a second with no growing backlog, so one must
//   take well under 1 ms), and the board's own ingestion beside it;
// - a "workbench.snapshot" round trip with 500 cards on the board
//   (target: p50 at most 1 ms), beside a "toast.state" round trip;
// - "interfacemanager.report_interaction" with its 500-slot ring full,
//   which writes the whole document each time (target: p50 at most 5 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/interfacemanager/interfacemanager.h"
#include "pkg/actor/toast/toast.h"
#include "pkg/actor/workbench/board/board.h"
#include "pkg/actor/workbench/workbench.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/invoke/call.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr int kAgents = 20;
constexpr int kCards = 500;

// Spawns the three services as it starts.
class Root final : public wa::Base {
 public:
  workbench::Options workbench;
  interfacemanager::Options manager;
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (auto m = ctx->Spawn(wa::Props([o = workbench] { return std::make_shared<workbench::Actor>(o); }), "workbench");
        !m) {
      return zb::Fail(m.error());
    }
    if (auto m = ctx->Spawn(wa::Props(toast::NewActor), "toast"); !m) return zb::Fail(m.error());
    if (auto m = ctx->Spawn(wa::Props([o = manager] { return std::make_shared<interfacemanager::Actor>(o); }),
                            "interfacemanager");
        !m) {
      return zb::Fail(m.error());
    }
    return {};
  }
};

// One container with the three services on a store in a fresh folder.
struct Env {
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr workbench, toast, manager;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env;
      const fs::path dir = fs::temp_directory_path() / fmt::format("qn-bench-workbench-{}", ::getpid());
      fs::create_directories(dir);
      workbench::Options wo;
      wo.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "workbench"};
      interfacemanager::Options io;
      io.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "interfacemanager"};
      auto root = wendrel::app::WithRootActor([wo, io] {
        auto r = std::make_shared<Root>();
        r->workbench = wo;
        r->manager = io;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      e->workbench = e->app->LookupService(workbench::kServiceName);
      e->toast = e->app->LookupService(toast::kServiceName);
      e->manager = e->app->LookupService(interfacemanager::kServiceName);
      return e;
    }();
    return *env;
  }

  zb::Result<zarvo::schema::Any> Call(const wa::RefPtr& to, std::string_view call_id, const zarvo::schema::Any& req) {
    const std::vector<wendrel::message::Headers> admin{{{"wendrel.caller_role", "admin"}}};
    return app->InvokeAsCaller(nullptr, to, call_id, req, admin)->Final(wendrel::concurrency::Background());
  }
};

domain::StepEvent Step(int i) {
  domain::StepEvent s;
  s.Kind = "delta";
  s.Delta = i % 10 == 0 ? "running npm test" : fmt::format("thinking about part {}", i);
  return s;
}

void BM_IngestStepCall(benchmark::State& state) {
  Env& env = Env::Get();
  int i = 0;
  for (auto _ : state) {
    domain::WorkbenchStepIngestReq req{fmt::format("agent{:02}", i % kAgents), Step(i)};
    // The call has no reply: its stream just ends.
    if (auto r = env.Call(env.workbench, "workbench.ingest_step", req); !r && !r.error().Is(zb::kEOF)) {
      state.SkipWithError("ingest_step failed");
    }
    ++i;
  }
}
BENCHMARK(BM_IngestStepCall)->Unit(benchmark::kMicrosecond);

void BM_BoardIngestStep(benchmark::State& state) {
  workbench::board::Board board;
  board.Seed();
  int i = 0;
  for (auto _ : state) {
    board.IngestStep(fmt::format("agent{:02}", i % kAgents), Step(i), 1'800'000'000'000'000'000 + i);
    board.Refresh();
    ++i;
  }
}
BENCHMARK(BM_BoardIngestStep);

void BM_SnapshotAt500Cards(benchmark::State& state) {
  Env& env = Env::Get();
  static const bool filled = [&] {
    for (int i = 0; i < kCards - kAgents - 1; ++i) {
      domain::WorkbenchUpsertCardReq req;
      req.ID = fmt::format("card{:03}", i);
      req.Kind = "app";
      req.Title = req.ID;
      (void)env.Call(env.workbench, workbench::kCallUpsertCard, req);
    }
    return true;
  }();
  (void)filled;
  for (auto _ : state) {
    if (!env.Call(env.workbench, workbench::kCallSnapshot, domain::WorkbenchSnapshotReq{true})) {
      state.SkipWithError("snapshot failed");
    }
  }
}
BENCHMARK(BM_SnapshotAt500Cards)->Unit(benchmark::kMicrosecond);

void BM_ToastState(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    if (!env.Call(env.toast, toast::kCallState, domain::ToastStateReq{})) state.SkipWithError("toast.state failed");
  }
}
BENCHMARK(BM_ToastState)->Unit(benchmark::kMicrosecond);

void BM_ReportInteractionRingFull(benchmark::State& state) {
  Env& env = Env::Get();
  domain::ReportInteractionReq req;
  req.Kind = "click";
  req.GuideID = "composer.input";
  req.Label = "Message";
  req.View = "board";
  static const bool full = [&] {
    for (std::size_t i = 0; i < interfacemanager::kRingSlots; ++i) {
      (void)env.Call(env.manager, interfacemanager::kCallReportInteraction, req);
    }
    return true;
  }();
  (void)full;
  for (auto _ : state) {
    if (!env.Call(env.manager, interfacemanager::kCallReportInteraction, req)) state.SkipWithError("report failed");
  }
}
BENCHMARK(BM_ReportInteractionRingFull)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest
