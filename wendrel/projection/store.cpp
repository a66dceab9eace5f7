#include "wendrel/projection/store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "wendrel/concurrency/blocking.h"

namespace wendrel::projection {

using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

namespace {

using UpdatePtr = std::shared_ptr<const Update>;

// Folds the delta `next` into the pending delta of a batch: the newest view
// of each component wins, the batch ends at next's version and keeps the
// PrevVersion of its first delta.
void MergePending(Update& pending, const Update& next) {
  for (const auto& [name, view] : next.Delta) pending.Delta.insert_or_assign(name, view);
  pending.Version = next.Version;
}

// One watcher. Queued updates are shared with the window and other watchers
// and copied out by Recv, so a publish never copies per watcher.
class ProjectionSubscription final : public UpdateSubscription,
                                     public std::enable_shared_from_this<ProjectionSubscription> {
 public:
  ProjectionSubscription(concurrency::Duration batch_timeout, concurrency::Clock& clock,
                         std::optional<std::vector<std::string>> components)
      : components_(std::move(components)), batch_timeout_(batch_timeout), clock_(clock) {}

  Status Close() override {
    if (closing_.exchange(true)) return {};
    concurrency::Timer timer;
    std::function<void()> ready;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      timer = std::move(timer_);
      pending_.reset();
      queue_.clear();
      ready = std::move(ready_);
      ready_ = nullptr;
    }
    timer.Stop();
    cv_.notify_all();
    if (cleanup_) cleanup_();
    done_.Notify();
    if (ready) ready();
    return {};
  }

  concurrency::Signal Done() override { return done_; }

  Result<Update> Recv() override {
    UpdatePtr next;
    {
      std::unique_lock lk(mu_);
      if (!closed_ && queue_.empty()) {
        const concurrency::BlockingScope blocking;
        cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      }
      if (closed_) return Fail(kEOF);
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    return *next;
  }

  Result<std::optional<Update>> TryRecv() override {
    UpdatePtr next;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(kEOF);
      if (queue_.empty()) return std::optional<Update>();
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    return std::optional<Update>(*next);
  }

  void WhenReady(std::function<void()> ready) override {
    {
      std::lock_guard lk(mu_);
      if (!closed_ && queue_.empty()) {
        ready_ = std::move(ready);
        return;
      }
    }
    ready();
  }

  // Queues the first updates of a watch; called before anyone else can see
  // the subscription.
  void Preload(UpdatePtr update) { queue_.push_back(std::move(update)); }

  // Hands a published update to this watcher, at once or into the pending
  // batch. Called in publication order, without the store lock.
  void Deliver(const UpdatePtr& update) {
    if (batch_timeout_ <= concurrency::Duration::zero() || update->Kind != kUpdateDelta) {
      Offer(update);
      return;
    }
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (pending_) {
      // The batch keeps the length it started with: later deltas do not
      // extend it.
      MergePending(*pending_, *update);
      return;
    }
    pending_ = *update;
    timer_ = clock_.AfterFunc(batch_timeout_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->FlushPending();
    });
  }

  // Set once under the store lock before the subscription is published.
  std::function<void()> cleanup_;
  // The components this watcher reads (sorted, without repeats); none: all.
  const std::optional<std::vector<std::string>> components_;

 private:
  // Queues the pending batch in the same step that takes it, so that
  // nothing delivered later can be queued before it.
  void FlushPending() {
    std::function<void()> ready;
    {
      std::lock_guard lk(mu_);
      if (!pending_ || closed_) return;
      auto batch = std::make_shared<const Update>(std::move(*pending_));
      pending_.reset();
      timer_ = {};
      if (queue_.size() >= kWatchBuffer) return;  // lost, as any update that finds the queue full
      queue_.push_back(std::move(batch));
      ready = std::move(ready_);
      ready_ = nullptr;
    }
    cv_.notify_one();
    if (ready) ready();
  }

  // Queues without waiting; an update that finds the queue full is lost.
  void Offer(const UpdatePtr& update) {
    std::function<void()> ready;
    {
      std::lock_guard lk(mu_);
      if (closed_ || queue_.size() >= kWatchBuffer) return;
      queue_.push_back(update);
      ready = std::move(ready_);
      ready_ = nullptr;
    }
    cv_.notify_one();
    if (ready) ready();
  }

  const concurrency::Duration batch_timeout_;
  concurrency::Clock& clock_;
  concurrency::Signal done_;
  std::atomic<bool> closing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UpdatePtr> queue_;
  bool closed_ = false;
  std::optional<Update> pending_;  // the batch being collected
  concurrency::Timer timer_;       // its timer, while one runs
  std::function<void()> ready_;    // WhenReady's callback, until it runs
};

using SubscriptionPtr = std::shared_ptr<ProjectionSubscription>;

const std::shared_ptr<const Snapshot>& EmptySnapshot() {
  static const auto* const empty = new std::shared_ptr<const Snapshot>(std::make_shared<const Snapshot>());
  return *empty;
}

// Deltas not yet handed to their watchers, in publication order, each with
// the watchers it goes to. Watchers are handed deltas outside the store lock
// (a watcher may lead back into the store): the publisher that finds nobody
// handing out takes the job and hands out everything queued meanwhile, also
// what other publishers add, one delta after the other.
struct Outbox {
  std::deque<std::pair<UpdatePtr, std::vector<SubscriptionPtr>>> items;  // guarded by the store lock
  bool delivering = false;                                               // guarded by the store lock
};

struct ActorState {
  explicit ActorState(int delta_cap) : window(std::make_unique<DeltaWindow>(delta_cap)) {}

  // Replaced as a whole on publish, so readers copy it outside the lock.
  std::shared_ptr<const Snapshot> snapshot = EmptySnapshot();
  std::unique_ptr<DeltaWindow> window;
  std::vector<SubscriptionPtr> subscribers;  // in watch order
  std::uint64_t trims = 0;                   // times the snapshot was trimmed to the watchers' interest
  // Shared with the publisher handing it out, which keeps it past a Delete.
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
};

// "gap_too_large" or "full_snapshot" carrying a copy of `snap`, or of the
// components of it that `only` names.
UpdatePtr WholeSnapshot(std::string_view kind, const Snapshot& snap,
                        const std::optional<std::vector<std::string>>& only = std::nullopt) {
  auto u = std::make_shared<Update>();
  u->Kind = kind;
  u->Version = snap.Version;
  if (!only) {
    u->Snapshot = snap;
    return u;
  }
  u->Snapshot.ActorID = snap.ActorID;
  u->Snapshot.Version = snap.Version;
  u->Snapshot.Partial = snap.Partial;
  for (const auto& [name, view] : snap.Fields) {
    if (std::binary_search(only->begin(), only->end(), name)) {
      u->Snapshot.Fields.emplace(name, view);
    } else {
      u->Snapshot.Partial = true;
    }
  }
  return u;
}

// What the watchers of one actor read together.
Interest InterestOf(const std::vector<SubscriptionPtr>& subscribers) {
  Interest out;
  std::set<std::string> named;
  for (const SubscriptionPtr& sub : subscribers) {
    if (!sub->components_) return out;
    named.insert(sub->components_->begin(), sub->components_->end());
  }
  out.all = false;
  out.components.assign(named.begin(), named.end());
  return out;
}

// Drops from the actor's snapshot what none of its watchers reads: no
// refresh keeps it fresh from now on, and a stale copy must not answer a
// later read. An actor without watchers keeps its snapshot as it is.
// REQUIRES: the store lock held.
void TrimToWatchers(ActorState& st) {
  if (st.subscribers.empty()) return;
  const Interest interest = InterestOf(st.subscribers);
  if (interest.all) return;
  const Snapshot& snap = *st.snapshot;
  const bool stale = std::any_of(snap.Fields.begin(), snap.Fields.end(),
                                 [&](const auto& entry) { return !interest.Covers(entry.first); });
  if (!stale) return;
  auto trimmed = std::make_shared<Snapshot>();
  trimmed->ActorID = snap.ActorID;
  trimmed->Version = snap.Version;
  trimmed->Partial = true;
  for (const auto& [name, view] : snap.Fields) {
    if (interest.Covers(name)) trimmed->Fields.emplace(name, view);
  }
  st.snapshot = std::move(trimmed);
  ++st.trims;
}

}  // namespace

struct StoreImpl::Core {
  Core(int cap, concurrency::Clock& c) : delta_cap(cap), clock(c) {}

  ActorState& FindOrCreate(const id::ActorID& actor) { return per_actor.try_emplace(actor, delta_cap).first->second; }
  const ActorState* Find(const id::ActorID& actor) const {
    auto it = per_actor.find(actor);
    return it == per_actor.end() ? nullptr : &it->second;
  }
  // The actor's snapshot when it has at least one component.
  std::shared_ptr<const Snapshot> NonEmpty(const id::ActorID& actor) {
    std::lock_guard lk(mu);
    const ActorState* st = Find(actor);
    if (st == nullptr || st->snapshot->Fields.empty()) return nullptr;
    return st->snapshot;
  }

  std::mutex mu;
  std::unordered_map<id::ActorID, ActorState> per_actor;
  // Subscriptions across every actor, changed under mu. Every call an actor
  // serves asks whether it is watched, and mostly none is: that answer must
  // not take the one lock all actors share.
  std::atomic<std::size_t> subscriptions{0};
  const int delta_cap;
  concurrency::Clock& clock;
  std::atomic<bool> closed = false;
};

Store::~Store() = default;

WatchOption WithSinceVersion(std::uint64_t version) {
  return [version](WatchConfig& c) {
    c.since_version = version;
    c.has_since_set = true;
  };
}

WatchOption WithBatchTimeout(concurrency::Duration timeout) {
  return [timeout](WatchConfig& c) { c.batch_timeout = timeout; };
}

WatchOption WithComponents(std::vector<std::string> components) {
  std::sort(components.begin(), components.end());
  components.erase(std::unique(components.begin(), components.end()), components.end());
  return [components = std::move(components)](WatchConfig& c) { c.components = components; };
}

StoreImpl::StoreImpl(int delta_cap, concurrency::Clock& clock) : core_(std::make_shared<Core>(delta_cap, clock)) {}

StoreImpl::~StoreImpl() { Close(); }

std::optional<Snapshot> StoreImpl::Get(const id::ActorID& actor) {
  std::shared_ptr<const Snapshot> snap = core_->NonEmpty(actor);
  if (snap == nullptr) return std::nullopt;
  return *snap;
}

std::optional<ViewProjection> StoreImpl::GetField(const id::ActorID& actor, std::string_view component) {
  std::shared_ptr<const Snapshot> snap = core_->NonEmpty(actor);
  if (snap == nullptr) return std::nullopt;
  auto it = snap->Fields.find(std::string(component));
  if (it == snap->Fields.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const Snapshot> StoreImpl::GetShared(const id::ActorID& actor) { return core_->NonEmpty(actor); }

bool StoreImpl::Has(const id::ActorID& actor) { return core_->NonEmpty(actor) != nullptr; }

bool StoreImpl::HasSubscribers(const id::ActorID& actor) {
  if (core_->subscriptions.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lk(core_->mu);
  const ActorState* st = core_->Find(actor);
  return st != nullptr && !st->subscribers.empty();
}

Result<std::shared_ptr<UpdateSubscription>> StoreImpl::Watch(const id::ActorID& actor,
                                                             const std::vector<WatchOption>& options) {
  WatchConfig config;
  for (const WatchOption& option : options) {
    if (option) option(config);
  }
  auto sub = std::make_shared<ProjectionSubscription>(config.batch_timeout, core_->clock, std::move(config.components));

  std::lock_guard lk(core_->mu);
  ActorState& st = core_->FindOrCreate(actor);
  st.subscribers.push_back(sub);
  core_->subscriptions.fetch_add(1, std::memory_order_release);
  TrimToWatchers(st);
  const Snapshot& snap = *st.snapshot;
  // The first updates are queued under the store lock, so that no publish
  // comes between them and the subscription.
  if (!snap.Fields.empty()) {
    std::vector<UpdatePtr> replay;
    bool whole = true;
    if (config.has_since_set && config.since_version != 0) {
      const std::uint64_t since = config.since_version;
      const std::uint64_t oldest = st.window->OldestVersion();
      whole = oldest != 0 && since < oldest;
      if (!whole && since < st.window->LatestVersion()) {
        replay = st.window->Since(since, 0);
        // More deltas than the queue takes could not all be queued without
        // waiting for the reader; the snapshot says the same in one go.
        if (replay.size() > kWatchBuffer) {
          whole = true;
          replay.clear();
        }
      }
      if (whole) sub->Preload(WholeSnapshot(kUpdateGapTooLarge, snap, sub->components_));
    }
    if (whole) sub->Preload(WholeSnapshot(kUpdateFullSnapshot, snap, sub->components_));
    for (UpdatePtr& u : replay) sub->Preload(std::move(u));
  }

  sub->cleanup_ = [weak = std::weak_ptr<Core>(core_), actor, self = sub.get()] {
    std::shared_ptr<Core> core = weak.lock();
    if (core == nullptr) return;
    std::lock_guard lk(core->mu);
    auto it = core->per_actor.find(actor);
    if (it == core->per_actor.end()) return;
    const std::size_t removed =
        std::erase_if(it->second.subscribers, [self](const SubscriptionPtr& s) { return s.get() == self; });
    core->subscriptions.fetch_sub(removed, std::memory_order_release);
    if (removed != 0) TrimToWatchers(it->second);
  };
  return sub;
}

std::optional<StoreImpl::Observation> StoreImpl::Observe(const id::ActorID& actor) {
  if (core_->subscriptions.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lk(core_->mu);
  const ActorState* st = core_->Find(actor);
  if (st == nullptr || st->subscribers.empty()) return std::nullopt;
  return Observation{InterestOf(st->subscribers), st->trims};
}

bool StoreImpl::Partial(const id::ActorID& actor) {
  std::lock_guard lk(core_->mu);
  const ActorState* st = core_->Find(actor);
  return st != nullptr && st->snapshot->Partial;
}

void StoreImpl::Publish(const id::ActorID& actor, Snapshot snapshot) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lk(core_->mu);
    ActorState& st = core_->FindOrCreate(actor);
    std::shared_ptr<const Snapshot> prev = std::move(st.snapshot);
    st.snapshot = std::make_shared<const Snapshot>(std::move(snapshot));
    // Held here: the trim below may put a narrower copy in its place.
    const std::shared_ptr<const Snapshot> published = st.snapshot;
    const Snapshot& next = *published;
    // A publisher reads what the watchers read before it publishes. A
    // watcher that left in between took its components' freshness with it,
    // but not from this snapshot: trim it now, as its leaving would have,
    // and count the trim, so that the publisher reads everything again.
    TrimToWatchers(st);
    if (next.Version == 0) return;

    auto update = std::make_shared<Update>();
    update->Kind = kUpdateDelta;
    update->Version = next.Version;
    update->PrevVersion = prev->Version;
    for (const auto& [name, view] : next.Fields) {
      auto it = prev->Fields.find(name);
      if (it == prev->Fields.end() || !ViewsEqual(it->second, view)) update->Delta.emplace(name, view);
    }
    UpdatePtr shared = std::move(update);
    st.window->Push(shared);
    if (st.subscribers.empty()) return;
    st.outbox->items.emplace_back(std::move(shared), st.subscribers);
    // Someone hands out already: it takes this one too, after the earlier.
    if (st.outbox->delivering) return;
    st.outbox->delivering = true;
    outbox = st.outbox;
  }
  for (;;) {
    std::pair<UpdatePtr, std::vector<SubscriptionPtr>> next;
    {
      std::lock_guard lk(core_->mu);
      if (outbox->items.empty()) {
        outbox->delivering = false;
        return;
      }
      next = std::move(outbox->items.front());
      outbox->items.pop_front();
    }
    for (const SubscriptionPtr& sub : next.second) sub->Deliver(next.first);
  }
}

void StoreImpl::Delete(const id::ActorID& actor) {
  std::vector<SubscriptionPtr> ended;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->per_actor.find(actor);
    if (it == core_->per_actor.end()) return;
    ended = std::move(it->second.subscribers);
    core_->subscriptions.fetch_sub(ended.size(), std::memory_order_release);
    core_->per_actor.erase(it);
  }
  for (const SubscriptionPtr& sub : ended) (void)sub->Close();
}

void StoreImpl::Close() {
  if (core_->closed.exchange(true)) return;
  std::vector<SubscriptionPtr> ended;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [actor, st] : core_->per_actor) {
      std::move(st.subscribers.begin(), st.subscribers.end(), std::back_inserter(ended));
      st.subscribers.clear();
    }
    core_->subscriptions.store(0, std::memory_order_release);
  }
  for (const SubscriptionPtr& sub : ended) (void)sub->Close();
}

void StoreImpl::ReleaseDeltas() {
  std::lock_guard lk(core_->mu);
  for (auto& [actor, st] : core_->per_actor) st.window->Clear();
}

}  // namespace wendrel::projection
