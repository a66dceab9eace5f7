// Service discovery: which actor answers for which service name, so that a
// lookup the local registry cannot answer can still find an actor, also one
// hosted by another runtime slot.
//
// Provider is what the runtime needs; MemoryProvider is the in-process
// implementation the application container uses when it is given no other.
// Every change is published as a numbered Event; subscribers read them from a
// bounded queue of their own, and a subscriber that falls behind is cut off
// instead of ever holding up the provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/collections/set.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::discovery {

// Renew or Deregister of a key that holds no instance.
extern const zarvo::base::Error& kErrInstanceNotFound;  // "discovery: instance not found"

// Queue size of a subscriber, and events kept for late subscribers.
inline constexpr std::size_t kWatchQueueSize = 32;
inline constexpr std::size_t kBacklogSize = 256;

// What happened to an instance.
using EventKind = std::string;
// Registered for the first time, or again while still present.
inline constexpr std::string_view kEventRegistered = "registered";
// Registered under a key that had left (deregistered or expired).
inline constexpr std::string_view kEventRejoined = "rejoined";
inline constexpr std::string_view kEventRenewed = "renewed";
// Deregistered, or its lease ran out in Advance.
inline constexpr std::string_view kEventExpired = "expired";

struct Instance {
  std::string Namespace;        // the key the provider keeps it under (one per key)
  std::string Service;          // the name Resolve matches
  std::string InstanceGroupID;  // the group it belongs to
  std::uint16_t RuntimeSlotID = 0;
  std::string Address;           // where the hosting runtime can be reached
  id::ActorID ActorID{};         // the actor that serves the service
  zarvo::base::Time LeaseUntil;  // set by the provider

  // (Namespace, RuntimeSlotID).
  std::pair<std::string, std::uint16_t> RefInfo() const { return {Namespace, RuntimeSlotID}; }

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct Event {
  std::uint64_t SeqNo = 0;  // from 1, one number per event of the provider
  EventKind Kind;
  std::string Service;           // the instance's service
  discovery::Instance Instance;  // after the change, or the one that left
};

using EventQueue = concurrency::BoundedQueue<Event>;

// A subscription: read events from C (Pop waits; nullopt once the
// subscription has ended and the queue is drained). Close ends it.
struct Watcher {
  std::shared_ptr<EventQueue> C;
  std::function<void()> stop;

  // Ends the subscription; safe to call more than once.
  void Close() const {
    if (stop) stop();
  }
};

class Provider {
 public:
  virtual ~Provider();

  // Removes the instance under `key`; kErrInstanceNotFound when there is none.
  virtual zarvo::base::Status Deregister(std::string_view key) = 0;
  // Stores `instance` under its Namespace, replacing any instance there, with
  // a lease of `lease` from the provider's clock. Never fails.
  virtual zarvo::base::Status Register(Instance instance, std::chrono::nanoseconds lease) = 0;
  // Extends the lease of the instance under `key` to the clock plus `lease`.
  virtual zarvo::base::Status Renew(std::string_view key, std::chrono::nanoseconds lease) = 0;
  // Every instance offering `service`, ordered by Namespace.
  virtual std::vector<Instance> Resolve(std::string_view service) = 0;
  // Events numbered above `since` that are still kept, then every new one.
  virtual zarvo::base::Result<Watcher> Subscribe(std::uint64_t since) = 0;
};

class MemoryProvider final : public Provider {
 public:
  // A provider whose clock starts at `now`; it moves only through Advance.
  explicit MemoryProvider(zarvo::base::Time now);
  ~MemoryProvider() override;

  zarvo::base::Status Deregister(std::string_view key) override;
  zarvo::base::Status Register(Instance instance, std::chrono::nanoseconds lease) override;
  zarvo::base::Status Renew(std::string_view key, std::chrono::nanoseconds lease) override;
  std::vector<Instance> Resolve(std::string_view service) override;
  zarvo::base::Result<Watcher> Subscribe(std::uint64_t since) override;

  // Moves the clock forward to `to` (never back) and removes every instance
  // whose lease ends at or before the clock; returns them by Namespace.
  std::vector<Instance> Advance(zarvo::base::Time to);

 private:
  class WatchHub;

  void PublishLocked(std::string_view kind, const Instance& instance);

  std::mutex mu_;
  zarvo::base::Time now_;
  std::uint64_t next_seq_ = 1;
  std::map<std::string, Instance, std::less<>> instances_;
  collections::Set expired_;  // keys that left and have not come back
  // Shared with the watchers' stop operations, which may outlive the provider.
  std::shared_ptr<WatchHub> watch_;
};

// NewMemoryProvider, as the container calls it.
std::shared_ptr<MemoryProvider> NewMemoryProvider(zarvo::base::Time now);

}  // namespace wendrel::discovery
