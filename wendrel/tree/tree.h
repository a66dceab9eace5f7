// The actor tree: who is whose parent and child, under which name each child
// was spawned, which actors are still being built, and which service names
// each actor publishes, globally or to its descendants only.
//
// The tree runs no actors. Creating, idling and ending cells is delegated to
// the container through Config. A spawn has two phases: the child is
// reserved under the lock (so its name is taken at once) and built without
// it; until the build succeeds the child is pending and invisible to every
// query. Destroy removes a whole subtree and ends it in post order, deepest
// actors first; a run of leaves of one parent may end together, but every
// actor ends only after all of its children have.
//
// Thread-safe. The tree never holds its lock while it calls Build, the
// Idler, the Terminator or a change callback, so those may call back into
// the tree; only Allocator::Reserve runs under the lock and must not.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/service/registry.h"
#include "zarvo/base/error.h"

namespace wendrel::tree {

// Fixed errors. Service registrations also fail with service::kErrInvalidName,
// service::kErrNameTaken and service::kErrScopedConflict.
extern const zarvo::base::Error& kErrNameTaken;      // "wendrel/tree: name taken"
extern const zarvo::base::Error& kErrWouldCycle;     // "wendrel/tree: would create cycle"
extern const zarvo::base::Error& kErrTargetUnknown;  // "wendrel/tree: target unknown"
extern const zarvo::base::Error& kErrParentUnknown;  // "wendrel/tree: parent unknown"

// Makes children in two phases.
class Allocator {
 public:
  virtual ~Allocator() = default;

  // Forgets a reserved child whose build failed or was rolled back.
  virtual void Abort(const actor::RefPtr& child) = 0;
  // Creates and starts the child's cell. Runs without the tree's lock.
  virtual zarvo::base::Status Build(const actor::RefPtr& parent, const actor::Props& props, std::string_view name,
                                    const actor::RefPtr& child) = 0;
  // Fixes the child's identifier and reference. Runs under the tree's write
  // lock: it must not call the tree.
  virtual zarvo::base::Result<actor::RefPtr> Reserve(const actor::RefPtr& parent, const actor::Props& props,
                                                     std::string_view name) = 0;
};

// Idles or ends an actor's cell.
using ActorOp = std::function<zarvo::base::Status(const actor::RefPtr&)>;
// A global service by name; null when there is none.
using ServiceLookup = std::function<actor::RefPtr(std::string_view)>;
// Ends actors that depend on none of each other, returning once every one
// has ended, with one outcome per actor in their order.
using ActorBatchOp = std::function<std::vector<zarvo::base::Status>(const std::vector<actor::RefPtr>&)>;

struct Config {
  actor::RefPtr Root{};  // the root actor, already existing
  std::shared_ptr<tree::Allocator> Allocator{};
  ActorOp Idler{};       // stops an actor without removing it
  ActorOp Terminator{};  // ends an actor's cell for good
  // Carried for the container; the tree does not consult it.
  ServiceLookup LookupGlobalService{};
  // Optional: ends the leaves of one parent that Destroy meets one after
  // another together (a project's thousand agents), so that their stops may
  // overlap; without it they end one by one through Terminator.
  ActorBatchOp TerminateTogether{};
};

class Tree {
 public:
  virtual ~Tree() = default;

  // The live (not pending) children, ascending by name; none for an unknown
  // actor.
  virtual std::vector<actor::RefPtr> Children(const actor::RefPtr& ref) const = 0;
  // Removes `target` and its whole subtree (pending actors included) with
  // their services, then calls the Terminator for each, children before
  // parents and siblings in ascending name order, then the change callbacks.
  // kErrTargetUnknown for an unregistered target. Termination errors do not
  // stop the removal; they come back joined by line breaks.
  virtual zarvo::base::Status Destroy(const actor::RefPtr& target) = 0;
  // A live actor by identifier; null when none (or still pending).
  virtual actor::RefPtr LookupID(const id::ActorID& id) const = 0;
  // The nearest proper ancestor of `from` publishing a scoped service
  // `name`; null when none. An actor never finds its own scoped services.
  virtual actor::RefPtr LookupScopedService(const actor::RefPtr& from, std::string_view name) const = 0;
  // Calls `callback` after every successful spawn and every destroy.
  virtual void OnChange(std::function<void()> callback) = 0;
  // The parent of a live actor; null for the root and unknown actors.
  virtual actor::RefPtr Parent(const actor::RefPtr& ref) const = 0;
  // Records `name` as a global service owned by `owner`. Registering a name
  // the owner already holds succeeds again; kErrTargetUnknown for an owner
  // not in the tree, service::kErrInvalidName, service::kErrNameTaken when
  // another actor holds it, service::kErrScopedConflict when some actor
  // publishes it as a scoped service. Only ownership is kept here: the
  // name-to-reference mapping lives in the service registry, and `target` is
  // not stored.
  virtual zarvo::base::Status RegisterGlobalService(const actor::RefPtr& owner, std::string_view name,
                                                    const actor::RefPtr& target) = 0;
  // Publishes `target` as `name` to the descendants of `owner`.
  // kErrTargetUnknown for an owner not in the tree, service::kErrInvalidName,
  // service::kErrScopedConflict when the owner already publishes the name or
  // any actor holds it globally. Different owners may publish the same name.
  virtual zarvo::base::Status RegisterScopedService(const actor::RefPtr& owner, std::string_view name,
                                                    const actor::RefPtr& target) = 0;
  virtual actor::RefPtr Root() const = 0;
  // Creates a child of `parent` named `name`: reserves it (taking the name
  // at once), builds it without the lock, and makes it live. A failed build
  // is rolled back fully (nodes, services, termination of what the build
  // created, Allocator::Abort) and its error returned. kErrParentUnknown,
  // kErrNameTaken, kErrWouldCycle (the reserved identifier is already in the
  // tree); kErrTargetUnknown when the child was destroyed during the build.
  virtual zarvo::base::Result<actor::RefPtr> Spawn(const actor::RefPtr& parent, const actor::Props& props,
                                                   std::string_view name) = 0;
  // Idles a live actor through the Idler and returns its result; the tree
  // does not change. kErrTargetUnknown for an unknown or pending actor.
  virtual zarvo::base::Status Stop(const actor::RefPtr& target) = 0;
  virtual void UnregisterAllScopedServices(const actor::RefPtr& owner) = 0;
  virtual void UnregisterGlobalService(const actor::RefPtr& owner, std::string_view name) = 0;
  virtual void UnregisterScopedService(const actor::RefPtr& owner, std::string_view name) = 0;
  // Visits the live actors in pre order from the root (children ascending by
  // name; a pending actor's subtree is left out) until `visit` returns false.
  // Works on a snapshot, so `visit` may call the tree.
  virtual void Walk(const std::function<bool(const actor::RefPtr&)>& visit) const = 0;
};

// A tree holding the root alone. Fails when Root, Allocator, Idler or
// Terminator is missing.
zarvo::base::Result<std::shared_ptr<Tree>> New(Config config);

}  // namespace wendrel::tree
