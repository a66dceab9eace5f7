#include "wendrel/events/store.h"

#include <algorithm>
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

}  // namespace

// Shared with the subscriptions' cleanup, which may run after the store is
// gone.
struct StoreImpl::Core {
  explicit Core(int cap) : ring_cap(cap) {}

  ActorState& StateLocked(const id::ActorID& actor) {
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

  // Empties every subscriber list; the caller closes them after unlocking.
  std::vector<std::shared_ptr<EventSubscription>> TakeAllLocked() {
    std::vector<std::shared_ptr<EventSubscription>> all;
    for (auto& [actor, st] : per_actor) {
      for (auto& sub : st.subscribers) all.push_back(std::move(sub));
      st.subscribers.clear();
    }
    return all;
  }

  std::mutex mu;
  std::unordered_map<id::ActorID, ActorState> per_actor;
  const int ring_cap;
  std::shared_ptr<RemoteSink> sink;
  bool closed_once = false;
  id::ActorID last_actor{};
  ActorState* last_state = nullptr;
};

StoreImpl::StoreImpl(int ring_capacity) : core_(std::make_shared<Core>(ring_capacity)) {}

StoreImpl::~StoreImpl() {
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    std::lock_guard lk(core_->mu);
    subs = core_->TakeAllLocked();
  }
  for (auto& sub : subs) sub->Close();
}

void StoreImpl::Push(const id::ActorID& actor, Record&& record) {
  std::shared_ptr<RemoteSink> sink;
  {
    std::lock_guard lk(core_->mu);
    ActorState& st = core_->StateLocked(actor);
    record.SeqNo = ++st.next_seq_no;
    for (auto& sub : st.subscribers) {
      if (sub->Wants(record.Kind) && !sub->Offer(record)) ++sub->dropped_;
    }
    sink = core_->sink;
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

bool StoreImpl::HasSubscribers(const id::ActorID& actor) {
  std::lock_guard lk(core_->mu);
  auto it = core_->per_actor.find(actor);
  return it != core_->per_actor.end() && !it->second.subscribers.empty();
}

std::vector<Record> StoreImpl::Recent(const id::ActorID& actor, std::uint64_t since,
                                      std::span<const WatchKind> kinds, int limit) {
  std::shared_ptr<Ring> ring;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->per_actor.find(actor);
    if (it == core_->per_actor.end()) return {};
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
  std::lock_guard lk(core_->mu);
  ActorState& st = core_->StateLocked(actor);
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
    std::lock_guard lk(core->mu);
    auto it = core->per_actor.find(actor);
    if (it == core->per_actor.end()) return;
    std::erase_if(it->second.subscribers, [&](const auto& s) { return s.get() == self; });
  };
  st.subscribers.push_back(sub);
  return sub;
}

std::vector<RingStat> StoreImpl::RingStats() {
  std::vector<RingStat> out;
  {
    std::lock_guard lk(core_->mu);
    out.reserve(core_->per_actor.size());
    for (const auto& [actor, st] : core_->per_actor) {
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
  {
    std::lock_guard lk(core_->mu);
    for (const auto& [actor, st] : core_->per_actor) {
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
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed_once) return;
    core_->closed_once = true;
    subs = core_->TakeAllLocked();
  }
  // Closing runs each subscription's cleanup, which takes the store lock.
  for (auto& sub : subs) sub->Close();
}

void StoreImpl::RemoveActor(const id::ActorID& actor) {
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->per_actor.find(actor);
    if (it == core_->per_actor.end()) return;
    subs = std::move(it->second.subscribers);
    core_->ForgetLocked(it);
  }
  for (auto& sub : subs) sub->End(/*drain=*/true);
}

void StoreImpl::SetRemoteSink(std::shared_ptr<RemoteSink> sink) {
  std::lock_guard lk(core_->mu);
  core_->sink = std::move(sink);
}

}  // namespace wendrel::events
