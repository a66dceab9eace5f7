#include "wendrel/internal/cell/lane.h"

#include <array>
#include <utility>

#include "wendrel/concurrency/over_aligned.h"

namespace wendrel::internal::cell {

id::ActorID CallerOf(const actor::Envelope& env) {
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Sender ? env.Sender->ID() : id::ActorID();
}

bool Lane::ServeInPlace(std::uint64_t ticket) {
  if (ticket == 0) return false;
  const concurrency::InPlaceNesting nesting;
  if (!nesting.Allowed()) return false;
  tls_in_place_ = true;
  const bool served = ServeFrontIf([ticket](const LaneItem& item) {
    return item.env.Frame.Kind == message::FrameKind::kCall && item.env.Frame.CorID == ticket;
  });
  tls_in_place_ = false;
  return served;
}

std::shared_ptr<Lane> Lane::New(std::string name, std::size_t capacity, concurrency::Runner* runner,
                                std::weak_ptr<void> owner, Body body, Stranded stranded) {
  // Laid out on lines of its own: aligned without the allocator's slow
  // aligned path.
  return concurrency::MakeOverAligned<Lane>(std::move(name), capacity, runner, std::move(owner), std::move(body),
                                            std::move(stranded));
}

namespace {

// The nodes a lane lends its inbox. A base that comes before the lane, so
// they are made before the inbox is handed them and go only after the
// inbox (and every node it still holds) is gone.
struct FirstNodes {
  using Lanes = concurrency::SerialLane<LaneItem>;
  std::array<Lanes::Node, Lanes::Inbox::kFirstNodes> nodes;
};

class LaneWithFirstNodes final : private FirstNodes, public Lane {
 public:
  LaneWithFirstNodes(std::string name, std::size_t capacity, concurrency::Runner* runner, std::weak_ptr<void> owner,
                     Body body, Stranded stranded)
      : Lane(std::move(name), capacity, runner, std::move(owner), std::move(body), std::move(stranded)) {
    UseFirstNodes(FirstNodes::nodes.data());
  }
};

}  // namespace

std::shared_ptr<Lane> Lane::NewWithFirstNodes(std::string name, std::size_t capacity, concurrency::Runner* runner,
                                              std::weak_ptr<void> owner, Body body, Stranded stranded) {
  return concurrency::MakeOverAligned<LaneWithFirstNodes>(std::move(name), capacity, runner, std::move(owner),
                                                          std::move(body), std::move(stranded));
}

Lane::Lane(std::string name, std::size_t capacity, concurrency::Runner* runner, std::weak_ptr<void> owner, Body body,
           Stranded stranded)
    : SerialLane<LaneItem>(std::move(name), capacity, runner, /*open=*/false, [this](LaneItem& item) { Serve(item); }),
      owner_(std::move(owner)),
      body_(std::move(body)),
      stranded_(std::move(stranded)) {}

Lane::~Lane() {
  // Let go of the entries while the lane's node still exists: a wait they
  // hold on it must end first.
  std::vector<LaneItem> left = SerialLane<LaneItem>::TakeQueued();
  if (stranded_) {
    for (LaneItem& item : left) stranded_(item);
  }
}

std::vector<LaneItem> Lane::TakeQueued() {
  // A held lane's drain job ends once its running entry has finished.
  if (!InLane() && !IsOpen()) Join();
  return SerialLane<LaneItem>::TakeQueued();
}

thread_local Lane::RunningCall Lane::tls_running_{};
thread_local bool Lane::tls_in_place_ = false;

bool Lane::CancelQueued(id::CorID cor, const id::ActorID& from) {
  if (cor == 0) return false;
  std::vector<ReplyRegistry::Target> stop;
  const bool found = WithQueueLocked([&](Queued queue) {
    for (LaneItem& item : queue) {
      if (item.env.Frame.CorID != cor) continue;
      if (CallerOf(item.env) != from) return false;  // only its own caller stops a call
      item.cancelled = true;
      return true;
    }
    if (taken_cor_ != cor || taken_caller_ != from) return false;
    if (!taken_cancelled_.load(std::memory_order_relaxed)) {
      taken_cancelled_.store(true, std::memory_order_seq_cst);
      stop = taken_targets_;  // weak copies: the call may end meanwhile
      if (first_target_set_.load(std::memory_order_seq_cst)) stop.push_back(first_target_);
    }
    return true;
  });
  // Outside the lock: a context's cancel runs its lifecycle's callbacks.
  for (const ReplyRegistry::Target& target : stop) {
    if (auto live = target.lock()) live->CancelCall(cor);
  }
  return found;
}

Lane* Lane::RunningOn(id::CorID cor, const ReplyRegistry* calls) {
  const RunningCall& running = tls_running_;
  if (running.lane == nullptr || running.cor != cor || cor == 0 || running.lane->calls_.get() != calls) {
    return nullptr;
  }
  return running.lane;
}

void Lane::AddRunningTarget(ReplyRegistry::Target target) {
  if (!first_target_set_.load(std::memory_order_relaxed)) {
    first_target_ = std::move(target);
    first_target_set_.store(true, std::memory_order_seq_cst);
    if (!taken_cancelled_.load(std::memory_order_seq_cst)) return;
    // Cancelled before it came, or just now. Only this thread writes the
    // slot, so reading it here needs no lock.
    if (auto live = first_target_.lock()) live->CancelCall(tls_running_.cor);
    return;
  }
  const bool cancelled = WithLock([&] {
    if (taken_cancelled_.load(std::memory_order_relaxed)) return true;
    taken_targets_.push_back(std::move(target));
    return false;
  });
  if (!cancelled) return;
  if (auto live = target.lock()) live->CancelCall(tls_running_.cor);  // the call was cancelled before it came
}

bool Lane::EndRunning(id::ActorID& caller, std::vector<ReplyRegistry::Target>& out) {
  return WithLock([&] {
    const bool cancelled = taken_cancelled_.load(std::memory_order_relaxed);
    caller = taken_caller_;
    taken_cor_ = 0;
    taken_cancelled_.store(false, std::memory_order_relaxed);
    out.swap(taken_targets_);
    if (first_target_set_.load(std::memory_order_relaxed)) {
      out.push_back(std::move(first_target_));
      first_target_.reset();
      first_target_set_.store(false, std::memory_order_relaxed);
    }
    return cancelled;
  });
}

void Lane::HandOverRunning() {
  Lane* lane = tls_running_.lane;
  const id::CorID cor = tls_running_.cor;
  if (lane == nullptr || cor == 0) return;
  // The registry takes over before the lane lets go: a cancel in between
  // finds the call in one or the other (the lane's lock orders the lane's
  // part; a cancel kept in the registry meanwhile is used by Adopt).
  id::ActorID caller;
  std::vector<ReplyRegistry::Target> targets;
  const bool cancelled = lane->EndRunning(caller, targets);
  tls_running_.cor = 0;
  lane->calls_->Adopt(cor, caller, std::move(targets), cancelled);
}

bool Lane::LeaveRunning() {
  Lane* lane = tls_running_.lane;
  if (lane == nullptr || tls_running_.cor == 0) return false;
  id::ActorID caller;
  std::vector<ReplyRegistry::Target> targets;  // none: the call has not run here
  const bool cancelled = lane->EndRunning(caller, targets);
  tls_running_.cor = 0;
  return cancelled;
}

void Lane::TakenLocked(LaneItem& item) {
  if (!calls_) return;
  taken_cor_ = item.env.Frame.CorID;
  taken_caller_ = CallerOf(item.env);
  taken_cancelled_.store(false, std::memory_order_relaxed);
}

void Lane::EndedLocked() {
  if (!calls_) return;
  taken_cor_ = 0;
  taken_cancelled_.store(false, std::memory_order_relaxed);
  for (ReplyRegistry::Target& target : taken_targets_) retired_.push_back(std::move(target));
  taken_targets_.clear();
  if (first_target_set_.load(std::memory_order_relaxed)) {
    retired_.push_back(std::move(first_target_));
    first_target_.reset();
    first_target_set_.store(false, std::memory_order_relaxed);
  }
}

void Lane::RunEnded() {
  retired_.clear();
  if (!pin_) return;
  if (run_end_) run_end_();
  pin_.reset();  // may end the cell, outside every lock of the lane
}

void Lane::Serve(LaneItem& item) {
  item.served_in_place = std::exchange(tls_in_place_, false);
  retired_.clear();  // the last call's targets, let go of outside the lock
  if (!pin_) pin_ = owner_.lock();
  if (!pin_) {
    if (stranded_) stranded_(item);
    return;
  }
  const id::CorID cor = item.env.Frame.CorID;
  const RunningCall outer = tls_running_;
  struct RestoreRunning {
    RunningCall outer;
    ~RestoreRunning() { tls_running_ = outer; }
  } restore{outer};
  if (calls_ && cor != 0) {
    tls_running_ = RunningCall{this, cor};
    // A cancel that came before the call reached this lane was kept in the
    // registry, and its sender looked at the lanes again after keeping it:
    // either it found the call here, or this look, after the take under
    // the lane's lock, finds the kept cancel. A registration the call had
    // while parked ends here, passing on its cancel.
    if (calls_->MayHold() && calls_->TakeUp(cor, CallerOf(item.env))) item.cancelled = true;
    // A cancel that came after the take: the call is answered, not run.
    if (taken_cancelled_.load(std::memory_order_acquire)) item.cancelled = true;
  } else {
    tls_running_ = RunningCall{};
  }
  struct EndServing {
    concurrency::WaitNode& node;
    ~EndServing() { node.SetRunningCall(nullptr); }
  } end{node_};
  node_.SetRunningCall(&item.env.Frame.CallID);
  // One entry is one piece of the node's work: calls it sent and did not
  // wait for stop counting as possible waits when it returns.
  const concurrency::ScopedWaitNode as_node(&node_);
  body_(item);
}

}  // namespace wendrel::internal::cell
