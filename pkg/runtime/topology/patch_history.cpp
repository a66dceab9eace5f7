// The provider's history of patches, with the parts a node keeps from one
// epoch to the next shared between its entries.
#include "pkg/runtime/topology/patch_history.h"

#include <initializer_list>
#include <utility>

#include "pkg/runtime/topology/graph_diff.h"

namespace quillnest::topology {

namespace {

using SectionPtr = std::shared_ptr<const domain::TopologyCardSection>;

// The part of `candidates` that equals `value`, or null.
template <class Ptr, class T, class Same>
Ptr Match(std::initializer_list<const Ptr*> candidates, const T& value, Same same) {
  for (const Ptr* c : candidates) {
    if (c != nullptr && *c && same(**c, value)) return *c;
  }
  return nullptr;
}

}  // namespace

PatchHistory::HeldNode PatchHistory::Share(domain::UnifiedGraphNode node, Parts* latest, Parts* of_type) {
  HeldNode held;
  if (!node.Interfaces.empty()) {
    held.interfaces = Match<std::shared_ptr<const Interfaces>>(
        {latest ? &latest->interfaces : nullptr, of_type ? &of_type->interfaces : nullptr}, node.Interfaces,
        SameInterfaces);
    if (!held.interfaces) held.interfaces = std::make_shared<const Interfaces>(std::move(node.Interfaces));
    node.Interfaces.clear();
  }
  if (node.Card) {
    std::vector<domain::TopologyCardSection>& sections = node.Card->DetailSections;
    held.sections.reserve(sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
      // Sections keep their order from one build to the next and between
      // actors of one type: the one at the same place is the one to compare
      // with.
      const SectionPtr* mine = latest && i < latest->sections.size() ? &latest->sections[i] : nullptr;
      const SectionPtr* kin = of_type && i < of_type->sections.size() ? &of_type->sections[i] : nullptr;
      SectionPtr shared = Match<SectionPtr>({mine, kin}, sections[i], SameSection);
      if (!shared) shared = std::make_shared<const domain::TopologyCardSection>(std::move(sections[i]));
      held.sections.push_back(std::move(shared));
    }
    sections.clear();
  }
  if (of_type != nullptr && (held.interfaces || !held.sections.empty())) {
    of_type->interfaces = held.interfaces;
    of_type->sections = held.sections;
  }
  held.node = std::move(node);
  return held;
}

PatchHistory::HeldNode PatchHistory::Hold(domain::UnifiedGraphNode node) {
  Parts& latest = latest_[node.ID];
  Parts* of_type = node.ActorType.empty() ? nullptr : &by_type_[node.ActorType];
  HeldNode held = Share(std::move(node), &latest, of_type);
  latest.interfaces = held.interfaces;
  latest.sections = held.sections;
  return held;
}

PatchHistory::HeldGraph PatchHistory::HoldGraph(const domain::UnifiedGraph& graph, std::string version) {
  HeldGraph held;
  held.version_ = std::move(version);
  held.nodes_.reserve(graph.Nodes.size());
  for (const domain::UnifiedGraphNode& n : graph.Nodes) {
    auto latest = latest_.find(n.ID);
    Parts* of_type = n.ActorType.empty() ? nullptr : &by_type_[n.ActorType];
    held.nodes_.push_back(Share(n, latest == latest_.end() ? nullptr : &latest->second, of_type));
  }
  held.edges_ = graph.Edges;
  return held;
}

domain::UnifiedGraph PatchHistory::Whole(const HeldGraph& held) {
  domain::UnifiedGraph graph;
  graph.Version = held.version_;
  graph.Nodes.reserve(held.nodes_.size());
  for (const HeldNode& n : held.nodes_) graph.Nodes.push_back(Whole(n));
  graph.Edges = held.edges_;
  return graph;
}

domain::UnifiedGraphNode PatchHistory::Whole(const HeldNode& held) {
  domain::UnifiedGraphNode node = held.node;
  if (held.interfaces) node.Interfaces = *held.interfaces;
  if (node.Card) {
    node.Card->DetailSections.reserve(held.sections.size());
    for (const auto& section : held.sections) node.Card->DetailSections.push_back(*section);
  }
  return node;
}

void PatchHistory::Push(domain::GraphPatch patch) {
  HeldPatch held;
  held.epoch = patch.Epoch;
  held.timestamp = std::move(patch.Timestamp);
  held.added.reserve(patch.AddedNodes.size());
  for (domain::UnifiedGraphNode& n : patch.AddedNodes) held.added.push_back(Hold(std::move(n)));
  held.updated.reserve(patch.UpdatedNodes.size());
  for (domain::UnifiedGraphNode& n : patch.UpdatedNodes) held.updated.push_back(Hold(std::move(n)));
  for (const std::string& id : patch.RemovedNodes) latest_.erase(id);
  held.removed_nodes = std::move(patch.RemovedNodes);
  held.added_edges = std::move(patch.AddedEdges);
  held.removed_edges = std::move(patch.RemovedEdges);
  patches_.push_back(std::move(held));
}

void PatchHistory::PopFront() { patches_.pop_front(); }

std::deque<PatchHistory::HeldPatch>::const_iterator PatchHistory::FirstAfterIt(std::int32_t epoch) const {
  auto it = patches_.begin();
  while (it != patches_.end() && it->epoch <= epoch) ++it;
  return it;
}

std::optional<std::int32_t> PatchHistory::FirstAfter(std::int32_t epoch) const {
  auto it = FirstAfterIt(epoch);
  if (it == patches_.end()) return std::nullopt;
  return it->epoch;
}

std::vector<domain::TopologyHistoryEntry> PatchHistory::Entries() const {
  std::vector<domain::TopologyHistoryEntry> entries;
  entries.reserve(patches_.size());
  for (const HeldPatch& p : patches_) {
    domain::TopologyHistoryEntry e;
    e.Epoch = p.epoch;
    e.Timestamp = p.timestamp;
    e.ChangeCount = static_cast<std::int32_t>(p.added.size() + p.removed_nodes.size() + p.updated.size());
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<domain::GraphPatch> PatchHistory::After(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) {
    domain::GraphPatch p;
    p.Epoch = it->epoch;
    p.Timestamp = it->timestamp;
    p.AddedNodes.reserve(it->added.size());
    for (const HeldNode& n : it->added) p.AddedNodes.push_back(Whole(n));
    p.UpdatedNodes.reserve(it->updated.size());
    for (const HeldNode& n : it->updated) p.UpdatedNodes.push_back(Whole(n));
    p.RemovedNodes = it->removed_nodes;
    p.AddedEdges = it->added_edges;
    p.RemovedEdges = it->removed_edges;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<domain::GraphPatch> PatchHistory::ReducedAfter(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) {
    domain::GraphPatch p;
    p.Epoch = it->epoch;
    p.Timestamp = it->timestamp;
    p.RemovedNodes = it->removed_nodes;
    for (const HeldNode& n : it->added) {
      domain::UnifiedGraphNode id_only;
      id_only.ID = n.node.ID;
      p.AddedNodes.push_back(std::move(id_only));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quillnest::topology
