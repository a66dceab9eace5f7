// Costs of the usage statistics reads, through a real statistics actor on
// the embedded key-value store holding 90 days of 1,000 records each:
// - one "aistats.query" over the whole range read from the store (one page
//   of 100 with the total) and one "aistats.series" of day buckets over the
//   same range (target: 400 ms each), beside `jq` selecting one model from
//   the same records as a JSON Lines export file in the same run (target:
//   faster than `jq`; skipped with a printed line when jq is missing);
// - one "aistats.query" answered from the window of 5,000 recent records
//   (target: 2 ms).
// Each figure is printed as the benchmark's p50_ms counter.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/config/config.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using Clock = std::chrono::steady_clock;

constexpr int kDays = 90;
constexpr int kPerDay = 1000;
constexpr int kWindowRecords = 5000;
// 2025-01-01T00:00:00Z.
constexpr std::int64_t kFirstDay = 1'735'689'600;

domain::AIStatsRecord Record(std::int64_t n, std::int64_t unix_seconds) {
  domain::AIStatsRecord r;
  r.ID = fmt::format("rec-{:07}", n);
  r.WorkspaceID = fmt::format("ws-{}", n % 3);
  r.ProjectID = "proj-1";
  r.AgentID = fmt::format("agent-{}", n % 7);
  r.SessionID = fmt::format("s-{}", n % 200);
  r.TurnID = fmt::format("turn-{}", n);
  r.RequestID = r.ID;
  r.Provider = n % 2 == 0 ? "hub" : "direct";
  r.Model = fmt::format("model-{}", n % 5);
  r.Usage = domain::UsageData{.InputTokens = 1200, .OutputTokens = 300, .TotalTokens = 1500, .CostTotal = 0.0042};
  r.StopReason = n % 50 == 0 ? "error" : "end_turn";
  r.ErrorCode = n % 50 == 0 ? "http_500" : "";
  r.LatencyMs = 200 + n % 900;
  r.FirstTokenMs = 80 + n % 300;
  const zb::Time t = zb::Time::Unix(unix_seconds);
  r.StartedAt = t.UTC().FormatRFC3339();
  r.CompletedAt = t.Add(std::chrono::seconds(1)).UTC().FormatRFC3339();
  return r;
}

// A running container whose root hands out its context, and the stores it
// reads: 90 days written straight in the actor's layout (and as a JSON
// Lines file), and 5,000 more records sent through "aistats.record".
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  // The actor over 90 days of stored records; 5,000 more, ten days after
  // them, went in through "aistats.record" and fill its window.
  wa::RefPtr days;
  std::string jsonl;  // the 90 days as a JSON Lines file
  std::string window_since;
  bool ready = false;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-aistatsreads-{}", ::getpid());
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
      e->ready = e->Fill();
      // The 90 days take some 50 MB of the temporary folder.
      std::atexit([] { std::filesystem::remove_all(Env::Get().dir); });
      return e;
    }();
    return *env;
  }

  persist::PersistConfig Store(std::string_view name) const {
    return {.Backend = std::string(persist::kLevelDBBackend),
            .DataDir = (dir / name).string(),
            .Prefix = std::string(kStorePrefix)};
  }

  bool Fill() {
    {
      auto store = persist::New(Store("days"));
      if (!store) return Failed("open the store: " + store.error().Text());
      std::ofstream out(dir / "days.jsonl", std::ios::binary);
      const bool marker = true;
      std::int64_t n = 0;
      for (int day = 0; day < kDays; ++day) {
        std::vector<persist::Doc> docs;
        std::vector<domain::AIStatsRecord> records;
        records.reserve(kPerDay);
        for (int i = 0; i < kPerDay; ++i) records.push_back(Record(n++, kFirstDay + day * 86'400 + i * 80));
        for (const domain::AIStatsRecord& r : records) {
          docs.push_back(persist::Doc::Of(RecordKey(r), r));
          out << *zarvo::transport::MarshalJSON(r) << '\n';
        }
        docs.push_back(persist::Doc::Of(MonthMarkerKey(RecordMonth(records.front())), marker));
        if (Status st = persist::SaveAll(**store, docs); !st) return Failed("write the records: " + st.error().Text());
      }
      if (auto* closer = persist::As<persist::Closer>(*store)) (void)closer->Close();
      jsonl = (dir / "days.jsonl").string();
    }
    // One statistics actor at a time: each exposes the global service.
    days = Start("days", "aistats-days");
    if (!days) return Failed("start the statistics actor");
    for (int i = 0; i < kWindowRecords; ++i) {
      const domain::AIStatsRecord r = Record(1'000'000 + i, kFirstDay + 100 * 86'400 + i);
      if (i == 0) window_since = r.CompletedAt;
      // The first records may meet an actor still starting.
      std::string refused;
      for (int attempt = 0; attempt < 12'000; ++attempt) {
        auto call = days->Invoke(root->Lifecycle(), kCallRecord, domain::AIStatsRecordReq{r});
        if (!call) return Failed("record: " + call.error().Text());
        auto answer = (*call)->Final(root->Lifecycle());
        if (answer || answer.error().Is(zb::kEOF)) {
          refused.clear();
          break;
        }
        refused = answer.error().Text();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!refused.empty()) return Failed("record: " + refused);
    }
    return true;
  }

  static bool Failed(const std::string& what) {
    std::fprintf(stderr, "setting up the reads failed: %s\n", what.c_str());
    return false;
  }

  wa::RefPtr Start(std::string_view name, std::string_view actor) {
    // The records are dated in the past: without a wide raw window the
    // retention round the actor runs at start would fold them into daily
    // documents while the store query reads them.
    config::Update([](config::Config& c) { c.AistatsRawDays = 100000; });
    Options o;
    o.store = Store(name);
    auto ref = root->Spawn(wa::Props([o] { return std::make_shared<Actor>(o); }), std::string(actor));
    if (!ref) {
      Failed("spawn: " + ref.error().Text());
      return nullptr;
    }
    // Started once it answers.
    std::string last;
    for (int i = 0; i < 12'000; ++i) {
      auto call = (*ref)->Invoke(root->Lifecycle(), kCallAggregates, domain::AIStatsAggregatesReq{});
      if (!call) {
        last = call.error().Text();
      } else if (auto answer = (*call)->Final(root->Lifecycle()); answer) {
        return *ref;
      } else {
        last = answer.error().Text();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Failed(fmt::format("{} did not answer: {}", actor, last));
    return nullptr;
  }

  template <class Resp, class Req>
  bool Ask(const wa::RefPtr& ref, std::string_view call_id, const Req& req, Resp& out) {
    auto call = ref->Invoke(root->Lifecycle(), call_id, req);
    if (!call) return false;
    zb::Result<zarvo::schema::Any> answer = (*call)->Final(root->Lifecycle());
    if (!answer) return false;
    const Resp* resp = answer->Get<Resp>();
    if (resp == nullptr) return false;
    out = *resp;
    return true;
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

const std::string kSince = "2025-01-01T00:00:00Z";
const std::string kUntil = "2025-04-01T00:00:00Z";

void P50(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

template <class Body>
void Timed(benchmark::State& state, Body body) {
  Env& env = Env::Get();
  if (!env.ready) {
    state.SkipWithError("the statistics actors did not start");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!body(env)) state.SkipWithError("a read failed");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  P50(state, ms);
}

void BM_StoreQuery90Days(benchmark::State& state) {
  Timed(state, [](Env& env) {
    domain::AIStatsQueryResp resp;
    const domain::AIStatsQueryReq req{.Scope = "model",
                                      .ScopeID = "hub/model-2",
                                      .WorkspaceID = "",
                                      .Since = kSince,
                                      .Until = kUntil,
                                      .Limit = 100,
                                      .Offset = 0,
                                      .Order = "desc"};
    return env.Ask(env.days, kCallQuery, req, resp) && resp.Total == kDays * kPerDay / 10;
  });
}

void BM_Series90Days(benchmark::State& state) {
  Timed(state, [](Env& env) {
    domain::AIStatsSeriesResp resp;
    const domain::AIStatsSeriesReq req{.Scope = "",
                                       .ScopeID = "",
                                       .WorkspaceID = "",
                                       .Since = kSince,
                                       .Until = kUntil,
                                       .ModelFilter = "",
                                       .BucketMs = 0};
    return env.Ask(env.days, kCallSeries, req, resp) && resp.Buckets.size() == kDays;
  });
}

// The same selection by `jq` over the JSON Lines file of the same records.
void BM_JqSelect90Days(benchmark::State& state) {
  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    std::puts("jq is not installed: the comparison with jq is skipped");
    state.SkipWithError("jq is not installed");
    return;
  }
  Timed(state, [](Env& env) {
    const std::string cmd =
        fmt::format("jq -c 'select(.Provider == \"hub\" and .Model == \"model-2\")' '{}' > /dev/null", env.jsonl);
    return std::system(cmd.c_str()) == 0;
  });
}

void BM_WindowQuery5000(benchmark::State& state) {
  Timed(state, [](Env& env) {
    domain::AIStatsQueryResp resp;
    const domain::AIStatsQueryReq req{.Scope = "",
                                      .ScopeID = "",
                                      .WorkspaceID = "ws-1",
                                      .Since = env.window_since,
                                      .Until = "",
                                      .Limit = 50,
                                      .Offset = 0,
                                      .Order = "desc"};
    return env.Ask(env.days, kCallQuery, req, resp) && resp.Total >= kWindowRecords / 3;
  });
}

BENCHMARK(BM_StoreQuery90Days)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Series90Days)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JqSelect90Days)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowQuery5000)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::aistats
