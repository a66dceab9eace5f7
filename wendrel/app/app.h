// The application container: one actor tree booted and run as a unit.
//
// A container owns the root actor and every cell below it, the tables that
// route calls between them, and the stores the cells share (runtime events,
// projections, policies, resources, services). New builds it from options
// and starts nothing. Run boots it:
//
//   1. the initial resources are stored and the root cell initialises (its
//      OnInit spawns and initialises the system actors and names their
//      start order with SetChildStartOrder);
//   2. the root, then every named actor in order, is started, all of them
//      sharing one 30 s deadline; a cell that misses it is logged and boot
//      goes on;
//   3. every other cell spawned meanwhile is started, and boot waits up to
//      10 s for all cells to have started (logged on expiry);
//   4. the resource registry is frozen and the gateway, if any, started;
//
// then serves until its context ends, Shutdown, an escalation reaching the
// root, or the root cell ending, and finally tears the tree down (children
// before parents). Boot messages go to the process's standard log.
//
// Every call between actors and from outside into the tree is routed by the
// container: it encodes the payload for the target's handler, opens the call
// in the caller's table of open calls, carries the caller's role in the
// "wendrel.caller_role" header and delivers the call frame to the target's
// cell. Who the caller is depends on the path:
//   - Invoke of a reference the container made for a local actor: the call
//     is made by that actor itself (its id, its role, its table);
//   - InvokeAsCaller, and InvokeAs of the cell host (the actors' contexts
//     use it with the calling actor): the given caller's id and role, its
//     table, and the headers given (a role header present is never
//     overridden);
//   - references to actors of other runtimes: from the root, without role.
//
// Thread-safe: every operation may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/failed.h"
#include "wendrel/actor/handler_table.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/events/store.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/message/frame.h"
#include "wendrel/projection/store.h"
#include "wendrel/resource/registry.h"
#include "wendrel/schema/manifest.h"
#include "wendrel/schema/set.h"
#include "wendrel/service/policy_store.h"
#include "wendrel/service/registry.h"
#include "wendrel/tree/tree.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::app {

// The container's own type name.
inline constexpr std::string_view kAppType = "app";

// Boot time limits.
inline constexpr concurrency::Duration kOrderedStartDeadline = std::chrono::seconds(30);
inline constexpr concurrency::Duration kAllCellsStartDeadline = std::chrono::seconds(10);
// How often boot looks at the cells' states while it waits.
inline constexpr concurrency::Duration kStartPollInterval = std::chrono::milliseconds(2);

// Fixed errors.
// "target not found". Never destroyed: calls still running on runner
// threads while the process exits fail with it.
extern const zarvo::base::Error& kErrTargetNotFound;
// A spawn whose properties name no actor factory.
extern const zarvo::base::Error& kErrNoActorFactory;  // "wendrel/app: spawn properties without actor factory"

class App : public actor::Actor, public actor::Initializable {
 public:
  // The type of the actor of the local cell `id`; empty when there is none.
  virtual std::string ActorType(const id::ActorID& id) const = 0;
  virtual actor::CodecPtr Codec() const = 0;
  // Destroys a gateway session actor (and its subtree).
  virtual zarvo::base::Status DestroyGatewaySession(const actor::RefPtr& session) = 0;
  virtual std::shared_ptr<events::StoreImpl> Events() const = 0;
  // The manifest of the live actors' callables, record types, components
  // and events, built afresh on every call (see manifest.h). Record types
  // of the container's namespace that the schema set lacks are registered
  // there on the way.
  virtual zarvo::base::Result<schema::WendrelManifest> ExportWendrelManifest() = 0;
  // The same, as a client of `role` may see it: only what it may call or
  // watch (ManifestForRole).
  virtual zarvo::base::Result<schema::WendrelManifest> ExportWendrelManifest(std::string_view role) = 0;
  // The local actors marked failed (actor/failed.h), oldest mark first; the
  // same list the container offers its actors as the resource
  // actor::FailedActorsResource().
  virtual std::vector<actor::FailedActor> FailedActors() const = 0;
  // The manifest with one cell of each actor type and shape
  // (ManifestCells::kOnePerShape): what the actor types declare, at a cost
  // that does not grow with the number of actors of a type.
  virtual zarvo::base::Result<schema::WendrelManifest> ExportActorTypeManifest() = 0;
  // A number that moves on whenever ExportActorTypeManifest could answer
  // otherwise: a cell came or went, a handler table, a service, an event
  // declaration or a component set changed, the schema set grew. Read
  // before an export, it names what that export covers at least, so that a
  // reader may keep an export while the number stays put.
  virtual std::uint64_t ActorTypeManifestGeneration() const = 0;
  // Set once the gateway listens; never set without a gateway.
  virtual concurrency::Signal GatewayReady() const = 0;
  // Null without a gateway.
  virtual std::shared_ptr<app::GatewayServer> GatewayServer() const = 0;
  // The handler table of the local cell `ref` names; null when there is no
  // such cell or it has no table.
  virtual actor::HandlerTablePtr HandlerTableFor(const actor::RefPtr& ref) const = 0;
  // Set once the local cell `ref` names has ended its start (it started, or
  // it ended without): until then its handler table may still lack calls
  // the actor is about to register. Set already for a cell that has started
  // once and for one that is not local.
  virtual concurrency::Signal StartDoneFor(const actor::RefPtr& ref) const = 0;
  // Calls `call_id` of `target` on behalf of `caller` (a null caller acts as
  // the root). Never null for a target in the tree; a reference of another
  // runtime answers as its own Invoke does.
  virtual actor::CallPtr InvokeAsCaller(const actor::RefPtr& caller, const actor::RefPtr& target,
                                        std::string_view call_id, const zarvo::schema::Any& payload,
                                        const std::vector<message::Headers>& headers = {}) = 0;
  // A global service: the local registry, then service discovery; null when
  // not found.
  virtual actor::RefPtr LookupService(std::string_view name) = 0;
  // The bytes given with WithManifestImport, unchanged.
  virtual const std::string& ManifestJSON() const = 0;
  virtual const std::string& Namespace() const = 0;
  virtual std::shared_ptr<service::PolicyStore> PolicyStore() const = 0;
  virtual std::shared_ptr<projection::StoreImpl> Projections() const = 0;
  // A reference whose calls are sent from the root to `id`, wherever it
  // lives.
  virtual actor::RefPtr RemoteRef(const id::ActorID& id) = 0;
  virtual std::shared_ptr<resource::Registry> Resources() const = 0;
  // Boots and serves the application; call once. Always ends with the run
  // context's error (cancelled, or the caller's context's error).
  virtual zarvo::base::Status Run(const concurrency::ContextPtr& ctx) = 0;
  virtual std::shared_ptr<schema::Set> Schemas() const = 0;
  // The root actor's reference.
  virtual actor::RefPtr Self() const = 0;
  virtual std::shared_ptr<service::Registry> Service() const = 0;
  // The order in which boot starts the named actors, and each name's actor
  // id (32 hexadecimal digits). The root actor calls it from its OnInit.
  virtual void SetChildStartOrder(std::vector<std::string> names, std::map<std::string, std::string> name_to_id) = 0;
  // Ends the application: cancels the run and closes the event and
  // projection stores. Acts once, never fails and does not wait for Run.
  virtual zarvo::base::Status Shutdown(const concurrency::ContextPtr& ctx) = 0;
  // Spawns an actor under the root. After the ordered start of boot, waits
  // for its start unless the properties ask for an asynchronous start.
  virtual zarvo::base::Result<actor::RefPtr> Spawn(const actor::Props& props, std::string_view name) = 0;
  // Spawns an empty actor under the root, as the caller of one gateway
  // session's calls.
  virtual zarvo::base::Result<actor::RefPtr> SpawnGatewaySession(std::string_view name) = 0;
  // As SpawnGatewaySession, but no thread waits for the actor's OnInit:
  // `ready` runs once, on a job of the container's runner or on this
  // thread, with the actor once it is in the tree and its OnInit has ended,
  // or with the error that kept it out of the tree.
  using GatewaySessionReady = std::function<void(zarvo::base::Result<actor::RefPtr>)>;
  virtual void SpawnGatewaySessionAsync(std::string_view name, GatewaySessionReady ready) = 0;
  virtual std::shared_ptr<tree::Tree> Tree() const = 0;
  // Waits (polling the cells) until no cell is still created or
  // initialised; fails after `timeout` naming the unsettled cells.
  virtual zarvo::base::Status WaitForAllCellsStart(concurrency::Duration timeout) = 0;
};

// A container built from `options`; nothing runs until Run. Fails for an
// invalid namespace and for a manifest that does not parse or import.
zarvo::base::Result<std::shared_ptr<App>> New(const std::vector<Option>& options);

}  // namespace wendrel::app
