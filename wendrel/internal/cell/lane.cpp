#include "wendrel/internal/cell/lane.h"

#include <utility>

namespace wendrel::internal::cell {

namespace {

// The innermost chain guard of this thread; null outside lane entries.
thread_local ScopedChain* tls_chain = nullptr;

// Serials are unique across every lane, so that a chain link never matches
// a later lane that took a freed lane's address.
std::atomic<std::uint64_t> g_serial{0};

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

id::ActorID CallerOf(const actor::Envelope& env) {
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Sender ? env.Sender->ID() : id::ActorID();
}

std::shared_ptr<Lane> Lane::New(std::string name, std::size_t capacity, concurrency::Runner* runner,
                                std::weak_ptr<void> owner, Body body, Stranded stranded) {
  return std::make_shared<Lane>(std::move(name), capacity, runner, std::move(owner), std::move(body),
                                std::move(stranded));
}

Lane::Lane(std::string name, std::size_t capacity, concurrency::Runner* runner, std::weak_ptr<void> owner,
           Body body, Stranded stranded)
    : SerialLane<LaneItem>(std::move(name), capacity, runner, /*open=*/false,
                           [this](LaneItem& item) { Serve(item); }),
      owner_(std::move(owner)),
      body_(std::move(body)),
      stranded_(std::move(stranded)) {}

Lane::~Lane() {
  if (!stranded_) return;
  for (LaneItem& item : QueueWhenUnshared()) stranded_(item);
}

std::deque<LaneItem> Lane::TakeQueued() {
  // A held lane's drain job ends once its running entry has finished.
  if (!InLane() && !IsOpen()) Join();
  return SerialLane<LaneItem>::TakeQueued();
}

bool Lane::CancelQueued(id::CorID cor, const id::ActorID& from) {
  if (cor == 0) return false;
  return WithQueueLocked([&](std::deque<LaneItem>& queue) {
    for (LaneItem& item : queue) {
      if (item.env.Frame.CorID != cor) continue;
      if (CallerOf(item.env) != from) return false;  // only its own caller stops a call
      item.cancelled = true;
      return true;
    }
    if (taken_cor_ == cor && taken_caller_ == from) taken_cancelled_.store(true, std::memory_order_release);
    return false;
  });
}

void Lane::TakenLocked(LaneItem& item) {
  if (!calls_) return;
  taken_cor_ = item.env.Frame.CorID;
  taken_caller_ = CallerOf(item.env);
  taken_cancelled_.store(false, std::memory_order_relaxed);
}

void Lane::Serve(LaneItem& item) {
  const std::shared_ptr<void> pin = owner_.lock();
  if (!pin) {
    if (stranded_) stranded_(item);
    return;
  }
  const id::CorID cor = item.env.Frame.CorID;
  if (calls_ && cor != 0) {
    // A cancel that came after the take either finds this registration or
    // left its note before it was made: the registry's lock orders the two.
    // A registration the call already has (made while admission held it)
    // is kept, with its cancel.
    const bool cancelled = calls_->Open(cor, CallerOf(item.env));
    if (cancelled || taken_cancelled_.load(std::memory_order_acquire)) item.cancelled = true;
  }
  const std::uint64_t serial = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  running_.store(serial, std::memory_order_release);
  struct EndRunning {
    std::atomic<std::uint64_t>& running;
    ~EndRunning() { running.store(0, std::memory_order_release); }
  } end{running_};
  ScopedChain chain(this, serial, &item.chain);
  // One entry is one piece of the node's work: calls it sent and did not
  // wait for stop counting as possible waits when it returns.
  const concurrency::ScopedWaitNode as_node(&node_);
  body_(item);
}

}  // namespace wendrel::internal::cell
