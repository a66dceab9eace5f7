// Per-lane measurements of a cell, so that an operator can see where an
// actor is stuck: the deepest its queue has been, whether the lane is busy
// now and since when, and the waiting and running times of its last calls.
// The records at the bottom are what a cell's statistics report.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/invoke/pending_table.h"
#include "zarvo/base/time.h"

namespace wendrel::internal::cell {

// How many recent calls a lane remembers.
inline constexpr std::size_t kLaneTimingRing = 16;
// Longest call id a timing keeps whole; longer ones are cut.
inline constexpr std::size_t kMaxTimingCallID = 128;

// One finished call on a lane.
struct LaneTiming {
  std::string CallID;
  std::uint64_t WaitNs = 0;  // time spent queued
  std::uint64_t ExecNs = 0;  // time spent running
  zarvo::base::Time DoneAt;

  friend bool operator==(const LaneTiming&, const LaneTiming&) = default;
};

struct LaneTimingSummary {
  int Count = 0;
  std::uint64_t WaitP50Ns = 0;
  std::uint64_t WaitP99Ns = 0;
  std::uint64_t WaitMaxNs = 0;
  std::uint64_t ExecP50Ns = 0;
  std::uint64_t ExecP99Ns = 0;
  std::uint64_t ExecMaxNs = 0;

  friend bool operator==(const LaneTimingSummary&, const LaneTimingSummary&) = default;
};

struct LaneRuntimeStats {
  std::string Name;
  int Depth = 0;  // entries queued now
  int Capacity = 0;
  int HighWater = 0;
  bool Busy = false;
  zarvo::base::Time BusySince;  // zero when idle
  std::uint64_t BusyForNs = 0;
  LaneTimingSummary Timing;
  std::vector<LaneTiming> Recent;  // oldest first
};

struct CellRuntimeStats {
  std::string State;  // "created" ... "stopped", "unknown"
  std::int32_t StateCode = 0;
  int OwnerQueueLen = 0;
  int OwnerQueueCap = 0;
  int SystemQueueLen = 0;
  int SystemQueueCap = 0;
  // Answers are handed to the pending-call table as they arrive and never
  // queue in the cell, so these stay 0.
  int ReplyQueueLen = 0;
  int ReplyQueueCap = 0;
  int PendingInvokes = 0;  // open outgoing calls
  invoke::InvokeStats InvokeStats;
  std::vector<LaneRuntimeStats> Lanes;  // ascending by name
};

// The call id as timings keep it: ids longer than kMaxTimingCallID bytes are
// cut to their first 125 bytes followed by "..." (a cut may split a
// multi-byte character).
std::string CutCallID(std::string_view call_id);

// Count, medians, 99th percentiles and maxima of the wait and run times; the
// value at percentile p is the element at max(0, ceil(p*count) - 1) of the
// sorted times. All zero for an empty list.
LaneTimingSummary SummarizeLaneTimings(std::span<const LaneTiming> timings);

// The measurements of one lane. Every operation takes the metrics' own lock
// for one update or one snapshot (raising the high-water mark needs none);
// recording allocates nothing once a slot has held a call id as long.
class LaneMetrics {
 public:
  // `track_busy` is false for the lane whose calls run concurrently.
  explicit LaneMetrics(bool track_busy) : track_busy_(track_busy) {}

  // Raises the high-water mark to `depth` (ignored when 0 or less).
  void NoteDepth(int depth);
  void SetBusy(zarvo::base::Time now);
  void ClearBusy();
  void Record(std::string_view call_id, concurrency::Duration wait, concurrency::Duration exec, zarvo::base::Time done);
  // Record, then ClearBusy, in one step.
  void Finish(std::string_view call_id, concurrency::Duration wait, concurrency::Duration exec, zarvo::base::Time done);
  LaneRuntimeStats Snapshot(std::string name, int depth, int capacity, zarvo::base::Time now) const;

 private:
  void RecordLocked(std::string_view call_id, concurrency::Duration wait, concurrency::Duration exec,
                    zarvo::base::Time done);

  // The counters written without the lock sit a cache line apart from each
  // other and from the lock by padding, not by the object's alignment: an
  // over-aligned object costs an aligned allocation, which the allocator
  // serves far more slowly, and every cell makes a few of these.
  static constexpr std::size_t kLine = 64;
  const bool track_busy_;
  // Read by every append (on the sending thread), so kept without the lock
  // and away from it: the lock is taken by the lane's own calls.
  std::atomic<int> high_water_{0};
  char pad_water_[kLine]{};
  // When the running call started, in Unix nanoseconds; kIdle when none
  // runs. Set and cleared by every call of the lane, so without the lock.
  static constexpr std::int64_t kIdle = INT64_MIN;
  std::atomic<std::int64_t> busy_since_{kIdle};
  char pad_busy_[kLine]{};
  // Taken by every call of the lane, nearly always alone.
  mutable concurrency::SmallMutex mu_;
  // The recent timings, made with the first one: most lanes of an idle
  // actor never time a call. Guarded by mu_, as are next_ and n_.
  std::unique_ptr<std::array<LaneTiming, kLaneTimingRing>> ring_;
  std::size_t next_ = 0;  // slot written next
  std::size_t n_ = 0;     // filled slots
};

// The metrics of a cell's lanes by name, each made on first use.
class LaneMetricsSet {
 public:
  // The metrics of `lane`, created when absent (busy tracking off exactly
  // for the "pure" lane, whose calls run side by side).
  std::shared_ptr<LaneMetrics> For(std::string_view lane);
  // The metrics of `lane`, or null when none were made.
  std::shared_ptr<LaneMetrics> Find(std::string_view lane) const;

 private:
  mutable concurrency::SmallSharedMutex mu_;
  std::map<std::string, std::shared_ptr<LaneMetrics>, std::less<>> lanes_;
};

}  // namespace wendrel::internal::cell
