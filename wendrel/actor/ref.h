// The address of an actor. Every actor is reached through a Ref, whether it
// lives in this process or behind a transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::invoke {
class Call;  // wendrel/invoke/call.h
}  // namespace wendrel::invoke

namespace wendrel::actor {

using CallPtr = std::shared_ptr<invoke::Call>;

// A reference is a shared object: two references are equal when they are the
// same object (compare the RefPtr values), which is how child and watcher
// sets key them. A context hands out references bound to its actor (see
// Context: calls through them are that actor's calls), a new object each
// time, so actor code compares the actors it was handed by ID(). Safe from
// any thread; a reference outlives its actor and then fails its invocations
// cleanly.
class Ref {
 public:
  virtual ~Ref() = default;

  // The actor's identifier.
  virtual id::ActorID ID() const = 0;

  // Sends one invocation of `call_id` with `payload` (a typed record, a
  // decoded JSON value, raw JSON text or raw bytes). The header maps become
  // the call frame's headers. `ctx` bounds the call. An error means the call
  // could not be started at all (no route to the actor); failures after the
  // start (delivery, the handler's error) are reported by the returned Call.
  virtual zarvo::base::Result<CallPtr> Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                              const zarvo::schema::Any& payload,
                                              const std::vector<message::Headers>& headers = {}) const = 0;

  // As above, for a payload the caller gives up (a temporary): a reference
  // that can hand it to an actor of this process as it is moves it there
  // instead of copying the whole request. The others copy it, as for an
  // lvalue.
  zarvo::base::Result<CallPtr> Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                      zarvo::schema::Any&& payload,
                                      const std::vector<message::Headers>& headers = {}) const {
    return InvokeTaking(ctx, call_id, std::move(payload), headers);
  }

  // The service name under which this reference was obtained, if any.
  virtual std::optional<std::string> Service() const = 0;

 protected:
  // Invoke of a payload the caller gave up; by default, as of an lvalue.
  virtual zarvo::base::Result<CallPtr> InvokeTaking(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                                    zarvo::schema::Any&& payload,
                                                    const std::vector<message::Headers>& headers) const {
    return Invoke(ctx, call_id, static_cast<const zarvo::schema::Any&>(payload), headers);
  }
};

// Matches the reference type the message envelopes carry.
using RefPtr = std::shared_ptr<Ref>;

}  // namespace wendrel::actor
