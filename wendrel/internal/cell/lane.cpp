// Invariant: `active_` is true exactly while a drain job is scheduled or
// running. It is set by whoever finds an open lane with queued entries and
// no drain job, and cleared by the drain job itself under the same lock, so
// entries are never left behind by an open lane and two drain jobs never
// run at once.
#include "wendrel/internal/cell/lane.h"

#include <algorithm>
#include <utility>

#include "wendrel/concurrency/fence.h"
#include "wendrel/concurrency/spin.h"

namespace wendrel::internal::cell {

namespace {

// The innermost chain guard of this thread; null outside lane entries.
thread_local ScopedChain* tls_chain = nullptr;
// The lane whose drain job runs on this thread.
thread_local const Lane* tls_lane = nullptr;

std::atomic<std::uint64_t> g_serial{0};

// Senders' references a drain job lets go of together.
constexpr std::size_t kParkedSenders = 32;

// Serials are unique across every lane, so that a chain link never matches
// a later lane that took a freed lane's address. Each thread takes them in
// blocks: one shared counter bumped per entry would travel between the
// caches of every thread that serves calls.
std::uint64_t NextSerial() {
  constexpr std::uint64_t kBlock = 1024;
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  if (next == end) {
    next = g_serial.fetch_add(kBlock, std::memory_order_relaxed) + 1;
    end = next + kBlock;
  }
  return next++;
}

// Lets go of what a served entry holds, leaving its slot to be reused.
// Field by field: a fresh item assigned over it would first be zeroed whole.
void LetGo(LaneItem& item) {
  message::Envelope& env = item.env;
  env.Sender.reset();
  env.Payload = message::Payload();
  for (std::string* text : {&env.Frame.CallID, &env.Frame.SchemaNS, &env.Frame.Body}) {
    if (text->capacity() > std::string().capacity()) std::string().swap(*text);
  }
  env.Frame.Headers.clear();
  item.chain = CallChain();
  item.invoker = nullptr;
}

}  // namespace

CallChain::CallChain(ChainLink link, const CallChain& rest) : size_(static_cast<std::uint32_t>(rest.size() + 1)) {
  inline_[0] = link;
  for (std::size_t i = 1; i < kInline && i < size_; ++i) inline_[i] = rest[i - 1];
  if (size_ <= kInline) return;
  auto more = std::make_shared<std::vector<ChainLink>>();
  more->reserve(size_ - kInline);
  for (std::size_t i = kInline; i < size_; ++i) more->push_back(rest[i - 1]);
  more_ = std::move(more);
}

bool operator==(const CallChain& a, const CallChain& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

const CallChain& CurrentChain() {
  static const CallChain kNone;
  return tls_chain != nullptr ? tls_chain->Chain() : kNone;
}

bool ChainWaitsOn(const CallChain& chain, const Lane& lane) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].lane == &lane && lane.Running() == chain[i].serial) return true;
  }
  return false;
}

ScopedChain::ScopedChain(CallChain chain) : chain_(std::move(chain)), saved_(std::exchange(tls_chain, this)) {}

ScopedChain::ScopedChain(const Lane* lane, std::uint64_t serial, const CallChain* next)
    : lane_(lane), serial_(serial), next_(next), saved_(std::exchange(tls_chain, this)) {}

ScopedChain::~ScopedChain() { tls_chain = saved_; }

const CallChain& ScopedChain::Chain() {
  if (lane_ != nullptr && chain_.empty()) chain_ = CallChain(ChainLink{lane_, serial_}, *next_);
  return chain_;
}

void LaneRing::GrowIfFull() {
  if (size_ != slots_.size()) return;
  // Small at first: most lanes never hold more than a couple of entries,
  // and a drain job's batch ring is a second one of the same size.
  std::vector<LaneItem> grown(std::max<std::size_t>(2, slots_.size() * 2));
  for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
  slots_.swap(grown);
  head_ = 0;
}

void LaneRing::push_back(LaneItem&& item) {
  GrowIfFull();
  slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(item);
  ++size_;
}

void LaneRing::push_front(LaneItem&& item) {
  GrowIfFull();
  head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
  slots_[head_] = std::move(item);
  ++size_;
}

void LaneRing::clear() {
  slots_.clear();
  head_ = 0;
  size_ = 0;
}

std::deque<LaneItem> LaneRing::TakeAll() {
  std::deque<LaneItem> out;
  while (!empty()) {
    out.push_back(std::move(front()));
    pop_front();
  }
  slots_.clear();  // what the entries left behind goes with them
  head_ = 0;
  return out;
}

std::shared_ptr<Lane> Lane::New(std::string name, std::size_t capacity, concurrency::Runner* runner,
                                std::weak_ptr<void> owner, Body body) {
  return std::make_shared<Lane>(std::move(name), capacity, runner, std::move(owner), std::move(body));
}

Lane::Lane(std::string name, std::size_t capacity, concurrency::Runner* runner,
           std::weak_ptr<void> owner, Body body)
    : name_(std::move(name)),
      capacity_(capacity),
      runner_(runner != nullptr ? runner : &concurrency::DefaultRunner()),
      owner_(std::move(owner)),
      body_(std::move(body)) {}

Lane::AppendResult Lane::TryAppend(LaneItem& item) { return Append(item, false); }

Lane::AppendResult Lane::AppendAlways(LaneItem& item) { return Append(item, true); }

Lane::AppendResult Lane::Append(LaneItem& item, bool force) {
  bool schedule = false;
  AppendResult result;
  {
    std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
    concurrency::LockBriefly(lk);
    if (closed_) return AppendResult{Admit::kClosed, DepthLocked()};
    if (!force && capacity_ != 0 && DepthLocked() >= capacity_) {
      return AppendResult{Admit::kFull, DepthLocked()};
    }
    items_.push_back(std::move(item));
    changes_.fetch_add(1, std::memory_order_release);
    result = AppendResult{Admit::kAccepted, DepthLocked()};
    schedule = ArmLocked();
  }
  if (schedule) Schedule();
  return result;
}

Lane::AppendResult Lane::AppendFor(LaneItem& item, concurrency::Duration d, concurrency::Clock& clock) {
  const std::shared_ptr<Lane> keep = shared_from_this();  // a fake clock's timer may fire late
  bool schedule = false;
  AppendResult result;
  {
    std::unique_lock<std::mutex> lk(mu_);
    room_waiters_.fetch_add(1, std::memory_order_relaxed);
    concurrency::HeavyFence();  // see the drain job's side
    const bool room = concurrency::detail::WaitFor(lk, room_, keep, d, clock, [&] {
      return closed_ || capacity_ == 0 || DepthLocked() < capacity_;
    });
    room_waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (closed_) return AppendResult{Admit::kClosed, DepthLocked()};
    if (!room) return AppendResult{Admit::kFull, DepthLocked()};
    items_.push_back(std::move(item));
    changes_.fetch_add(1, std::memory_order_release);
    result = AppendResult{Admit::kAccepted, DepthLocked()};
    schedule = ArmLocked();
  }
  if (schedule) Schedule();
  return result;
}

bool Lane::ArmLocked() {
  if (!open_ || active_ || items_.empty()) return false;
  active_ = true;
  return true;
}

void Lane::Schedule() {
  runner_->Go([self = shared_from_this()] { self->Drain(); });
}

bool Lane::InLane() const { return tls_lane == this; }

void Lane::Open() {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    open_now_.store(true, std::memory_order_release);
    schedule = ArmLocked();
  }
  if (schedule) Schedule();
}

void Lane::Pause() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = false;
  open_now_.store(false, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_release);
}

void Lane::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    changes_.fetch_add(1, std::memory_order_release);
  }
  room_.notify_all();
}

bool Lane::Join() {
  if (InLane()) return false;
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [&] { return !active_; });
  return true;
}

std::deque<LaneItem> Lane::TakeQueued() {
  std::deque<LaneItem> out;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // A held lane's drain job puts the rest of its batch back once the entry
    // it runs has finished: wait for that, so that nothing is left behind.
    if (!InLane()) idle_.wait(lk, [&] { return taken_.load(std::memory_order_relaxed) == 0 || open_; });
    out = items_.TakeAll();
  }
  room_.notify_all();
  return out;
}

std::size_t Lane::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return DepthLocked();
}

bool Lane::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool Lane::IsOpen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

bool Lane::Linger(std::unique_lock<std::mutex>& lk) {
  if (!linger_.load(std::memory_order_relaxed) || closed_) return false;
  const std::uint64_t seen = changes_.load(std::memory_order_acquire);
  lk.unlock();
  concurrency::SpinUntil(concurrency::LaneSpins(),
                         [&] { return changes_.load(std::memory_order_acquire) != seen; });
  concurrency::LockBriefly(lk);
  // Decide by the queue, not by whether the spin saw a change: an entry
  // appended after the spin gave up (or found no permit) but before the lock
  // was taken back found this job still active and scheduled none, so
  // leaving now would strand it.
  return open_ && !items_.empty();
}

void Lane::Drain() {
  const Lane* const outer = std::exchange(tls_lane, this);
  const std::shared_ptr<void> pin = owner_.lock();
  std::unique_lock<std::mutex> lk(mu_);
  if (!pin) items_.clear();  // the cell is gone: nobody is left to serve them
  for (;;) {
    if (!open_ || (items_.empty() && !(pin && Linger(lk)))) break;
    // Everything queued is taken at once, by exchanging rings with the empty
    // batch: the lock, which every appender takes too, changes hands once
    // per batch, and no entry is moved under it.
    items_.swap(draining_);
    const std::size_t n = draining_.size();
    taken_.store(n, std::memory_order_relaxed);
    lk.unlock();
    std::size_t i = 0;
    for (; i < n; ++i) {
      // Held meanwhile: the entry that ran has finished, the rest stay queued.
      if (i > 0 && !open_now_.load(std::memory_order_acquire)) break;
      LaneItem& item = draining_.front();
      // An appender that waits for room counts itself, then looks at the
      // depth; this job makes room, then looks at the count. The fences make
      // one of the two see the other, and leave the cost to the waiter: a
      // locked decrement here, on a line every appender reads, would stall
      // the serving thread on each entry.
      taken_.store(n - i - 1, std::memory_order_relaxed);
      concurrency::LightFence();
      if (room_waiters_.load(std::memory_order_relaxed) > 0) {
        // Under the lock, or a waiter between its check and its sleep would
        // miss the wake-up.
        { std::lock_guard<std::mutex> room_lk(mu_); }
        room_.notify_one();
      }
      const std::uint64_t serial = NextSerial();
      running_.store(serial, std::memory_order_release);
      {
        ScopedChain chain(this, serial, &item.chain);
        try {
          body_(item);
        } catch (...) {
          runner_->ReportPanic(concurrency::DescribePanic(std::current_exception()));
        }
      }
      // The sender's reference is let go of with the next few, together:
      // its count is moved by the sender for every call it sends, and one
      // release after another finds the line here instead of each fetching
      // it back.
      if (item.env.Sender) {
        if (parked_senders_.size() == kParkedSenders) parked_senders_.clear();
        if (parked_senders_.capacity() == 0) parked_senders_.reserve(kParkedSenders);
        parked_senders_.push_back(std::move(item.env.Sender));
      }
      LetGo(item);
      draining_.pop_front();
      running_.store(0, std::memory_order_release);
    }
    parked_senders_.clear();  // before taking the lock
    concurrency::LockBriefly(lk);
    if (i < n) {
      // Back to the front, in their order, for whoever takes the lane next.
      while (!draining_.empty()) {
        items_.push_front(std::move(draining_.back()));
        draining_.pop_back();
      }
      taken_.store(0, std::memory_order_relaxed);
      idle_.notify_all();  // a TakeQueued may wait for them
    }
  }
  active_ = false;
  lk.unlock();
  idle_.notify_all();
  tls_lane = outer;
}

}  // namespace wendrel::internal::cell
