// A stateless call between two actors of one container, sent and closed
// unread (a tell in all but name: the sender never reads the answer):
// - what one Invoke and Close costs the sender, one thread at a time and
//   several at once;
// - a burst of 10,000 such calls sent from a few runner jobs at once, and
//   how late each reaches its handler after the burst began (p50, p99), as
//   a service that fans out many calls in one moment sends them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/background_app.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/schema/native_type.h"

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using Mono = std::chrono::steady_clock;

constexpr std::string_view kCall = "bench.note";
constexpr int kBurst = 10'000;

// Shaped like a typical fan-out request: two short ids.
struct NoteReq {
  std::string CardID;
  std::string ProjectID;
};
ZARVO_RECORD(NoteReq, "statelessbench", ZARVO_FIELD(CardID, "CardID", R"(json:"cardId")"),
             ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"projectId")"));

// A container whose root hands out its context, with a target that counts
// the calls it serves and, during a burst, notes when each arrives.
struct Env {
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  wa::RefPtr target;  // bound to the root: its calls are the root's

  std::atomic<std::int64_t> served{0};
  std::mutex mu;
  bool burst = false;                 // guarded by mu
  Mono::time_point began;             // guarded by mu
  std::vector<std::int64_t> late_ns;  // guarded by mu
  wc::Signal all;                     // replaced per burst, under mu

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      wc::Signal started;
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = quillnest::bench::RunInBackground({root, quillnest::bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started.WaitFor(std::chrono::seconds(30));
      return e;
    }();
    return *env;
  }

  void Served() {
    served.fetch_add(1, std::memory_order_relaxed);
    const auto now = Mono::now();
    std::lock_guard lk(mu);
    if (!burst) return;
    late_ns.push_back((now - began).count());
    if (static_cast<int>(late_ns.size()) == kBurst) all.Notify();
  }

  // Sends one call and drops its handle unread.
  void Send(const NoteReq& req) const {
    if (zb::Result<wa::CallPtr> call = target->Invoke(root->Lifecycle(), kCall, req); call && *call) {
      (void)(*call)->Close();
    }
  }

  // Waits until the target has served `n` calls in all.
  void AwaitServed(std::int64_t n) const {
    while (served.load(std::memory_order_relaxed) < n) std::this_thread::yield();
  }

  class Target final : public wa::Base {
   public:
    Env* env = nullptr;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      return ctx->Register(kCall, [e = env](const wa::PureContextPtr&, NoteReq) -> zb::Status {
        e->Served();
        return {};
      });
    }
  };
  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    wc::Signal started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root = ctx;
      wa::Props target([e = env] {
        auto t = std::make_shared<Target>();
        t->env = e;
        return t;
      });
      auto made = ctx->Spawn(target, "target");
      if (!made) return zb::Fail(made.error());
      env->target = ctx->LookupID((*made)->ID());
      started.Notify();
      return {};
    }
  };
};

// The sender's cost: the handlers run elsewhere meanwhile, and are waited
// for only once the loop is over.
void BM_StatelessInvokeClosed(benchmark::State& state) {
  Env& env = Env::Get();
  const NoteReq req{"scheduler:card-1", "11111111111111111111111111111111"};
  std::int64_t sent = 0;
  for (auto _ : state) {
    env.Send(req);
    ++sent;
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_StatelessInvokeClosed)->ThreadRange(1, 8)->UseRealTime();

// A burst of calls from `jobs` runner jobs at once; p50 and p99 of when the
// handlers ran, and when the last send returned, after the burst began.
void BM_StatelessBurst10k(benchmark::State& state) {
  Env& env = Env::Get();
  const int jobs = static_cast<int>(state.range(0));
  double p50 = 0, p99 = 0, sent = 0;
  for (auto _ : state) {
    // Drain what earlier runs left before the burst begins.
    env.AwaitServed(env.served.load());
    wc::Signal all;
    {
      std::lock_guard lk(env.mu);
      env.burst = true;
      env.late_ns.clear();
      env.late_ns.reserve(kBurst);
      env.all = all;
      env.began = Mono::now();
    }
    auto sends_done = std::make_shared<std::atomic<std::int64_t>>(0);
    auto next = std::make_shared<std::atomic<int>>(0);
    for (int j = 0; j < jobs; ++j) {
      wc::Go([&env, sends_done, next] {
        const NoteReq req{"scheduler:card-1", "11111111111111111111111111111111"};
        // Chunks of 32, as a fan-out sender takes them.
        for (;;) {
          const int from = next->fetch_add(32);
          if (from >= kBurst) break;
          for (int i = from; i < std::min(from + 32, kBurst); ++i) env.Send(req);
        }
        std::int64_t t = (Mono::now().time_since_epoch()).count();
        std::int64_t prev = sends_done->load();
        while (prev < t && !sends_done->compare_exchange_weak(prev, t)) {}
      });
    }
    if (!all.WaitFor(std::chrono::seconds(60))) {
      state.SkipWithError("the burst was not served");
      return;
    }
    std::vector<std::int64_t> late;
    Mono::time_point began;
    {
      std::lock_guard lk(env.mu);
      env.burst = false;
      late = env.late_ns;
      began = env.began;
    }
    while (sends_done->load() == 0) std::this_thread::yield();
    std::sort(late.begin(), late.end());
    p50 += static_cast<double>(late[late.size() / 2]) / 1e6;
    p99 += static_cast<double>(late[late.size() * 99 / 100]) / 1e6;
    sent += static_cast<double>(sends_done->load() - began.time_since_epoch().count()) / 1e6;
  }
  // Means over the iterations.
  state.counters["p50_ms"] = benchmark::Counter(p50, benchmark::Counter::kAvgIterations);
  state.counters["p99_ms"] = benchmark::Counter(p99, benchmark::Counter::kAvgIterations);
  state.counters["sent_ms"] = benchmark::Counter(sent, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatelessBurst10k)->Arg(1)->Arg(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
