// Per-plug-in queues of host events. Queueing never waits: a queue holds at
// most kQueueCapacity events, and a full one discards its oldest. Each
// queue is drained by at most one job at a time, on the shared runner, so
// one plug-in's events reach it one at a time and in queue order, while
// different plug-ins' drains run in parallel; a queue with nothing to do
// holds no thread. A queue lives as long as the set, so events queued for
// a plug-in that is reloaded reach its new hook.
//
// `mu_` guards the map of queues; each queue's own `mu` guards its events
// and its draining mark. Neither is held while an event is delivered.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/concurrency/context.h"

namespace quillnest::pluginhost::events {

inline constexpr std::size_t kQueueCapacity = 256;

struct HostEvent {
  std::string kind;
  std::string payload;
};

// Hands one event to its plug-in; runs on a drain job, never concurrently
// for one plug-in. `life` is the context the queue was made under.
using DeliverFunc = std::function<void(const std::string& plugin_id, const HostEvent& event,
                                       const wendrel::concurrency::ContextPtr& life)>;

class EventQueues {
 public:
  explicit EventQueues(DeliverFunc deliver);

  // Queues the event for the plug-in, making its queue (under `life`) on
  // first use, and starts a drain when none runs.
  void Enqueue(const wendrel::concurrency::ContextPtr& life, const std::string& plugin_id, HostEvent event);
  // The events waiting for the plug-in, oldest first.
  std::vector<HostEvent> Pending(const std::string& plugin_id) const;

 private:
  struct Queue {
    std::mutex mu;
    std::deque<HostEvent> events;  // guarded by mu
    bool draining = false;         // guarded by mu
    wendrel::concurrency::ContextPtr life;
  };
  static void Drain(std::shared_ptr<Queue> q, std::string plugin_id, DeliverFunc deliver);

  const DeliverFunc deliver_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;  // guarded by mu_
};

}  // namespace quillnest::pluginhost::events
