// Costs of the timing wheel and the cron computation:
// - arming and stopping a node, an empty tick and a cascade (per node
//   moved) on a wheel holding 100,000 nodes spread over all levels, beside
//   a binary-heap timer with lazy cancel of the same size;
// - the next fire time of 10,000 mixed cron expressions in UTC and
//   America/New_York, beside the brute-force scan;
// - on the real clock, how late 10,000 cron callbacks due in the same
//   second start (p50 and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "pkg/timer/cron.h"
#include "pkg/timer/internal/wheel.h"
#include "pkg/timer/testing/cron_oracle.h"
#include "pkg/timer/timer.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::timer {

// Measures the wheel and a heap under the same load, then cron computation against a scan, then
// real callback delay. Bed and FillHeap draw their resident timers from SpreadTicks with one seed,
// so both structures hold the same distances. The arm and stop benchmarks work in batches of 4096
// and restore the resident size with the clock paused, which keeps the size nearly constant
// however long a run lasts. WheelProbe opens the wheel's core so that ticks can be run by hand;
// only the last benchmark starts a wheel and waits for real time.
class WheelProbe {
 public:
  static WheelCore& Core(TimeWheel& w) { return *w.core_; }
};

namespace {

using wendrel::concurrency::Job;

constexpr int kArmed = 100'000;

// Distances in ticks spread evenly over the five levels.
std::vector<std::uint64_t> SpreadTicks(int n, std::uint32_t seed) {
  // A fixed seed gives the same distances in every run; callers that pass equal seeds and counts
  // compare like with like.
  std::mt19937_64 rng(seed);
  // Each pair of neighbours bounds one level: 1 to 255, 256 to 16,383, and so on up to 2^32 - 1.
  // The distribution includes its upper end, hence the - 1 below.
  const std::uint64_t bounds[] = {1, 256, 1U << 14, 1U << 20, 1U << 26, std::uint64_t{1} << 32};
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Taking levels in turn gives each exactly a fifth: 20,000 of 100,000.
    const int level = i % 5;
    std::uniform_int_distribution<std::uint64_t> d(bounds[level], bounds[level + 1] - 1);
    out.push_back(d(rng));
  }
  // Without this the distances would arrive in a repeating near-to-far pattern.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// A wheel that is never started: the benchmarks drive its ticks directly.
struct Bed {
  // Jobs given to this executor run at once on the calling thread, so no thread hand-over enters a
  // figure.
  TimeWheel wheel{WheelOptions{nullptr, [](Job job) { job(); }}};
  TimeHandler handler = wheel.NewHandler();
  std::vector<TimeNoder> resident;

  // A distance below `min_ticks` is raised to it, not dropped, so the count stays at `armed`. With
  // 1 << 14, the 40,000 nodes of the two nearest levels all land on 16,384.
  explicit Bed(int armed, std::uint64_t min_ticks = 1) {
    for (std::uint64_t t : SpreadTicks(armed, 7)) {
      resident.push_back(handler.After(static_cast<std::int64_t>(std::max(t, min_ticks)) * kTick, nullptr));
    }
  }
};

void BM_WheelArm(benchmark::State& state) {
  Bed bed(kArmed);
  const std::vector<std::uint64_t> ticks = SpreadTicks(4096, 11);
  std::vector<TimeNoder> made;
  made.reserve(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    made.push_back(bed.handler.After(static_cast<std::int64_t>(ticks[i]) * kTick, nullptr));
    if (++i == ticks.size()) {
      state.PauseTiming();
      // Stopping the batch untimed brings the wheel back to its resident nodes, so it never holds
      // more than 104,096.
      for (auto& n : made) n.Stop();
      made.clear();
      i = 0;
      state.ResumeTiming();
    }
  }
  // The run may end in the middle of a batch, which leaves some nodes still armed.
  for (auto& n : made) n.Stop();
  state.SetItemsProcessed(state.iterations());
}

void BM_WheelStop(benchmark::State& state) {
  Bed bed(kArmed);
  const std::vector<std::uint64_t> ticks = SpreadTicks(4096, 13);
  std::vector<TimeNoder> made;
  auto refill = [&] {
    made.clear();
    for (std::uint64_t t : ticks) made.push_back(bed.handler.After(static_cast<std::int64_t>(t) * kTick, nullptr));
  };
  refill();
  std::size_t i = 0;
  for (auto _ : state) {
    // Each node is stopped once and then replaced by the refill, so the timed call meets an armed
    // node, not one already stopped.
    made[i].Stop();
    if (++i == made.size()) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Ticks whose near slot is empty: the resident nodes are all beyond the
// ticks the run covers, so no cascade brings any in.
void BM_WheelEmptyTick(benchmark::State& state) {
  Bed bed(kArmed, std::uint64_t{1} << 23);
  WheelCore& core = WheelProbe::Core(bed.wheel);
  for (auto _ : state) core.MoveAndExec();
  state.SetItemsProcessed(state.iterations());
}

// One cascade moving `n` nodes from a level-2 slot into the near wheel.
void BM_WheelCascade(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::int64_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new bed for every pass, since a cascade empties the slot it moves. The residents start at
    // 16,384 ticks, well beyond the slot under test, so only the `n` nodes added below are in it.
    auto bed = std::make_unique<Bed>(kArmed, std::uint64_t{1} << 14);
    std::mt19937 rng(5);
    // Divided by 256, all of these give 1, so they share one level-2 slot. Leaving out 256 keeps
    // any of them from being due on the very tick that is timed.
    std::uniform_int_distribution<int> d(257, 511);
    for (int i = 0; i < n; ++i) bed->resident.push_back(bed->handler.After(d(rng) * kTick, nullptr));
    WheelCore& core = WheelProbe::Core(bed->wheel);
    // Jumps to the first full turn of the 256-slot near wheel, where a cascade is due, without
    // running the ticks before it.
    core.jiffies.store(256);
    state.ResumeTiming();
    core.MoveAndExec();
    state.PauseTiming();
    moved += n;
    // Freeing the bed's nodes is kept out of the figure, like building them.
    bed.reset();
    state.ResumeTiming();
  }
  // Items are nodes, not passes: 20 passes of 10,000 give 200,000, so the rate reads per node
  // moved.
  state.SetItemsProcessed(moved);
}

// The comparison: a binary heap of due ticks; a stop only marks the entry,
// which is dropped when it reaches the top.
class HeapTimer {
 public:
  struct Node {
    std::uint64_t expire = 0;
    bool stopped = false;
    std::function<void()> callback;
  };
  struct Entry {
    std::uint64_t expire;
    std::shared_ptr<Node> node;
    // Reversed on purpose: the standard heap functions put the largest entry in front, so an entry
    // due at 5 must rank above one due at 9.
    bool operator<(const Entry& o) const { return expire > o.expire; }
  };

  std::shared_ptr<Node> Arm(std::uint64_t ticks) {
    auto node = std::make_shared<Node>();
    node->expire = now_ + ticks;
    heap_.push_back(Entry{node->expire, node});
    std::push_heap(heap_.begin(), heap_.end());
    return node;
  }
  // Constant time, with no search of the heap. The entry keeps its place and its memory until Tick
  // pops it or the heap is replaced.
  static void Stop(const std::shared_ptr<Node>& n) { n->stopped = true; }
  void Tick() {
    ++now_;
    // Several entries can be due on one tick, and stopped ones are popped here too, so this loop
    // pays the cost that Stop put off.
    while (!heap_.empty() && heap_.front().expire <= now_) {
      std::pop_heap(heap_.begin(), heap_.end());
      // The node is moved out and its entry removed before the callback runs, so the heap is in
      // order and the node alive while it does.
      std::shared_ptr<Node> n = std::move(heap_.back().node);
      heap_.pop_back();
      if (!n->stopped && n->callback) n->callback();
    }
  }
  // The entries, to put a filled heap back between batches.
  std::vector<Entry> heap_;

 private:
  std::uint64_t now_ = 0;
};

void FillHeap(HeapTimer& heap, std::uint64_t min_ticks = 1) {
  for (std::uint64_t t : SpreadTicks(kArmed, 7)) heap.Arm(std::max(t, min_ticks));
}

void BM_HeapArm(benchmark::State& state) {
  HeapTimer heap;
  FillHeap(heap);
  const std::vector<HeapTimer::Entry> filled = heap.heap_;
  const std::vector<std::uint64_t> ticks = SpreadTicks(4096, 11);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(heap.Arm(ticks[i]));
    if (++i == ticks.size()) {
      state.PauseTiming();
      // The saved entries stay valid because this benchmark never ticks: due times count from a
      // `now_` that is still 0.
      heap.heap_ = filled;  // the batch is stopped and gone
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapStop(benchmark::State& state) {
  HeapTimer heap;
  FillHeap(heap);
  const std::vector<HeapTimer::Entry> filled = heap.heap_;
  const std::vector<std::uint64_t> ticks = SpreadTicks(4096, 13);
  std::vector<std::shared_ptr<HeapTimer::Node>> made;
  auto refill = [&] {
    // A stopped entry stays in the heap, so without this copy each batch would leave it 4096
    // entries larger.
    heap.heap_ = filled;
    made.clear();
    for (std::uint64_t t : ticks) made.push_back(heap.Arm(t));
  };
  refill();
  std::size_t i = 0;
  for (auto _ : state) {
    HeapTimer::Stop(made[i]);
    if (++i == made.size()) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapEmptyTick(benchmark::State& state) {
  HeapTimer heap;
  FillHeap(heap, std::uint64_t{1} << 23);
  // With nothing due, a tick is one increment and one look at the top entry.
  for (auto _ : state) heap.Tick();
  state.SetItemsProcessed(state.iterations());
}

// ---- Cron ------------------------------------------------------------------

std::vector<CronSpec> MixedSpecs(int n) {
  const char* const seconds[] = {"0", "*", "0/15", "5,35", "*/10"};
  const char* const minutes[] = {"0", "*", "5/15", "0,30", "10-20", "*/7"};
  const char* const hours[] = {"*", "9", "0-23", "2", "1/3", "8-17"};
  const char* const monthdays[] = {"*", "1", "15", "1L", "3L", "29", "31", "1/2", "?"};
  const char* const months[] = {"*", "2", "1/3", "3,10,11", "*"};
  const char* const weekdays[] = {"1-5", "0", "5L", "0,6", "3"};
  const Location zones[] = {Location::UTC(), Location::Load("America/New_York").value()};
  std::mt19937 rng(3);
  auto pick = [&](const auto& arr) { return arr[rng() % std::size(arr)]; };
  std::vector<CronSpec> out;
  while (static_cast<int>(out.size()) < n) {
    CronSpec spec;
    // Zones alternate by the number accepted so far, not by attempts, so each zone gets exactly
    // half when `n` is even.
    spec.loc = zones[out.size() % 2];
    const char* dom = pick(monthdays);
    // Exactly one of the two day fields is "?": a chosen day of the month leaves the weekday open,
    // and the other way round.
    const char* wd = std::string_view(dom) == "?" ? pick(weekdays) : "?";
    // A combination the parser refuses is simply drawn again, so the result always has `n` specs.
    if (ParseCron(spec, pick(seconds), pick(minutes), pick(hours), dom, pick(months), wd)) out.push_back(spec);
  }
  return out;
}

std::vector<zarvo::base::Time> Instants(int n) {
  std::mt19937_64 rng(9);
  // 2026 and 2027, at any millisecond.
  std::uniform_int_distribution<std::int64_t> ms(1767225600000, 1830297600000);
  std::vector<zarvo::base::Time> out;
  for (int i = 0; i < n; ++i) out.push_back(zarvo::base::Time::UnixMilli(ms(rng)));
  return out;
}

void BM_CronNext(benchmark::State& state) {
  const std::vector<CronSpec> specs = MixedSpecs(10'000);
  const std::vector<zarvo::base::Time> at = Instants(10'000);
  std::size_t i = 0;
  for (auto _ : state) {
    // Expression `i` is always paired with instant `i`, and one index serves both lists, so they
    // must be of equal length.
    benchmark::DoNotOptimize(CronNextTime(specs[i], at[i]));
    if (++i == specs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CronScan(benchmark::State& state) {
  // The same generators and counts as in BM_CronNext, so the two differ only in the function
  // called.
  const std::vector<CronSpec> specs = MixedSpecs(10'000);
  const std::vector<zarvo::base::Time> at = Instants(10'000);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(testing::ScanNextFire(specs[i], at[i]));
    if (++i == specs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Real clock ------------------------------------------------------------

void BM_CronLatencyRealClock(benchmark::State& state) {
  constexpr int kNodes = 10'000;
  for (auto _ : state) {
    TimeWheel wheel;
    wheel.Start();
    TimeHandler handler = wheel.NewHandler();
    // Due at the start of the second after next.
    const auto now = std::chrono::system_clock::now();
    // Leaves one to two seconds to arm every node: at 7.3 s the due time is 9 s, and at exactly 7
    // s it is 8 s.
    const auto due = std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::seconds(1);
    // The second within the minute, which may wrap: armed at 59.2 s, the callbacks are due at
    // second 1.
    const auto second = static_cast<int>((due.time_since_epoch() / std::chrono::seconds(1)) % 60);
    // Shared with every callback, so one that runs after the wait below has given up still writes
    // to live memory.
    auto late_ns = std::make_shared<std::vector<std::int64_t>>(kNodes);
    auto count = std::make_shared<std::atomic<int>>(0);
    wendrel::concurrency::Signal all;
    for (int i = 0; i < kNodes; ++i) {
      auto made = handler.Cron(second, -1, -1, -1, -1, nullptr,
                               [late_ns, count, due, all](TimeNoder) {
                                 // The counter hands each callback a slot of its own, so no two
                                 // write the same element; a run beyond the first 10,000 gets no
                                 // slot.
                                 const int k = count->fetch_add(1);
                                 if (k < kNodes) (*late_ns)[k] = (std::chrono::system_clock::now() - due).count();
                                 if (k + 1 == kNodes) all.Notify();
                               },
                               {WithLocation(Location::UTC())});
      if (!made) state.SkipWithError(made.error().Text().c_str());
    }
    if (!all.WaitFor(std::chrono::seconds(10))) state.SkipWithError("callbacks did not all run");
    handler.DelTimer();
    wheel.Stop();
    std::vector<std::int64_t> sorted(*late_ns);
    std::sort(sorted.begin(), sorted.end());
    state.counters["p50_ms"] = static_cast<double>(sorted[kNodes / 2]) / 1e6;
    // Index 9,900 of the sorted 10,000; the division turns nanoseconds into milliseconds.
    state.counters["p99_ms"] = static_cast<double>(sorted[kNodes * 99 / 100]) / 1e6;
  }
}

BENCHMARK(BM_WheelArm);
BENCHMARK(BM_HeapArm);
BENCHMARK(BM_WheelStop);
BENCHMARK(BM_HeapStop);
// A fixed count, because the nearest resident is 8,388,608 ticks away: 4,000,000 ticks never reach
// it. The heap below gets the same count.
BENCHMARK(BM_WheelEmptyTick)->Iterations(4'000'000);
BENCHMARK(BM_HeapEmptyTick)->Iterations(4'000'000);
BENCHMARK(BM_WheelCascade)->Arg(10'000)->Iterations(20);
BENCHMARK(BM_CronNext);
BENCHMARK(BM_CronScan);
BENCHMARK(BM_CronLatencyRealClock)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::timer
