// The unified graph as the provider holds it: every node one immutable
// shared object, with its callables and its card's sections held apart and
// shared in turn.
//
// With a thousand agents a rebuild that copied every node's callables and
// card, compared them and freed the old graph cost as much as the rest of a
// spawn together. Here a rebuild that finds a node as it was hands on the
// previous node object itself; a node that changed gets a new object whose
// parts point to the same storage as before (an agent's callables are the
// actor list's one list for its type, its card's type sections the manifest
// cache's), so a spawn costs what changed. The patch history and the
// retained snapshots hold the same parts (patch_history.h).
//
// Guarantees. A GraphNode is never changed once a GraphNodePtr to it has
// been handed out, and neither is the storage its parts point to: any
// number of threads may read nodes, graphs and patches that share them.
// Comparisons look at pointers first and at contents only where the
// storage differs, so they give exactly what comparing the whole nodes
// would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/domain/gen/observation.h"

namespace quillnest::topology {

struct GraphNode {
  // Every field but the parts: Interfaces empty, and the Card, when the
  // node has one, without its DetailSections.
  domain::UnifiedGraphNode base;
  // The node's callables; null for none.
  std::shared_ptr<const std::vector<domain::CallableInterface>> interfaces;
  // The card's DetailSections in order; empty without a card.
  std::vector<std::shared_ptr<const domain::TopologyCardSection>> sections;
  // How many of `sections`, from the first, are the node's own (made for
  // it alone, like its basic section); the rest are its type's, shared by
  // every node of the type. The history writes a node's own sections into
  // its text rather than keep their objects (patch_history.h).
  std::size_t own_sections = 0;
};
using GraphNodePtr = std::shared_ptr<const GraphNode>;

struct SharedGraph {
  std::string Version;
  std::vector<GraphNodePtr> Nodes;
  std::vector<domain::UnifiedGraphEdge> Edges;
};

// A patch between two shared graphs: as domain::GraphPatch, with the added
// and updated nodes the after graph's own objects.
struct SharedPatch {
  std::int32_t Epoch = 0;
  std::string Timestamp;
  std::vector<GraphNodePtr> AddedNodes;
  std::vector<std::string> RemovedNodes;
  std::vector<GraphNodePtr> UpdatedNodes;
  std::vector<domain::UnifiedGraphEdge> AddedEdges;
  std::vector<std::string> RemovedEdges;
};

// `node` held as a GraphNode, its parts in storage of their own.
GraphNodePtr ShareNode(domain::UnifiedGraphNode node);
SharedGraph ShareGraph(domain::UnifiedGraph graph);

// The whole node, graph or patch, parts copied in.
domain::UnifiedGraphNode WholeNode(const GraphNode& node);
domain::UnifiedGraph WholeGraph(const SharedGraph& graph);
domain::GraphPatch WholePatch(const SharedPatch& patch);

// NodesEqual of the whole nodes, without copying: the same object, or equal
// fields with parts that share storage or are equal.
bool SameNode(const GraphNode& a, const GraphNode& b);

// DiffGraphs and UnchangedBy (graph_diff.h) of the whole graphs: the same
// lists in the same order, and the same answer.
SharedPatch DiffGraphs(const SharedGraph& before, const SharedGraph& after);
bool UnchangedBy(const SharedPatch& diff, const SharedGraph& before, const SharedGraph& after);

}  // namespace quillnest::topology
