// What one backend log line costs its caller while the live stream's
// consumer is stalled: the handler never returns, so the stream's queue is
// full and every further entry is counted as dropped, and a store that
// accepts every write sits behind the ring's writer lane. The callers must
// never wait on either.
//
// BM_LogFromThreads: lines per second through the runtime's log hook (the
// path every actor log line takes: level check, sanitising, ring append,
// store lane, stream enqueue), from 1 and 8 threads. Each thread also times
// every call; "p99_ns" is the 99th percentile of one call (averaged over the
// threads), "max_ns" the slowest seen.
//
// Run pinned, e.g. `taskset -c 2-7 bench_logging --benchmark_repetitions=3
// --benchmark_report_aggregates_only=true`.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/logging/hook.h"
#include "pkg/logging/ring.h"
#include "pkg/logging/streamer.h"

namespace logging_bench {

namespace logging = quillnest::logging;

// Accepts every write at once.
class NullStore : public logging::LogStore {
 public:
  logging::Status Cleanup(std::chrono::nanoseconds) override { return {}; }
  logging::Status Close() override { return {}; }
  logging::Status Write(const logging::LogEntry&) override { return {}; }
  logging::Result<std::vector<logging::LogEntry>> Tail(int) override { return std::vector<logging::LogEntry>{}; }
  logging::Result<std::vector<logging::LogEntry>> QueryBefore(std::string_view, int) override {
    return std::vector<logging::LogEntry>{};
  }
};

// The ring, its store, a streamer whose handler waits until released, and the
// hook, shared by the threads of one run.
struct Rig {
  std::mutex mu;  // guards released
  std::condition_variable cv;
  bool released = false;
  std::shared_ptr<logging::Ring> ring = std::make_shared<logging::Ring>(logging::kRingSize);
  std::shared_ptr<logging::LogStreamer> streamer = logging::NewLogStreamer(0, std::chrono::nanoseconds(0));
  wendrel::actor::LogHook hook;

  Rig() {
    ring->SetPersist(std::make_shared<NullStore>());
    streamer->SetHandler([this](std::vector<logging::StreamEntry>) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released; });
    });
    ring->SetStreamer(streamer);
    hook = logging::NewRingLogHook(ring);
  }
  ~Rig() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    streamer->Close();
    ring->WaitPersisted();
  }
};

Rig* rig = nullptr;

void SetUp(const benchmark::State&) { rig = new Rig; }
void TearDown(const benchmark::State&) {
  delete rig;
  rig = nullptr;
}

void BM_LogFromThreads(benchmark::State& state) {
  const wendrel::actor::LogFields fields{{"session", std::string("s-42")}, {"attempt", std::int64_t{3}}};
  std::vector<std::int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rig->hook("info", "turn finished for the agent", "pkg/actor/agent/turn.cpp:214", fields);
    const auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!ns.empty()) {
    const std::size_t k = ns.size() * 99 / 100;
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
    state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(ns[k]), benchmark::Counter::kAvgThreads);
    state.counters["max_ns"] = benchmark::Counter(static_cast<double>(*std::max_element(ns.begin(), ns.end())),
                                                  benchmark::Counter::kAvgThreads);
  }
  if (state.thread_index() == 0) {
    state.counters["stream_drops"] = static_cast<double>(rig->streamer->Drops());
    state.counters["store_drops"] = static_cast<double>(rig->ring->PersistDrops());
  }
}
BENCHMARK(BM_LogFromThreads)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace logging_bench
