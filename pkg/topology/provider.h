// What actors see of the topology provider, the process's one live
// description of its own actor system: the interface, and the container
// resource "topology" under which every actor finds it. The provider itself
// (pkg/runtime/topology) sits above the actors; this is all they include.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/topology/actor_node.h"
#include "wendrel/resource/registry.h"

namespace quillnest::topology {

// The resource name under which the provider is offered to every actor.
inline constexpr std::string_view kResourceName = "topology";

using EpochListener = std::function<void(std::int32_t epoch, const domain::GraphPatch& patch)>;

// What services see of the provider.
class TopologyProvider {
 public:
  virtual ~TopologyProvider();
  // The epoch of the current graph; never rebuilds.
  virtual std::int32_t CurrentEpoch() const = 0;
  // Switches push on: from now on every change signal rebuilds the graph;
  // builds the first graph (epoch 1 on a fresh provider).
  virtual void EnablePush() = 0;
  // One entry per retained patch, oldest first.
  virtual std::vector<domain::TopologyHistoryEntry> HistoryEntries() const = 0;
  // Listeners cannot be removed; they are called in registration order.
  virtual void OnChange(std::function<void()> listener) = 0;
  virtual void OnEpochChange(EpochListener listener) = 0;
  // The actor list sorted by actor id, brought up to date first.
  virtual std::vector<ActorNode> Snapshot() = 0;
  // The same list, shared and never changed: no copy for a reader that only
  // reads it.
  virtual std::shared_ptr<const std::vector<ActorNode>> SharedSnapshot();
  // The callables of the listed actors by name, the first of each name in
  // list order, shared and never changed. Here built from SharedSnapshot;
  // a provider may keep it while the actors' types stay the same.
  virtual std::shared_ptr<const std::map<std::string, domain::CallableInterface>> SharedCallables();
  // What a client holding the graph of `client_epoch` (0: none) needs to
  // reach the current graph.
  virtual domain::TopologySyncResp Sync(std::int32_t client_epoch) = 0;
  // The unified graph, brought up to date first.
  virtual domain::UnifiedGraph UnifiedGraph() = 0;
};

// The key of the resource; its value is the provider's interface.
wendrel::resource::Key<std::shared_ptr<TopologyProvider>> ResourceKey();

// The provider the registry offers, or null.
std::shared_ptr<TopologyProvider> PublishedProvider(const wendrel::resource::Registry& registry);

}  // namespace quillnest::topology
