// A serial lane of a cell (owner, system or a named lane): a bounded queue of
// envelopes served one at a time, in order, by a drain job on the runner.
//
// The lane is a serial executor of its own kind: it holds a thread only
// while it has work. A drain job is scheduled on the runner when an entry
// arrives at an open, idle lane and ends when the queue is empty. A lane can be held (Pause) and let go
// again (Open) without losing what is queued, which is how a cell keeps
// calls waiting until its actor has started, and how a restart makes sure
// the old actor's handler has returned before the new actor takes calls.
//
// Call chains. While a lane runs an entry, the running task carries a chain:
// that lane and entry, followed by the chain the entry was sent with. A call
// sent from such a task (the in-process transport delivers on the sender's
// task) records the chain, so the receiving cell can tell when a call would
// have to wait for a lane that is itself waiting on this very call, and
// refuse it at once instead of hanging. Most entries send nothing, so an
// entry's link is made only when something asks for the chain.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/message/envelope.h"

namespace wendrel::internal::handler {
class Table;
struct Invoker;
}  // namespace wendrel::internal::handler

namespace wendrel::internal::cell {

class Lane;

// One link of a call chain: a lane and the entry it was running.
struct ChainLink {
  const Lane* lane = nullptr;
  std::uint64_t serial = 0;
  friend bool operator==(const ChainLink&, const ChainLink&) = default;
};

// A call chain: the lane entries a call was sent from, innermost first;
// empty outside lane entries. Held by value: a shared chain's count would be
// moved by the sender for every call it queues and by the serving thread
// that lets go of it, and travel between their caches with every call.
// Short chains, the common ones, are held in place.
class CallChain {
 public:
  CallChain() = default;
  // `link`, followed by `rest`.
  CallChain(ChainLink link, const CallChain& rest);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const ChainLink& operator[](std::size_t i) const { return i < kInline ? inline_[i] : (*more_)[i - kInline]; }
  friend bool operator==(const CallChain& a, const CallChain& b);

 private:
  static constexpr std::size_t kInline = 2;
  std::uint32_t size_ = 0;
  std::array<ChainLink, kInline> inline_{};
  std::shared_ptr<const std::vector<ChainLink>> more_;  // the links past the first kInline
};

// The chain of the calling task; empty outside lane entries. Inside an
// entry the first call makes the entry's chain; later calls share it.
const CallChain& CurrentChain();
// True when some link of `chain` is `lane` while it is still running the
// very entry the link names.
bool ChainWaitsOn(const CallChain& chain, const Lane& lane);

// Sets the calling task's chain for the lifetime of the guard: either a
// chain as it is, or the chain of a lane entry (`lane`, `serial`, followed
// by `*next`), which is made only if CurrentChain asks for it. `next` must
// outlive the guard.
class ScopedChain {
 public:
  explicit ScopedChain(CallChain chain);
  ScopedChain(const Lane* lane, std::uint64_t serial, const CallChain* next);
  ~ScopedChain();
  ScopedChain(const ScopedChain&) = delete;
  ScopedChain& operator=(const ScopedChain&) = delete;

  // The chain this guard sets, made now when it is still pending.
  const CallChain& Chain();

 private:
  const Lane* lane_ = nullptr;
  std::uint64_t serial_ = 0;
  const CallChain* next_ = nullptr;
  CallChain chain_;
  ScopedChain* saved_;
};

// What a lane queues.
struct LaneItem {
  message::Envelope env{};
  CallChain chain{};  // the sender's chain when the entry was queued
  // What the cell resolved for the call when it queued it, so that running
  // it need not look the handler up again while the table is unchanged
  // (a restart swaps the table; a registration moves its version on). The
  // table by id and the invoker by plain pointer, not by reference: a count
  // shared by the sending and the serving thread would bounce between their
  // caches on every call. The invoker may be used only by whoever holds the
  // table with that id (a table keeps every invoker it ever held). Opaque
  // to the lane.
  std::uint64_t table_id = 0;
  std::uint64_t table_version = 0;
  const handler::Invoker* invoker = nullptr;
};

// The queue of a lane: a ring of slots that doubles when full and is reused,
// so that queuing and serving entries allocate nothing once the ring has
// held as many at once. Not synchronised; the lane's lock guards it.
class LaneRing {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push_back(LaneItem&& item);
  void push_front(LaneItem&& item);
  // The oldest entry; pop_front leaves its slot moved-from for reuse.
  LaneItem& front() { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  // The newest entry; pop_back leaves its slot moved-from for reuse.
  LaneItem& back() { return slots_[(head_ + size_ - 1) & (slots_.size() - 1)]; }
  void pop_back() { --size_; }
  void clear();
  // Moves every entry out, oldest first.
  std::deque<LaneItem> TakeAll();
  // Exchanges entries and slots with `other` without moving an entry.
  void swap(LaneRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void GrowIfFull();

  std::vector<LaneItem> slots_;  // a power of two of them, or none
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class Lane : public std::enable_shared_from_this<Lane> {
 public:
  // Runs one entry on the lane's job. It should not throw; whatever escapes
  // is reported to the runner's panic hook and the lane goes on.
  using Body = std::function<void(LaneItem& item)>;

  // A new lane, held: entries queue until Open. `capacity` 0 means
  // unbounded. The body runs only while `owner` is alive; drain jobs
  // hold it for the time they run.
  static std::shared_ptr<Lane> New(std::string name, std::size_t capacity,
                                   concurrency::Runner* runner, std::weak_ptr<void> owner, Body body);

  enum class Admit { kAccepted, kFull, kClosed };
  struct AppendResult {
    Admit admit = Admit::kClosed;
    std::size_t depth = 0;  // entries queued after the append (when refused: before it)
  };

  // Queues `item` when there is room now. A refused item is left as it was.
  AppendResult TryAppend(LaneItem& item);
  // Queues `item` even past the capacity; refused only by a closed lane.
  AppendResult AppendAlways(LaneItem& item);
  // Waits up to `d` for room; a lane that is or becomes closed refuses at once.
  AppendResult AppendFor(LaneItem& item, concurrency::Duration d, concurrency::Clock& clock);

  // A lane that lingers keeps its drain job polling for a short while after
  // the queue ran empty (as long as a spin permit is free), so that a call
  // following the last one within microseconds (the next request of a caller
  // that waits for each answer) needs no new job and no wake-up. Off by
  // default; meant for the lanes that serve calls.
  void SetLinger(bool on) { linger_.store(on, std::memory_order_relaxed); }

  // Lets the lane serve its queue.
  void Open();
  // Holds the lane: the entry running now finishes, later ones stay queued.
  void Pause();
  // Refuses further entries (and wakes waiting appenders). What is queued
  // is still served while the lane is open.
  void Close();
  // Waits until no entry runs and none will start (queue empty or lane
  // held). False, without waiting, when called from the lane's own entry.
  bool Join();
  // Takes out every queued entry.
  std::deque<LaneItem> TakeQueued();

  const std::string& Name() const { return name_; }
  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const;
  bool Closed() const;
  bool IsOpen() const;
  // The serial of the entry running now; 0 when none.
  std::uint64_t Running() const { return running_.load(std::memory_order_acquire); }
  // True on the task running an entry of this lane.
  bool InLane() const;

  Lane(std::string name, std::size_t capacity, concurrency::Runner* runner, std::weak_ptr<void> owner,
       Body body);

 private:
  AppendResult Append(LaneItem& item, bool force);
  // Call with mu_ held; true when the caller must schedule a drain job.
  bool ArmLocked();
  void Schedule();
  void Drain();
  // Entries queued, those of the drain job's batch included. With mu_ held.
  std::size_t DepthLocked() const { return items_.size() + taken_.load(std::memory_order_relaxed); }
  // With mu_ held and the queue empty: polls for a new entry when lingering.
  // True when one arrived (mu_ held again either way).
  bool Linger(std::unique_lock<std::mutex>& lk);

  const std::string name_;
  const std::size_t capacity_;
  concurrency::Runner* const runner_;
  const std::weak_ptr<void> owner_;
  const Body body_;

  // Taken by every appender and written under the lock by each: apart from
  // the fields above, which the drain job reads per entry.
  alignas(64) mutable std::mutex mu_;
  LaneRing items_;
  bool open_ = false;
  bool closed_ = false;
  bool active_ = false;  // a drain job is scheduled or running
  // Bumped under mu_ by whatever a lingering drain job must look at: a new
  // entry, Pause, Close. Polled without the lock.
  std::atomic<std::uint64_t> changes_{0};
  std::condition_variable room_;  // appenders waiting for room
  std::condition_variable idle_;  // joiners waiting for the drain job to stop
  // Entries the drain job has taken out in its current batch and not yet
  // started: still queued as far as room, depth and holding are concerned.
  // Written only by the drain job: under mu_ when it takes a batch or puts
  // one back, without it as it starts each entry. Read by every appender
  // and written per entry, so on a line of its own.
  alignas(64) std::atomic<std::size_t> taken_{0};
  // Read by the drain job per entry, seldom written.
  alignas(64) std::atomic<int> room_waiters_{0};  // appenders waiting on room_; changed under mu_
  std::atomic<bool> open_now_{false};  // open_, for the drain job between entries of a batch
  std::atomic<bool> linger_{false};
  // The batch the drain job works through: the queue's whole ring, taken in
  // exchange for this one, emptied, under one lock. Touched only by the
  // drain job (one at a time).
  alignas(64) LaneRing draining_;
  std::vector<message::RefPtr> parked_senders_;  // served entries' senders, let go of a few at a time
  std::atomic<std::uint64_t> running_{0};
};

}  // namespace wendrel::internal::cell
