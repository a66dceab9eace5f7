// What a cell needs from the world around it: the roles its host (the
// application container) plays for it, an optional call monitor, and the
// seams through which the rest of the cell engine plugs in (the contexts
// handed to the actor, the script runtime that runs script handlers, and the
// projection of the actor's state).
//
// A cell is given one host object and uses each role that object
// implements; a role it lacks stays unused. Every role must be safe to call
// from any task at once.
//
// Ownership runs one way: a cell holds its host (and so do its lanes, for
// answering what they still hold, and the answer hooks of its calls) for as
// long as any of them lives, so a host must never own cells. Whatever keeps
// the cells (the container) is referred to from the host weakly; a host
// that held its cells would keep them, and itself, alive forever.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/actor/envelope.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::handler {
struct Invoker;
struct InvokeEnv;
}  // namespace wendrel::internal::handler

namespace wendrel::internal::cell {

class Cell;

// The common base of the host roles, so that one host object can be handed
// over and each role found on it.
class HostRole {
 public:
  virtual ~HostRole() = default;
};

// Carries every frame and system message the cell sends.
class DeliveryHost : public virtual HostRole {
 public:
  // Hands `envelope` to `target`'s cell. Must not wait for the target.
  virtual zarvo::base::Status Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) = 0;
  // True when Deliver hands an answer frame that holds its value
  // (message/held_value.h) to a caller in this process as it is, and gives
  // it its bytes before it leaves the process. By default false: answers
  // are encoded before they are delivered.
  virtual bool TakesValues() const { return false; }
  // True when Deliver takes an answer marked as the call's last
  // (actor::Envelope::EndsAnswer) and hands it on as the reply followed by
  // the end frame. By default false: the two are delivered one by one.
  virtual bool TakesEndingReplies() const { return false; }
  // A failure escalated past the root actor: the application ends.
  virtual void RootEscalated(const zarvo::base::Error& reason) = 0;
};

// Global and child-scoped service names.
class ServiceHost : public virtual HostRole {
 public:
  virtual zarvo::base::Status ExposeScoped(const actor::RefPtr& owner, std::string_view name) = 0;
  virtual zarvo::base::Status ExposeService(const actor::RefPtr& owner, std::string_view name) = 0;
  // Null when not found.
  virtual actor::RefPtr LookupScopedService(const actor::RefPtr& from, std::string_view name) = 0;
  virtual actor::RefPtr LookupService(std::string_view name) = 0;
  virtual void UnexposeAllScoped(const actor::RefPtr& owner) = 0;
  virtual void UnexposeScoped(const actor::RefPtr& owner, std::string_view name) = 0;
  virtual void UnexposeService(const actor::RefPtr& owner, std::string_view name) = 0;
};

// The actor tree.
class TreeHost : public virtual HostRole {
 public:
  // The live children of `parent`; none when the host keeps no tree of its
  // own (the cell then reports the children it recorded itself).
  virtual std::optional<std::vector<actor::RefPtr>> Children(const actor::RefPtr& parent) {
    (void)parent;
    return std::nullopt;
  }
  virtual zarvo::base::Status Destroy(const actor::RefPtr& target) = 0;
  // Null when no live actor has the id.
  virtual actor::RefPtr LookupID(const id::ActorID& id) = 0;
  virtual zarvo::base::Result<actor::RefPtr> Spawn(const actor::RefPtr& parent, const actor::Props& props,
                                                   std::string_view name) = 0;
  virtual zarvo::base::Status Stop(const actor::RefPtr& target) = 0;
};

// Calls made on behalf of an actor; `ctx` is the caller's context (null:
// none), which the call carries while it is held before it is queued.
class InvokeAsHost : public virtual HostRole {
 public:
  virtual actor::CallPtr InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                  const actor::RefPtr& target, std::string_view call_id,
                                  const zarvo::schema::Any& payload, const std::vector<message::Headers>& headers) = 0;
  // As InvokeAs, for a payload the caller gave up, which a host may move
  // into the receiving actor. A null call leaves the payload as it was.
  virtual actor::CallPtr InvokeTakingAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                        const actor::RefPtr& target, std::string_view call_id,
                                        zarvo::schema::Any&& payload, const std::vector<message::Headers>& headers) {
    return InvokeAs(ctx, caller, target, call_id, payload, headers);
  }
};

// Observes every call a cell runs.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // `cell_id` is the actor id text (empty without one); `err` the call's
  // failure (a script error or a fault), none on success.
  virtual void OnCall(std::string_view cell_id, std::string_view call_id,
                      const std::optional<zarvo::base::Error>& err) = 0;
};

// ---------------------------------------------------------------------------
// Seams of the cell engine

// The phase an actor context is made for.
enum class Phase {
  kInit,   // OnInit: no handler, lane, timer, domain or component registration
  kStart,  // OnStart and OnTerminated
  kStop,   // OnStop and OnDestroy
  kCall,   // a handler (and the script control calls)
};

// Makes the context the cell hands to its actor for one hook or call.
class ContextFactory {
 public:
  virtual ~ContextFactory() = default;
  // `call` is the call's environment for kCall (its frame, caller and
  // identity), null otherwise.
  virtual actor::ContextPtr NewContext(Cell& cell, Phase phase, const handler::InvokeEnv* call) = 0;
  // The context of a handler's call whose lifecycle ends with
  // `actor_lifecycle`, the actor's lifecycle as the caller read it (null:
  // read it from the cell). It may take the caller's reference out of
  // `call` when nobody awaits the call's answer (actor::Envelope::
  // AwaitsNoAnswer). By default the kCall context, which reads the cell's.
  virtual actor::ContextPtr NewCallContext(Cell& cell, handler::InvokeEnv& call,
                                           const concurrency::ContextPtr& actor_lifecycle) {
    (void)actor_lifecycle;
    return NewContext(cell, Phase::kCall, &call);
  }
};

// Runs the script handlers of a script-defined actor inside one cell.
class ScriptRuntimeOwner {
 public:
  virtual ~ScriptRuntimeOwner() = default;
  // Runs a handler that carries a script. On success the script has sent its
  // own answer through the environment's reply sink; on failure nothing has
  // been answered yet, and the cell answers with the error.
  virtual zarvo::base::Status Invoke(const handler::Invoker& invoker, handler::InvokeEnv& env) = 0;
};
// Makes the owner of a cell: at construction and again at each restart of a
// cell that had one. The cell is handed over weakly (the cell owns the owner).
using ScriptOwnerFactory =
    std::function<std::shared_ptr<ScriptRuntimeOwner>(const actor::CodecPtr& codec, const std::weak_ptr<Cell>& cell)>;

// The projection side of a cell: finding the actor's components and
// publishing its state while someone watches it.
class ProjectionHooks {
 public:
  virtual ~ProjectionHooks() = default;
  // OnStart succeeded (at the first start and after every restart).
  virtual void ActorStarted(Cell& cell) = 0;
  // After every call the cell ran and on the refresh-projection message.
  // Must not throw.
  virtual void Refresh(Cell& cell) = 0;
  // A restart replaced the actor: forget what was published of the old one.
  virtual void Reset(Cell& cell) = 0;
};

}  // namespace wendrel::internal::cell
