// A lane's inbox under load, beside the plain alternative it replaced:
//
//   Inbox/<producers>      producers push into a LaneInbox, one consumer
//                          thread takes batches (the inbox alone)
//   MutexDeque/<producers> the same with a mutex around a deque, the
//                          consumer popping one item per lock
//   SerialLane/<producers> producers append to a serial lane of capacity
//                          256 whose drain job counts what it serves (the
//                          inbox with the lane's wake-ups and bound)
//
// Items per second; a producer that finds the queue full yields and tries
// again, so every item is delivered.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "wendrel/concurrency/lane_inbox.h"
#include "wendrel/concurrency/serial_lane.h"
#include "wendrel/concurrency/signal.h"

namespace {

namespace wc = wendrel::concurrency;

constexpr std::int64_t kItems = 200'000;
constexpr std::size_t kCapacity = 256;

// Runs `produce(p, n)` on `producers` threads, each sending its share.
template <class Produce>
void RunProducers(int producers, Produce produce) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) threads.emplace_back([&, p] { produce(p, kItems / producers); });
  for (std::thread& t : threads) t.join();
}

void Inbox(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    wc::LaneInbox<std::int64_t> inbox(kCapacity);
    std::thread consumer([&] {
      std::int64_t got = 0;
      while (got < kItems) {
        wc::LaneInbox<std::int64_t>::Chain chain = inbox.TakeAll();
        got += static_cast<std::int64_t>(chain.size);
        inbox.Release(chain.size);
        wc::LaneInbox<std::int64_t>::DeleteChain(chain);
        if (chain.size == 0) std::this_thread::yield();
      }
    });
    RunProducers(producers, [&](int, std::int64_t n) {
      for (std::int64_t i = 0; i < n;) {
        std::int64_t item = i;
        if (inbox.Push(item).pushed == wc::LaneInbox<std::int64_t>::Pushed::kFull) {
          std::this_thread::yield();
        } else {
          ++i;
        }
      }
    });
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void MutexDeque(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::deque<std::int64_t> queue;
    std::thread consumer([&] {
      std::int64_t got = 0;
      while (got < kItems) {
        std::unique_lock<std::mutex> lk(mu);
        if (queue.empty()) {
          lk.unlock();
          std::this_thread::yield();
          continue;
        }
        queue.pop_front();
        ++got;
      }
    });
    RunProducers(producers, [&](int, std::int64_t n) {
      for (std::int64_t i = 0; i < n;) {
        std::unique_lock<std::mutex> lk(mu);
        if (queue.size() >= kCapacity) {
          lk.unlock();
          std::this_thread::yield();
          continue;
        }
        queue.push_back(i);
        ++i;
      }
    });
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void SerialLane(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<std::int64_t> served{0};
    wc::Signal done;
    auto lane =
        std::make_shared<wc::SerialLane<std::int64_t>>("bench", kCapacity, nullptr, /*open=*/true, [&](std::int64_t&) {
          if (served.fetch_add(1, std::memory_order_relaxed) + 1 == kItems) done.Notify();
        });
    RunProducers(producers, [&](int, std::int64_t n) {
      for (std::int64_t i = 0; i < n;) {
        std::int64_t item = i;
        if (lane->TryAppend(item).admit == wc::SerialLane<std::int64_t>::Admit::kFull) {
          std::this_thread::yield();
        } else {
          ++i;
        }
      }
    });
    done.Wait();
    lane->Close();
    lane->Join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(Inbox)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MutexDeque)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SerialLane)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
