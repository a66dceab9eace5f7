// The contexts the runtime hands to an actor: Context while the actor starts,
// stops and handles stateful calls, PureContext (its subset without
// registrations and subscriptions) for stateless handlers.
//
// A context is a shared object (ContextPtr) and safe from any thread, also
// from tasks that outlive the hook or handler that received it. Once its
// actor is gone, operations that act fail with an error and reads return
// empty values (a null reference, an empty text, zero). Contexts are
// abstract so that one context can wrap another and override a few
// operations (see ForwardingContext); actor code never constructs them.
//
// "The current call" below is the call a handler is serving; outside a call
// CallID, Caller and Identity report nothing.
//
// Every reference a context hands out for another actor (Caller, Children,
// LookupID, LookupService, Parent, Root, Spawn) calls as this actor: a call
// made through it carries this actor's id and role, never those of the actor
// it names, so the callee always knows who asked. Self calls as the actor
// itself, which is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/clock.h"
#include "wendrel/actor/event.h"
#include "wendrel/actor/failed.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::codec {
class Codec;  // wendrel/codec/codec.h
}  // namespace wendrel::codec
namespace wendrel::schema {
class Reader;  // wendrel/schema/set.h
}  // namespace wendrel::schema
namespace wendrel::resource {
class Registry;  // wendrel/resource/registry.h
}  // namespace wendrel::resource

namespace wendrel::actor {

class Context;
class DomainHandle;  // domain.h
class Handler;       // handler.h
class Logger;        // logger.h
class Planner;       // planner.h
class Props;         // props.h

using CodecPtr = std::shared_ptr<const codec::Codec>;
using LoggerPtr = std::shared_ptr<Logger>;
using PlannerPtr = std::shared_ptr<Planner>;
using ReaderPtr = std::shared_ptr<const schema::Reader>;
using RegistryPtr = std::shared_ptr<resource::Registry>;

// What stateless handlers receive. Operations in alphabetical order.
class PureContext {
 public:
  virtual ~PureContext() = default;

  // Delivers a call of `call_id` with `payload` to this actor itself once
  // `delay` has passed (and not at all when the actor stops first).
  virtual zarvo::base::Status After(concurrency::Duration delay, std::string_view call_id,
                                    const zarvo::schema::Any& payload) = 0;
  // This context as a Context when it is one (every stateful call's is),
  // else null: handing a stateful handler its context needs no type test.
  virtual Context* AsContext() { return nullptr; }
  // Call id of the current call.
  virtual std::string CallID() = 0;
  // Caller of the current call; null outside a call.
  virtual RefPtr Caller() = 0;
  // The id of Caller(), the zero id outside a call. A context may answer it
  // without making the reference Caller() hands out.
  virtual id::ActorID CallerID() {
    const RefPtr caller = Caller();
    return caller ? caller->ID() : id::ActorID();
  }
  // The actor's live children, in no particular order.
  virtual std::vector<RefPtr> Children() = 0;
  // The runtime's clock; never null.
  virtual ClockPtr Clock() = 0;
  // The runtime codec.
  virtual CodecPtr Codec() = 0;
  // Destroys an actor and its subtree.
  virtual zarvo::base::Status Destroy(const RefPtr& target) = 0;
  // Set once the actor's cell has stopped.
  virtual concurrency::Signal Done() = 0;
  // Publishes an event of a kind registered while the actor started.
  virtual zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) = 0;
  // As EmitEvent, for a payload its emitter keeps and never changes again:
  // the event holds this pointer instead of a copy of the value. A context
  // that cannot share it emits a copy through its own EmitEvent, so that a
  // wrapper refusing or changing EmitEvent does the same here.
  virtual zarvo::base::Status EmitSharedEvent(std::string_view kind,
                                              std::shared_ptr<const zarvo::schema::Any> payload) {
    return payload ? EmitEvent(kind, *payload) : EmitEvent(kind, zarvo::schema::Any());
  }
  // Subscribers that would receive an event of this kind from this actor.
  virtual int EventSubscriberCount(std::string_view kind) = 0;
  // EventSubscriberCount(kind) > 0.
  virtual bool HasEventSubscribers(std::string_view kind) = 0;
  // Whether an event of this kind emitted now would reach any subscription:
  // to this actor, to one of its services or to the kind alone (which
  // EventSubscriberCount leaves out). True where the context cannot tell, so
  // that a caller skipping work nobody would receive never skips too much.
  virtual bool HasEventReceivers(std::string_view kind) { return !kind.empty(); }
  // Identity of the caller of the current call; the zero identity outside one.
  virtual id::Identity Identity() = 0;
  // Lives from the actor's start until it stops; the parent for time limits
  // of work that must end with the actor.
  virtual concurrency::ContextPtr Lifecycle() = 0;
  // The actor's logger; never null.
  virtual LoggerPtr Logger() = 0;
  // A live actor by identifier; null when there is none.
  virtual RefPtr LookupID(const id::ActorID& id) = 0;
  // A service: scoped services of the ancestors first, then global ones;
  // null when there is none.
  virtual RefPtr LookupService(std::string_view name) = 0;
  // The runtime namespace.
  virtual std::string Namespace() = 0;
  // Mints a fresh actor identifier.
  virtual id::ActorID NewID() = 0;
  virtual RefPtr Parent() = 0;
  // The id of Parent(), the zero id without one; as CallerID, without
  // making the reference.
  virtual id::ActorID ParentID() {
    const RefPtr parent = Parent();
    return parent ? parent->ID() : id::ActorID();
  }
  // The planner; null unless the actor was spawned with the planner enabled.
  virtual PlannerPtr Planner() = 0;
  // Shared resources of the runtime.
  virtual RegistryPtr Resources() = 0;
  virtual RefPtr Root() = 0;
  // The runtime schema set.
  virtual ReaderPtr Schemas() = 0;
  virtual RefPtr Self() = 0;
  // Creates a child actor named `name`.
  virtual zarvo::base::Result<RefPtr> Spawn(const Props& props, std::string_view name) = 0;
  // Stops (idles) an actor without destroying it.
  virtual zarvo::base::Status Stop(const RefPtr& target) = 0;
  // Stops watching an actor.
  virtual void Unwatch(const RefPtr& target) = 0;
  // Asks to be told (OnTerminated, runtime events) about the given lifecycle
  // events of `target`.
  virtual zarvo::base::Status Watch(const RefPtr& target, std::vector<WatchKind> kinds) = 0;
};

// What OnInit, OnStart, OnStop, OnDestroy, OnTerminated and stateful handlers
// receive: PureContext plus registration and subscription. Which of these a
// given context refuses depends on the phase it was made for (an init or stop
// context refuses handler registration, a handler's context refuses event
// kind, lane and timer registration).
class Context : public PureContext {
 public:
  Context* AsContext() final { return this; }
  // Records a named component (state exposed for projection) with its schema
  // id and current value.
  virtual zarvo::base::Status AttachComponent(std::string_view name, std::uint64_t schema_id,
                                              const zarvo::schema::Any& value, const RegisterOptions& options = {}) = 0;
  // Keeps the actor up in a failed state (failed.h): from now on every call
  // it has a handler for is answered with `cause` instead of being run, and
  // its container lists it among its failed actors until it ends or
  // restarts. For an actor that cannot take up its work, such as one whose
  // stored state cannot be read: marked in OnInit, it still registers its
  // calls in OnStart, so that each of them says why. Allowed in every
  // phase; the first cause stays, with what it owns.
  zarvo::base::Status MarkFailed(const zarvo::base::Error& cause) { return MarkFailed(cause, OwnedTargets{}); }
  // As above, and calls to the targets `owns` names that cannot be found
  // are answered with `cause` too: they are the actors this one would have
  // started.
  virtual zarvo::base::Status MarkFailed(const zarvo::base::Error& cause, const OwnedTargets& owns) = 0;
  // Registers a native handler under `call_id`; a Handler is made implicitly
  // from a function of a handler shape (handler.h).
  virtual zarvo::base::Status Register(std::string_view call_id, Handler handler,
                                       const RegisterOptions& options = {}) = 0;
  // Declares a service domain of this actor.
  virtual DomainHandle RegisterDomain(std::string_view name) = 0;
  // Declares an event kind and its payload type (the type of `example`).
  virtual zarvo::base::Status RegisterEventKind(std::string_view kind, const zarvo::schema::Any& example,
                                                const RegisterOptions& options = {}) = 0;
  // Declares a named lane with its mode.
  virtual zarvo::base::Status RegisterLoop(std::string_view name, HandlerMode mode) = 0;
  // Declares a named lane as RegisterLoop does, whose queue holds up to
  // `queue_size` calls instead of the usual 64 (0: the usual size): for a
  // lane that takes bursts of one-way calls, which a full lane refuses and
  // whose senders never learn of it. Contexts that cannot size a lane
  // declare it as RegisterLoop does.
  virtual zarvo::base::Status RegisterSizedLoop(std::string_view name, HandlerMode mode, std::size_t queue_size) {
    (void)queue_size;
    return RegisterLoop(name, mode);
  }
  // Registers a script handler.
  virtual zarvo::base::Status RegisterScript(std::string_view call_id, std::string_view source, HandlerMode mode,
                                             const RegisterOptions& options = {}) = 0;
  // Declares the lane on which self-calls of `call_id` made with After run.
  virtual zarvo::base::Status RegisterTimer(std::string_view call_id, const RegisterOptions& options = {}) = 0;
  // Calls `callback` with every event of `kind` from any actor until the
  // returned function is called or this actor stops.
  virtual zarvo::base::Result<concurrency::CancelFunc> SubscribeEventKind(std::string_view kind,
                                                                          EventCallback callback) = 0;
};

using PureContextPtr = std::shared_ptr<PureContext>;
using ContextPtr = std::shared_ptr<Context>;

}  // namespace wendrel::actor
