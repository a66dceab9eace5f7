#include "wendrel/internal/cell/lane.h"

#include <utility>

namespace wendrel::internal::cell {

namespace {

// Serials are unique across every lane, so that a serial never matches a
// later lane that took a freed lane's address.
std::atomic<std::uint64_t> g_serial{0};

}  // namespace

id::ActorID CallerOf(const actor::Envelope& env) {
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Sender ? env.Sender->ID() : id::ActorID();
}

bool Lane::ServeInPlace(std::uint64_t ticket) {
  // Each call served in place nests inside the one that waits for it, on
  // the same stack; past this depth the caller waits as usual.
  constexpr int kMaxDepth = 16;
  thread_local int depth = 0;
  if (ticket == 0 || depth >= kMaxDepth) return false;
  ++depth;
  const bool served = ServeFrontIf([ticket](const LaneItem& item) {
    return item.env.Frame.Kind == message::FrameKind::kCall && item.env.Frame.CorID == ticket;
  });
  --depth;
  return served;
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
  // Let go of the entries while the lane's node still exists: a wait they
  // hold on it must end first.
  std::deque<LaneItem> left = SerialLane<LaneItem>::TakeQueued();
  if (stranded_) {
    for (LaneItem& item : left) stranded_(item);
  }
}

std::deque<LaneItem> Lane::TakeQueued() {
  // A held lane's drain job ends once its running entry has finished.
  if (!InLane() && !IsOpen()) Join();
  return SerialLane<LaneItem>::TakeQueued();
}

bool Lane::CancelQueued(id::CorID cor, const id::ActorID& from) {
  if (cor == 0) return false;
  return WithQueueLocked([&](Queued queue) {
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

void Lane::RunEnded() {
  if (!pin_) return;
  if (run_end_) run_end_();
  pin_.reset();  // may end the cell, outside every lock of the lane
}

void Lane::Serve(LaneItem& item) {
  if (!pin_) pin_ = owner_.lock();
  if (!pin_) {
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
    concurrency::WaitNode& node;
    ~EndRunning() {
      node.SetRunningCall(nullptr);
      running.store(0, std::memory_order_release);
    }
  } end{running_, node_};
  node_.SetRunningCall(&item.env.Frame.CallID);
  // One entry is one piece of the node's work: calls it sent and did not
  // wait for stop counting as possible waits when it returns.
  const concurrency::ScopedWaitNode as_node(&node_);
  body_(item);
}

}  // namespace wendrel::internal::cell
