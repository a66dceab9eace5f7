// Graph comparison and patches.
#include "pkg/runtime/topology/graph_diff.h"

#include <chrono>
#include <map>
#include <string_view>

#include "pkg/runtime/topology/shared_graph.h"
#include "wendrel/projection/snapshot.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::topology {

namespace {

// Records of the catalogue carry no equality operator. The projection
// engine's deep comparison walks their descriptions, which for a node's
// callables and card is most of a rebuild's diff with many actors; the
// records a node repeats for every actor (callables, card, descriptor) are
// compared field by field here instead. Each lists every field of its
// record: the tests check the counts against the records' descriptions, so
// a field added to the catalogue cannot be left out unseen.
bool Same(const domain::CallableInterface& a, const domain::CallableInterface& b);
bool Same(const domain::TopologyCardRow& a, const domain::TopologyCardRow& b);
bool Same(const domain::TopologyCardSection& a, const domain::TopologyCardSection& b);

bool Same(const domain::CallableParam& a, const domain::CallableParam& b) {
  return a.Name == b.Name && a.Type == b.Type && a.Description == b.Description && a.Required == b.Required;
}

template <class T>
bool SameList(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

bool Same(const domain::CallableInterface& a, const domain::CallableInterface& b) {
  return a.Name == b.Name && a.Kind == b.Kind && a.FinalType == b.FinalType && a.NextType == b.NextType &&
         a.ReqType == b.ReqType && a.FinalDesc == b.FinalDesc && a.ChunkDesc == b.ChunkDesc &&
         a.HasError == b.HasError && a.Stream == b.Stream && a.Permission == b.Permission &&
         a.Description == b.Description && a.Category == b.Category && a.EffectKind == b.EffectKind &&
         a.ServiceName == b.ServiceName && a.ToolName == b.ToolName && a.ReqSchemaID == b.ReqSchemaID &&
         a.FinalSchemaID == b.FinalSchemaID && SameList(a.Params, b.Params) && SameList(a.FinalFields, b.FinalFields) &&
         SameList(a.NextFields, b.NextFields);
}

bool Same(const domain::TopologyCardRow& a, const domain::TopologyCardRow& b) {
  return a.Label == b.Label && a.Value == b.Value && a.Mono == b.Mono && a.Truncate == b.Truncate &&
         a.Badge == b.Badge && a.Tooltip == b.Tooltip && SameList(a.ExpandedRows, b.ExpandedRows);
}

bool Same(const domain::TopologyCardSection& a, const domain::TopologyCardSection& b) {
  return a.Key == b.Key && a.Title == b.Title && SameList(a.Rows, b.Rows);
}

bool Same(const domain::TopologyNodeDescriptor& a, const domain::TopologyNodeDescriptor& b) {
  return a.CapabilityID == b.CapabilityID && a.CapabilityName == b.CapabilityName &&
         a.CapabilityKind == b.CapabilityKind && a.DisplayName == b.DisplayName && a.Badge == b.Badge &&
         a.Sublabel == b.Sublabel;
}

bool DetailsEqual(const std::map<std::string, zarvo::schema::Any>& a,
                  const std::map<std::string, zarvo::schema::Any>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !wendrel::projection::DeepEqual(ia->second, ib->second)) return false;
  }
  return true;
}

bool EdgesEqual(const domain::UnifiedGraphEdge& a, const domain::UnifiedGraphEdge& b) {
  return a.ID == b.ID && a.From == b.From && a.To == b.To && a.Kind == b.Kind && a.Label == b.Label &&
         a.LifecycleScope == b.LifecycleScope && a.Status == b.Status;
}

template <class T>
std::map<std::string_view, const T*> IndexByID(const std::vector<T>& items) {
  std::map<std::string_view, const T*> index;
  for (const T& item : items) index[item.ID] = &item;  // a later duplicate wins
  return index;
}

}  // namespace

bool SameInterfaces(const std::vector<domain::CallableInterface>& a, const std::vector<domain::CallableInterface>& b) {
  return SameList(a, b);
}

bool SameSection(const domain::TopologyCardSection& a, const domain::TopologyCardSection& b) { return Same(a, b); }

namespace {

// Every field of two nodes but their callables and their card's sections:
// the part of a node that GraphNode holds in its base.
bool FieldsEqual(const domain::UnifiedGraphNode& a, const domain::UnifiedGraphNode& b) {
  if (a.ID != b.ID || a.Kind != b.Kind || a.Label != b.Label || a.ActorType != b.ActorType || a.ActorID != b.ActorID ||
      a.StepKind != b.StepKind || a.Strategy != b.Strategy || a.Status != b.Status || a.ParentID != b.ParentID ||
      a.ContainerID != b.ContainerID || a.Collapsible != b.Collapsible || a.Expanded != b.Expanded) {
    return false;
  }
  if (!DetailsEqual(a.Detail, b.Detail)) return false;
  if (a.Descriptor.has_value() != b.Descriptor.has_value() || a.Card.has_value() != b.Card.has_value()) return false;
  if (a.Descriptor && !Same(*a.Descriptor, *b.Descriptor)) return false;
  if (a.Card &&
      (a.Card->Label != b.Card->Label || a.Card->Badge != b.Card->Badge || a.Card->Sublabel != b.Card->Sublabel)) {
    return false;
  }
  return true;
}

}  // namespace

bool NodesEqual(const domain::UnifiedGraphNode& a, const domain::UnifiedGraphNode& b) {
  if (a.Interfaces.size() != b.Interfaces.size() || !FieldsEqual(a, b)) return false;
  if (!SameList(a.Interfaces, b.Interfaces)) return false;
  if (a.Card && !SameList(a.Card->DetailSections, b.Card->DetailSections)) return false;
  return true;
}

namespace {

// The patch from `before` to `after`, whole or shared: nodes by id
// (`old_nodes`, `new_nodes`: id -> pointer to the graph's entry; `equal`
// compares two entries), edges by id.
template <class Patch, class Index, class Graph, class Equal>
Patch DiffIndexed(const Index& old_nodes, const Index& new_nodes, const Graph& before, const Graph& after,
                  Equal equal) {
  Patch patch;
  for (const auto& [id, node] : new_nodes) {
    auto it = old_nodes.find(id);
    if (it == old_nodes.end()) {
      patch.AddedNodes.push_back(*node);
    } else if (!equal(*it->second, *node)) {
      patch.UpdatedNodes.push_back(*node);
    }
  }
  for (const auto& [id, node] : old_nodes) {
    if (!new_nodes.contains(id)) patch.RemovedNodes.emplace_back(id);
  }
  auto old_edges = IndexByID(before.Edges);
  auto new_edges = IndexByID(after.Edges);
  for (const auto& [id, edge] : new_edges) {
    if (!old_edges.contains(id)) patch.AddedEdges.push_back(*edge);
  }
  for (const auto& [id, edge] : old_edges) {
    if (!new_edges.contains(id)) patch.RemovedEdges.emplace_back(id);
  }
  return patch;
}

}  // namespace

domain::GraphPatch DiffGraphs(const domain::UnifiedGraph& before, const domain::UnifiedGraph& after) {
  return DiffIndexed<domain::GraphPatch>(IndexByID(before.Nodes), IndexByID(after.Nodes), before, after,
                                         [](const auto& a, const auto& b) { return NodesEqual(a, b); });
}

namespace {

// The edge half of GraphsEqual.
bool SameEdges(const std::vector<domain::UnifiedGraphEdge>& a, const std::vector<domain::UnifiedGraphEdge>& b) {
  if (a.size() != b.size()) return false;
  auto ea = IndexByID(a);
  auto eb = IndexByID(b);
  if (ea.size() != eb.size()) return false;
  for (auto ia = ea.begin(), ib = eb.begin(); ia != ea.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !EdgesEqual(*ia->second, *ib->second)) return false;
  }
  return true;
}

}  // namespace

bool GraphsEqual(const domain::UnifiedGraph& a, const domain::UnifiedGraph& b) {
  if (a.Nodes.size() != b.Nodes.size() || a.Edges.size() != b.Edges.size()) return false;
  auto na = IndexByID(a.Nodes);
  auto nb = IndexByID(b.Nodes);
  if (na.size() != nb.size()) return false;
  for (auto ia = na.begin(), ib = nb.begin(); ia != na.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !NodesEqual(*ia->second, *ib->second)) return false;
  }
  return SameEdges(a.Edges, b.Edges);
}

bool UnchangedBy(const domain::GraphPatch& diff, const domain::UnifiedGraph& before,
                 const domain::UnifiedGraph& after) {
  // No node added, removed or changed means the same ids with equal nodes;
  // the raw counts still tell a list holding an id twice.
  if (!diff.AddedNodes.empty() || !diff.RemovedNodes.empty() || !diff.UpdatedNodes.empty() ||
      !diff.AddedEdges.empty() || !diff.RemovedEdges.empty() || before.Nodes.size() != after.Nodes.size()) {
    return false;
  }
  return SameEdges(before.Edges, after.Edges);
}

// The shared graph's comparisons (shared_graph.h) live here, beside the
// field lists they share with the whole graph's.

bool SameNode(const GraphNode& a, const GraphNode& b) {
  if (&a == &b) return true;
  if (!FieldsEqual(a.base, b.base)) return false;
  if (a.interfaces != b.interfaces) {
    static const std::vector<domain::CallableInterface> kNone;
    if (!SameList(a.interfaces ? *a.interfaces : kNone, b.interfaces ? *b.interfaces : kNone)) return false;
  }
  if (a.sections.size() != b.sections.size()) return false;
  for (std::size_t i = 0; i < a.sections.size(); ++i) {
    if (a.sections[i] != b.sections[i] && !Same(*a.sections[i], *b.sections[i])) return false;
  }
  return true;
}

SharedPatch DiffGraphs(const SharedGraph& before, const SharedGraph& after) {
  std::map<std::string_view, const GraphNodePtr*> old_nodes, new_nodes;
  for (const GraphNodePtr& n : before.Nodes) old_nodes[n->base.ID] = &n;  // a later duplicate wins
  for (const GraphNodePtr& n : after.Nodes) new_nodes[n->base.ID] = &n;
  return DiffIndexed<SharedPatch>(old_nodes, new_nodes, before, after,
                                  [](const GraphNodePtr& a, const GraphNodePtr& b) { return SameNode(*a, *b); });
}

bool UnchangedBy(const SharedPatch& diff, const SharedGraph& before, const SharedGraph& after) {
  if (!diff.AddedNodes.empty() || !diff.RemovedNodes.empty() || !diff.UpdatedNodes.empty() ||
      !diff.AddedEdges.empty() || !diff.RemovedEdges.empty() || before.Nodes.size() != after.Nodes.size()) {
    return false;
  }
  return SameEdges(before.Edges, after.Edges);
}

domain::UnifiedGraph DeepCopyGraph(const domain::UnifiedGraph& graph, std::string version) {
  // The records hold their values, so a copy shares nothing with its source.
  domain::UnifiedGraph copy = graph;
  copy.Version = std::move(version);
  return copy;
}

std::string UnixSecondsNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace quillnest::topology
