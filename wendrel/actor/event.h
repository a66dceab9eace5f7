// Application events as subscribers see them, and the generic subscription
// interface over a live feed of values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// One event delivered to a SubscribeEventKind callback.
struct EventEnvelope {
  std::string ActorId;                // the emitter's identifier, 32 lower-case hex digits
  std::vector<std::string> Services;  // the emitter's global service names
  std::string Kind;
  zarvo::schema::Any Payload;
};

using EventCallback = std::function<void(const EventEnvelope&)>;

// A live feed of values (runtime event records, projection updates).
// Safe from any thread.
template <class T>
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Ends the feed; later Recv calls report the end.
  virtual zarvo::base::Status Close() = 0;
  // Set once the feed has ended.
  virtual concurrency::Signal Done() = 0;
  // Waits for the next value; an error once the feed has ended.
  virtual zarvo::base::Result<T> Recv() = 0;
  // The next value if one is queued, nullopt if none is; an error once the
  // feed has ended.
  virtual zarvo::base::Result<std::optional<T>> TryRecv() = 0;
  // Runs `ready` once, on the thread that queues the next value or ends the
  // feed (at once when a value is queued or the feed has ended already), so
  // that a reader waits by callback instead of in Recv. One at a time.
  virtual void WhenReady(std::function<void()> ready) = 0;
};

}  // namespace wendrel::actor
