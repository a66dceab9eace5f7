// Costs of the usage statistics service, in a real container, on the file
// store and on the embedded key-value store:
// - one "aistats.record" from a caller's call to its answer (targets: p50
//   1 ms on the key-value store, 3 ms on the file store, 2,000 records/s,
//   within 1.3 times the plain write below);
// - the same three documents (the record, its month marker, the totals
//   checkpoint) written straight through persist::SaveAll;
// - one "aistats.record" with 10,000 sessions in the totals, whose
//   checkpoint every record rewrites (target: p99 5 ms).
// Each figure is printed as the benchmark's p50_ms and p99_ms counters
// beside its items per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/store/counters.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"

namespace quillnest::aistats {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10'000;
const char* const kBackends[] = {"fs", "leveldb"};

domain::AIStatsRecord Record(std::int64_t n, std::string_view session) {
  domain::AIStatsRecord r;
  r.ID = fmt::format("rec-{}", n);
  r.WorkspaceID = "ws-1";
  r.ProjectID = "proj-1";
  r.AgentID = "agent-1";
  r.SessionID = std::string(session);
  r.TurnID = fmt::format("turn-{}", n);
  r.RequestID = r.ID;
  r.Provider = "hub";
  r.Model = "org/model";
  r.Usage = domain::UsageData{.InputTokens = 1200, .OutputTokens = 300, .TotalTokens = 1500, .CostTotal = 0.0042};
  r.StopReason = "end_turn";
  r.LatencyMs = 850;
  r.StartedAt = "2026-03-01T10:00:00Z";
  r.CompletedAt = "2026-03-01T10:00:01Z";
  return r;
}

// A running container whose root hands out its context.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  int spawned = 0;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-aistatsbench-{}", ::getpid());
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

  // A statistics actor of its own on `backend` in folder `name`; started
  // once a record is taken.
  wa::RefPtr Start(std::string_view backend, const std::string& name) {
    Options o;
    o.store = persist::PersistConfig{
        .Backend = std::string(backend), .DataDir = (dir / name).string(), .Prefix = std::string(kStorePrefix)};
    auto ref = root->Spawn(wa::Props([o] { return std::make_shared<Actor>(o); }), fmt::format("aistats-{}", spawned++));
    if (!ref) return nullptr;
    for (int i = 0; i < 1000; ++i) {
      if (Send(*ref, Record(-1, "warm-up"))) return *ref;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  bool Send(const wa::RefPtr& ref, const domain::AIStatsRecord& r) {
    auto call = ref->Invoke(root->Lifecycle(), kCallRecord, domain::AIStatsRecordReq{r});
    if (!call) return false;
    zb::Result<zarvo::schema::Any> answer = (*call)->Final(root->Lifecycle());
    return answer || answer.error().Is(zb::kEOF);
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root = ctx;
      started->Notify();
      return {};
    }
  };
};

void Percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

void BM_Record(benchmark::State& state) {
  Env& env = Env::Get();
  const char* backend = kBackends[state.range(0)];
  state.SetLabel(backend);
  wa::RefPtr ref = env.Start(backend, fmt::format("record-{}", backend));
  if (!ref) {
    state.SkipWithError("the statistics actor did not start");
    return;
  }
  std::vector<double> ms;
  std::int64_t n = 0;
  for (auto _ : state) {
    const domain::AIStatsRecord r = Record(n, fmt::format("s-{}", n % 50));
    ++n;
    const auto start = Clock::now();
    if (!env.Send(ref, r)) state.SkipWithError("a record was refused");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, ms);
  (void)env.root->Destroy(ref);
}

// The floor: the record's three documents through SaveAll, the checkpoint
// kept as the actor keeps it.
void BM_PlainSaveAll(benchmark::State& state) {
  Env& env = Env::Get();
  const char* backend = kBackends[state.range(0)];
  state.SetLabel(backend);
  auto store = persist::New({.Backend = backend,
                             .DataDir = (env.dir / fmt::format("plain-{}", backend)).string(),
                             .Prefix = std::string(kStorePrefix)});
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  const bool marker = true;
  Checkpoint totals;
  std::vector<double> ms;
  std::int64_t n = 0;
  for (auto _ : state) {
    const domain::AIStatsRecord r = Record(n, fmt::format("s-{}", n % 50));
    ++n;
    const auto start = Clock::now();
    Apply(totals, r);
    const std::vector<persist::Doc> docs{persist::Doc::Of(RecordKey(r), r),
                                         persist::Doc::Of(MonthMarkerKey(RecordMonth(r)), marker),
                                         persist::Doc::Of(std::string(kCheckpointKey), totals)};
    if (!persist::SaveAll(**store, docs)) state.SkipWithError("the batch was refused");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, ms);
  if (auto* closer = persist::As<persist::Closer>(*store)) (void)closer->Close();
}

void BM_RecordWith10kSessions(benchmark::State& state) {
  Env& env = Env::Get();
  const char* backend = kBackends[state.range(0)];
  state.SetLabel(backend);
  const std::string name = fmt::format("sessions-{}", backend);
  {
    // The totals of 10,000 sessions, stored as the actor's checkpoint.
    auto store =
        persist::New({.Backend = backend, .DataDir = (env.dir / name).string(), .Prefix = std::string(kStorePrefix)});
    if (!store) {
      state.SkipWithError(store.error().Text().c_str());
      return;
    }
    Checkpoint totals;
    for (int i = 0; i < kSessions; ++i) Apply(totals, Record(i, fmt::format("session-{:05}", i)));
    if (!SaveCheckpoint(**store, totals)) state.SkipWithError("the checkpoint was refused");
    if (auto* closer = persist::As<persist::Closer>(*store)) (void)closer->Close();
  }
  wa::RefPtr ref = env.Start(backend, name);
  if (!ref) {
    state.SkipWithError("the statistics actor did not start");
    return;
  }
  std::vector<double> ms;
  std::int64_t n = kSessions;
  for (auto _ : state) {
    const domain::AIStatsRecord r = Record(n, fmt::format("session-{:05}", n % kSessions));
    ++n;
    const auto start = Clock::now();
    if (!env.Send(ref, r)) state.SkipWithError("a record was refused");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, ms);
  (void)env.root->Destroy(ref);
}

BENCHMARK(BM_Record)->DenseRange(0, 1)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSaveAll)->DenseRange(0, 1)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordWith10kSessions)->DenseRange(0, 1)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::aistats
