// The provider's history of patches, holding the graph's own node objects.
#include "pkg/runtime/topology/patch_history.h"

#include <utility>

namespace quillnest::topology {

void PatchHistory::Push(SharedPatch patch) { patches_.push_back(std::move(patch)); }

void PatchHistory::PopFront() { patches_.pop_front(); }

std::deque<SharedPatch>::const_iterator PatchHistory::FirstAfterIt(std::int32_t epoch) const {
  auto it = patches_.begin();
  while (it != patches_.end() && it->Epoch <= epoch) ++it;
  return it;
}

std::optional<std::int32_t> PatchHistory::FirstAfter(std::int32_t epoch) const {
  auto it = FirstAfterIt(epoch);
  if (it == patches_.end()) return std::nullopt;
  return it->Epoch;
}

std::vector<domain::TopologyHistoryEntry> PatchHistory::Entries() const {
  std::vector<domain::TopologyHistoryEntry> entries;
  entries.reserve(patches_.size());
  for (const SharedPatch& p : patches_) {
    domain::TopologyHistoryEntry e;
    e.Epoch = p.Epoch;
    e.Timestamp = p.Timestamp;
    e.ChangeCount = static_cast<std::int32_t>(p.AddedNodes.size() + p.RemovedNodes.size() + p.UpdatedNodes.size());
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<domain::GraphPatch> PatchHistory::After(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) out.push_back(WholePatch(*it));
  return out;
}

std::vector<domain::GraphPatch> PatchHistory::ReducedAfter(std::int32_t epoch) const {
  std::vector<domain::GraphPatch> out;
  for (auto it = FirstAfterIt(epoch); it != patches_.end(); ++it) {
    domain::GraphPatch p;
    p.Epoch = it->Epoch;
    p.Timestamp = it->Timestamp;
    p.RemovedNodes = it->RemovedNodes;
    for (const GraphNodePtr& n : it->AddedNodes) {
      domain::UnifiedGraphNode id_only;
      id_only.ID = n->base.ID;
      p.AddedNodes.push_back(std::move(id_only));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quillnest::topology
