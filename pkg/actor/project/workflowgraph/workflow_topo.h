// A workflow map's topology graph: one node per member task card, one edge
// per declared dependency, and the data-flow bindings and map inputs that no
// card carries. Nodes and edges are rebuilt from the cards at every read;
// only the bindings, the inputs and a revision counter are stored, as one
// JSON line ("workflowTopo") in the map card's data block. Every save raises
// the revision by one and announces it as "graph_changed".
//
// Locks. Every read-modify-write of a card here holds that card's lock in
// the card store, and where several are involved they are taken in the
// order task card, include-append lock, map card; no lock is held while an
// event is emitted. A save holds the map card's lock from its read to its
// write, so two saves made under one expected revision cannot both succeed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/project_graph.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::cards {
class FSCardStore;
}  // namespace quillnest::cards

namespace quillnest::project::workflowgraph {

using zarvo::base::Result;
using zarvo::base::Status;

struct WorkflowTopoNode {
  std::string ID;
  std::string Status;
  std::vector<std::string> Tags;
  friend bool operator==(const WorkflowTopoNode&, const WorkflowTopoNode&) = default;
};

struct WorkflowTopoEdge {
  std::string From;  // the dependent task
  std::string To;    // the task it depends on; need not be a node
  std::string Kind;  // kEdgeDependsOn
  friend bool operator==(const WorkflowTopoEdge&, const WorkflowTopoEdge&) = default;
};

// One input of one task fed from another task's output, or from the map's
// own inputs (FromNode kMapSource).
struct WorkflowTopoBinding {
  std::string Node;
  std::string Input;
  std::string FromNode;
  std::string FromOutput;
  friend bool operator==(const WorkflowTopoBinding&, const WorkflowTopoBinding&) = default;
};

using TopoInputs = std::map<std::string, zarvo::schema::Any>;

struct WorkflowTopoGraph {
  std::vector<WorkflowTopoNode> Nodes;
  std::vector<WorkflowTopoEdge> Edges;
  std::vector<WorkflowTopoBinding> Bindings;
  TopoInputs Inputs;
};

// The stored record of one map; Rev 0 means there is none.
struct WfTopoCardData {
  std::vector<WorkflowTopoBinding> Bindings;
  TopoInputs Inputs;
  std::int64_t Rev = 0;
};

ZARVO_RECORD_DECLARE(WorkflowTopoNode);
ZARVO_RECORD_DECLARE(WorkflowTopoEdge);
ZARVO_RECORD_DECLARE(WorkflowTopoBinding);
ZARVO_RECORD_DECLARE(WorkflowTopoGraph);
ZARVO_RECORD_DECLARE(WfTopoCardData);

inline constexpr std::string_view kTopoKind = "workflow_topo";
inline constexpr std::string_view kTopoSchemaVersion = "workflow_topo.v1";
inline constexpr std::string_view kTopoDataKey = "workflowTopo";
inline constexpr std::string_view kEdgeDependsOn = "depends_on";
inline constexpr std::string_view kMapSource = "$map";
inline constexpr std::string_view kGraphChangedEvent = "graph_changed";
inline constexpr std::string_view kWorkflowCardType = "workflow";
inline constexpr std::string_view kTaskCardType = "task";

// A save refused because the record moved on since the caller loaded it;
// the failure wraps it ("... for <map>: expected "rev-3", got "rev-4"").
extern const zarvo::base::Error& ErrOptimisticLock;  // "workflow_topo: optimistic lock"

namespace msg {
inline constexpr std::string_view kOptimisticLock = "workflow_topo: optimistic lock";
inline constexpr std::string_view kOptimisticLockDetail = "{} for {}: expected {}, got {}";
inline constexpr std::string_view kGetMapCard = "workflow_topo: get map card {}: {}";
inline constexpr std::string_view kSaveMapCard = "workflow_topo: save map card {}: {}";
inline constexpr std::string_view kMarshalCardData = "marshal wfTopoCardData: {}";
inline constexpr std::string_view kMarshalGraph = "marshal workflow_topo graph: {}";
inline constexpr std::string_view kCycle = "workflow_topo: dependency cycle detected when setting deps for {}";
inline constexpr std::string_view kBindingEmptyInput = "workflow_topo: binding for node {} has empty Input";
inline constexpr std::string_view kBindingEmptyFromNode = "workflow_topo: binding (input {}) has empty FromNode";
inline constexpr std::string_view kBindingMapEmptyOutput =
    "workflow_topo: binding (input {} ← $map) has empty FromOutput";
inline constexpr std::string_view kBindingNotInDeps =
    "workflow_topo: binding input {} references FromNode {} which is not in depends_on";
inline constexpr std::string_view kBindingEmptyOutput = "workflow_topo: binding (input {} ← {}) has empty FromOutput";
inline constexpr std::string_view kLogAdopted =
    "workflow: adopted orphan task cards into map scope (created outside wiki_create_task_card)";
}  // namespace msg

// Receives "graph_changed" (event name, payload); its failure is ignored.
// An empty function sends nothing.
using GraphChangeEmitter = std::function<Status(std::string_view event, const zarvo::schema::Any& payload)>;

// The pure parts ---------------------------------------------------------------

// The stored record of a card: its "workflowTopo" text parsed, the empty
// record when it is missing, not text or unreadable.
WfTopoCardData ReadWfTopoCardData(const cards::CardRecord& card);
// "rev-<n>", or "" for n == 0.
std::string TopoRevisionString(std::int64_t rev);
std::string WfTopoRevisionFromCard(const cards::CardRecord& card);
// The card text with its "workflowTopo" line set to the record.
Result<std::string> WriteWfTopoCardData(std::string_view text, const std::vector<WorkflowTopoBinding>& bindings,
                                        const TopoInputs& inputs, std::int64_t rev);
// Checks bindings against a task's dependency list; the first finding fails.
Status ValidateBindings(const std::vector<std::string>& deps, const std::vector<WorkflowTopoBinding>& bindings);
// Replaces the bindings of `node` with `bindings` (an empty node taken as
// `node`; incomplete ones and repeats dropped).
void TopoSetNodeBindings(WorkflowTopoGraph& graph, std::string_view node,
                         const std::vector<WorkflowTopoBinding>& bindings);
bool TopoHasCycle(const WorkflowTopoGraph& graph);
// The targets of the "depends_on" edges from `id`, in edge order.
std::vector<std::string> TopoDependencies(const WorkflowTopoGraph& graph, std::string_view id);
// The envelope "project.graph_get" answers; `now` stamps both times.
Result<domain::ProjectGraphEnvelopeResp> BuildWfTopoEnvelope(std::string_view map_id, std::string_view revision,
                                                             const WorkflowTopoGraph& graph,
                                                             const zarvo::base::Time& now);

// The operations on a project's cards -------------------------------------------

// Checks a card text before an edited card is saved (id, text); empty:
// every text is saved.
using CardTextValidator = std::function<Status(std::string_view id, std::string_view text)>;

class Topology {
 public:
  Topology(std::shared_ptr<cards::FSCardStore> store, std::shared_ptr<wendrel::actor::Logger> logger,
           wendrel::actor::ClockPtr clock, CardTextValidator validate = {});

  struct Loaded {
    WorkflowTopoGraph graph;
    std::string revision;  // "" when the map has no record or cannot be read
  };

  // The graph as the cards give it now, with the stored bindings and inputs.
  Loaded Load(std::string_view map_id);
  // Adopts orphan task cards, then loads.
  WorkflowTopoGraph Reconcile(std::string_view map_id);
  // Adds the task cards naming the map as parent but missing from its
  // include list to that list; every failure is silent.
  void AdoptOrphanTaskCards(std::string_view map_id);
  // Stores the graph's bindings and inputs under the next revision; an
  // empty `expected` saves whatever is stored.
  Status Save(const GraphChangeEmitter& emit, std::string_view map_id, std::string_view expected,
              const WorkflowTopoGraph& graph);
  // Gives a map without a record rev 1; "" when the map cannot be read or
  // the record cannot be stored.
  std::string InitCardData(std::string_view map_id);
  // InitCardData, then announces the revision.
  void Init(const GraphChangeEmitter& emit, std::string_view map_id);
  // Stores a task's bindings (when given) under the next revision.
  Status SyncTaskCard(const GraphChangeEmitter& emit, std::string_view map_id, std::string_view task_id,
                      const std::vector<std::string>& deps, const std::vector<WorkflowTopoBinding>& bindings);
  // Replaces a task's dependencies and bindings in the graph and stores
  // it; refuses a cycle. The graph is handed back in every case.
  std::pair<WorkflowTopoGraph, Status> SyncTaskDeps(const GraphChangeEmitter& emit, std::string_view map_id,
                                                    std::string_view task_id, const std::vector<std::string>& deps,
                                                    const std::vector<WorkflowTopoBinding>& bindings);
  // Writes the graph's dependencies of a task into its card.
  Status ProjectToFrontmatter(std::string_view task_id, const WorkflowTopoGraph& graph);
  // After card `card_id` of map `map_id` was deleted: drops it from the
  // dependants' cards and from the include list and saves the record once.
  // A map without a record is left alone. True when the final save
  // succeeded.
  bool RemoveCardNode(const GraphChangeEmitter& emit, std::string_view map_id, std::string_view card_id);
  // Card edits leave the record alone: the graph shows them at its next
  // read. Always false.
  bool SyncCardMirror(std::string_view card_id);

  // Held by every read-modify-write of a map's include list.
  std::mutex& IncludeAppendMu() { return include_append_mu_; }
  cards::FSCardStore& Store() { return *store_; }

 private:
  // Load, reading the member cards from `listing` (a listing of the store
  // just taken) where it holds them and from the store otherwise.
  Loaded LoadFrom(std::string_view map_id, const std::vector<cards::CardRecord>* listing);
  // Adoption; answers the listing it took, when it took one.
  std::optional<std::vector<cards::CardRecord>> Adopt(std::string_view map_id);
  zarvo::base::Time Now() const;
  // The validator's finding on an edited card text; success without one.
  Status Validate(std::string_view id, std::string_view text) const;
  // Rewrites a card's depends_on list under its lock.
  Status WriteDependsOn(std::string_view task_id, const std::vector<std::string>& deps);

  const std::shared_ptr<cards::FSCardStore> store_;
  const std::shared_ptr<wendrel::actor::Logger> logger_;  // may be null
  const wendrel::actor::ClockPtr clock_;
  const CardTextValidator validate_;
  std::mutex include_append_mu_;
};

}  // namespace quillnest::project::workflowgraph
