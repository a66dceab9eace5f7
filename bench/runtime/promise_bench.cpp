// Costs of the runtime's task machinery: handing a job to the runner and
// seeing it finish, pushing jobs through a serial lane, and promise chains.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/promise/promise.h"

namespace {

using wendrel::concurrency::DefaultRunner;
using wendrel::concurrency::SerialExecutor;
using wendrel::concurrency::Signal;
namespace promise = wendrel::promise;

// One job to an idle thread and back: the latency of "a task of its own".
void BM_RunnerJobRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    Signal done;
    DefaultRunner().Go([done] { done.Notify(); });
    done.Wait();
  }
}
BENCHMARK(BM_RunnerJobRoundTrip)->UseRealTime();

// Jobs posted back to back through one lane; the last one reports the end.
void BM_SerialExecutorThroughput(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  SerialExecutor lane;
  std::uint64_t counter = 0;  // touched only on the lane
  for (auto _ : state) {
    Signal done;
    for (std::int64_t i = 0; i + 1 < batch; ++i) lane.Post([&counter] { ++counter; });
    lane.Post([&counter, done] {
      ++counter;
      done.Notify();
    });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialExecutorThroughput)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// A resolved promise followed by `depth` Then steps, awaited at the end.
void BM_PromiseChain(benchmark::State& state) {
  const std::int64_t depth = state.range(0);
  for (auto _ : state) {
    auto p = promise::Async<std::int64_t>([](auto resolve, auto) { resolve(0); });
    for (std::int64_t i = 0; i < depth; ++i) p = p.Then([](std::int64_t v) { return v + 1; });
    auto result = p.Await();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * (depth + 1));
}
BENCHMARK(BM_PromiseChain)->Arg(0)->Arg(1)->Arg(16)->UseRealTime();

// Many promises awaited by one waiter: the fan-in of a handler awaiting
// several planner calls.
void BM_PromiseFanIn(benchmark::State& state) {
  const std::int64_t width = state.range(0);
  std::vector<promise::Promise<std::int64_t>> promises;
  promises.reserve(width);
  for (auto _ : state) {
    promises.clear();
    for (std::int64_t i = 0; i < width; ++i) {
      promises.push_back(promise::Async<std::int64_t>([i](auto resolve, auto) { resolve(i); }));
    }
    std::int64_t sum = 0;
    for (auto& p : promises) sum += *p.Await();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * width);
}
BENCHMARK(BM_PromiseFanIn)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
