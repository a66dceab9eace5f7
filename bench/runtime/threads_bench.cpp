// Threads a busy container needs: N actors, K clients calling them at once,
// in three shapes. "flat": each client calls a stateful handler that answers
// at once. "planner": the handler calls the next actor through its planner
// and awaits the answer. "nested": six such planner hops in a row, each
// actor awaiting the next. The figures that matter are the counters:
// `runner_peak`, the container runner's highest live thread count, and
// `process_peak`, the process's own threads at their highest (sampled; the
// benchmark's client threads excluded). A busy session must stay under 300.
// `errors` counts calls refused at once: with more clients than the ring has
// room for, every actor of the ring can end up awaiting the next, a real
// wait cycle, which the runtime refuses instead of letting it hang.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/background_app.h"

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace wendrel;

enum Shape : int { kFlat = 0, kPlanner = 1, kNested = 2 };

// The refs of every actor, by index; filled before any call is made.
struct Ring {
  std::vector<actor::RefPtr> refs;
};

// Hops left in the payload: 0 answers at once, otherwise the next actor in
// the ring is asked for one hop less, through the planner.
class Hopper final : public actor::Base {
 public:
  Hopper(std::shared_ptr<Ring> ring, std::size_t index) : ring_(std::move(ring)), index_(index) {}
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    return ctx->Register(
        "bench.hop",
        [ring = ring_, index = index_](actor::ContextPtr c, std::int64_t left) -> zb::Result<std::int64_t> {
          if (left <= 0) return std::int64_t{0};
          const actor::RefPtr& next = ring->refs[(index + 1) % ring->refs.size()];
          zb::Result<zs::Any> got = c->Planner()->Call(c->Lifecycle(), next, "bench.hop", zs::Any(left - 1)).Await();
          if (!got) return zb::Fail(got.error());
          return left;
        });
  }

 private:
  std::shared_ptr<Ring> ring_;
  std::size_t index_;
};

// The process's live threads, from /proc.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return 0;
}

void BM_Threads(benchmark::State& state) {
  const auto actors = static_cast<std::size_t>(state.range(0));
  const auto clients = static_cast<int>(state.range(1));
  const auto shape = static_cast<Shape>(state.range(2));
  const std::int64_t hops = shape == kFlat ? 0 : shape == kPlanner ? 1 : 6;
  const int calls_per_client = shape == kNested ? 40 : 200;

  concurrency::Runner runner({.name = "qn-bench"});
  auto ring = std::make_shared<Ring>();
  auto made = app::New({app::WithNamespace("qn"), app::WithRunner(&runner), quillnest::bench::WithNoGateway()});
  if (!made) {
    state.SkipWithError(made.error().Text().c_str());
    return;
  }
  std::shared_ptr<app::App> container = *made;
  concurrency::Signal stopped;
  std::thread run([&] {
    (void)container->Run(concurrency::Background());
    stopped.Notify();
  });
  // Ends the container on every way out.
  auto stop = [&] {
    (void)container->Shutdown(concurrency::Background());
    (void)stopped.WaitFor(std::chrono::seconds(30));
    run.join();
  };
  (void)container->GatewayServer()->Ready().WaitFor(std::chrono::seconds(30));
  for (std::size_t i = 0; i < actors; ++i) {
    auto spawned = container->Spawn(actor::Props([ring, i] { return std::make_shared<Hopper>(ring, i); }).WithPlanner(),
                                    "hop" + std::to_string(i));
    if (!spawned) {
      state.SkipWithError(spawned.error().Text().c_str());
      stop();
      return;
    }
    ring->refs.push_back(*spawned);
  }
  (void)container->WaitForAllCellsStart(std::chrono::seconds(30));

  const int baseline = ProcessThreads();
  std::atomic<int> process_peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      process_peak.store(std::max(process_peak.load(), ProcessThreads()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<std::int64_t> errors{0};
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int c = 0; c < clients; ++c) {
      callers.emplace_back([&, c] {
        // Clients start spread over the ring.
        const actor::RefPtr& target = ring->refs[(static_cast<std::size_t>(c) * 7) % actors];
        for (int k = 0; k < calls_per_client; ++k) {
          actor::CallPtr call = container->InvokeAsCaller(nullptr, target, "bench.hop", zs::Any(hops));
          if (!call->Final(concurrency::Background())) errors.fetch_add(1);
        }
      });
    }
    for (std::thread& t : callers) t.join();
  }
  sampling.store(false);
  sampler.join();
  state.counters["runner_peak"] = static_cast<double>(runner.Metrics().peak);
  // The sampler and the running container thread are the benchmark's own;
  // the client threads were counted too while they ran.
  state.counters["process_peak"] = static_cast<double>(process_peak.load() - clients - 2);
  state.counters["process_before"] = static_cast<double>(baseline - 2);
  state.counters["errors"] = static_cast<double>(errors.load());
  state.counters["calls"] =
      benchmark::Counter(static_cast<double>(clients) * calls_per_client, benchmark::Counter::kIsRate);
  stop();
}
BENCHMARK(BM_Threads)
    ->ArgNames({"actors", "clients", "shape"})
    ->ArgsProduct({{31, 300}, {8, 128}, {kFlat, kPlanner, kNested}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
