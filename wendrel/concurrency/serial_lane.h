// The serial lane: the one design behind every "one at a time, in order"
// queue of the runtime (SerialExecutor's jobs and a cell's call lanes).
//
// A lane is a bounded queue of items and a body that serves them. It holds
// no thread of its own: when an item arrives at an open lane that has no
// drain job, it schedules one on the runner; the drain job serves items one
// at a time, in arrival order, and ends when the queue is empty. Bodies may
// block; the lane simply waits with them.
//
// States (all under `mu_`):
//   open      the drain job may serve; a held lane (Pause, or not yet
//             opened) keeps its queue as it is
//   closed    refuses further items; what is queued is still served while
//             the lane is open (or taken out with TakeQueued)
//   active    a drain job is scheduled or running, or an item is served
//             in place (below). Set by whoever finds an open lane with
//             items and no drain job, cleared by the drain job under the
//             same lock: an open lane never strands an item, and two items
//             never run at once.
//   pending   the drain job is scheduled and has not started yet
//   in place  a caller serves the front item on its own thread
//
// Serving in place (ServeFrontIf): a caller about to block until one item
// has been served (a call's sender waiting for its answer) may run that
// item itself, on its own thread, when it is the front item of an open lane
// whose drain job has not started yet; the thread it would have blocked does
// the work instead of a second one. Only that one item, and only when
// nothing orders before it. The drain job, when it starts meanwhile, leaves
// the lane to the caller, who schedules a new one if items remain.
//
// One speed device, off unless asked for (SetLinger): a drain job whose
// queue ran empty polls for a new item for a few microseconds before it
// ends (spin.h, rationed by LaneSpins), so a caller that sends its next call
// right after each answer needs no new job and no wake-up.
//
// Every operation is safe from any thread. A lane lives as long as the last
// of its owner and its drain job.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/spin.h"

namespace wendrel::concurrency {

namespace detail {
// The lane whose drain job runs on this thread; null elsewhere.
inline thread_local const void* tls_serving_lane = nullptr;
}  // namespace detail

struct SerialLaneMetrics {
  std::size_t queued = 0;       // items waiting
  std::size_t capacity = 0;     // 0 = unbounded
  std::size_t high_water = 0;   // most items ever waiting at once
  std::uint64_t posted = 0;     // items accepted
  std::uint64_t completed = 0;  // items served (normally or by throwing)
  bool active = false;          // a drain job is scheduled or running
  bool closed = false;
};

template <class Item>
class SerialLane : public std::enable_shared_from_this<SerialLane<Item>> {
 public:
  // Serves one item on the drain job. It should not throw; whatever escapes
  // is reported to the runner's panic hook and the lane goes on.
  using Body = std::function<void(Item& item)>;

  enum class Admit { kAccepted, kFull, kClosed };
  struct AppendResult {
    Admit admit = Admit::kClosed;
    std::size_t depth = 0;  // items queued after the append (when refused: before it)
  };

  // `capacity` 0 means unbounded; the running item is not counted. A lane
  // starts held unless `open`. `runner` null: DefaultRunner().
  SerialLane(std::string name, std::size_t capacity, Runner* runner, bool open, Body body)
      : name_(std::move(name)),
        capacity_(capacity),
        runner_(runner != nullptr ? runner : &DefaultRunner()),
        body_(std::move(body)),
        open_(open) {}
  virtual ~SerialLane() = default;
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Queues `item` when there is room now. A refused item is left as it was.
  AppendResult TryAppend(Item& item) { return AppendFor(item, Duration::zero(), RealClock(), false); }
  // Queues `item` even past the capacity; refused only by a closed lane.
  AppendResult AppendAlways(Item& item) { return AppendFor(item, Duration::zero(), RealClock(), true); }
  // Waits up to `d` on `clock` for room; a lane that is or becomes closed
  // refuses at once. Only a sender that may wait calls this.
  AppendResult AppendFor(Item& item, Duration d, Clock& clock) { return AppendFor(item, d, clock, false); }

  // Lets the lane serve its queue.
  void Open() {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
      schedule = ArmLocked();
    }
    if (schedule) Schedule();
  }
  // Holds the lane: the item running now finishes, later ones stay queued.
  void Pause() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
    changes_.fetch_add(1, std::memory_order_release);
  }
  // Refuses further items and wakes senders waiting for room.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      changes_.fetch_add(1, std::memory_order_release);
    }
    room_.notify_all();
  }
  // Waits until no item runs and none will start (queue empty or lane
  // held). False, without waiting, when called from the lane's own item.
  bool Join() {
    if (InLane()) return false;
    std::unique_lock<std::mutex> lk(mu_);
    if (!active_) return true;
    const BlockingScope blocking;
    idle_.wait(lk, [&] { return !active_; });
    return true;
  }
  // Takes out every queued item, oldest first.
  std::deque<Item> TakeQueued() {
    std::deque<Item> out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      out.swap(queue_);
    }
    room_.notify_all();
    return out;
  }

  // See the header comment. Meant for lanes that serve calls.
  void SetLinger(bool on) { linger_.store(on, std::memory_order_relaxed); }

  // Serves the front item on the calling thread when `pick` accepts it, the
  // lane is open and its drain job has not started (see the header
  // comment); true when it did. `pick` runs under the lane's lock.
  template <class Pick>
  bool ServeFrontIf(const Pick& pick) {
    Item item;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!open_ || !job_pending_ || in_place_ || queue_.empty() || !pick(queue_.front())) return false;
      item = std::move(queue_.front());
      queue_.pop_front();
      TakenLocked(item);
      in_place_ = true;
    }
    if (capacity_ != 0) room_.notify_one();
    const void* const outer = std::exchange(detail::tls_serving_lane, this);
    try {
      body_(item);
    } catch (...) {
      runner_->ReportPanic(DescribePanic(std::current_exception()));
    }
    detail::tls_serving_lane = outer;
    { Item done = std::move(item); }  // let go of what it holds before the lock
    bool schedule = false;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++completed_;
      in_place_ = false;
      if (!job_pending_) {
        // The drain job came meanwhile and left the lane to this caller.
        active_ = false;
        schedule = ArmLocked();
        idle = !active_;
      }
    }
    if (schedule) Schedule();
    if (idle) idle_.notify_all();
    return true;
  }

  const std::string& Name() const { return name_; }
  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  bool IsOpen() const {
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
  }
  // True on the thread running an item of this lane.
  bool InLane() const { return detail::tls_serving_lane == this; }
  SerialLaneMetrics Metrics() const {
    std::lock_guard<std::mutex> lk(mu_);
    return SerialLaneMetrics{queue_.size(), capacity_, high_water_, posted_, completed_, active_, closed_};
  }

 protected:
  // What the queue still holds, for a derived lane's destructor (no drain
  // job can run by then: each holds the lane).
  std::deque<Item>& QueueWhenUnshared() { return queue_; }
  // Runs `f` on the queue, oldest item first, under the lane's lock and
  // returns what it returns: a derived lane finds and marks a queued item
  // in one step that no take (TakenLocked) can interleave with. `f` may
  // change items (and state of the derived lane that TakenLocked writes)
  // but must not add or remove items, block, or call into the lane.
  template <class F>
  decltype(auto) WithQueueLocked(F&& f) {
    std::lock_guard<std::mutex> lk(mu_);
    return f(queue_);
  }
  // Called by the drain job, under the lane's lock, with each item it has
  // just taken out of the queue and is about to serve. REQUIRES: the lane's
  // lock held; must not block or take another lock.
  virtual void TakenLocked(Item& item) { (void)item; }

 private:
  bool HasRoomLocked() const { return capacity_ == 0 || queue_.size() < capacity_; }

  AppendResult AppendFor(Item& item, Duration d, Clock& clock, bool force) {
    bool schedule = false;
    AppendResult result;
    {
      // The sender and the drain job want the lock often and hold it for a
      // few instructions: LockedBriefly spares both a futex call.
      std::unique_lock<std::mutex> lk = LockedBriefly(mu_);
      if (!force && !closed_ && !HasRoomLocked() && d > Duration::zero()) {
        const auto keep = this->shared_from_this();  // a fake clock's timer may fire late
        detail::WaitFor(lk, room_, keep, d, clock, [&] { return closed_ || HasRoomLocked(); });
      }
      if (closed_) return AppendResult{Admit::kClosed, queue_.size()};
      if (!force && !HasRoomLocked()) return AppendResult{Admit::kFull, queue_.size()};
      queue_.push_back(std::move(item));
      ++posted_;
      high_water_ = std::max(high_water_, queue_.size());
      changes_.fetch_add(1, std::memory_order_release);
      result = AppendResult{Admit::kAccepted, queue_.size()};
      schedule = ArmLocked();
    }
    if (schedule) Schedule();
    return result;
  }

  // With mu_ held; true when the caller must schedule a drain job.
  bool ArmLocked() {
    if (!open_ || active_ || queue_.empty()) return false;
    active_ = true;
    job_pending_ = true;
    return true;
  }

  void Schedule() {
    runner_->Go([self = this->shared_from_this()] { self->Drain(); });
  }

  // With mu_ held and the queue empty: polls for a new item when lingering.
  // True when there is one to serve (mu_ held again either way).
  bool LingerLocked(std::unique_lock<std::mutex>& lk) {
    if (!linger_.load(std::memory_order_relaxed) || closed_ || !open_) return false;
    const std::uint64_t seen = changes_.load(std::memory_order_acquire);
    lk.unlock();
    SpinUntil(LaneSpins(), [&] { return changes_.load(std::memory_order_acquire) != seen; });
    LockBriefly(lk);
    // Decided by the queue, not by what the spin saw: an item appended
    // after the spin gave up found this job still active and scheduled none.
    return open_ && !queue_.empty();
  }

  void Drain() {
    const void* const outer = std::exchange(detail::tls_serving_lane, this);
    std::unique_lock<std::mutex> lk = LockedBriefly(mu_);
    job_pending_ = false;
    if (in_place_) {
      // A caller serves an item in place; it schedules what follows.
      lk.unlock();
      detail::tls_serving_lane = outer;
      return;
    }
    while (open_ && (!queue_.empty() || LingerLocked(lk))) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      TakenLocked(item);
      lk.unlock();
      if (capacity_ != 0) room_.notify_one();
      try {
        body_(item);
      } catch (...) {
        runner_->ReportPanic(DescribePanic(std::current_exception()));
      }
      { Item done = std::move(item); }  // let go of what it holds before the lock
      LockBriefly(lk);
      ++completed_;
    }
    active_ = false;
    lk.unlock();
    idle_.notify_all();
    detail::tls_serving_lane = outer;
  }

  const std::string name_;
  const std::size_t capacity_;
  Runner* const runner_;
  const Body body_;

  mutable std::mutex mu_;
  std::condition_variable room_;  // senders waiting for room (guarded by mu_)
  std::condition_variable idle_;  // joiners waiting for the drain job to end (mu_)
  std::deque<Item> queue_;        // mu_
  bool open_;                     // mu_
  bool closed_ = false;           // mu_
  bool active_ = false;           // mu_
  bool job_pending_ = false;      // mu_
  bool in_place_ = false;         // mu_
  std::size_t high_water_ = 0;    // mu_
  std::uint64_t posted_ = 0;      // mu_
  std::uint64_t completed_ = 0;   // mu_
  // Moves on, under mu_, with every append, Pause and Close: what a
  // lingering drain job polls without the lock.
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<bool> linger_{false};
};

}  // namespace wendrel::concurrency
