/*
 * Routes each published event into the queues of the subscriptions that match it. Subscriptions
 * sit in three indexes guarded by one shared mutex; a publish takes that lock only to collect its
 * targets, then builds one envelope and pushes it to each target's queue, which has its own mutex.
 * Cancelling works in the opposite direction: it leaves the index first, then stops the queue,
 * then signals done. Where both locks are needed, the bus lock is taken before the queue lock.
 */
#include "wendrel/internal/cell/event_bus.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/shared_slot.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::cell {

namespace {

constexpr std::string_view kLogSubscribe = "eventbus: Subscribe";
constexpr std::string_view kLogSubscribeByKind = "eventbus: SubscribeByKind";
constexpr std::string_view kLogPublish = "eventbus: Publish";
constexpr std::string_view kLogPublishDropped = "eventbus: Publish dropped — no subscribers";

enum class Flavor { kService, kInstance, kKind };

std::string_view FlavorText(Flavor f) {
  switch (f) {
    case Flavor::kService: return kFlavorService;
    case Flavor::kInstance: return kFlavorInstance;
    case Flavor::kKind: return kFlavorKind;
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new flavor is not handled.
  return {};
}

// A kind subscription's key has an empty value.
struct BusKey {
  std::string value;
  std::string kind;
};
// Borrows its text, so it may serve for a lookup but must not be stored beyond the strings it
// points to.
struct BusKeyView {
  std::string_view value;
  std::string_view kind;
};

// Transparent, so that publishing looks keys up without building strings.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(BusKeyView k) const {
    const std::size_t h = std::hash<std::string_view>{}(k.value);
    // Mixing in the shifted hash of the value makes the order of the two parts count, so ("a",
    // "b") and ("b", "a") normally land on different hashes.
    return h ^ (std::hash<std::string_view>{}(k.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  // Goes through the view overload because a stored key and a looked-up view with equal text must
  // hash alike, or find would miss the entry.
  std::size_t operator()(const BusKey& k) const { return (*this)(BusKeyView{k.value, k.kind}); }
};
// Heterogeneous lookup needs is_transparent on both the hash and this comparison. The View
// overloads turn either key type into views, so one operator covers every pairing.
struct KeyEq {
  using is_transparent = void;
  static BusKeyView View(const BusKey& k) { return {k.value, k.kind}; }
  static BusKeyView View(BusKeyView k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const BusKeyView x = View(a), y = View(b);
    return x.value == y.value && x.kind == y.kind;
  }
};

}  // namespace

Logger::~Logger() = default;

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so the two forms
// can be tried in turn. The result points into the envelope or the value it shares, so the caller
// must keep the envelope alive while using it. A SharedPayload that is itself null also gives
// null.
const zarvo::schema::Any* EventValue(const EventEnvelope& env) {
  if (const auto* held = std::any_cast<zarvo::schema::Any>(&env.Payload)) return held;
  if (const auto* shared = std::any_cast<SharedPayload>(&env.Payload)) return shared->get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// EnvelopeQueue

EnvelopePtr EnvelopeQueue::Pop() {
  std::unique_lock lk(mu_);
  if (!stopped_ && items_.empty()) {
    // Entered only when the thread is really about to wait; a Pop that finds an envelope or a
    // stopped queue skips it.
    const concurrency::BlockingScope blocking;
    // The predicate is checked again on each wake-up, since wake-ups can be spurious and another
    // reader may have taken the envelope first.
    not_empty_.wait(lk, [&] { return stopped_ || !items_.empty(); });
  }
  if (stopped_) return nullptr;
  EnvelopePtr env = std::move(items_.front());
  items_.pop_front();
  return env;
}

// Null means either empty or cancelled; a polling reader tells the two apart with Stopped.
EnvelopePtr EnvelopeQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (stopped_ || items_.empty()) return nullptr;
  EnvelopePtr env = std::move(items_.front());
  items_.pop_front();
  return env;
}

bool EnvelopeQueue::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void EnvelopeQueue::WhenReady(std::function<void()> ready) {
  {
    std::lock_guard lk(mu_);
    // The test and the store share one lock hold, so an envelope pushed in between cannot slip
    // past without running the callback. A second call made before the first callback ran replaces
    // it.
    if (!stopped_ && items_.empty()) {
      ready_ = std::move(ready);
      return;
    }
  }
  // Runs unlocked, so the callback may call TryPop or WhenReady on this queue without deadlocking.
  // With several readers the envelope may already be taken, so the callback must accept a null
  // TryPop.
  ready();
}

std::size_t EnvelopeQueue::Len() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

bool EnvelopeQueue::PushDroppingOldest(EnvelopePtr env) {
  bool dropped = false;
  std::function<void()> ready;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;  // cancelled since the publisher looked
    // With capacity 256, the 257th unread envelope pushes out the first and the length stays at
    // 256.
    if (items_.size() >= capacity_) {
      items_.pop_front();
      dropped = true;
    }
    items_.push_back(std::move(env));
    ready = std::move(ready_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly to keep the
    // callback from running twice.
    ready_ = nullptr;
  }
  not_empty_.notify_one();
  if (ready) ready();
  return dropped;
}

void EnvelopeQueue::Stop() {
  std::function<void()> ready;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Unread envelopes are discarded, so readers get nullptr right after a cancel and not the
    // remaining backlog.
    items_.clear();
    ready = std::move(ready_);
    ready_ = nullptr;
  }
  // Wakes all readers, not one, because none of them will get another envelope.
  not_empty_.notify_all();
  if (ready) ready();
}

// ---------------------------------------------------------------------------
// EventBus

namespace {

// Shared by the index, the cancel function and publishes in progress. Its plain fields are const
// and the counters are atomic, so it can be read without the bus lock.
struct Sub {
  Sub(std::uint64_t number, Flavor f, BusKey k, id::Identity who, zarvo::base::Time at)
      : sub_id(number), flavor(f), key(std::move(k)), ident(std::move(who)), created(at) {}

  const std::uint64_t sub_id;
  const Flavor flavor;
  const BusKey key;
  const id::Identity ident;
  const std::shared_ptr<EnvelopeQueue> ch = std::make_shared<EnvelopeQueue>(EventBus::kQueueSize);
  const concurrency::Signal done;
  std::atomic<std::int64_t> drops = 0;
  const zarvo::base::Time created;
  std::atomic<bool> cancelled = false;
};

using SubPtr = std::shared_ptr<Sub>;
// Ordered by id, so one key's subscribers are offered envelopes oldest first.
using Inner = std::map<std::uint64_t, SubPtr>;
using Index = std::unordered_map<BusKey, Inner, KeyHash, KeyEq>;

}  // namespace

// Owned through a shared_ptr so that cancel functions can hold it weakly and still work after the
// bus is gone.
struct EventBus::Core {
  explicit Core(concurrency::Clock& c) : clock(c) {}

  // The returned index may be touched only while mu is held, exclusively for changes.
  Index& IndexOf(Flavor f) {
    switch (f) {
      case Flavor::kService: return service_subs;
      case Flavor::kInstance: return instance_subs;
      case Flavor::kKind: break;
    }
    return kind_subs;
  }
  const Index& IndexOf(Flavor f) const { return const_cast<Core*>(this)->IndexOf(f); }

  static std::pair<Subscription, CancelFunc> Subscribe(const std::shared_ptr<Core>& core, Flavor flavor, BusKey key,
                                                       const id::Identity& ident);

  int Count(Flavor f, BusKeyView key) const {
    std::shared_lock lk(mu);
    const Index& index = IndexOf(f);
    auto it = index.find(key);
    return it == index.end() ? 0 : static_cast<int>(it->second.size());
  }

  concurrency::Clock& clock;
  mutable std::shared_mutex mu;
  Index service_subs;         // guarded by mu
  Index instance_subs;        // guarded by mu
  Index kind_subs;            // guarded by mu; keys have an empty value
  std::uint64_t next_id = 0;  // guarded by mu
  // These two slots are loaded and replaced without holding mu.
  wendrel::concurrency::SharedSlot<const LaggingHook> lagging_hook;
  wendrel::concurrency::SharedSlot<Logger> logger;
};

std::pair<Subscription, CancelFunc> EventBus::Core::Subscribe(const std::shared_ptr<Core>& core, Flavor flavor,
                                                              BusKey key, const id::Identity& ident) {
  const zarvo::base::Time created = core->clock.Now();
  SubPtr sub;
  {
    std::unique_lock lk(core->mu);
    // The id is taken and the entry inserted under one exclusive lock, so ids are unique and rise
    // in subscription order, starting at 1.
    sub = std::make_shared<Sub>(++core->next_id, flavor, std::move(key), ident, created);
    // Uses sub->key because the parameter `key` has been moved from. The first subscription under
    // a key creates its inner map.
    core->IndexOf(flavor)[sub->key].emplace(sub->sub_id, sub);
  }
  // Logged after unlocking: a logger may lead anywhere, also back to the bus.
  if (auto log = core->logger.load()) {
    const std::string_view role = sub->ident.Role.Text();
    if (flavor == Flavor::kKind) {
      const LogField fields[] = {
          {"kind", sub->key.kind}, {"subID", fmt::to_string(sub->sub_id)}, {"role", std::string(role)}};
      log->Info(kLogSubscribeByKind, fields);
    } else {
      const LogField fields[] = {{"value", sub->key.value},
                                 {"kind", sub->key.kind},
                                 {"subID", fmt::to_string(sub->sub_id)},
                                 {"role", std::string(role)}};
      log->Info(kLogSubscribe, fields);
    }
  }

  // A strong pointer here would let a forgotten cancel function keep the whole core alive.
  std::weak_ptr<Core> weak_core = core;
  CancelFunc cancel = [weak_core, sub] {
    // Only the first caller does the work. A concurrent second caller returns at once, possibly
    // before the first has finished.
    if (sub->cancelled.exchange(true)) return;
    if (auto c = weak_core.lock()) {
      // The lock is declared inside the block that owns `c`, so it is released before `c` can drop
      // the last reference and destroy the mutex.
      std::unique_lock lk(c->mu);
      Index& index = c->IndexOf(sub->flavor);
      if (auto it = index.find(sub->key); it != index.end()) {
        it->second.erase(sub->sub_id);
        // Dropping empty inner maps keeps the index from growing with each key ever used.
        if (it->second.empty()) index.erase(it);
      }
    }
    // The entry is out of the index by now, so new publishes no longer find it, and one that
    // collected it earlier meets a stopped queue. Stopping comes before the signal, so done
    // callbacks already see Stopped() as true.
    sub->ch->Stop();
    sub->done.Notify();  // done callbacks run here, outside the bus lock
  };
  // The closure holds the subscription itself, so the drop count stays readable after cancelling.
  Subscription out{sub->ch, sub->done, [sub] { return sub->drops.load(); }};
  return {std::move(out), std::move(cancel)};
}

EventBus::EventBus(concurrency::Clock& clock) : core_(std::make_shared<Core>(clock)) {}

// Stops no queue: a reader blocked in Pop is woken only by its cancel function, which still works
// afterwards.
EventBus::~EventBus() = default;

void EventBus::Publish(std::string_view actor_id, std::string_view kind, std::span<const std::string> services,
                       std::any payload) {
  // Moving out of `payload` is fine because PublishMade calls the maker at most once.
  PublishMade(actor_id, kind, services, [&payload] { return std::move(payload); });
}

void EventBus::PublishMade(std::string_view actor_id, std::string_view kind, std::span<const std::string> services,
                           const std::function<std::any()>& make) {
  // Holds shared pointers, so a subscription cancelled after the lock is released stays valid
  // until the loop below ends.
  std::vector<SubPtr> targets;
  std::size_t instance_count = 0, service_count = 0;
  {
    std::shared_lock lk(core_->mu);
    auto collect = [&](const Index& index, BusKeyView key) -> std::size_t {
      auto it = index.find(key);
      if (it == index.end()) return 0;
      for (const auto& entry : it->second) targets.push_back(entry.second);
      return it->second.size();
    };
    instance_count = collect(core_->instance_subs, {actor_id, kind});
    // A service listed twice is collected twice, and its subscribers are then offered the envelope
    // twice.
    for (const std::string& service : services) {
      service_count += collect(core_->service_subs, {service, kind});
    }
    // This count is not kept. With 1 instance, 3 service and 1 kind match, the log line shows
    // subscribers 5, instance 1 and service 3, which leaves 1 for kind.
    collect(core_->kind_subs, {{}, kind});
  }

  auto log = core_->logger.load();
  if (targets.empty()) {
    if (log) {
      const LogField fields[] = {{"actorId", std::string(actor_id)},
                                 {"kind", std::string(kind)},
                                 {"services", fmt::format("[{}]", fmt::join(services, " "))}};
      log->Debug(kLogPublishDropped, fields);
    }
    return;
  }
  if (log) {
    const LogField fields[] = {{"actorId", std::string(actor_id)},
                               {"kind", std::string(kind)},
                               {"subscribers", fmt::to_string(targets.size())},
                               {"instance", fmt::to_string(instance_count)},
                               {"service", fmt::to_string(service_count)}};
    log->Debug(kLogPublish, fields);
  }

  // The maker runs here without the bus lock, so it may call the bus itself. All targets share
  // this one const envelope.
  auto env = std::make_shared<const EventEnvelope>(EventEnvelope{
      std::string(actor_id), std::vector<std::string>(services.begin(), services.end()), std::string(kind), make()});
  for (const SubPtr& sub : targets) {
    if (sub->done.IsSet()) continue;  // cancelled: skipped
    // False also covers a queue stopped after the check above, so a cancelled subscription is not
    // charged with a drop.
    if (!sub->ch->PushDroppingOldest(env)) continue;
    // fetch_add returns the earlier value, so the first loss reports 1, and concurrent publishers
    // each report a different total.
    const std::int64_t total = sub->drops.fetch_add(1) + 1;
    // Loaded anew for each drop, and the local pointer keeps the hook alive if it is replaced
    // while running. It runs on the publishing thread, so a slow hook delays the remaining
    // targets.
    if (auto hook = core_->lagging_hook.load(); hook && *hook) {
      (*hook)(LaggingEvent{std::string(actor_id), std::string(kind), sub->ident, total});
    }
  }
}

std::pair<Subscription, CancelFunc> EventBus::SubscribeByService(std::string_view service, std::string_view kind,
                                                                 const id::Identity& ident) {
  return Core::Subscribe(core_, Flavor::kService, BusKey{std::string(service), std::string(kind)}, ident);
}

std::pair<Subscription, CancelFunc> EventBus::SubscribeByInstance(std::string_view actor_id, std::string_view kind,
                                                                  const id::Identity& ident) {
  return Core::Subscribe(core_, Flavor::kInstance, BusKey{std::string(actor_id), std::string(kind)}, ident);
}

std::pair<Subscription, CancelFunc> EventBus::Subscribe(std::string_view actor_id, std::string_view kind,
                                                        const id::Identity& ident) {
  return SubscribeByInstance(actor_id, kind, ident);
}

std::pair<Subscription, CancelFunc> EventBus::SubscribeByKind(std::string_view kind, const id::Identity& ident) {
  return Core::Subscribe(core_, Flavor::kKind, BusKey{{}, std::string(kind)}, ident);
}

int EventBus::SubscriberCountByService(std::string_view service, std::string_view kind) const {
  return core_->Count(Flavor::kService, {service, kind});
}

int EventBus::SubscriberCountByInstance(std::string_view actor_id, std::string_view kind) const {
  return core_->Count(Flavor::kInstance, {actor_id, kind});
}

int EventBus::SubscriberCount(std::string_view actor_id, std::string_view kind) const {
  return SubscriberCountByInstance(actor_id, kind);
}

int EventBus::SubscriberCountByKind(std::string_view kind) const { return core_->Count(Flavor::kKind, {{}, kind}); }

// Backlogs are read one queue at a time while publishes may go on, so the rows do not form a
// single instant across queues.
std::vector<SubInfo> EventBus::SubscriptionStats() const {
  std::vector<SubInfo> out;
  {
    std::shared_lock lk(core_->mu);
    for (Flavor f : {Flavor::kService, Flavor::kInstance, Flavor::kKind}) {
      for (const auto& [key, inner] : core_->IndexOf(f)) {
        for (const auto& [sub_id, sub] : inner) {
          // Len takes the queue's mutex under the bus lock. Code holding a queue's mutex must
          // therefore never take the bus lock.
          out.push_back(SubInfo{sub_id, std::string(FlavorText(f)), key.value, key.kind, sub->ident.Subject,
                                sub->ident.Role.Text(), static_cast<int>(sub->ch->Len()), sub->drops.load(),
                                sub->created});
        }
      }
    }
  }
  // The hash maps yield keys in no fixed order. Flavor compares as text, so rows come out as
  // instance, kind, service, and the unique SubID settles ties.
  std::sort(out.begin(), out.end(), [](const SubInfo& a, const SubInfo& b) {
    return std::tie(a.Flavor, a.Match, a.Kind, a.SubID) < std::tie(b.Flavor, b.Match, b.Kind, b.SubID);
  });
  return out;
}

void EventBus::SetLogger(std::shared_ptr<Logger> logger) { core_->logger.store(std::move(logger)); }

void EventBus::SetLaggingHook(LaggingHook hook) {
  // An empty hook is stored as a null pointer. A publish that already loaded the old hook may
  // still call it after this returns.
  core_->lagging_hook.store(hook ? std::make_shared<const LaggingHook>(std::move(hook)) : nullptr);
}

}  // namespace wendrel::internal::cell
