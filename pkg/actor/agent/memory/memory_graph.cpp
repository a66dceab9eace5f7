// The memory graph's nodes, edges, clock, decay and pressure.
#include "pkg/actor/agent/memory/memory_graph.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace quillnest::agent::memory {

namespace {

// AddEdge's refusals, in the order they are checked.
constexpr std::string_view kFmtNodesNotFound = "memory: one or both nodes not found ({}, {})";
constexpr std::string_view kSelfLoop = "memory: self-loop not allowed";
constexpr std::string_view kFmtSameLayer = "memory: {} edge requires same layer ({}={}, {}={})";
constexpr std::string_view kFmtDifferingLayers = "memory: cross edge requires differing layers ({}={}, {}={})";
constexpr std::string_view kFmtAdjacentLayers = "memory: cross edge requires adjacent layers ({}={}, {}={}, gap={})";
constexpr std::string_view kFmtDuplicateEdge = "memory: duplicate {} edge {}->{}";

// A failing random source is a broken system, not a condition callers handle.
NodeID RandomID() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("memory: random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  NodeID id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// Maps a live count to 0..1. With target 12 and high 24, a count of 18 gives 6/12 = 0.5. The two
// early returns also protect the division: the last line is reached only when target < n < high.
double LayerPressure(std::int64_t n, std::int64_t target, std::int64_t high) {
  if (n <= target) return 0;
  if (n >= high) return 1;
  return static_cast<double>(n - target) / static_cast<double>(high - target);
}

// Gives the slot used by the three-element arrays in DecayTicksLocked; their initialisers must
// keep this order. A value outside the enum gives -1, which callers must test before indexing.
int LayerIndex(NodeType t) {
  switch (t) {
    case NodeType::kSession: return 0;
    case NodeType::kExperience: return 1;
    case NodeType::kOntology: return 2;
  }
  return -1;
}

}  // namespace

std::string_view NodeTypeName(NodeType t) {
  switch (t) {
    case NodeType::kSession: return "session";
    case NodeType::kExperience: return "experience";
    case NodeType::kOntology: return "ontology";
  }
  return "unknown";
}

std::string_view EdgeTypeName(EdgeType t) {
  switch (t) {
    case EdgeType::kPeer: return "peer";
    case EdgeType::kCross: return "cross";
    case EdgeType::kAntagonist: return "antagonist";
  }
  return "unknown";
}

// Replaces unusable settings with defaults, so the rest of the class can divide and compare
// without checking. For most fields zero counts as unset; the non_neg fields keep zero as a real
// choice.
Config MemoryGraph::Normalize(Config c) {
  auto pos = [](double& v, double def) {
    if (v <= 0) v = def;
  };
  auto non_neg = [](double& v, double def) {
    if (v < 0) v = def;
  };
  auto at_least_one = [](std::int64_t& v, std::int64_t def) {
    if (v < 1) v = def;
  };
  pos(c.InitialEnergyBase, 100);
  pos(c.InitialSuppressionK, 0.1);
  pos(c.BaseDecayRate, 0.02);
  pos(c.TopologyProtectionK, 1.0);
  // Zero stays zero and means that ontology nodes get no reduction of their decay rate.
  non_neg(c.OntologyImmunityFrac, 0);
  pos(c.ConnectionEnergy, 5.0);
  non_neg(c.NodeBaseEnergy, 10.0);
  pos(c.NodeMinEnergy, 0.5);
  pos(c.SiphonEnergy, 10.0);
  at_least_one(c.MaxRecallBudget, 20);
  pos(c.MergeEnergyTransfer, 0.8);
  at_least_one(c.InjectOntologyCap, 5);
  at_least_one(c.InjectExperienceCap, 8);
  at_least_one(c.InjectSessionCap, 7);
  at_least_one(c.SessionPressureTarget, 12);
  at_least_one(c.SessionPressureHigh, 24);
  at_least_one(c.ExperiencePressureTarget, 40);
  at_least_one(c.ExperiencePressureHigh, 50);
  at_least_one(c.OntologyPressureTarget, 12);
  at_least_one(c.OntologyPressureHigh, 16);
  pos(c.SleepPressureThreshold, 1.2);
  pos(c.SessionBaseTemp, 1.5);
  pos(c.SessionGrowthK, 0.02);
  pos(c.ExperienceBaseTemp, 1.0);
  pos(c.ExperienceGrowthK, 0.05);
  pos(c.OntologyBaseTemp, 0.5);
  pos(c.OntologyGrowthK, 0.1);
  pos(c.TickDecayK, 0.05);
  // Must be at least 1 because TickTokens divides by it.
  at_least_one(c.TokenQuantum, 1000);
  // Every high mark must lie above its target, or pressure would jump
  // straight from 0 to 1.
  if (c.SessionPressureHigh <= c.SessionPressureTarget) {
    c.SessionPressureHigh = std::max<std::int64_t>(24, 2 * c.SessionPressureTarget);
  }
  if (c.ExperiencePressureHigh <= c.ExperiencePressureTarget) {
    c.ExperiencePressureHigh = std::max<std::int64_t>(50, c.ExperiencePressureTarget + 10);
  }
  if (c.OntologyPressureHigh <= c.OntologyPressureTarget) {
    c.OntologyPressureHigh = std::max<std::int64_t>(16, c.OntologyPressureTarget + 4);
  }
  return c;
}

MemoryGraph::MemoryGraph(const Config& config) : config_(Normalize(config)) {}

// The caller must hold the exclusive lock and must have checked that a given id is not in use,
// since insert_or_assign would replace the existing node while its edges stayed.
Node& MemoryGraph::CreateLocked(const NodeID& id, NodeType type, std::string label, std::string head,
                                std::int64_t tokens) {
  Node n;
  n.ID = id.empty() ? RandomID() : id;
  n.Type = type;
  n.Label = std::move(label);
  n.Head = std::move(head);
  n.Tokens = tokens;
  // Each node already stored lowers the starting energy of the next. With the defaults 100 and
  // 0.1, the first node gets 100 and the eleventh gets 100 / (1 + 10 * 0.1) = 50. Nodes marked for
  // death count too.
  n.Energy = config_.InitialEnergyBase / (1 + static_cast<double>(nodes_.size()) * config_.InitialSuppressionK);
  n.BaseEnergy = config_.NodeBaseEnergy;
  n.MinEnergy = config_.NodeMinEnergy;
  n.CreatedAt = n.AccessedAt = zarvo::base::Time::Now();
  n.LastAccessTick = tick_count_;
  // A separate copy of the id, because the node that holds it is moved in the same call.
  NodeID key = n.ID;
  return nodes_.insert_or_assign(std::move(key), std::move(n)).first->second;
}

// Returns nullopt when the id exists, even if that node is marked for death. An empty id never
// collides here; it gets a random one.
std::optional<Node> MemoryGraph::AddNode(const NodeID& id, NodeType type, std::string label, std::string head,
                                         std::int64_t tokens) {
  std::unique_lock lock(mu_);
  if (!id.empty() && nodes_.contains(id)) return std::nullopt;
  return CreateLocked(id, type, std::move(label), std::move(head), tokens);
}

// An existing node gets new text, token count and access marks but keeps its type, energy,
// creation time and edges; the type argument matters only on creation. Unlike Touch, an update
// does not siphon.
Node MemoryGraph::UpsertNode(const NodeID& id, NodeType type, std::string label, std::string head,
                             std::int64_t tokens) {
  std::unique_lock lock(mu_);
  if (auto it = nodes_.find(id); !id.empty() && it != nodes_.end()) {
    Node& n = it->second;
    n.Label = std::move(label);
    n.Head = std::move(head);
    n.Tokens = tokens;
    n.AccessedAt = zarvo::base::Time::Now();
    n.LastAccessTick = tick_count_;
    return n;
  }
  return CreateLocked(id, type, std::move(label), std::move(head), tokens);
}

// Exempts the node from decay, so ticks no longer change the energy set here. Siphoning does not
// look at the flag and can still move energy.
bool MemoryGraph::Protect(const NodeID& id, double energy) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  it->second.Protected = true;
  it->second.Energy = energy;
  return true;
}

// Returns a copy, so the caller holds nothing that points into the map after the lock is released.
std::optional<Node> MemoryGraph::GetNode(const NodeID& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

bool MemoryGraph::RemoveNode(const NodeID& id) {
  std::unique_lock lock(mu_);
  if (nodes_.erase(id) == 0) return false;
  // Edges go with the node in the same locked step, so no reader sees an edge to a node that was
  // just removed.
  std::erase_if(edges_, [&](const Edge& e) { return e.From == id || e.To == id; });
  return true;
}

// Removes a node like RemoveNode but hands it back with its edges, so that PutBack can restore
// both.
std::optional<TakenNode> MemoryGraph::TakeNode(const NodeID& id) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  TakenNode taken{std::move(it->second), {}};
  nodes_.erase(it);
  std::erase_if(edges_, [&](const Edge& e) {
    // The predicate also collects: each edge it reports for removal is first copied into the
    // result.
    if (e.From != id && e.To != id) return false;
    taken.edges.push_back(e);
    return true;
  });
  return taken;
}

// Returns false and leaves the graph unchanged if the id has been taken again in the meantime.
bool MemoryGraph::PutBack(TakenNode taken) {
  std::unique_lock lock(mu_);
  // Copied first, because the node is moved from on the next line while the id is still needed for
  // the edges.
  const NodeID id = taken.node.ID;
  if (!nodes_.emplace(id, std::move(taken.node)).second) return false;
  for (Edge& e : taken.edges) {
    // The other end may have been removed since the node was taken; such an edge is dropped rather
    // than left dangling.
    if (nodes_.contains(e.From == id ? e.To : e.From)) edges_.push_back(std::move(e));
  }
  return true;
}

// Requires the exclusive lock. All checks come before the push, so a refused edge changes nothing.
// Peer and antagonist edges stay inside one layer; cross edges join neighbouring layers.
zarvo::base::Status MemoryGraph::AddEdgeLocked(const NodeID& from, const NodeID& to, EdgeType type) {
  using zarvo::base::Errorf;
  using zarvo::base::Fail;
  auto f = nodes_.find(from);
  auto t = nodes_.find(to);
  if (f == nodes_.end() || t == nodes_.end()) return Fail(Errorf(kFmtNodesNotFound, from, to));
  if (from == to) return Fail(std::string(kSelfLoop));
  const NodeType fl = f->second.Type;
  const NodeType tl = t->second.Type;
  if (type == EdgeType::kPeer || type == EdgeType::kAntagonist) {
    if (fl != tl) {
      return Fail(Errorf(kFmtSameLayer, EdgeTypeName(type), from, NodeTypeName(fl), to, NodeTypeName(tl)));
    }
  } else if (type == EdgeType::kCross) {
    if (fl == tl) return Fail(Errorf(kFmtDifferingLayers, from, NodeTypeName(fl), to, NodeTypeName(tl)));
    // Uses the numeric values of NodeType, so the enumerators must stay numbered in layer order
    // for the gap to mean distance.
    const std::int64_t gap = static_cast<std::int64_t>(fl) - static_cast<std::int64_t>(tl);
    if (gap != 1 && gap != -1) {
      return Fail(Errorf(kFmtAdjacentLayers, from, NodeTypeName(fl), to, NodeTypeName(tl), gap < 0 ? -gap : gap));
    }
  }
  // Direction and type are part of the identity: a->b and b->a can both exist, as can a peer and
  // an antagonist edge between the same two nodes.
  for (const Edge& e : edges_) {
    if (e.From == from && e.To == to && e.Type == type) {
      return Fail(Errorf(kFmtDuplicateEdge, EdgeTypeName(type), from, to));
    }
  }
  edges_.push_back({from, to, type});
  // A new peer link feeds its From node by drawing on that node's antagonists.
  if (type == EdgeType::kPeer) SiphonLocked(from);
  return {};
}

zarvo::base::Status MemoryGraph::AddEdge(const NodeID& from, const NodeID& to, EdgeType type) {
  std::unique_lock lock(mu_);
  return AddEdgeLocked(from, to, type);
}

// Direction and type must match exactly. Energy siphoned earlier is not given back.
bool MemoryGraph::RemoveEdge(const NodeID& from, const NodeID& to, EdgeType type) {
  std::unique_lock lock(mu_);
  auto it = std::find(edges_.begin(), edges_.end(), Edge{from, to, type});
  if (it == edges_.end()) return false;
  edges_.erase(it);
  return true;
}

// Moves energy from the targets of the source's outgoing antagonist edges to the source, so the
// sum over the nodes stays the same. Incoming antagonist edges have no effect. The caller must
// hold the exclusive lock.
void MemoryGraph::SiphonLocked(const NodeID& source) {
  auto s = nodes_.find(source);
  if (s == nodes_.end()) return;
  for (const Edge& e : edges_) {
    if (e.From != source || e.Type != EdgeType::kAntagonist) continue;
    auto t = nodes_.find(e.To);
    if (t == nodes_.end() || t->second.MarkDeath) continue;
    double amount = 0;
    // Takes no more than the target has: with SiphonEnergy 10, a target holding 4 gives 4.
    if (config_.SiphonEnergy > 0 && t->second.Energy > 0) amount = std::min(config_.SiphonEnergy, t->second.Energy);
    t->second.Energy -= amount;
    s->second.Energy += amount;
  }
}

// Marks an access, which also strengthens the node at the expense of its antagonists.
bool MemoryGraph::Touch(const NodeID& id) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  it->second.AccessedAt = zarvo::base::Time::Now();
  it->second.LastAccessTick = tick_count_;
  SiphonLocked(id);
  return true;
}

// Only sets a flag. The node stays in the map and in NodeCount, but Nodes, the layer counts and
// the pressure leave it out.
bool MemoryGraph::MarkForDeath(const NodeID& id) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  it->second.MarkDeath = true;
  return true;
}

// Runs the given number of decay steps under the exclusive lock, which the caller must hold. Nodes
// are only flagged here, never erased; that keeps the pointers and string views taken from the map
// below valid for the whole call.
void MemoryGraph::DecayTicksLocked(std::int64_t ticks) {
  // Edges do not change during the call, so each node's protecting degree
  // (its non-antagonist edges, either end) is counted once for all ticks.
  struct Slot {
    Node* node;
    int layer;
    double protection;  // 1 / (1 + degree * TopologyProtectionK)
  };
  std::vector<Slot> slots;
  slots.reserve(nodes_.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(nodes_.size());
  for (auto& [id, n] : nodes_) {
    index.emplace(id, slots.size());
    slots.push_back({&n, LayerIndex(n.Type), 0});
  }
  std::vector<std::int64_t> degree(slots.size(), 0);
  for (const Edge& e : edges_) {
    // Antagonist edges give no protection.
    if (e.Type == EdgeType::kAntagonist) continue;
    if (auto it = index.find(e.From); it != index.end()) ++degree[it->second];
    if (auto it = index.find(e.To); it != index.end()) ++degree[it->second];
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // With TopologyProtectionK at 1.0, a node with three protecting edges decays at 1 / (1 + 3) =
    // a quarter of its layer's rate.
    slots[i].protection = 1 / (1 + static_cast<double>(degree[i]) * config_.TopologyProtectionK);
  }
  const double base_temp[3] = {config_.SessionBaseTemp, config_.ExperienceBaseTemp, config_.OntologyBaseTemp};
  const double growth[3] = {config_.SessionGrowthK, config_.ExperienceGrowthK, config_.OntologyGrowthK};

  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    // The clock advances inside the loop, so a call for three ticks moves it by three.
    ++tick_count_;
    // Live counts are taken before any node of this tick is marked.
    std::int64_t live[3] = {0, 0, 0};
    for (const Slot& s : slots) {
      if (s.layer >= 0 && !s.node->MarkDeath) ++live[s.layer];
    }
    // Worked out anew each tick, since nodes marked in the previous tick lower the live count and
    // with it the rate.
    double rate_of_layer[3];
    for (int l = 0; l < 3; ++l) {
      // Crowded layers decay faster. With the defaults, ten live session nodes give (10 * 0.02 +
      // 1.5) * 0.02 = 0.034, a loss of 3.4 percent per tick before protection.
      rate_of_layer[l] = (static_cast<double>(live[l]) * growth[l] + base_temp[l]) * config_.BaseDecayRate;
    }
    for (const Slot& s : slots) {
      Node& n = *s.node;
      if (n.Energy <= 0 || n.Protected) continue;
      double rate = (s.layer >= 0 ? rate_of_layer[s.layer] : config_.BaseDecayRate) * s.protection;
      if (n.Type == NodeType::kOntology && config_.OntologyImmunityFrac > 0) rate *= config_.OntologyImmunityFrac;
      // The loss is a share of the current energy, capped so that a rate above 1 cannot push it
      // below zero.
      const double loss = std::min(rate * n.Energy, n.Energy);
      n.Energy -= loss;
      if (n.Energy < 0) n.Energy = 0;
      if (n.Energy < config_.NodeMinEnergy && !n.MarkDeath) n.MarkDeath = true;
    }
  }
}

// Without decay only the clock moves, and energies stay as they are.
void MemoryGraph::Tick(bool decay) {
  std::unique_lock lock(mu_);
  if (!decay) {
    ++tick_count_;
    return;
  }
  DecayTicksLocked(1);
}

void MemoryGraph::TickTokens(std::int64_t tokens) {
  std::unique_lock lock(mu_);
  // Counts whole quanta and drops the remainder: with a quantum of 1000, 2500 tokens give 2 ticks.
  // 300 tokens give 0, which the next line raises to 1, so every call decays at least once.
  std::int64_t ticks = tokens > 0 ? tokens / config_.TokenQuantum : 1;
  DecayTicksLocked(std::max<std::int64_t>(ticks, 1));
}

std::int64_t MemoryGraph::CurrentTick() const {
  std::shared_lock lock(mu_);
  return tick_count_;
}

double MemoryGraph::TickDecayK() const {
  std::shared_lock lock(mu_);
  return config_.TickDecayK;
}

Config MemoryGraph::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

// Copies of the nodes not marked for death, so the result can be shorter than NodeCount.
std::vector<Node> MemoryGraph::Nodes() const {
  std::shared_lock lock(mu_);
  std::vector<Node> out;
  for (const auto& [id, n] : nodes_) {
    if (!n.MarkDeath) out.push_back(n);
  }
  return out;
}

// Returns every stored edge, including those that touch nodes marked for death; callers that pair
// it with a node list must filter, as CompactSnapshot does.
std::vector<Edge> MemoryGraph::Edges() const {
  std::shared_lock lock(mu_);
  return edges_;
}

std::size_t MemoryGraph::NodeCount() const {
  std::shared_lock lock(mu_);
  return nodes_.size();
}

std::size_t MemoryGraph::EdgeCount() const {
  std::shared_lock lock(mu_);
  return edges_.size();
}

// Starts every layer at zero, so an empty layer still has an entry. The caller must hold the lock,
// shared or exclusive.
std::map<NodeType, std::int64_t> MemoryGraph::CountLiveLocked() const {
  std::map<NodeType, std::int64_t> counts{
      {NodeType::kSession, 0}, {NodeType::kExperience, 0}, {NodeType::kOntology, 0}};
  for (const auto& [id, n] : nodes_) {
    if (!n.MarkDeath) ++counts[n.Type];
  }
  return counts;
}

std::map<NodeType, std::int64_t> MemoryGraph::CountByLayer() const {
  std::shared_lock lock(mu_);
  return CountLiveLocked();
}

// Adds the three layer pressures, giving a value from 0 to 3.
double MemoryGraph::PressureSumLocked() const {
  auto counts = CountLiveLocked();
  const Config& c = config_;
  return LayerPressure(counts[NodeType::kSession], c.SessionPressureTarget, c.SessionPressureHigh) +
         LayerPressure(counts[NodeType::kExperience], c.ExperiencePressureTarget, c.ExperiencePressureHigh) +
         LayerPressure(counts[NodeType::kOntology], c.OntologyPressureTarget, c.OntologyPressureHigh);
}

// With the default threshold of 1.2, one full layer is not enough. 24 session nodes give 1.0, and
// 13 ontology nodes add (13 - 12) / (16 - 12) = 0.25, which together make sleep due.
bool MemoryGraph::IsSleepDue() const {
  std::shared_lock lock(mu_);
  return PressureSumLocked() >= config_.SleepPressureThreshold;
}

// StartDream puts this text into the dreamer's prompt. Eighteen session nodes with the default
// marks read "session: count=18, stable_max=12, high=24, pressure=0.50; ", and the separator
// follows the last layer too.
std::string MemoryGraph::LayerPressureSummary() const {
  std::shared_lock lock(mu_);
  // Calls the Locked helper rather than CountByLayer, which would take the same lock a second time
  // on this thread.
  auto counts = CountLiveLocked();
  const Config& c = config_;
  const struct {
    NodeType type;
    std::int64_t target;
    std::int64_t high;
  } layers[] = {{NodeType::kSession, c.SessionPressureTarget, c.SessionPressureHigh},
                {NodeType::kExperience, c.ExperiencePressureTarget, c.ExperiencePressureHigh},
                {NodeType::kOntology, c.OntologyPressureTarget, c.OntologyPressureHigh}};
  std::string out;
  for (const auto& l : layers) {
    const std::int64_t n = counts[l.type];
    fmt::format_to(std::back_inserter(out), "{}: count={}, stable_max={}, high={}, pressure={:.2f}; ",
                   NodeTypeName(l.type), n, l.target, l.high, LayerPressure(n, l.target, l.high));
  }
  return out;
}

}  // namespace quillnest::agent::memory
