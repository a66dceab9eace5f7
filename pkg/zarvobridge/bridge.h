// The actor bridge: lets code that holds no actor context (a script's host
// function, for one) call any callable of the actor tree by its dotted call
// id, with a JSON-like map as the request and a map as the reply.
//
// A call goes to the service named by the call id's first part when its
// owner knows one of that name, else to the owner itself. Every call carries
// the bridge's caller identity as a relayed caller: the callee checks that
// identity's role, and applies the visibility rules an outside call meets,
// so a bridge reaches no more than the identity it speaks for could reach
// itself. The owner never lends its own standing to the call.
//
// A bridge holds no changing state: any number of calls may use one at the
// same time, each with its own context and call handle.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::zarvobridge {

using Map = std::map<std::string, zarvo::schema::Any>;

// Every call's own limit, whatever the context passed in allows.
inline constexpr std::chrono::seconds kCallTimeout{15};

// What the bridge needs of its owner.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // The reference of a named service; null when there is none.
  virtual wendrel::actor::RefPtr LookupService(std::string_view name) const = 0;
  // The owner's own reference; null when it has none.
  virtual wendrel::actor::RefPtr Self() const = 0;
};

class Bridge {
 public:
  Bridge(std::shared_ptr<const ServiceHost> host, wendrel::id::Identity caller)
      : host_(std::move(host)), caller_(std::move(caller)) {}

  // Calls `call_id` with `payload` (JSON; none or an empty map sends no
  // bytes) and reads one reply: the reply object, or nothing when the reply
  // is empty or the stream ended without one. A null context starts from
  // the background one.
  zarvo::base::Result<std::optional<Map>> InvokeCtx(const wendrel::concurrency::ContextPtr& ctx,
                                                    std::string_view call_id, const Map* payload) const;

  const wendrel::id::Identity& Caller() const { return caller_; }

 private:
  std::shared_ptr<const ServiceHost> host_;
  wendrel::id::Identity caller_;
};

// A bridge over `host` whose calls speak for `caller`.
Bridge NewHost(std::shared_ptr<const ServiceHost> host, wendrel::id::Identity caller);

// The service part of a call id: the text before the first point, or the
// whole id when it has no point or begins with one.
std::string_view ServiceFromCallID(std::string_view call_id);

// The target of a call id: the named service when the host knows it, else
// the host's own reference; null when neither exists.
wendrel::actor::RefPtr ResolveActorRef(const ServiceHost& host, std::string_view call_id);

}  // namespace quillnest::zarvobridge
