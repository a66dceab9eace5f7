// Assembling the unified graph from the actor list, the previous graph and
// the projected state of four kinds of actors: the workspace (its projects
// and agents), the AI manager (the names of its aggregator pools), every
// agent (its turn state) and every MCP instance (its server view).
//
// The graph holds one node per actor (after one placeholder node per parent
// that is not in the actor list) and a "child" edge from each parent;
// agents that the workspace lists under a parent agent hang under that
// agent with an "agent_child" edge instead, and every agent gets a "call"
// edge to every connected MCP server.
//
// Statuses, labels and details a projection no longer sets are kept from
// the previous graph: a node's Detail starts as the previous node's and is
// only added to.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/topology/actor_node.h"
#include "pkg/runtime/topology/readers.h"
#include "pkg/runtime/topology/shared_graph.h"
#include "wendrel/id/actor_id.h"

namespace wendrel::projection {
struct Snapshot;
}  // namespace wendrel::projection

namespace quillnest::topology {

class ManifestCache;
class WorkspaceListCache;

// Node and edge kinds and statuses.
inline constexpr std::string_view kNodeAgent = "agent";
inline constexpr std::string_view kNodeMcpServer = "mcp-server";
inline constexpr std::string_view kNodePlaceholder = "actor";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kEdgeChild = "child";
inline constexpr std::string_view kEdgeAgentChild = "agent_child";
inline constexpr std::string_view kEdgeCall = "call";

// What the assembly reads besides the actor list.
struct GraphInputs {
  wendrel::projection::Store* store = nullptr;    // none: no projection fills
  std::optional<wendrel::id::ActorID> workspace;  // set when the service is registered
  std::optional<wendrel::id::ActorID> aimanager;  // set when the service is registered
  ManifestCache* cache = nullptr;                 // the cards; none: nodes carry no card
  // The workspace's lists as kept between builds; none: decoded afresh.
  WorkspaceListCache* workspace_lists = nullptr;
  std::string version;  // the graph's Version stamp
};

// The node kind of an actor type.
std::string NodeKindOf(std::string_view actor_type);

// The graph of `actors`, `previous` supplying what projections no longer
// set. A node that comes out as it was in `previous` is the previous node
// object; the others' callables and card sections are shared with the
// actor list and the cache (shared_graph.h).
SharedGraph AssembleSharedGraph(const std::vector<ActorNode>& actors, const SharedGraph& previous,
                                const GraphInputs& inputs);
// The same graph, whole.
domain::UnifiedGraph AssembleGraph(const std::vector<ActorNode>& actors, const domain::UnifiedGraph& previous,
                                   const GraphInputs& inputs);

// The workspace's projected projects and agents, decoded once per build.
struct WorkspaceLists {
  std::vector<ProjectRef> projects;
  std::vector<domain::AgentRef> agents;
};
WorkspaceLists ReadWorkspaceLists(wendrel::projection::Store* store, const wendrel::id::ActorID& workspace);

// The workspace's lists kept between graph builds, so that a build costs in
// proportion to what the workspace changed: a build that finds the
// workspace's snapshot as it was last read (nothing published since) takes
// the kept lists as they are, and one that finds a new snapshot decodes
// only the rows that differ from the row at the same place in the snapshot
// it read last; the others are copied from the kept lists. Read gives what
// ReadWorkspaceLists would. Safe from any thread: `mu_` guards every member
// and is held over a whole Read; the lists handed out never change.
class WorkspaceListCache {
 public:
  std::shared_ptr<const WorkspaceLists> Read(wendrel::projection::Store* store, const wendrel::id::ActorID& workspace);

 private:
  std::mutex mu_;
  std::optional<wendrel::id::ActorID> workspace_;              // guarded by mu_
  std::shared_ptr<const wendrel::projection::Snapshot> read_;  // guarded by mu_: what lists_ was decoded from
  std::shared_ptr<const WorkspaceLists> lists_;                // guarded by mu_
  // For each element of read_'s project and agent lists, the index of its
  // record in lists_, or -1 when it decoded to nothing. Guarded by mu_.
  std::vector<int> project_rows_, agent_rows_;
};

// The steps of AssembleGraph, each leaving nodes it cannot fill as they are.
void FillFromWorkspaceProjection(std::vector<domain::UnifiedGraphNode>& nodes, const WorkspaceLists& workspace);
void FillFromAimanagerProjection(std::vector<domain::UnifiedGraphNode>& nodes, wendrel::projection::Store* store,
                                 const wendrel::id::ActorID& aimanager);
void FillFromAgentProjection(std::vector<domain::UnifiedGraphNode>& nodes, wendrel::projection::Store* store);
void FillFromMcpProjection(std::vector<domain::UnifiedGraphNode>& nodes, wendrel::projection::Store* store);
// Hangs every agent whose record names a parent agent present in the graph
// under that parent ("agent_child" edge in place of its "child" edge).
void RewireAgentChildEdges(std::vector<domain::UnifiedGraphNode>& nodes, std::vector<domain::UnifiedGraphEdge>& edges,
                           const std::vector<domain::AgentRef>& agents);
// One "call" edge from every agent to every server, both in ascending id
// order; none when either list is empty.
std::vector<domain::UnifiedGraphEdge> McpCallEdges(std::vector<std::string> agents, std::vector<std::string> servers);

}  // namespace quillnest::topology
