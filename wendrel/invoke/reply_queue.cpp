#include "wendrel/invoke/reply_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/concurrency/spin.h"

namespace wendrel::invoke {

using message::Frame;

namespace {

// A FIFO ring that grows on demand up to the queue's capacity: most calls
// hold one or two frames, a few stream hundreds. The first two places are
// part of the ring itself, so that a unary answer (a reply and the end)
// needs no allocation of its own. (A deque would allocate a block for every
// two frames.) A place holds a frame only while it is queued: a frame is
// made in its place by a push and ended by the pop, rather than every place
// holding an empty frame that each push overwrites.
class FrameRing {
 public:
  FrameRing() = default;
  ~FrameRing() {
    while (count_ != 0) pop_front();
    if (buf_ != Inline()) std::allocator<Frame>().deallocate(buf_, cap_);
  }
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // The caller keeps size() below `limit`.
  void push_back(Frame&& f, std::size_t limit) {
    if (count_ == cap_) Grow(limit);
    std::construct_at(buf_ + (head_ + count_) % cap_, std::move(f));
    ++count_;
  }
  Frame& front() { return buf_[head_]; }
  void pop_front() {
    std::destroy_at(buf_ + head_);
    head_ = (head_ + 1) % cap_;
    --count_;
  }

 private:
  static constexpr std::size_t kInline = 2;

  Frame* Inline() { return reinterpret_cast<Frame*>(inline_); }

  void Grow(std::size_t limit) {
    const std::size_t cap = std::min(limit, std::max<std::size_t>(kInline, cap_ * 2));
    Frame* next = std::allocator<Frame>().allocate(cap);
    for (std::size_t i = 0; i < count_; ++i) {
      Frame* from = buf_ + (head_ + i) % cap_;
      std::construct_at(next + i, std::move(*from));
      std::destroy_at(from);
    }
    if (buf_ != Inline()) std::allocator<Frame>().deallocate(buf_, cap_);
    buf_ = next;
    cap_ = cap;
    head_ = 0;
  }

  alignas(Frame) unsigned char inline_[kInline * sizeof(Frame)];
  Frame* buf_ = Inline();  // the inline places, or once more wait at once, the heap's
  std::size_t cap_ = kInline;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// The WhenReady callbacks still waiting, in the order they came. Most
// calls have one reader that waits by callback, so the first has its place
// here and needs no allocation; the rest, if any, follow in `rest`.
struct ReadyJobs {
  concurrency::Job first;
  std::vector<concurrency::Job> rest;

  bool empty() const { return !first; }  // `first` is filled before `rest`
  void push(concurrency::Job job) {
    if (!first) {
      first = std::move(job);
    } else {
      rest.push_back(std::move(job));
    }
  }
  // Every callback, leaving none behind.
  ReadyJobs take() {
    ReadyJobs out;
    out.first.swap(first);
    out.rest.swap(rest);
    return out;
  }
};

}  // namespace

struct ReplyQueue::State {
  // Room for a unary answer (a reply and the end) comes with the state, made
  // on the reader's thread, which also frees it: made by the pushing thread
  // on its first push, it would be freed across threads, a contended path of
  // malloc.
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  // Taken a few times for every call, by its two sides in turn; a reader
  // seldom sleeps (the answer comes while it spins, or it serves the call
  // itself), so the condition is made only when one does.
  mutable concurrency::SmallMutex mu;
  concurrency::LazyCondition not_empty;
  int sleepers = 0;  // guarded by `mu`: readers in not_empty's wait
  FrameRing items;
  bool closed = false;
  // True while a frame is queued or the queue is closed; kept under `mu`,
  // read without it by a reader that spins before it parks.
  std::atomic<bool> readable{false};

  void NoteLocked() { readable.store(!items.empty() || closed, std::memory_order_release); }
  ReadyJobs ready;  // guarded by `mu`
  // What serves the call, for a reader that waits; set once before any read
  // (SetServedBy), then read only. `pending` is guarded by `mu`.
  std::shared_ptr<const concurrency::WaitNode> served_by;
  concurrency::ServesInPlace* in_place = nullptr;  // kept alive by served_by
  std::uint64_t ticket = 0;
  std::string call_id;
  concurrency::PendingWait pending;

  // Called with `mu` held after the queue became non-empty or closed.
  ReadyJobs TakeReadyLocked() { return ready.take(); }
};

namespace {

// The callbacks of a reader waiting for an answer: they complete a call
// already under way, so they go ahead of newly queued work.
void Dispatch(ReadyJobs jobs) {
  if (jobs.empty()) return;
  concurrency::GoFirst(std::move(jobs.first));
  for (auto& job : jobs.rest) concurrency::GoFirst(std::move(job));
}

}  // namespace

ReplyQueue::ReplyQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

bool ReplyQueue::TryPush(Frame&& frame) {
  State& s = *state_;
  ReadyJobs ready;
  bool wake = false;
  {
    auto lk = concurrency::LockedBriefly(s.mu);
    if (s.closed || s.items.size() >= s.capacity) return false;
    s.items.push_back(std::move(frame), s.capacity);
    s.NoteLocked();
    if (!s.ready.empty()) ready = s.TakeReadyLocked();
    wake = s.sleepers != 0;
  }
  if (wake) s.not_empty.NotifyOne();
  Dispatch(std::move(ready));
  return true;
}

bool ReplyQueue::TryPushPair(Frame&& first, Frame&& second) {
  State& s = *state_;
  ReadyJobs ready;
  bool wake = false;
  {
    auto lk = concurrency::LockedBriefly(s.mu);
    if (s.closed || s.items.size() + 2 > s.capacity) return false;
    s.items.push_back(std::move(first), s.capacity);
    s.items.push_back(std::move(second), s.capacity);
    s.NoteLocked();
    if (!s.ready.empty()) ready = s.TakeReadyLocked();
    wake = s.sleepers != 0;
  }
  if (wake) s.not_empty.NotifyOne();
  Dispatch(std::move(ready));
  return true;
}

std::optional<Frame> ReplyQueue::TryPop() {
  State& s = *state_;
  auto lk = concurrency::LockedBriefly(s.mu);
  if (s.items.empty()) return std::nullopt;
  std::optional<Frame> out(std::move(s.items.front()));
  s.items.pop_front();
  s.NoteLocked();
  return out;
}

std::optional<Frame> ReplyQueue::Pop(const concurrency::Signal& stop) {
  // The queue, and so its state, lives while Pop runs; only the waker below
  // holds the state itself, since it may run after Pop returned.
  State& s = *state_;
  // Takes the next frame when the wait is over: nullopt with `done` when the
  // queue is closed or `stop` set and nothing is left.
  auto try_take = [&](bool& done) -> std::optional<Frame> {
    auto lk = concurrency::LockedBriefly(s.mu);
    done = !s.items.empty() || s.closed || stop.IsSet();
    if (s.items.empty()) return std::nullopt;
    std::optional<Frame> out(std::move(s.items.front()));
    s.items.pop_front();
    s.NoteLocked();
    return out;
  };
  // The sender's possible wait on what serves the call comes out with the
  // first look, under the same lock: it ends when that look finds the
  // answer (dropped outside the lock, on return), and becomes this thread's
  // wait otherwise.
  concurrency::PendingWait pending;
  bool done = false;
  {
    auto lk = concurrency::LockedBriefly(s.mu);
    pending = std::move(s.pending);
    if (!s.items.empty()) {
      // Made in the caller's place: an empty one made first and filled
      // later was cleared byte by byte on every read.
      std::optional<Frame> out(std::move(s.items.front()));
      s.items.pop_front();
      s.NoteLocked();
      return out;  // the lock goes first, then the possible wait
    }
    done = s.closed || stop.IsSet();
  }
  if (done) return std::nullopt;
  // From here on this thread waits on whatever serves the call; published
  // before the spin, so that a call back from it already sees the wait.
  const concurrency::WaitScope waiting(s.served_by.get(), &pending, &s.call_id);
  if (waiting.Refused()) {
    // The node that would answer waits, directly or not, on this reader:
    // the answer could never come.
    std::optional<Frame> refused(std::in_place);
    refused->Kind = message::FrameKind::kError;
    refused->CallID = s.call_id;
    refused->Body = concurrency::CycleRefusal(s.call_id, s.served_by->Describe());
    return refused;
  }
  // The call may still wait, next in line, on an idle lane: this thread,
  // which would only block until it is served, serves it itself. Only on a
  // thread running a node's work, which the wait relation then follows.
  if (s.in_place != nullptr && concurrency::CurrentWaitNode() != nullptr && s.in_place->ServeInPlace(s.ticket)) {
    if (std::optional<Frame> out = try_take(done); done) return out;
  }
  // An answer usually follows within microseconds: look for it awake before
  // paying for a wake-up.
  auto readable = [&] { return s.readable.load(std::memory_order_acquire) || stop.IsSet(); };
  if (concurrency::SpinUntil(concurrency::WaiterSpins(), readable)) {
    if (std::optional<Frame> out = try_take(done); done) return out;
  }
  // Registered without our lock: it runs at once when `stop` is set already.
  concurrency::Signal::CallbackId waker = stop.OnNotify([keep = state_] {
    auto lk = concurrency::LockedBriefly(keep->mu);
    keep->not_empty.NotifyAll();
  });
  std::optional<Frame> out;
  {
    auto lk = concurrency::LockedBriefly(s.mu);
    if (s.items.empty() && !s.closed && !stop.IsSet()) {
      const concurrency::BlockingScope blocking;
      ++s.sleepers;
      s.not_empty.ForWaiting().wait(lk, [&] { return !s.items.empty() || s.closed || stop.IsSet(); });
      --s.sleepers;
    }
    if (!s.items.empty()) {
      out.emplace(std::move(s.items.front()));
      s.items.pop_front();
      s.NoteLocked();
    }
  }
  stop.RemoveOnNotify(waker);
  return out;
}

void ReplyQueue::SetServedBy(concurrency::ServedBy served, std::string call_id) {
  State& s = *state_;
  s.served_by = std::move(served.node);
  s.in_place = served.in_place;
  s.ticket = served.ticket;
  s.call_id = std::move(call_id);
  auto lk = concurrency::LockedBriefly(s.mu);
  s.pending = std::move(served.pending);
}

void ReplyQueue::Close() {
  State& s = *state_;
  ReadyJobs ready;
  concurrency::PendingWait gone;
  {
    auto lk = concurrency::LockedBriefly(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.NoteLocked();
    ready = s.TakeReadyLocked();
    gone = std::move(s.pending);
  }
  s.not_empty.NotifyAll();
  Dispatch(std::move(ready));
}

bool ReplyQueue::Closed() const {
  auto lk = concurrency::LockedBriefly(state_->mu);
  return state_->closed;
}

std::size_t ReplyQueue::Size() const {
  auto lk = concurrency::LockedBriefly(state_->mu);
  return state_->items.size();
}

std::size_t ReplyQueue::Capacity() const { return state_->capacity; }

void ReplyQueue::WhenReady(concurrency::Job job) {
  State& s = *state_;
  {
    auto lk = concurrency::LockedBriefly(s.mu);
    if (s.items.empty() && !s.closed) {
      s.ready.push(std::move(job));
      return;
    }
  }
  job();
}

}  // namespace wendrel::invoke
