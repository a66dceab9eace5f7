// An agent's long-lived associative memory: short texts held as nodes in
// three layers (session, experience, ontology) joined by typed, directed
// edges. Every node carries an energy that decays as the agent spends
// tokens — faster in crowded layers, slower for well-connected nodes, not at
// all for protected ones. A node that falls below the death floor is marked:
// it drops out of every recall at once and leaves the graph at the next
// successful sleep. The graph also measures how crowded each layer is and
// says when a sleep is due.
//
// Thread safety: one read-write lock (mu_) guards the node table, the edge
// list, the configuration and the tick count. Read-only operations hold it
// shared, mutating ones exclusively, each for its whole run; no operation
// calls another locking operation while holding it. Every node handed out is
// a copy, so callers keep results without the lock and can never change a
// stored node behind it (the role anchor is raised with Protect instead).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::persist {
class Persist;
}

namespace quillnest::agent::memory {

// The layer of a node. Values matter: adjacent layers differ by 1, and
// promotion adds 1. Any other value is a layer named "unknown".
enum class NodeType : std::int64_t {
  kSession = 0,
  kExperience = 1,
  kOntology = 2,
};

// The kind of an edge. Any other value is named "unknown".
enum class EdgeType : std::int64_t {
  kPeer = 0,        // both ends in one layer
  kCross = 1,       // ends in adjacent layers
  kAntagonist = 2,  // both ends in one layer; From drains To when touched
};

// "session", "experience", "ontology" or "unknown".
std::string_view NodeTypeName(NodeType t);
// "peer", "cross", "antagonist" or "unknown".
std::string_view EdgeTypeName(EdgeType t);

using NodeID = std::string;

struct Node {
  NodeID ID;
  NodeType Type = NodeType::kSession;
  std::string Label;        // the content
  std::string Head;         // a short headline (may be empty)
  std::int64_t Tokens = 0;  // the caller's estimate; never computed here
  double Energy = 0;        // never negative after decay
  double BaseEnergy = 0;    // kept and persisted, read by no operation
  double MinEnergy = 0;     // kept and persisted; decay uses the configuration's floor
  zarvo::base::Time CreatedAt;
  zarvo::base::Time AccessedAt;
  std::int64_t LastAccessTick = 0;
  bool MarkDeath = false;  // never cleared while the node stays in memory
  bool Protected = false;  // exempt from decay and from being merged away

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  NodeID From;
  NodeID To;
  EdgeType Type = EdgeType::kPeer;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// Tuning values. The constructor replaces each value outside its valid
// range by its default (see Normalize), so an all-zero configuration gives
// the defaults below; the two fields marked "kept when 0" accept 0 and keep
// it.
struct Config {
  double InitialEnergyBase = 0;               // 100: numerator of a new node's energy
  double InitialSuppressionK = 0;             // 0.1: damping per node already present
  double BaseDecayRate = 0;                   // 0.02: decay per tick at temperature 1 with no edges
  double TopologyProtectionK = 0;             // 1.0: slow-down per non-antagonist edge
  double OntologyImmunityFrac = 0;            // 0 (kept when 0): factor on ontology decay when above 0
  double ConnectionEnergy = 0;                // 5.0: read by no operation
  double NodeBaseEnergy = 0;                  // 10.0 (kept when 0): copied into new nodes
  double NodeMinEnergy = 0;                   // 0.5: death floor of decay
  double SiphonEnergy = 0;                    // 10.0: most energy one siphon moves from one antagonist
  std::int64_t MaxRecallBudget = 0;           // 20: most nodes one recall returns
  double MergeEnergyTransfer = 0;             // 0.8: share of a merged node's energy kept
  std::int64_t InjectOntologyCap = 0;         // 5
  std::int64_t InjectExperienceCap = 0;       // 8
  std::int64_t InjectSessionCap = 0;          // 7
  std::int64_t SessionPressureTarget = 0;     // 12
  std::int64_t SessionPressureHigh = 0;       // 24
  std::int64_t ExperiencePressureTarget = 0;  // 40
  std::int64_t ExperiencePressureHigh = 0;    // 50
  std::int64_t OntologyPressureTarget = 0;    // 12
  std::int64_t OntologyPressureHigh = 0;      // 16
  double SleepPressureThreshold = 0;          // 1.2
  double SessionBaseTemp = 0;                 // 1.5
  double SessionGrowthK = 0;                  // 0.02
  double ExperienceBaseTemp = 0;              // 1.0
  double ExperienceGrowthK = 0;               // 0.05
  double OntologyBaseTemp = 0;                // 0.5
  double OntologyGrowthK = 0;                 // 0.1
  double TickDecayK = 0;                      // 0.05: recency damping of recall scores
  std::int64_t TokenQuantum = 0;              // 1000: tokens per decay tick

  friend bool operator==(const Config&, const Config&) = default;
};

// One instruction of a sleep batch.
struct SleepInstruction {
  std::string Action;    // "merge", "connect" or "promote", exactly
  std::string TargetID;  // merged into / edge start / promoted
  std::string MergeID;   // absorbed by a merge / edge end
  std::string Head;
  std::string Content;
  std::string EdgeType;  // for "connect": "peer", "cross", "antagonist" (any case)
};

inline constexpr std::string_view kActionMerge = "merge";
inline constexpr std::string_view kActionConnect = "connect";
inline constexpr std::string_view kActionPromote = "promote";

// The three lists of the prompt's memory blocks.
struct Injection {
  std::vector<Node> Ontology;
  std::vector<Node> Experience;
  std::vector<Node> Session;
};

// A node taken out of the graph with every edge that touched it, as
// TakeNode leaves it to be put back.
struct TakenNode {
  Node node;
  std::vector<Edge> edges;
};

// A node's neighbourhood: live neighbours by id, and every edge touching it.
struct OneHop {
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
};

class MemoryGraph {
 public:
  // An empty graph at tick 0 with the configuration normalised.
  explicit MemoryGraph(const Config& config = {});
  MemoryGraph(const MemoryGraph&) = delete;
  MemoryGraph& operator=(const MemoryGraph&) = delete;

  // The configuration with every value outside its range replaced.
  static Config Normalize(Config c);

  // Nodes and edges ------------------------------------------------------
  // Creates a node (an empty id gets 32 random hexadecimal digits); nullopt
  // when the id is taken, and then nothing changes.
  std::optional<Node> AddNode(const NodeID& id, NodeType type, std::string label, std::string head,
                              std::int64_t tokens);
  // Updates label, head, tokens and the access stamps of an existing node
  // (not its layer, energy or flags), or creates it as AddNode does.
  Node UpsertNode(const NodeID& id, NodeType type, std::string label, std::string head, std::int64_t tokens);
  // Marks a node protected and sets its energy: how the agent raises its
  // role anchor after the upsert. False when the node is absent.
  bool Protect(const NodeID& id, double energy);
  // The node, marked or not.
  std::optional<Node> GetNode(const NodeID& id) const;
  // Deletes the node and every edge that touches it.
  bool RemoveNode(const NodeID& id);
  // RemoveNode that hands back what it removed, marked node or not;
  // nullopt when the node is absent.
  std::optional<TakenNode> TakeNode(const NodeID& id);
  // Puts a taken node back with its edges (at the end of the edge order),
  // each edge only while its other end is still there; false, and nothing
  // changes, when the id was taken again meanwhile.
  bool PutBack(TakenNode taken);
  // Validates and appends an edge; a peer edge then runs From's siphon.
  zarvo::base::Status AddEdge(const NodeID& from, const NodeID& to, EdgeType type);
  // Removes the first edge equal in all three fields.
  bool RemoveEdge(const NodeID& from, const NodeID& to, EdgeType type);
  // Refreshes the node's access stamps and runs its siphon.
  bool Touch(const NodeID& id);
  bool MarkForDeath(const NodeID& id);

  // Clock ------------------------------------------------------------------
  // One tick; it decays only when `decay` is set.
  void Tick(bool decay);
  // tokens / TokenQuantum decaying ticks, at least one, under one hold.
  void TickTokens(std::int64_t tokens);
  std::int64_t CurrentTick() const;
  double TickDecayK() const;
  Config GetConfig() const;

  // Views ------------------------------------------------------------------
  // The live nodes, in no particular order.
  std::vector<Node> Nodes() const;
  std::vector<Edge> Edges() const;
  // Marked nodes included.
  std::size_t NodeCount() const;
  std::size_t EdgeCount() const;
  // Live nodes per layer; all three layers always present.
  std::map<NodeType, std::int64_t> CountByLayer() const;
  bool IsSleepDue() const;
  // "session: count=0, stable_max=12, high=24, pressure=0.00; experience: ..."
  std::string LayerPressureSummary() const;

  // Recall (recall.cpp) ------------------------------------------------------
  // The live node, or nullopt when absent or marked.
  std::optional<Node> RecallByID(const NodeID& id) const;
  // Live nodes of one layer, best first; a limit in 1..MaxRecallBudget-1
  // narrows the budget.
  std::vector<Node> Recall(NodeType type, std::int64_t limit) const;
  std::vector<Node> RecallMixed(std::int64_t limit) const;
  // What enters the prompt: ontology, experience and session recalls at
  // their caps, experience widened over cross edges of recalled session
  // nodes while it has room.
  Injection RecallInjection() const;
  OneHop RecallOneHop(const NodeID& id) const;
  // Connected groups of all nodes (marked included) over all edges, each by
  // id ascending, ordered by their smallest id.
  std::vector<std::vector<NodeID>> Communities() const;

  // Consolidation (sleep.cpp) -------------------------------------------------
  // Applies the batch all or nothing; on success removes every marked node
  // and every edge left without one of its ends.
  zarvo::base::Status ApplySleep(const std::vector<SleepInstruction>& batch);

  // Card files and snapshot (card_files.cpp) -----------------------------------
  // Writes one Markdown card per node into `store`, removes cards of nodes
  // gone since, and returns the new manifest.
  zarvo::base::Result<std::string> CheckpointDadavaves(persist::Persist& store,
                                                       std::string_view previous_manifest) const;
  // Replaces the graph with the cards the manifest lists; unreadable or
  // mismatching cards are skipped.
  zarvo::base::Status RestoreDadavaves(persist::Persist& store, std::string_view manifest);
  // The whole graph as one JSON document.
  zarvo::base::Result<std::string> Snapshot() const;
  zarvo::base::Status Restore(std::string_view snapshot);

 private:
  using NodeTable = std::map<NodeID, Node, std::less<>>;

  // REQUIRES: mu_ held exclusively.
  Node& CreateLocked(const NodeID& id, NodeType type, std::string label, std::string head, std::int64_t tokens);
  zarvo::base::Status AddEdgeLocked(const NodeID& from, const NodeID& to, EdgeType type);
  void SiphonLocked(const NodeID& source);
  void DecayTicksLocked(std::int64_t ticks);
  zarvo::base::Status ApplyOneLocked(const SleepInstruction& in);
  // REQUIRES: mu_ held (either way).
  std::map<NodeType, std::int64_t> CountLiveLocked() const;
  double PressureSumLocked() const;
  std::vector<Node> RecallLayerLocked(const NodeType* type, std::int64_t limit) const;

  mutable std::shared_mutex mu_;
  Config config_;                // set by the constructor, never changed after
  NodeTable nodes_;              // guarded by mu_
  std::vector<Edge> edges_;      // guarded by mu_; insertion order matters
  std::int64_t tick_count_ = 0;  // guarded by mu_
};

// Deletes every card the manifest lists, then every other card the store
// lists. A manifest that does not parse or is not version 1 deletes nothing.
zarvo::base::Status DeleteDadavaves(persist::Persist& store, std::string_view manifest);

}  // namespace quillnest::agent::memory
