// Sleep consolidation: a batch of merge, connect and promote instructions
// applied to the graph as one transaction, ending with the sweep of the
// nodes marked for death.
#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "pkg/actor/agent/memory/memory_graph.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::memory {

namespace {

constexpr std::string_view kFmtMergeNotFound = "sleep merge: target {} or mergee {} not found";
constexpr std::string_view kMergeSame = "sleep merge: target and mergee are the same node";
constexpr std::string_view kFmtMergeProtected = "sleep merge: mergee {} is a protected anchor and cannot be removed";
constexpr std::string_view kMergeEmpty = "sleep merge: Head and Content required for merge, got empty";
constexpr std::string_view kFmtPromoteNotFound = "sleep promote: node {} not found";
constexpr std::string_view kFmtPromoteTop = "sleep promote: node {} already at highest type";
constexpr std::string_view kPromoteHead = "sleep promote: Head required when promoting session to experience";
constexpr std::string_view kFmtUnknownAction = "sleep: unknown action {}";

std::optional<EdgeType> ParseEdgeType(std::string_view text) {
  const std::string lower = zarvo::base::ToLowerAscii(text);
  for (EdgeType t : {EdgeType::kPeer, EdgeType::kCross, EdgeType::kAntagonist}) {
    if (lower == EdgeTypeName(t)) return t;
  }
  return std::nullopt;
}

}  // namespace

zarvo::base::Status MemoryGraph::ApplyOneLocked(const SleepInstruction& in) {
  using zarvo::base::Errorf;
  using zarvo::base::Fail;
  if (in.Action == kActionMerge) {
    auto target = nodes_.find(in.TargetID);
    auto mergee = nodes_.find(in.MergeID);
    if (target == nodes_.end() || mergee == nodes_.end()) {
      return Fail(Errorf(kFmtMergeNotFound, in.TargetID, in.MergeID));
    }
    if (in.TargetID == in.MergeID) return Fail(std::string(kMergeSame));
    if (mergee->second.Protected) return Fail(Errorf(kFmtMergeProtected, in.MergeID));
    if (in.Head.empty() || in.Content.empty()) return Fail(std::string(kMergeEmpty));

    Node& t = target->second;
    t.Energy += mergee->second.Energy * config_.MergeEnergyTransfer;
    t.Head = in.Head;
    t.Label = in.Content;
    // Move the absorbed node's edges onto the target, then drop what became
    // a self-loop or a repeat. The rewritten edges are not checked against
    // the layer rules: the two nodes may lie in different layers.
    for (Edge& e : edges_) {
      if (e.From == in.MergeID) e.From = in.TargetID;
      if (e.To == in.MergeID) e.To = in.TargetID;
    }
    std::set<std::tuple<std::string_view, std::string_view, EdgeType>> seen;
    std::vector<Edge> kept;
    kept.reserve(edges_.size());
    for (const Edge& e : edges_) {
      if (e.From == e.To) continue;
      if (!seen.emplace(e.From, e.To, e.Type).second) continue;
      kept.push_back(e);  // a copy: `seen` points into edges_
    }
    edges_ = std::move(kept);
    nodes_.erase(mergee);
    return {};
  }
  if (in.Action == kActionConnect) {
    // A connect never fails: an edge the rules refuse is simply not added.
    auto type = ParseEdgeType(in.EdgeType);
    if (!type || in.TargetID == in.MergeID) return {};
    if (!nodes_.contains(in.TargetID) || !nodes_.contains(in.MergeID)) return {};
    (void)AddEdgeLocked(in.TargetID, in.MergeID, *type);
    return {};
  }
  if (in.Action == kActionPromote) {
    auto it = nodes_.find(in.TargetID);
    if (it == nodes_.end()) return Fail(Errorf(kFmtPromoteNotFound, in.TargetID));
    Node& n = it->second;
    if (n.Type >= NodeType::kOntology) return Fail(Errorf(kFmtPromoteTop, in.TargetID));
    if (n.Type == NodeType::kSession && in.Head.empty()) return Fail(std::string(kPromoteHead));
    if (!in.Head.empty()) n.Head = in.Head;
    if (!in.Content.empty()) n.Label = in.Content;
    n.Type = static_cast<NodeType>(static_cast<std::int64_t>(n.Type) + 1);
    return {};
  }
  return Fail(Errorf(kFmtUnknownAction, zarvo::base::Quote(in.Action)));
}

zarvo::base::Status MemoryGraph::ApplySleep(const std::vector<SleepInstruction>& batch) {
  std::unique_lock lock(mu_);
  NodeTable saved_nodes = nodes_;
  std::vector<Edge> saved_edges = edges_;
  for (const SleepInstruction& in : batch) {
    if (auto st = ApplyOneLocked(in); !st) {
      nodes_ = std::move(saved_nodes);
      edges_ = std::move(saved_edges);
      return st;
    }
  }
  std::erase_if(nodes_, [](const auto& entry) { return entry.second.MarkDeath; });
  std::erase_if(edges_, [&](const Edge& e) { return !nodes_.contains(e.From) || !nodes_.contains(e.To); });
  return {};
}

}  // namespace quillnest::agent::memory
