// The read-side queries of the memory graph: recall by layer, mixed and for
// the prompt, a node's neighbourhood, and communities. None changes the graph.
#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "pkg/actor/agent/memory/memory_graph.h"

namespace quillnest::agent::memory {

namespace {

struct Candidate {
  const Node* node;
  double score;
};

// Strongest first; equal scores by id ascending.
bool Better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.node->ID < b.node->ID;
}

}  // namespace

std::vector<Node> MemoryGraph::RecallLayerLocked(const NodeType* type, std::int64_t limit) const {
  std::int64_t budget = config_.MaxRecallBudget;
  if (limit > 0 && limit < budget) budget = limit;
  std::vector<Candidate> cands;
  for (const auto& [id, n] : nodes_) {
    if (n.MarkDeath || (type != nullptr && n.Type != *type)) continue;
    // Recency damps the score: a node last touched 1/TickDecayK ticks ago
    // counts half its energy.
    const std::int64_t age = std::max<std::int64_t>(tick_count_ - n.LastAccessTick, 0);
    cands.push_back({&n, n.Energy * (1 / (1 + static_cast<double>(age) * config_.TickDecayK))});
  }
  const auto keep = std::min<std::size_t>(cands.size(), static_cast<std::size_t>(budget));
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(), Better);
  std::vector<Node> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(*cands[i].node);
  return out;
}

std::optional<Node> MemoryGraph::RecallByID(const NodeID& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.MarkDeath) return std::nullopt;
  return it->second;
}

std::vector<Node> MemoryGraph::Recall(NodeType type, std::int64_t limit) const {
  std::shared_lock lock(mu_);
  return RecallLayerLocked(&type, limit);
}

std::vector<Node> MemoryGraph::RecallMixed(std::int64_t limit) const {
  std::shared_lock lock(mu_);
  return RecallLayerLocked(nullptr, limit);
}

Injection MemoryGraph::RecallInjection() const {
  std::shared_lock lock(mu_);
  const NodeType ontology = NodeType::kOntology;
  const NodeType experience = NodeType::kExperience;
  const NodeType session = NodeType::kSession;
  Injection out;
  out.Ontology = RecallLayerLocked(&ontology, config_.InjectOntologyCap);
  out.Experience = RecallLayerLocked(&experience, config_.InjectExperienceCap);
  out.Session = RecallLayerLocked(&session, config_.InjectSessionCap);

  // Widen the experience list with what recalled session nodes point at over
  // cross edges. The cap compared is the configured one, not the
  // budget-capped limit, so there is room only when the cap exceeds the
  // recall budget; a full list cannot grow, so the walk is skipped.
  const auto cap = static_cast<std::size_t>(config_.InjectExperienceCap);
  if (out.Experience.size() >= cap) return out;
  for (const Node& s : out.Session) {
    for (const Edge& e : edges_) {
      if (e.Type != EdgeType::kCross) continue;
      const Node* other = nullptr;
      auto in_experience = [&](const NodeID& id) -> const Node* {
        auto it = nodes_.find(id);
        return it != nodes_.end() && it->second.Type == NodeType::kExperience ? &it->second : nullptr;
      };
      if (e.From == s.ID) other = in_experience(e.To);
      if (other == nullptr && e.To == s.ID) other = in_experience(e.From);
      if (other == nullptr || other->MarkDeath || out.Experience.size() >= cap) continue;
      const bool present =
          std::any_of(out.Experience.begin(), out.Experience.end(), [&](const Node& n) { return n.ID == other->ID; });
      if (!present) out.Experience.push_back(*other);
    }
  }
  return out;
}

OneHop MemoryGraph::RecallOneHop(const NodeID& id) const {
  std::shared_lock lock(mu_);
  OneHop out;
  for (const Edge& e : edges_) {
    if (e.From != id && e.To != id) continue;
    out.Edges.push_back(e);
    const NodeID& other = e.From == id ? e.To : e.From;
    auto it = nodes_.find(other);
    if (it == nodes_.end() || it->second.MarkDeath) continue;
    const bool present = std::any_of(out.Nodes.begin(), out.Nodes.end(), [&](const Node& n) { return n.ID == other; });
    if (!present) out.Nodes.push_back(it->second);
  }
  std::sort(out.Nodes.begin(), out.Nodes.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });
  std::stable_sort(out.Edges.begin(), out.Edges.end(), [](const Edge& a, const Edge& b) {
    if (a.From != b.From) return a.From < b.From;
    return a.To < b.To;
  });
  return out;
}

std::vector<std::vector<NodeID>> MemoryGraph::Communities() const {
  std::shared_lock lock(mu_);
  std::vector<std::vector<NodeID>> out;
  if (nodes_.empty()) return out;
  // The node table is ordered by id, so vertex numbers follow id order, and
  // walks started in vertex order give components already ordered by their
  // smallest id.
  std::vector<const NodeID*> ids;
  std::unordered_map<std::string_view, std::size_t> vertex;
  ids.reserve(nodes_.size());
  vertex.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) {
    vertex.emplace(id, ids.size());
    ids.push_back(&id);
  }
  std::vector<std::vector<std::size_t>> adjacent(ids.size());
  for (const Edge& e : edges_) {
    auto f = vertex.find(e.From);
    auto t = vertex.find(e.To);
    if (f == vertex.end() || t == vertex.end()) continue;
    adjacent[f->second].push_back(t->second);
    adjacent[t->second].push_back(f->second);
  }
  std::vector<bool> reached(ids.size(), false);
  std::vector<std::size_t> queue;
  for (std::size_t start = 0; start < ids.size(); ++start) {
    if (reached[start]) continue;
    reached[start] = true;
    queue.assign(1, start);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (std::size_t next : adjacent[queue[head]]) {
        if (!reached[next]) {
          reached[next] = true;
          queue.push_back(next);
        }
      }
    }
    std::sort(queue.begin(), queue.end());
    std::vector<NodeID> component;
    component.reserve(queue.size());
    for (std::size_t v : queue) component.push_back(*ids[v]);
    out.push_back(std::move(component));
  }
  return out;
}

}  // namespace quillnest::agent::memory
