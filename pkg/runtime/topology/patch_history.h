// The provider's history of patches, held compactly.
//
// Between two epochs a node mostly changes its status while its callables
// and its card's sections stay as they were; held whole, the newest 500
// patches kept 500 copies of those parts (some 60 MB with a few agents at
// work). Here the parts equal to the same node's previous entry, or to the
// last ones held for another actor of its type (every agent of a kind
// declares the same callables), are shared with them, and a patch is made
// whole again only when a client asks for it.
//
// The provider's retained snapshots of whole graphs are held the same way
// (HoldGraph): a thousand agents in five snapshots hold one copy of their
// kind's callables and card sections, not five thousand.
//
// Not synchronised: the provider's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/domain/gen/observation.h"

namespace quillnest::topology {

class PatchHistory {
 public:
  // Appends `patch`, whose epoch is one past the newest held.
  void Push(domain::GraphPatch patch);
  void PopFront();

  bool Empty() const { return patches_.empty(); }
  std::size_t Size() const { return patches_.size(); }
  // REQUIRES: !Empty().
  std::int32_t FrontEpoch() const { return patches_.front().epoch; }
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
  using Interfaces = std::vector<domain::CallableInterface>;
  // A node with its callables and card sections held apart, shared.
  struct HeldNode {
    domain::UnifiedGraphNode node;  // its Interfaces and card sections emptied
    std::shared_ptr<const Interfaces> interfaces;
    std::vector<std::shared_ptr<const domain::TopologyCardSection>> sections;
  };

 public:
  // A whole graph held with its nodes' parts shared with the history's.
  // Holds its own copy of everything else: later changes to the graph it
  // was made from do not reach it.
  class HeldGraph {
   public:
    HeldGraph() = default;

   private:
    friend class PatchHistory;
    std::string version_;
    std::vector<HeldNode> nodes_;
    std::vector<domain::UnifiedGraphEdge> edges_;
  };
  // `graph` held compactly, its Version replaced by `version`.
  HeldGraph HoldGraph(const domain::UnifiedGraph& graph, std::string version);
  // The graph `held` was made from, whole, with the version it was given.
  static domain::UnifiedGraph Whole(const HeldGraph& held);

 private:
  struct HeldPatch {
    std::int32_t epoch = 0;
    std::string timestamp;
    std::vector<HeldNode> added, updated;
    std::vector<std::string> removed_nodes;
    std::vector<domain::UnifiedGraphEdge> added_edges;
    std::vector<std::string> removed_edges;
  };
  // The parts of each node's newest held version, by node id.
  struct Parts {
    std::shared_ptr<const Interfaces> interfaces;
    std::vector<std::shared_ptr<const domain::TopologyCardSection>> sections;
  };

  // Holds `node` with parts equal to those of `latest` (its id's newest) or
  // `of_type` (its type's last) shared with them; either may be null. The
  // type's entry then names the parts held.
  HeldNode Share(domain::UnifiedGraphNode node, Parts* latest, Parts* of_type);
  // Holds a node of a patch: its parts become its id's newest.
  HeldNode Hold(domain::UnifiedGraphNode node);
  static domain::UnifiedGraphNode Whole(const HeldNode& held);
  std::deque<HeldPatch>::const_iterator FirstAfterIt(std::int32_t epoch) const;

  std::deque<HeldPatch> patches_;  // oldest first, epochs rising by one
  // Only the newest version of a node is looked at for sharing; a removed
  // node's entry goes with it.
  std::unordered_map<std::string, Parts> latest_;
  // The parts last held for a node of each actor type, looked at when the
  // node's own do not match (a new actor of a known type). One entry per
  // type seen, so it stays small.
  std::unordered_map<std::string, Parts> by_type_;
};

}  // namespace quillnest::topology
