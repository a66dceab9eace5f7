// The root actor: while it initialises it spawns the system actors in
// dependency order, each under the id the registry file keeps for it, and
// names the order in which the container is to start them; while it starts
// it registers the runtime's own callables, through which the page follows
// the topology graph epoch by epoch, inspects actors, lists the running
// services and reads the build information.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/runtime/actorset/actorset.h"
#include "pkg/runtime/registry.h"
#include "pkg/runtime/topology/provider.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"

namespace quillnest::runtime {

// Receives the start order and each name's actor id once every system
// actor is spawned (the container's SetChildStartOrder).
using InitCompleteFn =
    std::function<void(std::vector<std::string> order, std::map<std::string, std::string> name_to_id)>;

// Spawns `children` as children of the actor `ctx` belongs to:
//   - ordered by their dependencies ("runtime: dependency sort: ...");
//   - one that must be persistent is refused unless its factory's product
//     loads and saves its state;
//   - spawned with its role, its planner and the id the registry keeps for
//     its name; a stored id that does not parse stops start-up instead of
//     minting a new one, as does a spawn that returns another id;
//   - its id recorded in the registry (a failed write is logged and start-up
//     goes on; the next write stores it).
// Then calls `on_init_complete` with the order and the ids.
zarvo::base::Status SpawnSystemActors(const wendrel::actor::ContextPtr& ctx,
                                      const std::vector<actorset::ChildSpec>& children, Registry& registry,
                                      const InitCompleteFn& on_init_complete);

// Call ids and event of the root actor.
inline constexpr std::string_view kCallGraphSync = "unified_graph.sync";
inline constexpr std::string_view kCallGraphHistory = "unified_graph.history";
inline constexpr std::string_view kCallInspectDocument = "inspect.document";
inline constexpr std::string_view kCallListServices = "runtime.list_services";
inline constexpr std::string_view kCallBuildInfo = "runtime.build_info";
inline constexpr std::string_view kEventTopologyEpoch = "topology-epoch";
// The loop "unified_graph.sync" runs on, one call at a time, so that a slow
// graph rebuild never holds up the root's other calls.
inline constexpr std::string_view kLoopGraphSync = "graph_sync";
// The service domains the root exposes.
inline constexpr std::string_view kDomainUnifiedGraph = "unified_graph";
inline constexpr std::string_view kDomainInspect = "inspect";
inline constexpr std::string_view kDomainObservation = "observation";
// The root's actor type.
inline constexpr std::string_view kRootType = "runtime";

// The root of the actor tree: its OnInit spawns the system actors
// (SpawnSystemActors) and hands their order on. What went wrong stays
// readable afterwards (InitError), because the container only reports that
// boot ended. OnStart registers the runtime callables over `topology`
// (which may be null: then only the build information and an empty
// topology are served), follows its epochs with the event
// "topology-epoch" and switches its push on; OnStop closes it.
class RootActor final : public wendrel::actor::Actor, public wendrel::actor::Initializable {
 public:
  RootActor(std::vector<actorset::ChildSpec> children, std::shared_ptr<Registry> registry,
            InitCompleteFn on_init_complete, std::shared_ptr<topology::Provider> topology = nullptr);

  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  std::string Type() const override;

  // The error OnInit returned; success before OnInit and after one that
  // succeeded. Any thread.
  zarvo::base::Status InitError() const;

 private:
  const std::vector<actorset::ChildSpec> children_;
  const std::shared_ptr<Registry> registry_;
  const InitCompleteFn on_init_complete_;
  const std::shared_ptr<topology::Provider> topology_;
  mutable std::mutex mu_;
  zarvo::base::Status init_error_;  // guarded by mu_
};

}  // namespace quillnest::runtime
