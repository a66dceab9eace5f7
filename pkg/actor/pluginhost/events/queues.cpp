// Per-plug-in host event queues drained by jobs on the shared runner.
#include "pkg/actor/pluginhost/events/queues.h"

#include "wendrel/concurrency/runner.h"

namespace quillnest::pluginhost::events {

namespace wc = wendrel::concurrency;

EventQueues::EventQueues(DeliverFunc deliver) : deliver_(std::move(deliver)) {}

void EventQueues::Enqueue(const wc::ContextPtr& life, const std::string& plugin_id, HostEvent event) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<Queue>& slot = queues_[plugin_id];
    if (!slot) {
      slot = std::make_shared<Queue>();
      slot->life = life ? life : wc::Background();
    }
    q = slot;
  }
  bool start = false;
  {
    std::lock_guard lk(q->mu);
    // Under a burst the newest events stay.
    if (q->events.size() >= kQueueCapacity) q->events.pop_front();
    q->events.push_back(std::move(event));
    if (!q->draining) {
      q->draining = true;
      start = true;
    }
  }
  if (start) wc::Go([q, plugin_id, deliver = deliver_] { Drain(q, plugin_id, deliver); });
}

void EventQueues::Drain(std::shared_ptr<Queue> q, std::string plugin_id, DeliverFunc deliver) {
  for (;;) {
    HostEvent event;
    {
      std::lock_guard lk(q->mu);
      if (q->events.empty()) {
        q->draining = false;
        return;
      }
      event = std::move(q->events.front());
      q->events.pop_front();
    }
    if (deliver) deliver(plugin_id, event, q->life);
  }
}

std::vector<HostEvent> EventQueues::Pending(const std::string& plugin_id) const {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(mu_);
    auto it = queues_.find(plugin_id);
    if (it == queues_.end()) return {};
    q = it->second;
  }
  std::lock_guard lk(q->mu);
  return {q->events.begin(), q->events.end()};
}

}  // namespace quillnest::pluginhost::events
