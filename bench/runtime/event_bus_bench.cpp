// Cost of publishing one event on the cell event bus, by number of matching
// subscribers. The subscribers never read, so after the first 256 events every
// publish also takes the overflow path (drop the oldest, count, check the
// lagging hook): the worst case a publisher can meet.
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "wendrel/internal/cell/event_bus.h"

namespace {

using wendrel::internal::cell::CancelFunc;
using wendrel::internal::cell::EventBus;

const std::string kActor = "0000000000000000000000000000002a";

void BM_PublishToKindSubscribers(benchmark::State& state) {
  EventBus bus;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < state.range(0); ++i) cancels.push_back(bus.SubscribeByKind("tick", {}).second);
  const std::vector<std::string> services{"search"};
  int n = 0;
  for (auto _ : state) bus.Publish(kActor, "tick", services, std::any(n++));
  state.SetItemsProcessed(state.iterations());
  for (auto& cancel : cancels) cancel();
}
BENCHMARK(BM_PublishToKindSubscribers)->Arg(1)->Arg(16);

// Subscribers split over the instance, service and kind indexes.
void BM_PublishToMixedSubscribers(benchmark::State& state) {
  EventBus bus;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < state.range(0); ++i) {
    switch (i % 3) {
      case 0: cancels.push_back(bus.SubscribeByInstance(kActor, "tick", {}).second); break;
      case 1: cancels.push_back(bus.SubscribeByService("search", "tick", {}).second); break;
      default: cancels.push_back(bus.SubscribeByKind("tick", {}).second); break;
    }
  }
  const std::vector<std::string> services{"search", "files"};
  int n = 0;
  for (auto _ : state) bus.Publish(kActor, "tick", services, std::any(n++));
  state.SetItemsProcessed(state.iterations());
  for (auto& cancel : cancels) cancel();
}
BENCHMARK(BM_PublishToMixedSubscribers)->Arg(1)->Arg(16);

void BM_PublishWithoutSubscribers(benchmark::State& state) {
  EventBus bus;
  const std::vector<std::string> services{"search"};
  for (auto _ : state) bus.Publish(kActor, "tick", services, std::any(1));
}
BENCHMARK(BM_PublishWithoutSubscribers);

}  // namespace
