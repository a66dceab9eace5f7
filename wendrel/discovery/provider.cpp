#include "wendrel/discovery/provider.h"

#include <algorithm>
#include <deque>

namespace wendrel::discovery {

using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::base::Time;

// Never destroyed: a cell still tearing down as the process exits
// deregisters through it.
const zarvo::base::Error& kErrInstanceNotFound = *new zarvo::base::Error("discovery: instance not found");

Provider::~Provider() = default;

// Fans events out to subscribers and keeps the newest ones for late comers.
// Publishing never waits: a subscriber whose queue is full loses the event and
// is cut off (its queue is closed, so its reader ends once it has drained what
// it holds and can subscribe again from the last number it saw).
class MemoryProvider::WatchHub {
 public:
  explicit WatchHub(std::size_t buffer_limit) : buffer_limit_(buffer_limit) {}

  void Publish(const Event& ev) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(ev);
    while (events_.size() > buffer_limit_) events_.pop_front();
    std::erase_if(watchers_, [&](const std::shared_ptr<EventQueue>& q) {
      if (q->TryPush(ev)) return false;
      ++dropped_;
      q->Close();
      return true;
    });
  }

  Watcher Subscribe(std::shared_ptr<WatchHub> self, std::uint64_t since) {
    std::lock_guard<std::mutex> lk(mu_);
    auto first = std::find_if(events_.begin(), events_.end(), [&](const Event& ev) { return ev.SeqNo > since; });
    const auto replay = static_cast<std::size_t>(events_.end() - first);
    // Nobody reads the queue before Subscribe returns, so it must take the
    // whole replay without waiting; it grows past the usual size only then.
    auto queue = std::make_shared<EventQueue>(std::max(kWatchQueueSize, replay));
    for (auto it = first; it != events_.end(); ++it) queue->TryPush(*it);
    watchers_.push_back(queue);
    std::weak_ptr<WatchHub> hub = self;
    std::weak_ptr<EventQueue> mine = queue;
    return Watcher{queue, [hub, mine] {
                     auto h = hub.lock();
                     auto q = mine.lock();
                     if (h && q) h->Unsubscribe(q);
                   }};
  }

  void Unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(watchers_.begin(), watchers_.end(), queue);
    if (it == watchers_.end()) return;  // already removed: leave it alone
    watchers_.erase(it);
    queue->Close();
  }

 private:
  std::mutex mu_;
  const std::size_t buffer_limit_;
  std::deque<Event> events_;                           // oldest first
  std::vector<std::shared_ptr<EventQueue>> watchers_;  // in subscription order
  std::uint64_t dropped_ = 0;
};

MemoryProvider::MemoryProvider(Time now) : now_(now), watch_(std::make_shared<WatchHub>(kBacklogSize)) {}

MemoryProvider::~MemoryProvider() = default;

std::shared_ptr<MemoryProvider> NewMemoryProvider(Time now) { return std::make_shared<MemoryProvider>(now); }

void MemoryProvider::PublishLocked(std::string_view kind, const Instance& instance) {
  Event ev{next_seq_++, EventKind(kind), instance.Service, instance};
  watch_->Publish(ev);
}

Status MemoryProvider::Register(Instance instance, std::chrono::nanoseconds lease) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string key = instance.Namespace;
  auto it = instances_.find(key);
  const bool rejoined = it == instances_.end() && expired_.Has(key);
  instance.LeaseUntil = now_.Add(lease);
  if (it == instances_.end()) {
    it = instances_.emplace(key, std::move(instance)).first;
  } else {
    it->second = std::move(instance);
  }
  expired_.Delete(key);
  PublishLocked(rejoined ? kEventRejoined : kEventRegistered, it->second);
  return {};
}

Status MemoryProvider::Renew(std::string_view key, std::chrono::nanoseconds lease) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = instances_.find(key);
  if (it == instances_.end()) return Fail(kErrInstanceNotFound);
  it->second.LeaseUntil = now_.Add(lease);
  PublishLocked(kEventRenewed, it->second);
  return {};
}

Status MemoryProvider::Deregister(std::string_view key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = instances_.find(key);
  if (it == instances_.end()) return Fail(kErrInstanceNotFound);
  Instance gone = std::move(it->second);
  instances_.erase(it);
  expired_.Add(key);
  PublishLocked(kEventExpired, gone);
  return {};
}

std::vector<Instance> MemoryProvider::Resolve(std::string_view service) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Instance> out;
  // The map is keyed by Namespace, so this is already in the promised order.
  for (const auto& [key, inst] : instances_) {
    if (inst.Service == service) out.push_back(inst);
  }
  return out;
}

Result<Watcher> MemoryProvider::Subscribe(std::uint64_t since) {
  std::lock_guard<std::mutex> lk(mu_);
  return watch_->Subscribe(watch_, since);
}

std::vector<Instance> MemoryProvider::Advance(Time to) {
  std::lock_guard<std::mutex> lk(mu_);
  if (to > now_) now_ = to;
  std::vector<Instance> removed;
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second.LeaseUntil > now_) {
      ++it;
      continue;
    }
    expired_.Add(it->first);
    PublishLocked(kEventExpired, it->second);
    removed.push_back(std::move(it->second));
    it = instances_.erase(it);
  }
  return removed;
}

}  // namespace wendrel::discovery
