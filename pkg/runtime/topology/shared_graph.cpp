// Shared graphs made from whole ones and back. The comparisons are in
// graph_diff.cpp, beside the whole graph's.
#include "pkg/runtime/topology/shared_graph.h"

#include <utility>

namespace quillnest::topology {

// Takes the node by value and empties it in steps: callables first, then card sections, and last
// the remainder as `base`. WholeNode puts the parts back.
GraphNodePtr ShareNode(domain::UnifiedGraphNode node) {
  auto held = std::make_shared<GraphNode>();
  if (!node.Interfaces.empty()) {
    held->interfaces = std::make_shared<const std::vector<domain::CallableInterface>>(std::move(node.Interfaces));
    // A moved-from vector has no guaranteed content, so the clear is what makes `base` carry no
    // callables.
    node.Interfaces.clear();
  }
  if (node.Card) {
    held->sections.reserve(node.Card->DetailSections.size());
    for (domain::TopologyCardSection& s : node.Card->DetailSections) {
      held->sections.push_back(std::make_shared<const domain::TopologyCardSection>(std::move(s)));
    }
    // Nothing here is known to be shared by a type, so every section counts as the node's own: a
    // card with three sections gives own_sections = 3.
    held->own_sections = held->sections.size();
    node.Card->DetailSections.clear();
  }
  // This move has to come last, since the steps above still read and clear `node`. After the
  // return the object is reachable only as const.
  held->base = std::move(node);
  return held;
}

SharedGraph ShareGraph(domain::UnifiedGraph graph) {
  SharedGraph out;
  out.Version = std::move(graph.Version);
  out.Nodes.reserve(graph.Nodes.size());
  for (domain::UnifiedGraphNode& n : graph.Nodes) out.Nodes.push_back(ShareNode(std::move(n)));
  out.Edges = std::move(graph.Edges);
  return out;
}

// Copies rather than moves, because other graphs and patches may hold the same parts. Section
// pointers are dereferenced unchecked and must not be null, whereas null `interfaces` simply
// leaves the list empty.
domain::UnifiedGraphNode WholeNode(const GraphNode& node) {
  domain::UnifiedGraphNode out = node.base;
  if (node.interfaces) out.Interfaces = *node.interfaces;
  // Sections have no place to go without a card, so they are dropped when `base` has none.
  if (out.Card) {
    out.Card->DetailSections.reserve(node.sections.size());
    for (const auto& s : node.sections) out.Card->DetailSections.push_back(*s);
  }
  return out;
}

domain::UnifiedGraph WholeGraph(const SharedGraph& graph) {
  domain::UnifiedGraph out;
  out.Version = graph.Version;
  out.Nodes.reserve(graph.Nodes.size());
  for (const GraphNodePtr& n : graph.Nodes) out.Nodes.push_back(WholeNode(*n));
  out.Edges = graph.Edges;
  return out;
}

// Only added and updated nodes need rebuilding; removed nodes, removed edges and added edges are
// held in the same form in both patch types and are copied as they are.
domain::GraphPatch WholePatch(const SharedPatch& patch) {
  domain::GraphPatch out;
  out.Epoch = patch.Epoch;
  out.Timestamp = patch.Timestamp;
  out.AddedNodes.reserve(patch.AddedNodes.size());
  for (const GraphNodePtr& n : patch.AddedNodes) out.AddedNodes.push_back(WholeNode(*n));
  out.RemovedNodes = patch.RemovedNodes;
  out.UpdatedNodes.reserve(patch.UpdatedNodes.size());
  for (const GraphNodePtr& n : patch.UpdatedNodes) out.UpdatedNodes.push_back(WholeNode(*n));
  out.AddedEdges = patch.AddedEdges;
  out.RemovedEdges = patch.RemovedEdges;
  return out;
}

}  // namespace quillnest::topology
