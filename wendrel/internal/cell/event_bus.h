// The cell event bus: carries application events from the actor that emits
// them to everyone who asked for them. One bus serves the whole application.
//
// Three kinds of subscription exist: by service (events of one kind from any
// actor exposing a service name), by instance (events of one kind from one
// actor) and by kind (events of one kind from every actor). Every
// subscription owns a queue of kQueueSize envelopes; a subscriber that falls
// behind loses its oldest envelopes, which are counted and reported to the
// lagging hook. Publishing never waits for a subscriber and never runs
// subscriber code (hook, logger, done callbacks) while the bus lock is held.
//
// The bus performs no visibility or role checks: whoever subscribes on behalf
// of a caller checks first and passes the caller's Identity, which the bus
// keeps only for statistics and the lagging hook.
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/time.h"

namespace zarvo::schema {
class Any;
}

namespace wendrel::internal::cell {

// One published event, as every subscriber receives it.
struct EventEnvelope {
  std::string ActorId;                // the emitter, 32 lower-case hex digits
  std::vector<std::string> Services;  // the emitter's global service names
  std::string Kind;
  std::any Payload;
};

// Built once per publish and shared by every subscriber that receives it.
using EnvelopePtr = std::shared_ptr<const EventEnvelope>;

// An event's value that its emitter keeps and never changes: a Payload may
// hold it in place of a copy of the value.
using SharedPayload = std::shared_ptr<const zarvo::schema::Any>;

// The event's value whether its Payload holds it (a zarvo::schema::Any) or
// shares it (a SharedPayload); null for any other payload.
const zarvo::schema::Any* EventValue(const EventEnvelope& env);

// Where the bus writes its debug and info lines: a message and key/value
// fields, values already in their plain text form.
struct LogField {
  std::string_view Key;
  std::string Value;
};
class Logger {
 public:
  virtual ~Logger();
  virtual void Debug(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Error(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Info(std::string_view msg, std::span<const LogField> fields) = 0;
  virtual void Warn(std::string_view msg, std::span<const LogField> fields) = 0;
};

// Told after every publish that cost a subscriber envelopes.
struct LaggingEvent {
  std::string ActorId;  // the emitter, as passed to Publish
  std::string Kind;
  id::Identity Identity;        // the lagging subscriber
  std::int64_t DropsTotal = 0;  // its drop counter after this publish
};
using LaggingHook = std::function<void(const LaggingEvent&)>;

// Subscription flavors as statistics name them.
inline constexpr std::string_view kFlavorService = "service";
inline constexpr std::string_view kFlavorInstance = "instance";
inline constexpr std::string_view kFlavorKind = "kind";

// One line of SubscriptionStats.
struct SubInfo {
  std::uint64_t SubID = 0;
  std::string Flavor;
  std::string Match;  // service name or actor id text; empty for "kind"
  std::string Kind;
  std::string Subject;
  std::string Role;
  int Backlog = 0;  // envelopes queued at the moment of the snapshot
  std::int64_t Drops = 0;
  zarvo::base::Time Created;
};

// The receiving end of a subscription. Several readers may share it.
class EnvelopeQueue {
 public:
  explicit EnvelopeQueue(std::size_t capacity) : capacity_(capacity) {}
  EnvelopeQueue(const EnvelopeQueue&) = delete;
  EnvelopeQueue& operator=(const EnvelopeQueue&) = delete;

  // Waits for the next envelope; nullptr once the subscription is cancelled.
  EnvelopePtr Pop();
  // The next envelope if one is queued (and not cancelled), else nullptr.
  EnvelopePtr TryPop();
  // Whether the subscription was cancelled.
  bool Stopped() const;
  // Runs `ready` once, on the thread that queues the next envelope or
  // cancels the subscription (at once when one is queued or it was
  // cancelled), so that a reader waits by callback instead of in Pop. One
  // at a time.
  void WhenReady(std::function<void()> ready);
  std::size_t Len() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  friend class EventBus;

  // Appends `env`, first discarding the oldest envelope when the queue is
  // full; true when one was discarded. A stopped queue takes nothing.
  bool PushDroppingOldest(EnvelopePtr env);
  // Wakes every waiting reader for good.
  void Stop();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<EnvelopePtr> items_;
  bool stopped_ = false;
  std::function<void()> ready_;  // WhenReady's callback, until it runs
};

// What a subscriber receives. Read envelopes from Ch until Done is set; run
// the cancel operation handed out with it on every way out of the reading
// loop (the bus keeps a subscription until it is cancelled).
struct Subscription {
  std::shared_ptr<EnvelopeQueue> Ch;
  concurrency::Signal Done;
  std::function<std::int64_t()> Drops;  // envelopes lost so far
};
// Cancels a subscription: safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

class EventBus {
 public:
  // Envelopes one subscription can hold.
  static constexpr std::size_t kQueueSize = 256;

  // `clock` stamps subscriptions with their creation time; it must outlive
  // the bus.
  explicit EventBus(concurrency::Clock& clock = concurrency::RealClock());
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Offers one envelope of (actor_id, services, kind, payload) to the
  // subscriptions under (actor_id, kind), then under (service, kind) for each
  // service in order, then under kind. Never waits and never fails.
  void Publish(std::string_view actor_id, std::string_view kind, std::span<const std::string> services,
               std::any payload);
  // As Publish, with the payload made only when some subscription is there
  // to receive it: an event nobody listens to costs no copy of its payload
  // (a full agent list is a thousand records).
  void PublishMade(std::string_view actor_id, std::string_view kind, std::span<const std::string> services,
                   const std::function<std::any()>& make);

  std::pair<Subscription, CancelFunc> SubscribeByService(std::string_view service, std::string_view kind,
                                                         const id::Identity& ident);
  std::pair<Subscription, CancelFunc> SubscribeByInstance(std::string_view actor_id, std::string_view kind,
                                                          const id::Identity& ident);
  // Same as SubscribeByInstance.
  std::pair<Subscription, CancelFunc> Subscribe(std::string_view actor_id, std::string_view kind,
                                                const id::Identity& ident);
  std::pair<Subscription, CancelFunc> SubscribeByKind(std::string_view kind, const id::Identity& ident);

  // Open subscriptions under one key (0 when none).
  int SubscriberCountByService(std::string_view service, std::string_view kind) const;
  int SubscriberCountByInstance(std::string_view actor_id, std::string_view kind) const;
  // Same as SubscriberCountByInstance.
  int SubscriberCount(std::string_view actor_id, std::string_view kind) const;
  int SubscriberCountByKind(std::string_view kind) const;

  // One line per open subscription, ordered by Flavor, Match, Kind, SubID.
  std::vector<SubInfo> SubscriptionStats() const;

  // Replaces the logger; nullptr silences the bus.
  void SetLogger(std::shared_ptr<Logger> logger);
  // Replaces the lagging hook; an empty hook removes it.
  void SetLaggingHook(LaggingHook hook);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wendrel::internal::cell
