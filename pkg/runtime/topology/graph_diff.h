// Comparing unified graphs and describing their difference as a patch.
//
// Nodes and edges are identified by id alone: the order of the lists and the
// graph's Version stamp never make two graphs differ. A patch lists the nodes
// that appeared (whole), the ids of the nodes that vanished, the nodes that
// kept their id but changed (whole, with their new content), and the edges
// that appeared or vanished. An edge that kept its id is in no list of a
// patch, even when one of its fields changed, while GraphsEqual does see that
// change: the page identifies edges by id and redraws them from their nodes.
#pragma once

#include <string>
#include <vector>

#include "pkg/domain/gen/observation.h"

namespace quillnest::topology {

// The patch from `before` to `after`: AddedNodes, RemovedNodes,
// UpdatedNodes, AddedEdges and RemovedEdges filled (each list present, maybe
// empty), Epoch and Timestamp left to the caller. When a list holds an id
// twice, the later entry counts. Each list is in ascending id order.
domain::GraphPatch DiffGraphs(const domain::UnifiedGraph& before, const domain::UnifiedGraph& after);

// True when both graphs hold the same node ids with equal nodes (every field,
// deeply) and the same edge ids with equal edges (every field). Version and
// list order are not compared.
bool GraphsEqual(const domain::UnifiedGraph& a, const domain::UnifiedGraph& b);

// GraphsEqual(before, after) when `diff` is DiffGraphs(before, after), but
// with only the edges compared: the diff has compared every node already,
// and a node's callables and card make that the costly part.
bool UnchangedBy(const domain::GraphPatch& diff, const domain::UnifiedGraph& before, const domain::UnifiedGraph& after);

// True when two nodes are equal in every field, Detail entries, interfaces,
// card and descriptor included.
bool NodesEqual(const domain::UnifiedGraphNode& a, const domain::UnifiedGraphNode& b);

// True when two callable lists, or two card sections, are equal deeply.
bool SameInterfaces(const std::vector<domain::CallableInterface>& a, const std::vector<domain::CallableInterface>& b);
bool SameSection(const domain::TopologyCardSection& a, const domain::TopologyCardSection& b);

// An independent copy of `graph` whose Version is `version`: later changes
// to the source (Detail entries included) do not reach it.
domain::UnifiedGraph DeepCopyGraph(const domain::UnifiedGraph& graph, std::string version);

// The current time as decimal Unix seconds, the graphs' Version stamp.
std::string UnixSecondsNow();

}  // namespace quillnest::topology
