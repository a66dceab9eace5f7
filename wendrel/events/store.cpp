#include "wendrel/events/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "wendrel/concurrency/small_mutex.h"

namespace wendrel::events {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

Subscription::~Subscription() = default;
RemoteSink::~RemoteSink() = default;
Store::~Store() = default;

namespace {

// One flag from 1 to 4096: "all" and combinations are refused.
bool IsSingleKind(WatchKind kind) {
  const auto v = static_cast<std::uint32_t>(kind);
  return v != 0 && v <= static_cast<std::uint32_t>(WatchKind::kEventEmitted) && (v & (v - 1)) == 0;
}

class EventSubscription final : public Subscription {
 public:
  explicit EventSubscription(std::vector<WatchKind> kinds) : kinds_(std::move(kinds)) {}

  Status Close() override {
    if (closing_.exchange(true)) return {};
    if (cleanup_) cleanup_();
    End(/*drain=*/false);
    return {};
  }

  concurrency::Signal Done() const override { return done_; }

  Result<Record> Recv() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return state_ != State::kOpen || !queue_.empty(); });
    if (state_ == State::kClosed || queue_.empty()) return Fail(kEOF);
    Record r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  // Queues a copy without waiting; false when there is no room (or the
  // subscription has ended).
  bool Offer(const Record& r) {
    {
      std::lock_guard lk(mu_);
      if (state_ != State::kOpen || queue_.size() >= static_cast<std::size_t>(kSubscriptionBuffer)) return false;
      queue_.push_back(r);
    }
    cv_.notify_one();
    return true;
  }

  // Ends the subscription from the store's side. With `drain`, Recv still
  // hands out what is queued before it reports the end.
  void End(bool drain) {
    {
      std::lock_guard lk(mu_);
      if (state_ == State::kClosed) return;
      state_ = drain ? State::kDraining : State::kClosed;
    }
    cv_.notify_all();
    done_.Notify();  // callbacks on Done run here, with no lock held
  }

  const std::vector<WatchKind>& kinds() const { return kinds_; }
  bool Wants(WatchKind kind) const { return MatchesKinds(kind, kinds_); }

  // Set once under its actor's lock before the subscription is published.
  std::function<void()> cleanup_;
  // Records that did not fit; guarded by its actor's lock.
  std::uint64_t dropped_ = 0;

 private:
  enum class State { kOpen, kDraining, kClosed };

  const std::vector<WatchKind> kinds_;
  concurrency::Signal done_;
  std::atomic<bool> closing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Record> queue_;
  State state_ = State::kOpen;
};

// The actors are spread over shards, each with its own lock and map, so
// that look-ups for different actors rarely meet on a lock, and a shard's map
// growing (many actors spawned at once) holds up only that shard.
constexpr std::size_t kShardBits = 5;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

}  // namespace

// Everything the store keeps about one actor, under the actor's own lock, so
// that a push takes that one lock whether it found the state through its
// shard or through a CallRecorder. Shared between the shard's map and the
// actor's recorders; the map drops it when the actor is removed.
struct StoreImpl::ActorState {
  explicit ActorState(int cap) : ring(std::in_place, cap) {}

  // True once the actor was removed: the state is out of its shard's map
  // and its history freed, so nothing may be kept here any more.
  bool RemovedLocked() const { return !ring.has_value(); }

  // Guards everything below. Taken for every record of the actor's calls,
  // nearly always by its own lane alone.
  concurrency::SmallMutex mu;
  std::optional<Ring> ring;                                     // empty once removed
  std::vector<std::shared_ptr<EventSubscription>> subscribers;  // in subscribe order
  std::uint64_t next_seq_no = 0;                                // last number given out
};

namespace {

using ActorState = StoreImpl::ActorState;

struct Shard {
  // An open-addressing table: an actor's entry is a slot, not a node of its
  // own, which every spawn would allocate and every removal free.
  using Map = boost::unordered_flat_map<id::ActorID, std::shared_ptr<ActorState>, std::hash<id::ActorID>>;

  // The state of `actor`, made if it has none; never a removed one. The
  // reference is the shard's memory of the last actor: it holds until the
  // next call.
  const std::shared_ptr<ActorState>& StateLocked(const id::ActorID& actor, int ring_cap) {
    // An actor's records usually come in runs (a call's start and end), so
    // the last actor's state is remembered; ForgetLocked drops the memory of
    // an erased one.
    if (last_state != nullptr && last_actor == actor) return last_state;
    auto [it, added] = per_actor.try_emplace(actor);
    if (added) it->second = std::make_shared<ActorState>(ring_cap);
    last_state = it->second;
    last_actor = actor;
    return last_state;
  }

  void ForgetLocked(Map::iterator it) {
    if (last_state == it->second) last_state = nullptr;
    per_actor.erase(it);
  }

  std::mutex mu;  // guards the map and the memory of the last actor
  Map per_actor;
  id::ActorID last_actor{};
  std::shared_ptr<ActorState> last_state;
};

// Numbers `record` as the actor's next, offers it to the actor's
// subscriptions and keeps a copy in the ring. The state's lock is held and
// the actor not removed.
void AppendLocked(ActorState& st, Record& record) {
  record.SeqNo = ++st.next_seq_no;
  for (auto& sub : st.subscribers) {
    if (sub->Wants(record.Kind) && !sub->Offer(record)) ++sub->dropped_;
  }
  st.ring->Push(record);
}

// The record of a call; its other fields are zero.
Record CallRecord(const id::ActorID& actor, const CallFields& fields) {
  Record r;
  r.Kind = fields.Kind;
  r.Timestamp = fields.Timestamp;
  r.ActorID = actor;
  r.Caller = fields.Caller;
  r.CallID = fields.CallID;
  r.ErrorMsg = fields.ErrorMsg;
  return r;
}

// A call record without a sink, under the state's lock of an actor not
// removed. When only the ring reads it, it is written straight into its ring
// slot, reusing the slot's string storage.
void AppendCallLocked(ActorState& st, const id::ActorID& actor, const CallFields& fields) {
  if (st.subscribers.empty()) {
    st.ring->PushCall(++st.next_seq_no, actor, fields);
    return;
  }
  Record record = CallRecord(actor, fields);
  AppendLocked(st, record);
}

}  // namespace

// Shared with the subscriptions' cleanup and the recorders, which may run
// after the store is gone.
struct StoreImpl::Core {
  explicit Core(int cap) : ring_cap(cap) {}

  Shard& ShardOf(const id::ActorID& actor) {
    // Spread the id's hash over every bit before taking the top ones.
    const std::uint64_t mixed = static_cast<std::uint64_t>(std::hash<id::ActorID>{}(actor)) * 0x9E3779B97F4A7C15ULL;
    return shards[mixed >> (64 - kShardBits)];
  }

  // Locks the state of `actor`, made if it has none, and points `st` at it.
  // The shard's lock is let go once the state's is held: removal takes both,
  // so the state cannot be removed in between.
  std::unique_lock<concurrency::SmallMutex> LockState(const id::ActorID& actor, ActorState*& st) {
    Shard& shard = ShardOf(actor);
    std::lock_guard lk(shard.mu);
    st = shard.StateLocked(actor, ring_cap).get();
    return std::unique_lock(st->mu);
  }

  // As LockState, but makes no state: for an actor the store does not know,
  // `st` is null and nothing is locked.
  std::unique_lock<concurrency::SmallMutex> LockKnownState(const id::ActorID& actor, ActorState*& st) {
    Shard& shard = ShardOf(actor);
    std::lock_guard lk(shard.mu);
    auto it = shard.per_actor.find(actor);
    if (it == shard.per_actor.end()) {
      st = nullptr;
      return {};
    }
    st = it->second.get();
    return std::unique_lock(st->mu);
  }

  // Keeps `record` as the actor's next; then hands it to `sink`, if any,
  // outside every lock.
  void Push(const id::ActorID& actor, Record& record, const std::shared_ptr<RemoteSink>& sink) {
    {
      ActorState* st = nullptr;
      auto lk = LockState(actor, st);
      // Without a sink nothing reads the record after the ring: hand it over
      // instead of copying it.
      AppendLocked(*st, record);
    }
    if (sink) sink->Push(actor, record);
  }

  void PushCall(const id::ActorID& actor, const CallFields& fields) {
    if (std::shared_ptr<RemoteSink> sink = Sink()) {
      Record record = CallRecord(actor, fields);
      Push(actor, record, sink);
      return;
    }
    ActorState* st = nullptr;
    auto lk = LockState(actor, st);
    AppendCallLocked(*st, actor, fields);
  }

  // Empties every subscriber list; the caller closes them after unlocking.
  std::vector<std::shared_ptr<EventSubscription>> TakeAll() {
    std::vector<std::shared_ptr<EventSubscription>> all;
    for (Shard& shard : shards) {
      std::lock_guard lk(shard.mu);
      for (auto& [actor, st] : shard.per_actor) {
        std::lock_guard st_lk(st->mu);
        for (auto& sub : st->subscribers) all.push_back(std::move(sub));
        st->subscribers.clear();
      }
    }
    return all;
  }

  std::shared_ptr<RemoteSink> Sink() {
    if (!has_sink.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lk(sink_mu);
    return sink;
  }

  std::array<Shard, kShards> shards;
  const int ring_cap;
  std::mutex sink_mu;  // guards sink and closed_once
  std::shared_ptr<RemoteSink> sink;
  // Pushes look here first: most stores never get a sink.
  std::atomic<bool> has_sink{false};
  bool closed_once = false;
};

StoreImpl::StoreImpl(int ring_capacity) : core_(std::make_shared<Core>(ring_capacity)) {}

StoreImpl::~StoreImpl() {
  for (auto& sub : core_->TakeAll()) sub->Close();
}

void StoreImpl::Push(const id::ActorID& actor, Record&& record) {
  // Read before the record is numbered, as when one lock guarded both: a
  // push that follows SetRemoteSink reaches the sink.
  core_->Push(actor, record, core_->Sink());
}

void StoreImpl::PushCall(const id::ActorID& actor, const CallFields& fields) { core_->PushCall(actor, fields); }

CallRecorder StoreImpl::CallRecorderFor(const id::ActorID& actor) {
  Shard& shard = core_->ShardOf(actor);
  std::lock_guard lk(shard.mu);
  return CallRecorder(core_, shard.StateLocked(actor, core_->ring_cap), actor);
}

void CallRecorder::Push(const CallFields& fields) const {
  if (!state_) return;
  if (!core_->has_sink.load(std::memory_order_acquire)) [[likely]] {
    std::lock_guard lk(state_->mu);
    if (!state_->RemovedLocked()) [[likely]] {
      AppendCallLocked(*state_, actor_, fields);
      return;
    }
  }
  PushSlow(fields);
}

void CallRecorder::PushSlow(const CallFields& fields) const {
  std::shared_ptr<RemoteSink> sink = core_->Sink();
  if (!sink) {
    // The actor was removed (or the sink since taken away): the store finds
    // or makes its current history.
    core_->PushCall(actor_, fields);
    return;
  }
  Record record = CallRecord(actor_, fields);
  bool kept = false;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->RemovedLocked()) {
      AppendLocked(*state_, record);
      kept = true;
    }
  }
  if (kept) {
    sink->Push(actor_, record);
    return;
  }
  core_->Push(actor_, record, sink);
}

bool StoreImpl::HasSubscribers(const id::ActorID& actor) {
  ActorState* st = nullptr;
  auto lk = core_->LockKnownState(actor, st);
  return st != nullptr && !st->subscribers.empty();
}

std::vector<Record> StoreImpl::Recent(const id::ActorID& actor, std::uint64_t since, std::span<const WatchKind> kinds,
                                      int limit) {
  ActorState* st = nullptr;
  auto lk = core_->LockKnownState(actor, st);
  if (st == nullptr) return {};
  return st->ring->Since(since, kinds, limit);
}

Result<std::shared_ptr<Subscription>> StoreImpl::Subscribe(const id::ActorID& actor, std::uint64_t since,
                                                           std::span<const WatchKind> kinds) {
  for (WatchKind k : kinds) {
    if (!IsSingleKind(k)) {
      return Fail(Error(fmt::format("{}: {} is not a valid WatchKind", kCodeInvalidKinds,
                                    // "all" (every bit) prints as -1
                                    static_cast<std::int32_t>(k)),
                        std::string(kCodeInvalidKinds)));
    }
  }
  auto sub = std::make_shared<EventSubscription>(std::vector<WatchKind>(kinds.begin(), kinds.end()));
  std::shared_ptr<ActorState> state;
  std::unique_lock<concurrency::SmallMutex> lk;
  {
    // The shard's lock is let go once the state's is held, as in LockState.
    Shard& shard = core_->ShardOf(actor);
    std::lock_guard shard_lk(shard.mu);
    state = shard.StateLocked(actor, core_->ring_cap);
    lk = std::unique_lock(state->mu);
  }
  if (since != 0) {
    for (const Record& r : state->ring->Since(since, kinds, 0)) {
      if (!sub->Offer(r)) ++sub->dropped_;
    }
  }
  // The state outlives neither the store's map nor the actor's recorders;
  // after both, there is nothing to take the subscription out of.
  std::weak_ptr<ActorState> weak_state = state;
  EventSubscription* self = sub.get();
  sub->cleanup_ = [weak_state, self] {
    auto st = weak_state.lock();
    if (!st) return;
    std::lock_guard st_lk(st->mu);
    std::erase_if(st->subscribers, [&](const auto& s) { return s.get() == self; });
  };
  state->subscribers.push_back(sub);
  return sub;
}

std::vector<RingStat> StoreImpl::RingStats() {
  std::vector<RingStat> out;
  for (Shard& shard : core_->shards) {
    std::lock_guard lk(shard.mu);
    for (const auto& [actor, st] : shard.per_actor) {
      std::lock_guard st_lk(st->mu);
      out.push_back({actor, st->ring->Len(), st->ring->Capacity(), st->ring->Evicted()});
    }
  }
  std::sort(out.begin(), out.end(), [](const RingStat& a, const RingStat& b) {
    if (a.Evicted != b.Evicted) return a.Evicted > b.Evicted;
    return a.ActorID < b.ActorID;
  });
  return out;
}

std::vector<SubscriberStat> StoreImpl::SubscriberStats() {
  std::vector<SubscriberStat> out;
  for (Shard& shard : core_->shards) {
    std::lock_guard lk(shard.mu);
    for (const auto& [actor, st] : shard.per_actor) {
      std::lock_guard st_lk(st->mu);
      for (const auto& sub : st->subscribers) {
        out.push_back({actor, sub->kinds(), sub->dropped_, kSubscriptionBuffer});
      }
    }
  }
  // Stable, so that one actor's equal lines keep their subscribe order.
  std::stable_sort(out.begin(), out.end(), [](const SubscriberStat& a, const SubscriberStat& b) {
    if (a.Dropped != b.Dropped) return a.Dropped > b.Dropped;
    return a.ActorID < b.ActorID;
  });
  return out;
}

void StoreImpl::Close() {
  {
    std::lock_guard lk(core_->sink_mu);
    if (core_->closed_once) return;
    core_->closed_once = true;
  }
  // Closing runs each subscription's cleanup, which takes its actor's lock.
  for (auto& sub : core_->TakeAll()) sub->Close();
}

void StoreImpl::RemoveActor(const id::ActorID& actor) {
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    Shard& shard = core_->ShardOf(actor);
    std::lock_guard lk(shard.mu);
    auto it = shard.per_actor.find(actor);
    if (it == shard.per_actor.end()) return;
    {
      ActorState& st = *it->second;
      std::lock_guard st_lk(st.mu);
      subs = std::move(st.subscribers);
      st.subscribers.clear();
      // Freed now even while recorders still hold the state: they only
      // learn from it that the actor is gone.
      st.ring.reset();
    }
    // Frees the state too when no recorder holds it, its lock released.
    shard.ForgetLocked(it);
  }
  for (auto& sub : subs) sub->End(/*drain=*/true);
}

void StoreImpl::SetRemoteSink(std::shared_ptr<RemoteSink> sink) {
  std::lock_guard lk(core_->sink_mu);
  core_->has_sink.store(sink != nullptr, std::memory_order_release);
  core_->sink = std::move(sink);
}

}  // namespace wendrel::events
