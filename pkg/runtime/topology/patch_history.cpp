// The provider's history, kept as JSON texts beside the nodes' shared parts.
#include "pkg/runtime/topology/patch_history.h"

#include <utility>
#include <vector>

#include "zarvo/transport/json.h"

namespace quillnest::topology {

namespace zt = zarvo::transport;

namespace {

// Splits nodes into their fields, for the text, and their parts, kept
// shared; appends to both.
void Split(const std::vector<GraphNodePtr>& nodes, std::vector<domain::UnifiedGraphNode>& fields,
           std::vector<KeptParts>& parts) {
  for (const GraphNodePtr& n : nodes) {
    fields.push_back(n->base);
    parts.push_back(KeptParts{n->interfaces, n->sections});
  }
}

// Puts the parts back into nodes read from the kept text, as WholeNode
// does, taking them in order from `parts` at `next`.
void Restore(std::vector<domain::UnifiedGraphNode>& nodes, const std::vector<KeptParts>& parts, std::size_t& next) {
  for (domain::UnifiedGraphNode& node : nodes) {
    if (next == parts.size()) return;
    const KeptParts& p = parts[next++];
    if (p.interfaces) node.Interfaces = *p.interfaces;
    if (node.Card) {
      node.Card->DetailSections.reserve(p.sections.size());
      for (const auto& s : p.sections) node.Card->DetailSections.push_back(*s);
    }
  }
}

}  // namespace

KeptPatch::KeptPatch(const SharedPatch& patch)
    : epoch_(patch.Epoch),
      change_count_(
          static_cast<std::int32_t>(patch.AddedNodes.size() + patch.RemovedNodes.size() + patch.UpdatedNodes.size())),
      timestamp_(patch.Timestamp),
      removed_(patch.RemovedNodes) {
  // The text holds the nodes' fields and the edges; the rest is kept apart.
  domain::GraphPatch fields;
  fields.AddedEdges = patch.AddedEdges;
  fields.RemovedEdges = patch.RemovedEdges;
  added_ids_.reserve(patch.AddedNodes.size());
  for (const GraphNodePtr& n : patch.AddedNodes) added_ids_.push_back(n->base.ID);
  parts_.reserve(patch.AddedNodes.size() + patch.UpdatedNodes.size());
  Split(patch.AddedNodes, fields.AddedNodes, parts_);
  Split(patch.UpdatedNodes, fields.UpdatedNodes, parts_);
  if (auto text = zt::MarshalJSON(fields)) {
    text_ = std::move(*text);
  } else {
    // A value JSON cannot carry (a NaN in a detail): kept as given.
    parts_.clear();
    shared_ = std::make_shared<const SharedPatch>(patch);
  }
}

domain::GraphPatch KeptPatch::Reduced() const {
  domain::GraphPatch out;
  out.Epoch = epoch_;
  out.Timestamp = timestamp_;
  out.RemovedNodes = removed_;
  out.AddedNodes.reserve(added_ids_.size());
  for (const std::string& id : added_ids_) {
    domain::UnifiedGraphNode id_only;
    id_only.ID = id;
    out.AddedNodes.push_back(std::move(id_only));
  }
  return out;
}

domain::GraphPatch KeptPatch::Whole() const {
  if (shared_) return WholePatch(*shared_);
  domain::GraphPatch out;
  // The text is the writer's own, which the reader takes back whole.
  (void)zt::UnmarshalJSON(text_, out);
  out.Epoch = epoch_;
  out.Timestamp = timestamp_;
  out.RemovedNodes = removed_;
  std::size_t next = 0;
  Restore(out.AddedNodes, parts_, next);
  Restore(out.UpdatedNodes, parts_, next);
  return out;
}

KeptGraph::KeptGraph(const SharedGraph& graph) {
  domain::UnifiedGraph fields;
  fields.Version = graph.Version;
  fields.Edges = graph.Edges;
  fields.Nodes.reserve(graph.Nodes.size());
  parts_.reserve(graph.Nodes.size());
  Split(graph.Nodes, fields.Nodes, parts_);
  if (auto text = zt::MarshalJSON(fields)) {
    text_ = std::move(*text);
  } else {
    parts_.clear();
    shared_ = std::make_shared<const SharedGraph>(graph);
  }
}

domain::UnifiedGraph KeptGraph::Whole() const {
  if (shared_) return WholeGraph(*shared_);
  domain::UnifiedGraph out;
  (void)zt::UnmarshalJSON(text_, out);
  std::size_t next = 0;
  Restore(out.Nodes, parts_, next);
  return out;
}

void PatchHistory::Push(const SharedPatch& patch) { patches_.emplace_back(patch); }

void PatchHistory::PopFront() { patches_.pop_front(); }

std::deque<KeptPatch>::const_iterator PatchHistory::FirstAfterIt(std::int32_t epoch) const {
  auto it = patches_.begin();
  while (it != patches_.end() && it->Epoch() <= epoch) ++it;
  return it;
}

std::optional<std::int32_t> PatchHistory::FirstAfter(std::int32_t epoch) const {
  auto it = FirstAfterIt(epoch);
  if (it == patches_.end()) return std::nullopt;
  return it->Epoch();
}

std::vector<domain::TopologyHistoryEntry> PatchHistory::Entries() const {
  std::vector<domain::TopologyHistoryEntry> entries;
  entries.reserve(patches_.size());
  for (const KeptPatch& p : patches_) {
    domain::TopologyHistoryEntry e;
    e.Epoch = p.Epoch();
    e.Timestamp = p.Timestamp();
    e.ChangeCount = p.ChangeCount();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<domain::GraphPatch> PatchHistory::After(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) out.push_back(it->Whole());
  return out;
}

std::vector<domain::GraphPatch> PatchHistory::ReducedAfter(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) out.push_back(it->Reduced());
  return out;
}

}  // namespace quillnest::topology
