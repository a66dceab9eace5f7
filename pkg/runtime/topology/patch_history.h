// The provider's history of patches.
//
// A patch holds the nodes it added or changed as the graph's own shared
// objects (shared_graph.h): the history adds no copy of a node's callables
// or card to the graph's, and 500 patches of agents at work hold 500
// pointers to nodes whose parts are their type's one list and sections.
// A patch is made whole again only when a client asks for it.
//
// Not synchronised: the provider's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/runtime/topology/shared_graph.h"

namespace quillnest::topology {

class PatchHistory {
 public:
  // Appends `patch`, whose epoch is one past the newest held.
  void Push(SharedPatch patch);
  void PopFront();

  bool Empty() const { return patches_.empty(); }
  std::size_t Size() const { return patches_.size(); }
  // REQUIRES: !Empty().
  std::int32_t FrontEpoch() const { return patches_.front().Epoch; }
  // The epoch of the oldest patch after `epoch`, if one is held.
  std::optional<std::int32_t> FirstAfter(std::int32_t epoch) const;

  // Every held patch's epoch, time and count of changed nodes.
  std::vector<domain::TopologyHistoryEntry> Entries() const;
  // The patches after `epoch`, whole, oldest first.
  std::vector<domain::GraphPatch> After(std::int32_t epoch) const;
  // The patches after `epoch` reduced to their epoch, time, the nodes
  // removed and the ids of the nodes added, oldest first.
  std::vector<domain::GraphPatch> ReducedAfter(std::int32_t epoch) const;

 private:
  std::deque<SharedPatch>::const_iterator FirstAfterIt(std::int32_t epoch) const;

  std::deque<SharedPatch> patches_;  // oldest first, epochs rising by one
};

}  // namespace quillnest::topology
