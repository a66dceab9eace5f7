/*
 * Keeps a lane's measurements while its calls run and turns them into a snapshot. The high-water
 * and busy marks are atomics written without the lock, while finished calls go under the lock into
 * a ring whose oldest entry is overwritten once it is full. A snapshot reads the two marks first,
 * then copies the ring under the lock and computes the percentiles from that copy, so marks and
 * timings may be moments apart. The set at the end hands out one shared metrics object per lane
 * name.
 */
#include "wendrel/internal/cell/lane_metrics.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "wendrel/actor/options.h"

namespace wendrel::internal::cell {

std::string CutCallID(std::string_view call_id) {
  if (call_id.size() <= kMaxTimingCallID) return std::string(call_id);
  // Built with reserve and append: g++ 12 at -O3 warns falsely on moving
  // a short string built from a substring and a literal.
  std::string cut;
  cut.reserve(kMaxTimingCallID);
  cut.append(call_id.substr(0, kMaxTimingCallID - 3)).append("...");
  return cut;
}

namespace {

// Needs a non-empty, ascending list: with no elements the clamp's upper bound would be -1. For 16
// values, p = 0.5 gives ceil(8) - 1 = index 7, and p = 0.99 gives ceil(15.84) - 1 = index 15, the
// largest.
std::uint64_t Percentile(const std::vector<std::uint64_t>& sorted, double p) {
  const auto count = static_cast<std::int64_t>(sorted.size());
  auto index = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(count))) - 1;
  index = std::clamp<std::int64_t>(index, 0, count - 1);
  return sorted[static_cast<std::size_t>(index)];
}

// A negative span counts as 0; cast directly, it would wrap to a huge unsigned value.
std::uint64_t Nanos(concurrency::Duration d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

}  // namespace

LaneTimingSummary SummarizeLaneTimings(std::span<const LaneTiming> timings) {
  LaneTimingSummary s;
  s.Count = static_cast<int>(timings.size());
  if (timings.empty()) return s;
  std::vector<std::uint64_t> waits, execs;
  waits.reserve(timings.size());
  execs.reserve(timings.size());
  for (const LaneTiming& t : timings) {
    waits.push_back(t.WaitNs);
    execs.push_back(t.ExecNs);
  }
  // Waits and run times are sorted apart, so the two medians may come from different calls.
  std::sort(waits.begin(), waits.end());
  std::sort(execs.begin(), execs.end());
  s.WaitP50Ns = Percentile(waits, 0.5);
  s.WaitP99Ns = Percentile(waits, 0.99);
  s.WaitMaxNs = waits.back();
  s.ExecP50Ns = Percentile(execs, 0.5);
  s.ExecP99Ns = Percentile(execs, 0.99);
  s.ExecMaxNs = execs.back();
  return s;
}

void LaneMetrics::NoteDepth(int depth) {
  int seen = high_water_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a mark
  // at least as deep.
  while (depth > seen && !high_water_.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {}
}

void LaneMetrics::SetBusy(zarvo::base::Time now) {
  if (track_busy_) busy_since_.store(now.UnixNano(), std::memory_order_relaxed);
}

void LaneMetrics::ClearBusy() {
  if (track_busy_) busy_since_.store(kIdle, std::memory_order_relaxed);
}

void LaneMetrics::Record(std::string_view call_id, concurrency::Duration wait, concurrency::Duration exec,
                         zarvo::base::Time done) {
  std::lock_guard lk(mu_);
  RecordLocked(call_id, wait, exec, done);
}

void LaneMetrics::Finish(std::string_view call_id, concurrency::Duration wait, concurrency::Duration exec,
                         zarvo::base::Time done) {
  // The lock is let go before the busy mark is cleared, so a snapshot in between can show this
  // call as recorded and the lane still busy.
  Record(call_id, wait, exec, done);
  ClearBusy();
}

void LaneMetrics::RecordLocked(std::string_view call_id, concurrency::Duration wait, concurrency::Duration exec,
                               zarvo::base::Time done) {
  if (!ring_) ring_ = std::make_unique<std::array<LaneTiming, kLaneTimingRing>>();
  LaneTiming& slot = (*ring_)[next_];
  // A slot never holds more than kMaxTimingCallID bytes, so an id of equal length needs no cut.
  if (call_id.size() == slot.CallID.size()) {
    // Most often the same id once more: copied over in place, without the
    // general assignment's checks for overlap and growth.
    std::char_traits<char>::copy(slot.CallID.data(), call_id.data(), call_id.size());
  } else if (call_id.size() <= kMaxTimingCallID) {
    slot.CallID.assign(call_id);  // reuses the slot's buffer
  } else {
    // Same result as CutCallID, 125 bytes and the dots, but written into the slot's own buffer
    // without a temporary string.
    slot.CallID.assign(call_id.substr(0, kMaxTimingCallID - 3));
    slot.CallID.append("...");
  }
  slot.WaitNs = Nanos(wait);
  slot.ExecNs = Nanos(exec);
  slot.DoneAt = done;
  next_ = (next_ + 1) % kLaneTimingRing;
  n_ = std::min(n_ + 1, kLaneTimingRing);
}

LaneRuntimeStats LaneMetrics::Snapshot(std::string name, int depth, int capacity, zarvo::base::Time now) const {
  LaneRuntimeStats out;
  out.Name = std::move(name);
  out.Depth = depth;
  out.Capacity = capacity;
  out.HighWater = high_water_.load(std::memory_order_relaxed);
  if (const std::int64_t since = busy_since_.load(std::memory_order_relaxed); since != kIdle) {
    constexpr std::int64_t kNs = 1'000'000'000;
    std::int64_t sec = since / kNs;
    std::int64_t nsec = since % kNs;
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1 ns
    // becomes second -1 plus 999,999,999 ns.
    if (nsec < 0) {
      --sec;
      nsec += kNs;
    }
    out.Busy = true;
    out.BusySince = zarvo::base::Time::Unix(sec, nsec);
    out.BusyForNs = Nanos(now.Sub(out.BusySince));
  }
  std::lock_guard lk(mu_);
  out.Recent.reserve(n_);
  for (std::size_t j = 0; j < n_; ++j) {
    // Starts at the oldest entry: after 20 records next_ is 4 and n_ is 16, so j = 0 reads slot 4;
    // after 3 records it reads slot 0. Adding the ring size before subtracting n_ keeps the
    // unsigned sum from wrapping. The ring is null only while n_ is 0, when this loop does not
    // run.
    out.Recent.push_back((*ring_)[(j + next_ + kLaneTimingRing - n_) % kLaneTimingRing]);
  }
  out.Timing = SummarizeLaneTimings(out.Recent);
  return out;
}

std::shared_ptr<LaneMetrics> LaneMetricsSet::For(std::string_view lane) {
  if (auto found = Find(lane)) return found;
  std::unique_lock<concurrency::SmallSharedMutex> lk(mu_);
  // Looked up again under the exclusive lock, since another thread may have added the lane after
  // Find released the shared one.
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) {
    it = lanes_.emplace(std::string(lane), std::make_shared<LaneMetrics>(lane != actor::kLoopPure)).first;
  }
  return it->second;
}

std::shared_ptr<LaneMetrics> LaneMetricsSet::Find(std::string_view lane) const {
  std::shared_lock<concurrency::SmallSharedMutex> lk(mu_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? nullptr : it->second;
}

}  // namespace wendrel::internal::cell
