// Costs of the diagnostics service, in a real container, with its list
// full (200 diagnostics of 32 KB raw data each):
// - 100 reports of 32 KB raw data sent in a burst, until the last is
//   recorded (target: 2 s; the document is written at most twice a second
//   meanwhile), beside 100 whole-document saves of the same list through
//   persist::Save, which is what saving after every report would cost;
// - "oracle.list_diagnostics" of all 200 (target: 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/oracle/oracle.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::oracle {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr int kKept = 200;
constexpr int kBurst = 100;
const std::string kRaw(kMaxRawData, 'r');

// The stored document's shape, for the plain saves.
struct PlainState {
  std::vector<domain::Diagnostic> Diagnostics;
};
ZARVO_RECORD(PlainState, "oraclebench", ZARVO_FIELD(Diagnostics, "Diagnostics", R"(json:"diagnostics")"));

domain::Diagnostic Entry(int i) {
  domain::Diagnostic d;
  d.ID = fmt::format("{:032x}", i + 1);
  d.Severity = "error";
  d.Source = "bench";
  d.Message = fmt::format("kept {}", i);
  d.Timestamp = "2027-05-01T10:00:00Z";
  d.RawData = kRaw;
  return d;
}

struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  int spawned = 0;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-oraclebench-{}", ::getpid());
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

  persist::PersistConfig Store() const {
    return persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = std::string(kStorePrefix)};
  }

  // A new service whose document holds a full list; answers once it serves.
  wa::RefPtr StartFull() {
    const wendrel::id::ActorID id = root->NewID();
    PlainState doc;
    for (int i = 0; i < kKept; ++i) doc.Diagnostics.push_back(Entry(i));
    auto store = persist::New(Store());
    if (!store || !(*store)->Save(id.String(), doc)) return nullptr;
    Options o;
    o.store = Store();
    o.logs_dir = (dir / "logs").string();
    auto ref = root->Spawn(wa::Props([o] { return std::make_shared<Actor>(o); }).WithID(id),
                           fmt::format("oracle-{}", spawned++));
    if (!ref) return nullptr;
    for (int i = 0; i < 1000; ++i) {
      auto call = (*ref)->Invoke(root->Lifecycle(), kCallListDiagnostics, domain::OracleListDiagnosticsReq{});
      if (call && (*call)->Final(root->Lifecycle())) return *ref;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  static bool Holds(const std::filesystem::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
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

void BM_ReportBurst(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    wa::RefPtr oracle = env.StartFull();
    if (!oracle) {
      state.SkipWithError("the service did not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Sent at once, without waiting: the service's loop queues the burst.
    std::vector<wa::CallPtr> calls;
    calls.reserve(kBurst);
    auto handled = [&](const wa::CallPtr& c) {
      zb::Result<zarvo::schema::Any> r = c->Final(env.root->Lifecycle());
      // A call without a value ends with the end of its stream.
      if (!r && !r.error().Is(zb::kEOF)) state.SkipWithError(("a report failed: " + r.error().Text()).c_str());
    };
    for (int i = 0; i < kBurst; ++i) {
      domain::OracleReportDiagnosticReq req;
      req.Severity = "error";
      req.Source = "bench";
      req.Message = fmt::format("burst {}", i);
      req.RawData = kRaw;
      auto call = oracle->Invoke(env.root->Lifecycle(), kCallReportDiagnostic, req);
      if (!call) {
        state.SkipWithError("a report was not sent");
        return;
      }
      calls.push_back(*call);
    }
    // Reports are handled one at a time in order: once the last is
    // answered, every report is recorded; each is checked for a refusal.
    for (const wa::CallPtr& c : calls) handled(c);
    // Then until the document holds it too.
    const std::filesystem::path doc = env.dir / kStorePrefix / (oracle->ID().String() + ".json");
    for (int i = 0; i < 1000 && !env.Holds(doc, fmt::format("burst {}", kBurst - 1)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto end = std::chrono::steady_clock::now();
    for (auto& c : calls) (void)c->Close();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (void)env.root->Destroy(oracle);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ReportBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainSaves(benchmark::State& state) {
  Env& env = Env::Get();
  auto store = persist::New(env.Store());
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  PlainState doc;
  for (int i = 0; i < kKept; ++i) doc.Diagnostics.push_back(Entry(i));
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (!(*store)->Save("plain", doc)) state.SkipWithError("a save failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainSaves)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_List200(benchmark::State& state) {
  Env& env = Env::Get();
  static wa::RefPtr oracle = env.StartFull();
  if (!oracle) {
    state.SkipWithError("the service did not start");
    return;
  }
  domain::OracleListDiagnosticsReq req;
  req.Limit = kKept;
  for (auto _ : state) {
    auto call = oracle->Invoke(env.root->Lifecycle(), kCallListDiagnostics, req);
    if (!call || !(*call)->Final(env.root->Lifecycle())) state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_List200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::oracle
