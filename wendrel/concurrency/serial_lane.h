// The serial lane: the one design behind every "one at a time, in order"
// queue of the runtime (SerialExecutor's jobs and a cell's call lanes).
//
// A lane is a bounded queue of items and a body that serves them. It holds
// no thread of its own: when an item arrives at an open lane that has no
// drain job, it schedules one on the runner; the drain job serves items one
// at a time, in arrival order, and ends when the queue is empty. Bodies may
// block; the lane simply waits with them.
//
// Two parts, so that senders never wait for the serving side:
//   inbox   where senders put items, without a lock (lane_inbox.h): it
//           keeps the bound, refuses items once closed, and tells the one
//           sender whose item ends an idle spell that it must wake the lane
//   queue   the items taken out of the inbox and not yet served, oldest
//           first, under `mu_` with the state below. Whoever holds `mu_`
//           is the inbox's one consumer.
//
// States (under `mu_`):
//   open      the drain job may serve; a held lane (Pause, or not yet
//             opened) keeps its items as they are
//   closed    the inbox refuses further items; what is queued is still
//             served while the lane is open (or taken out with TakeQueued)
//   active    a drain job is scheduled or running, or an item is served
//             in place (below)
//   pending   the drain job is scheduled and has not started yet
//   in place  a caller serves the front item on its own thread
//
// No item is stranded: an open lane that is not active has an empty queue
// and a blocked inbox, so the next item's sender learns that it woke the
// lane, takes `mu_` and schedules a drain job (unless one is active or the
// lane is held by then). A drain job ends only after blocking the inbox,
// under `mu_`, and Open blocks it or schedules. A held lane leaves its
// inbox unblocked; Open looks at it.
//
// Serving in place (ServeFrontIf): a caller about to block until one item
// has been served (a call's sender waiting for its answer) may run that
// item itself, on its own thread, when it is the front item of an open lane
// whose drain job has not started yet; the thread it would have blocked does
// the work instead of a second one. Only that one item, and only when
// nothing orders before it. The drain job, when it starts meanwhile, leaves
// the lane to the caller, who schedules a new one if items remain.
//
// Waking in place: an item whose sender will most likely serve it in place
// (WakeDeferred) has the drain job it wakes queued on the runner without
// waking a thread (Runner::GoDeferred), so that no thread starts only to
// find the item gone; the job still runs soon whatever the sender does.
//
// One speed device, off unless asked for (SetLinger): a drain job whose
// queue ran empty polls the inbox for a few microseconds before it ends
// (spin.h, rationed by LaneSpins), so a caller that sends its next call
// right after each answer needs no new job and no wake-up; should nothing
// come, it yields the processor once before it ends, so that a sender on
// the same core sends on into the running job instead of waking a new one
// for each item. Not after an item whose sender would serve the next one
// in place (WakeDeferred): a lingering job would take that item from the
// sender, and the two threads would hand every call and answer across
// cores instead of one thread running both ends.
//
// Nodes are not freed per item: a served item's node goes back to the
// senders through the inbox (spare_nodes.h), because a node allocated on
// the sender's thread and freed on the serving one made both threads fight
// over the allocator's lock for every item.
//
// Every operation is safe from any thread. A lane lives as long as the last
// of its owner and its drain job.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/lane_inbox.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/small_mutex.h"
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
  using Inbox = LaneInbox<Item>;
  using Node = typename Inbox::Node;
  // Serves one item on the drain job. It should not throw; whatever escapes
  // is reported to the runner's panic hook and the lane goes on.
  using Body = std::function<void(Item& item)>;

  enum class Admit { kAccepted, kFull, kClosed };
  struct AppendResult {
    Admit admit = Admit::kClosed;
    std::size_t depth = 0;  // items queued after the append (when refused: before it)
  };

  // The queued items, oldest first, as WithQueueLocked hands them out.
  class Queued {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Item;
      using difference_type = std::ptrdiff_t;
      using pointer = Item*;
      using reference = Item&;
      iterator() = default;
      explicit iterator(Node* node) : node_(node) {}
      Item& operator*() const { return node_->item; }
      Item* operator->() const { return &node_->item; }
      iterator& operator++() {
        node_ = node_->next;
        return *this;
      }
      iterator operator++(int) {
        iterator was = *this;
        node_ = node_->next;
        return was;
      }
      bool operator==(const iterator&) const = default;

     private:
      Node* node_ = nullptr;
    };
    explicit Queued(Node* front) : front_(front) {}
    iterator begin() const { return iterator(front_); }
    iterator end() const { return iterator(); }

   private:
    Node* front_;
  };

  // `capacity` 0 means unbounded; the running item is not counted. A lane
  // starts held unless `open`. `runner` null: DefaultRunner().
  SerialLane(std::string name, std::size_t capacity, Runner* runner, bool open, Body body)
      : name_(std::move(name)),
        runner_(runner != nullptr ? runner : &DefaultRunner()),
        body_(std::move(body)),
        inbox_(capacity),
        open_(open) {}
  virtual ~SerialLane() { Inbox::DeleteChain(queue_); }
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Queues `item` when there is room now. A refused item is left as it was.
  AppendResult TryAppend(Item& item) { return Append(item, false); }
  // Queues `item` even past the capacity; refused only by a closed lane.
  AppendResult AppendAlways(Item& item) { return Append(item, true); }

  // An item made in its queue node rather than moved into one: NewItem
  // hands out a node with a fresh item to fill, and TryAppendMade or
  // AppendAlwaysMade queues it. A refused item stays in the handle as it
  // was; the handle ends whatever it still holds.
  class MadeItem {
   public:
    explicit MadeItem(Node* node) : node_(node) {}
    MadeItem(MadeItem&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
    MadeItem& operator=(MadeItem&&) = delete;
    ~MadeItem() {
      if (node_ != nullptr) Inbox::Discard(node_);
    }
    Item& operator*() const { return node_->item; }
    Item* operator->() const { return &node_->item; }

   private:
    friend class SerialLane;
    Node* node_ = nullptr;
  };
  MadeItem NewItem() { return MadeItem(inbox_.NewNode()); }
  AppendResult TryAppendMade(MadeItem& made) { return AppendMade(made, false); }
  AppendResult AppendAlwaysMade(MadeItem& made) { return AppendMade(made, true); }
  // Waits up to `d` on `clock` for room; a lane that is or becomes closed
  // refuses at once. Only a sender that may wait calls this.
  AppendResult AppendFor(Item& item, Duration d, Clock& clock) {
    AppendResult r = Append(item, false);
    if (r.admit != Admit::kFull || d <= Duration::zero()) return r;
    // Room is made under mu_ (an item taken, or the lane closed), so a
    // waiter that looked under it cannot miss the change it waits for.
    const auto keep = this->shared_from_this();  // a fake clock's timer may fire late
    const MonoTime deadline = AddSaturating(clock.MonotonicNow(), d);
    for (;;) {
      {
        std::unique_lock<SmallMutex> lk(mu_);
        ++room_waiters_;
        detail::WaitUntil(lk, room_.ForWaiting(), keep, deadline, clock, [&] { return inbox_.Closed() || HasRoom(); });
        --room_waiters_;
      }
      r = Append(item, false);
      if (r.admit != Admit::kFull || clock.MonotonicNow() >= deadline) return r;
    }
  }

  // Lets the lane serve its queue.
  void Open() {
    bool schedule = false;
    {
      std::lock_guard<SmallMutex> lk(mu_);
      open_.store(true, std::memory_order_release);
      if (!active_) schedule = ArmOrBlockLocked();
    }
    if (schedule) Schedule();
  }
  // Holds the lane: the item running now finishes, later ones stay queued.
  void Pause() {
    std::lock_guard<SmallMutex> lk(mu_);
    open_.store(false, std::memory_order_release);
  }
  // Refuses further items and wakes senders waiting for room.
  void Close() {
    {
      std::lock_guard<SmallMutex> lk(mu_);
      Splice(queue_, inbox_.Close());
    }
    NoteRoom();
  }
  // Waits until no item runs and none will start (queue empty or lane
  // held). False, without waiting, when called from the lane's own item.
  bool Join() {
    if (InLane()) return false;
    std::unique_lock<SmallMutex> lk(mu_);
    if (!active_) return true;
    const BlockingScope blocking;
    ++idle_waiters_;
    idle_.ForWaiting().wait(lk, [&] { return !active_; });
    --idle_waiters_;
    return true;
  }
  // Takes out every queued item, oldest first. A vector, which costs no
  // allocation when nothing is queued (every lane is emptied as it goes).
  std::vector<Item> TakeQueued() {
    std::vector<Item> out;
    typename Inbox::Chain taken;
    {
      std::lock_guard<SmallMutex> lk(mu_);
      Splice(queue_, inbox_.TakeAll());
      taken = std::exchange(queue_, typename Inbox::Chain{});
      inbox_.Release(taken.size);
      removed_ += taken.size;
    }
    NoteRoom();
    out.reserve(taken.size);
    for (Node* node = taken.front; node != nullptr; node = node->next) out.push_back(std::move(node->item));
    Inbox::DeleteChain(taken);
    return out;
  }

  // See the header comment. Meant for lanes that serve calls.
  void SetLinger(bool on) { linger_.store(on, std::memory_order_relaxed); }

  // Serves the front item on the calling thread when `pick` accepts it, the
  // lane is open and its drain job has not started (see the header
  // comment); true when it did. `pick` runs under the lane's lock.
  template <class Pick>
  bool ServeFrontIf(const Pick& pick) {
    Node* node = nullptr;
    {
      std::lock_guard<SmallMutex> lk(mu_);
      if (!open_.load(std::memory_order_relaxed) || !job_pending_ || in_place_) return false;
      Splice(queue_, inbox_.TakeAll());
      if (queue_.front == nullptr || !pick(queue_.front->item)) return false;
      node = PopLocked();
      in_place_ = true;
    }
    NoteRoom();
    const void* const outer = std::exchange(detail::tls_serving_lane, this);
    try {
      body_(node->item);
    } catch (...) {
      runner_->ReportPanic(DescribePanic(std::current_exception()));
    }
    detail::tls_serving_lane = outer;
    Inbox::LetGo(node);  // before the lock
    RunEnded();
    bool schedule = false;
    bool idle = false;
    {
      std::lock_guard<SmallMutex> lk(mu_);
      inbox_.Recycle(node);
      ++completed_;
      EndedLocked();
      in_place_ = false;
      if (!job_pending_) {
        // The drain job came meanwhile and left the lane to this caller.
        active_ = false;
        schedule = ArmOrBlockLocked();
        idle = !active_ && idle_waiters_ != 0;
      }
    }
    if (schedule) Schedule();
    if (idle) idle_.NotifyAll();
    return true;
  }

  const std::string& Name() const { return name_; }
  std::size_t Capacity() const { return inbox_.Capacity(); }
  std::size_t Size() const { return inbox_.Count(); }
  bool Closed() const { return inbox_.Closed(); }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  // True on the thread running an item of this lane.
  bool InLane() const { return detail::tls_serving_lane == this; }
  SerialLaneMetrics Metrics() const {
    std::lock_guard<SmallMutex> lk(mu_);
    const std::size_t queued = inbox_.Count();
    return SerialLaneMetrics{
        queued,  inbox_.Capacity(), high_water_.load(std::memory_order_relaxed), removed_ + queued, completed_,
        active_, inbox_.Closed()};
  }

 protected:
  // Runs `f` on the queued items (a Queued range, oldest first) under the
  // lane's lock and returns what it returns: a derived lane finds and marks
  // a queued item in one step that no take (TakenLocked) can interleave
  // with. `f` may change items (and state of the derived lane that
  // TakenLocked writes) but must not add or remove items, block, or call
  // into the lane.
  template <class F>
  decltype(auto) WithQueueLocked(F&& f) {
    std::lock_guard<SmallMutex> lk(mu_);
    Splice(queue_, inbox_.TakeAll());
    return f(Queued(queue_.front));
  }
  // Before the first append: the inbox queues its first items in `nodes`
  // (Inbox::kFirstNodes of them), which must outlive the lane's inbox: a
  // derived lane keeps them in a base class that comes before this one.
  void UseFirstNodes(Node* nodes) { inbox_.UseFirstNodes(nodes); }
  // Runs `f` under the lane's lock and returns what it returns, for state
  // of a derived lane that TakenLocked and EndedLocked write. `f` must not
  // block, take another lock or call into the lane.
  template <class F>
  decltype(auto) WithLock(F&& f) {
    std::lock_guard<SmallMutex> lk(mu_);
    return f();
  }
  // Called under the lane's lock with each item just taken out of the
  // queue to be served (by the drain job, or in place). REQUIRES: the
  // lane's lock held; must not block or take another lock.
  virtual void TakenLocked(Item& item) { (void)item; }
  // Called under the lane's lock once the item taken last has been served
  // (its body returned), before the next is taken. REQUIRES: the lane's
  // lock held; must not block or take another lock.
  virtual void EndedLocked() {}
  // Called on the serving thread when a run of items ends: the drain job
  // found nothing more to serve (or the lane held), or an item served in
  // place has finished. Outside the lane's lock, and before any other
  // thread may serve: what a derived lane keeps for the items of one run
  // is its serving thread's alone until this returns.
  virtual void RunEnded() {}
  // Whether an item that wakes the idle lane may have its drain job
  // scheduled without waking a thread (Runner::GoDeferred): true when its
  // sender will most likely serve it in place (ServeFrontIf) before the job
  // would start. Asked on the sender's thread, before the item is queued;
  // must not block or take a lock.
  virtual bool WakeDeferred(const Item& item) const {
    (void)item;
    return false;
  }

 private:
  bool HasRoom() const { return inbox_.Capacity() == 0 || inbox_.Count() < inbox_.Capacity(); }

  static void Splice(typename Inbox::Chain& to, typename Inbox::Chain more) {
    if (more.front == nullptr) return;
    if (to.front == nullptr) {
      to = more;
      return;
    }
    to.back->next = more.front;
    to.back = more.back;
    to.size += more.size;
  }

  AppendResult Append(Item& item, bool force) {
    const bool deferrable = WakeDeferred(item);  // asked before the item moves
    return Appended(inbox_.Push(item, force), deferrable);
  }

  AppendResult AppendMade(MadeItem& made, bool force) {
    const bool deferrable = WakeDeferred(*made);
    const typename Inbox::PushResult r = inbox_.PushNode(made.node_, force);
    if (r.pushed == Inbox::Pushed::kAccepted || r.pushed == Inbox::Pushed::kWoke) made.node_ = nullptr;  // queued
    return Appended(r, deferrable);
  }

  // What a push into the inbox means for the lane: a wake scheduled when
  // the item ended an idle spell, and the high-water mark.
  AppendResult Appended(const typename Inbox::PushResult& r, bool deferrable) {
    switch (r.pushed) {
      case Inbox::Pushed::kFull: return AppendResult{Admit::kFull, r.depth};
      case Inbox::Pushed::kClosed: return AppendResult{Admit::kClosed, r.depth};
      case Inbox::Pushed::kAccepted: break;
      case Inbox::Pushed::kWoke: {
        // This item ended an idle (or held) spell: see that it is served.
        bool schedule = false;
        {
          std::unique_lock<SmallMutex> lk = LockedBriefly(mu_);
          if (!active_) schedule = ArmOrBlockLocked();
        }
        if (schedule) Schedule(deferrable);
        break;
      }
    }
    // The depth may count a few places the drain job gave back and has not
    // settled yet: exact where it is a new high or nears the capacity
    // (what the owner of the lane warns about), as is.
    std::size_t depth = r.depth;
    std::size_t seen = high_water_.load(std::memory_order_relaxed);
    if (depth > seen || (inbox_.Capacity() != 0 && 4 * depth >= 3 * inbox_.Capacity())) {
      depth = inbox_.Exact(depth);
    }
    while (depth > seen && !high_water_.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {}
    return AppendResult{Admit::kAccepted, depth};
  }

  // With mu_ held and no item active: schedules a drain job when the lane
  // is open and has items (true: the caller must call Schedule), or blocks
  // the inbox so that the next item wakes the lane.
  bool ArmOrBlockLocked() {
    if (!open_.load(std::memory_order_relaxed)) return false;
    if (queue_.front == nullptr && inbox_.TryBlock()) return false;
    active_ = true;
    job_pending_ = true;
    return true;
  }

  // With mu_ held: the front item, taken out of the queue (and its place
  // given back); null when none waits.
  Node* PopLocked() {
    if (queue_.front == nullptr) Splice(queue_, inbox_.TakeAll());
    Node* node = queue_.front;
    if (node == nullptr) return nullptr;
    queue_.front = node->next;
    if (queue_.front == nullptr) queue_.back = nullptr;
    --queue_.size;
    node->next = nullptr;
    inbox_.Release(1);
    if (queue_.front == nullptr) inbox_.Settle();  // an idle lane's count is settled
    ++removed_;
    TakenLocked(node->item);
    return node;
  }

  // After an item was taken: a sender waiting for room may go on. The count
  // went down under mu_, where waiters look.
  void NoteRoom() {
    if (room_waiters_.load(std::memory_order_relaxed) != 0) room_.NotifyAll();
  }

  void Schedule(bool deferred = false) {
    auto drain = [self = this->shared_from_this()] { self->Drain(); };
    if (deferred) {
      runner_->GoDeferred(std::move(drain));
    } else {
      runner_->Go(std::move(drain));
    }
  }

  // With mu_ held and the queue empty: polls the inbox for a new item when
  // lingering. True when there is one to serve (mu_ held again either way).
  bool LingerLocked(std::unique_lock<SmallMutex>& lk, bool after_deferrable) {
    if (!linger_.load(std::memory_order_relaxed) || after_deferrable || inbox_.Closed()) return false;
    lk.unlock();
    const auto changed = [&] { return inbox_.Changed() || !open_.load(std::memory_order_relaxed); };
    if (!SpinUntil(LaneSpins(), changed)) {
      // Before the job ends, the processor goes once to whoever else may
      // run here: when the sender shares this core (another program took
      // the others), it sends on and this job serves what it sent in one
      // run. Ended instead, the job would have the next item wake a parked
      // thread, which takes the core from the sender to serve that one
      // item and park again, a switch or two for every item. Alone on its
      // core, the yield returns at once.
      std::this_thread::yield();
    }
    LockBriefly(lk);
    // Decided under the lock, not by what the spin saw: an item pushed after
    // the spin gave up found this job still active and woke none.
    if (!open_.load(std::memory_order_relaxed)) return false;
    Splice(queue_, inbox_.TakeAll());
    return queue_.front != nullptr;
  }

  void Drain() {
    const void* const outer = std::exchange(detail::tls_serving_lane, this);
    std::unique_lock<SmallMutex> lk = LockedBriefly(mu_);
    job_pending_ = false;
    if (in_place_) {
      // A caller serves an item in place; it schedules what follows.
      lk.unlock();
      detail::tls_serving_lane = outer;
      return;
    }
    // Whether the last item served came from a sender that serves in place;
    // true before the first, so that a job whose item was served in place
    // does not linger either.
    bool after_deferrable = true;
    for (;;) {
      while (open_.load(std::memory_order_relaxed)) {
        Node* node = PopLocked();
        if (node == nullptr) {
          if (LingerLocked(lk, after_deferrable)) continue;
          break;
        }
        lk.unlock();
        NoteRoom();
        after_deferrable = WakeDeferred(node->item);  // asked before the body moves from it
        try {
          body_(node->item);
        } catch (...) {
          runner_->ReportPanic(DescribePanic(std::current_exception()));
        }
        Inbox::LetGo(node);  // before the lock
        LockBriefly(lk);
        inbox_.Recycle(node);
        ++completed_;
        EndedLocked();
      }
      // The run ends here unless items came while it ended.
      lk.unlock();
      RunEnded();
      LockBriefly(lk);
      // Held: the items stay for Open. Open and empty: blocked, so that the
      // next item wakes the lane; an item that came meanwhile is served.
      if (!open_.load(std::memory_order_relaxed) || (queue_.front == nullptr && inbox_.TryBlock())) break;
    }
    active_ = false;
    inbox_.TrimSpares();  // an idle lane keeps only the producers' spares
    const bool joiners = idle_waiters_ != 0;
    lk.unlock();
    if (joiners) idle_.NotifyAll();
    detail::tls_serving_lane = outer;
  }

  const std::string name_;
  Runner* const runner_;
  const Body body_;

  // Senders' side: no lock.
  Inbox inbox_;
  // Read by every sender, written only when the queue grows past it: on a
  // line of its own, so that the serving side's writes below do not pull it
  // away from the senders for each item.
  alignas(64) std::atomic<std::size_t> high_water_{0};  // most items ever waiting at once

  // Serving side, written for each item served: apart from what the
  // senders read.
  // Taken for every item served, by its serving thread nearly always alone.
  alignas(64) mutable SmallMutex mu_;
  LazyCondition room_;                // senders waiting for room (guarded by mu_)
  LazyCondition idle_;                // joiners waiting for the drain job to end (mu_)
  int idle_waiters_ = 0;              // mu_: joiners in idle_'s wait, told when the lane idles
  typename Inbox::Chain queue_;       // mu_: taken out of the inbox, not yet served
  std::atomic<bool> open_;            // written under mu_; read without it by IsOpen
  bool active_ = false;               // mu_
  bool job_pending_ = false;          // mu_
  bool in_place_ = false;             // mu_
  std::uint64_t removed_ = 0;         // mu_: items taken out of the queue
  std::uint64_t completed_ = 0;       // mu_
  std::atomic<int> room_waiters_{0};  // senders in AppendFor's wait
  std::atomic<bool> linger_{false};
};

}  // namespace wendrel::concurrency
