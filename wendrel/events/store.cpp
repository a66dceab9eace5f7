#include "wendrel/events/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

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
  return v != 0 && v <= static_cast<std::uint32_t>(kKindEventEmitted) && (v & (v - 1)) == 0;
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

  // Set once under the store lock before the subscription is published.
  std::function<void()> cleanup_;
  // Records that did not fit; guarded by the store lock.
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

struct ActorState {
  explicit ActorState(int cap) : ring(std::make_shared<Ring>(cap)) {}
  // Shared so that Recent can read it after releasing the store lock.
  std::shared_ptr<Ring> ring;
  std::vector<std::shared_ptr<EventSubscription>> subscribers;  // in subscribe order
  std::uint64_t next_seq_no = 0;  // last number given out
};

// The actors are spread over shards, each with its own lock and map, so
// that pushes for different actors rarely meet on a lock, and a shard's map
// growing (many actors spawned at once) holds up only that shard.
constexpr std::size_t kShardBits = 5;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

struct Shard {
  ActorState& StateLocked(const id::ActorID& actor, int ring_cap) {
    // An actor's records usually come in runs (a call's start and end), so
    // the last actor's state is remembered; map nodes never move, and
    // ForgetLocked drops the memory of an erased one.
    if (last_state != nullptr && last_actor == actor) return *last_state;
    last_state = &per_actor.try_emplace(actor, ring_cap).first->second;
    last_actor = actor;
    return *last_state;
  }

  void ForgetLocked(std::unordered_map<id::ActorID, ActorState>::iterator it) {
    if (last_state == &it->second) last_state = nullptr;
    per_actor.erase(it);
  }

  std::mutex mu;
  std::unordered_map<id::ActorID, ActorState> per_actor;
  id::ActorID last_actor{};
  ActorState* last_state = nullptr;
};

}  // namespace

// Shared with the subscriptions' cleanup, which may run after the store is
// gone.
struct StoreImpl::Core {
  explicit Core(int cap) : ring_cap(cap) {}

  Shard& ShardOf(const id::ActorID& actor) {
    // Spread the id's hash over every bit before taking the top ones.
    const std::uint64_t mixed = static_cast<std::uint64_t>(std::hash<id::ActorID>{}(actor)) * 0x9E3779B97F4A7C15ULL;
    return shards[mixed >> (64 - kShardBits)];
  }

  // Empties every subscriber list; the caller closes them after unlocking.
  std::vector<std::shared_ptr<EventSubscription>> TakeAll() {
    std::vector<std::shared_ptr<EventSubscription>> all;
    for (Shard& shard : shards) {
      std::lock_guard lk(shard.mu);
      for (auto& [actor, st] : shard.per_actor) {
        for (auto& sub : st.subscribers) all.push_back(std::move(sub));
        st.subscribers.clear();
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
  const std::shared_ptr<RemoteSink> sink = core_->Sink();
  Shard& shard = core_->ShardOf(actor);
  {
    std::lock_guard lk(shard.mu);
    ActorState& st = shard.StateLocked(actor, core_->ring_cap);
    record.SeqNo = ++st.next_seq_no;
    for (auto& sub : st.subscribers) {
      if (sub->Wants(record.Kind) && !sub->Offer(record)) ++sub->dropped_;
    }
    // Without a sink nothing reads the record after the ring: hand it over
    // instead of copying it.
    if (!sink) {
      st.ring->Push(std::move(record));
      return;
    }
    st.ring->Push(record);
  }
  sink->Push(actor, record);
}

void StoreImpl::PushCall(const id::ActorID& actor, const CallFields& fields) {
  auto fill = [&](Record& r) {
    r.Kind = fields.Kind;
    r.Timestamp = fields.Timestamp;
    r.ActorID = actor;
    r.Caller = fields.Caller;
    r.CallID = fields.CallID;
    r.ErrorMsg = fields.ErrorMsg;
  };
  auto built = [&] {
    Record r;
    fill(r);
    return r;
  };
  if (core_->Sink()) {
    Push(actor, built());
    return;
  }
  Shard& shard = core_->ShardOf(actor);
  std::lock_guard lk(shard.mu);
  ActorState& st = shard.StateLocked(actor, core_->ring_cap);
  if (!st.subscribers.empty()) {
    Record record = built();
    record.SeqNo = ++st.next_seq_no;
    for (auto& sub : st.subscribers) {
      if (sub->Wants(record.Kind) && !sub->Offer(record)) ++sub->dropped_;
    }
    st.ring->Push(std::move(record));
    return;
  }
  st.ring->PushInPlace(++st.next_seq_no, fill);
}

bool StoreImpl::HasSubscribers(const id::ActorID& actor) {
  Shard& shard = core_->ShardOf(actor);
  std::lock_guard lk(shard.mu);
  auto it = shard.per_actor.find(actor);
  return it != shard.per_actor.end() && !it->second.subscribers.empty();
}

std::vector<Record> StoreImpl::Recent(const id::ActorID& actor, std::uint64_t since,
                                      std::span<const WatchKind> kinds, int limit) {
  std::shared_ptr<Ring> ring;
  {
    Shard& shard = core_->ShardOf(actor);
    std::lock_guard lk(shard.mu);
    auto it = shard.per_actor.find(actor);
    if (it == shard.per_actor.end()) return {};
    ring = it->second.ring;
  }
  return ring->Since(since, kinds, limit);
}

Result<std::shared_ptr<Subscription>> StoreImpl::Subscribe(const id::ActorID& actor,
                                                           std::uint64_t since,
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
  Shard& shard = core_->ShardOf(actor);
  std::lock_guard lk(shard.mu);
  ActorState& st = shard.StateLocked(actor, core_->ring_cap);
  if (since != 0) {
    for (const Record& r : st.ring->Since(since, kinds, 0)) {
      if (!sub->Offer(r)) ++sub->dropped_;
    }
  }
  std::weak_ptr<Core> weak_core = core_;
  EventSubscription* self = sub.get();
  sub->cleanup_ = [weak_core, actor, self] {
    auto core = weak_core.lock();
    if (!core) return;
    Shard& at = core->ShardOf(actor);
    std::lock_guard lk(at.mu);
    auto it = at.per_actor.find(actor);
    if (it == at.per_actor.end()) return;
    std::erase_if(it->second.subscribers, [&](const auto& s) { return s.get() == self; });
  };
  st.subscribers.push_back(sub);
  return sub;
}

std::vector<RingStat> StoreImpl::RingStats() {
  std::vector<RingStat> out;
  for (Shard& shard : core_->shards) {
    std::lock_guard lk(shard.mu);
    for (const auto& [actor, st] : shard.per_actor) {
      out.push_back({actor, st.ring->Len(), st.ring->Capacity(), st.ring->Evicted()});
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
      for (const auto& sub : st.subscribers) {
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
  // Closing runs each subscription's cleanup, which takes a shard lock.
  for (auto& sub : core_->TakeAll()) sub->Close();
}

void StoreImpl::RemoveActor(const id::ActorID& actor) {
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    Shard& shard = core_->ShardOf(actor);
    std::lock_guard lk(shard.mu);
    auto it = shard.per_actor.find(actor);
    if (it == shard.per_actor.end()) return;
    subs = std::move(it->second.subscribers);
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
