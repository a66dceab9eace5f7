// Unified graph assembly.
#include "pkg/runtime/topology/graph_build.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "pkg/runtime/topology/cards.h"
#include "pkg/runtime/topology/graph_diff.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {

namespace zs = zarvo::schema;
namespace wp = wendrel::projection;

namespace {

using NodeIndex = std::unordered_map<std::string, domain::UnifiedGraphNode*>;

// Maps node ids to pointers into `nodes`. The pointers hold only while the vector is neither
// resized nor reordered, so callers may change nodes through them but not add or remove any. Of
// two nodes with one id, the later wins.
NodeIndex IndexNodes(std::vector<domain::UnifiedGraphNode>& nodes) {
  NodeIndex index;
  for (auto& n : nodes) {
    if (!n.ID.empty()) index[n.ID] = &n;
  }
  return index;
}

// The status of a node that neither the previous graph nor a projection gives one. Agents start
// idle and MCP servers disconnected; other kinds count as running because they exist.
std::string DefaultStatusOf(std::string_view kind) {
  if (kind == kNodeAgent) return std::string(kStatusIdle);
  if (kind == kNodeMcpServer) return std::string(kStatusDisconnected);
  return std::string(kStatusRunning);
}

// A missing value and one of another type both come back as empty text, which the callers treat as
// nothing to apply.
std::string TextValue(const zs::Any& value) {
  const std::string* text = value.Get<std::string>();
  return text == nullptr ? std::string() : *text;
}

// A projected map of texts, whichever way the projection carries it.
std::map<std::string, std::string> TextMap(const zs::Any& value) {
  std::map<std::string, std::string> out;
  if (const auto* m = value.Get<std::map<std::string, std::string>>()) return *m;
  // The snapshot form may mix types, so fields that are not texts are dropped one by one instead
  // of failing the whole map.
  if (const auto* m = value.Get<wp::FieldSnapshot>()) {
    for (const auto& [k, v] : *m) {
      if (const std::string* s = v.Get<std::string>()) out[k] = *s;
    }
  }
  return out;
}

}  // namespace

// Two actor types have a node kind of their own; other types pass through unchanged, so a new type
// needs no entry here.
std::string NodeKindOf(std::string_view actor_type) {
  if (actor_type == kTypeAgent) return std::string(kNodeAgent);
  if (actor_type == kTypeMcpInstance) return std::string(kNodeMcpServer);
  return std::string(actor_type);
}

// Builds plain nodes and child edges from the actor list, lets the projections overwrite labels,
// statuses and details, and last attaches the shared parts. Status and label fall back to the
// previous graph, so a value that cannot be read this time does not flip back to its default.
SharedGraph AssembleSharedGraph(const std::vector<ActorNode>& actors, const SharedGraph& previous,
                                const GraphInputs& in) {
  // Keys and values refer into `previous`, which must therefore stay unchanged until the function
  // returns.
  std::unordered_map<std::string_view, const GraphNodePtr*> before;
  before.reserve(previous.Nodes.size());
  for (const GraphNodePtr& n : previous.Nodes) before[n->base.ID] = &n;
  auto previous_status = [&](const std::string& id, std::string_view fallback) {
    auto it = before.find(id);
    return it != before.end() && !(*it->second)->base.Status.empty() ? (*it->second)->base.Status
                                                                     : std::string(fallback);
  };

  // The nodes' fields are assembled first, without their parts; `origin`
  // names the actor each node stands for (none for a placeholder).
  std::vector<domain::UnifiedGraphNode> nodes;
  // Runs parallel to `nodes`: entry i belongs to node i. The fill steps below may edit nodes but
  // must not add, drop or reorder them, or cards would land on the wrong node.
  std::vector<const ActorNode*> origin;
  std::vector<domain::UnifiedGraphEdge> edges;
  std::set<std::string_view> known;
  for (const auto& a : actors) known.insert(a.ID);
  // A set, so that two actors "a" and "b" with the same absent parent "x" yield one placeholder
  // "x", and so that placeholders come in a stable order.
  std::set<std::string> missing_parents;
  for (const auto& a : actors) {
    if (!a.ParentID.empty() && !known.contains(a.ParentID)) missing_parents.insert(a.ParentID);
  }
  nodes.reserve(missing_parents.size() + actors.size());
  origin.reserve(missing_parents.size() + actors.size());
  for (const std::string& id : missing_parents) {
    // The placeholder gives the child edges of its children an existing start node. It has no
    // parent and no actor id, as nothing is known of it but its id.
    nodes.push_back({.ID = id,
                     .Kind = std::string(kNodePlaceholder),
                     .Label = std::string(kNodePlaceholder),
                     .Status = previous_status(id, kStatusRunning)});
    origin.push_back(nullptr);
  }

  for (const ActorNode& a : actors) {
    domain::UnifiedGraphNode node;
    node.ID = a.ID;
    node.Kind = NodeKindOf(a.Kind);
    node.ActorType = a.Kind;
    node.ActorID = a.ID;
    node.ParentID = a.ParentID;
    node.Status = previous_status(a.ID, DefaultStatusOf(node.Kind));
    auto prev = before.find(a.ID);
    const domain::UnifiedGraphNode* was = prev != before.end() ? &(*prev->second)->base : nullptr;
    if (was != nullptr) node.Detail = was->Detail;
    std::string label = ReadProjectionLabel(in.store, a);
    // The label is looked for in three places: the projection, then the previous node, then the
    // actor type. A previous label equal to the type is no real name, so it is not carried over.
    if (label.empty() && was != nullptr && !was->Label.empty() && was->Label != a.Kind) label = was->Label;
    node.Label = label.empty() ? a.Kind : label;
    nodes.push_back(std::move(node));
    origin.push_back(&a);
    if (!a.ParentID.empty()) {
      // An actor has one parent, so the child's id is enough to make the edge id unique and keep
      // it the same from one graph to the next.
      edges.push_back({.ID = "e:" + a.ID, .From = a.ParentID, .To = a.ID, .Kind = std::string(kEdgeChild)});
    }
  }

  // The order matters. Agent statuses must be filled before the rewiring, which copies them into
  // its edges, and MCP statuses before the call edges, which link connected servers only.
  if (in.store != nullptr) {
    std::shared_ptr<const WorkspaceLists> workspace;
    if (in.workspace) {
      // With a list cache the decoded lists are shared between assemblies; without one they are
      // decoded anew. Both ways give a shared pointer, so the code below need not tell them apart.
      workspace = in.workspace_lists != nullptr
                      ? in.workspace_lists->Read(in.store, *in.workspace)
                      : std::make_shared<const WorkspaceLists>(ReadWorkspaceLists(in.store, *in.workspace));
      FillFromWorkspaceProjection(nodes, *workspace);
    }
    if (in.aimanager) FillFromAimanagerProjection(nodes, in.store, *in.aimanager);
    FillFromAgentProjection(nodes, in.store);
    FillFromMcpProjection(nodes, in.store);
    // `workspace` is set under this same condition, so it is not null here.
    if (in.workspace) RewireAgentChildEdges(nodes, edges, workspace->agents);
  }

  SharedGraph graph;
  std::vector<std::string> agents, servers;
  for (const auto& n : nodes) {
    if (n.Kind == kNodeAgent) agents.push_back(n.ID);
    // Agents count in any status, servers only when connected, so a server that reports an error
    // loses its call edges in the next graph.
    if (n.Kind == kNodeMcpServer && n.Status == kStatusConnected) servers.push_back(n.ID);
  }
  for (auto& e : McpCallEdges(std::move(agents), std::move(servers))) edges.push_back(std::move(e));

  // The parts: an actor's callables are its type's list in the actor list,
  // its card the cache's sections of its type after a basic section of its
  // own. A node equal to the previous one is the previous object.
  graph.Nodes.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    GraphNode next;
    // From here on nodes[i] is moved from, so the id is read from `next`.
    next.base = std::move(nodes[i]);
    auto prev = before.find(next.base.ID);
    const GraphNode* was = prev != before.end() ? prev->second->get() : nullptr;
    if (const ActorNode* a = origin[i]) {
      // The node shares the type's list instead of copying it. Without callables `interfaces` is
      // left as it was constructed.
      if (!a->Callables.empty()) next.interfaces = a->Callables.Shared();
      if (in.cache != nullptr) {
        std::shared_ptr<const domain::TopologyCard> type =
            in.cache->TypeSectionsFor(a->Kind, a->Callables, a->Components, a->Events);
        // The card in the base is present but empty, marking that the node has one; its sections
        // are kept apart in `sections`, where they can be shared.
        next.base.Card.emplace();
        next.sections.reserve(type->DetailSections.size() + 1);
        // The basic section is the node's own; an equal one is kept, so
        // that the node's versions share it.
        domain::TopologyCardSection basic = BasicSection(a->ID, a->Label, a->Kind);
        // The front section is the basic one by construction, as it is pushed first. It is
        // compared by content, and on a match the old pointer is reused.
        if (was != nullptr && !was->sections.empty() && SameSection(*was->sections.front(), basic)) {
          next.sections.push_back(was->sections.front());
        } else {
          next.sections.push_back(std::make_shared<const domain::TopologyCardSection>(std::move(basic)));
        }
        // Tells the node's own leading section from those after it, which belong to the type.
        next.own_sections = 1;
        // Each pointer addresses one section but shares ownership of the whole type card, so the
        // section stays alive after the cache has dropped that card, without a copy.
        for (const domain::TopologyCardSection& s : type->DetailSections) next.sections.emplace_back(type, &s);
      }
    }
    if (was != nullptr && SameNode(*was, next)) {
      graph.Nodes.push_back(*prev->second);
    } else {
      graph.Nodes.push_back(std::make_shared<const GraphNode>(std::move(next)));
    }
  }
  graph.Edges = std::move(edges);
  graph.Version = in.version;
  return graph;
}

// The same assembly for callers with whole graphs: the previous graph is put into shared form, and
// the result is turned back into a whole one.
domain::UnifiedGraph AssembleGraph(const std::vector<ActorNode>& actors, const domain::UnifiedGraph& previous,
                                   const GraphInputs& in) {
  return WholeGraph(AssembleSharedGraph(actors, ShareGraph(previous), in));
}

// Reads and decodes both lists on each call, keeping nothing. The order in the braces must follow
// the members, projects first and then agents.
WorkspaceLists ReadWorkspaceLists(wp::Store* store, const wendrel::id::ActorID& workspace) {
  return {DecodeProjectRefs(ReadProjectionValue(store, workspace, kComponentMounts)),
          DecodeAgentRefs(ReadProjectionValue(store, workspace, kComponentAgents))};
}

namespace {

// The list value of one component of a shared snapshot; null when missing
// or not a list.
const wp::ValueList* ListIn(const wp::Snapshot* snapshot, std::string_view component) {
  if (snapshot == nullptr) return nullptr;
  auto view = snapshot->Fields.find(std::string(component));
  if (view == snapshot->Fields.end()) return nullptr;
  // A component's content sits one level down, under its value field. The returned pointer leads
  // into the snapshot and is valid only while the caller holds that snapshot.
  auto value = view->second.Fields.find(std::string(kComponentValue));
  return value == view->second.Fields.end() ? nullptr : value->second.Get<wp::ValueList>();
}

// Decodes `now` into `out` as DecodeList does, taking the record of an
// element equal to the one at the same place of `before` from `kept` (by
// `rows`, which it replaces with the rows of `now`).
template <class T>
void DecodeChangedRows(const wp::ValueList* now, const wp::ValueList* before, const std::vector<T>& kept,
                       std::vector<int>& rows, std::vector<T>& out) {
  // Entry i gives the place of element i in `out`, or -1 if it could not be decoded. Elements A,
  // bad, C give the rows 0, -1, 1 and the records A, C.
  std::vector<int> next;
  if (now != nullptr) {
    next.reserve(now->size());
    out.reserve(now->size());
    for (std::size_t i = 0; i < now->size(); ++i) {
      const zs::Any& element = (*now)[i];
      // Elements are matched by position, not by id. A change in place costs one decode, while an
      // insertion at the front shifts the rest, so the shifted elements are generally decoded
      // again.
      if (before != nullptr && i < before->size() && i < rows.size() && wp::DeepEqual(element, (*before)[i])) {
        const int at = rows[i];
        // An unchanged element that failed before would fail again, so its -1 is carried on
        // without another try. The new place is out.size(), since earlier rows may have gained or
        // lost records.
        next.push_back(at < 0 ? -1 : static_cast<int>(out.size()));
        if (at >= 0) out.push_back(kept[static_cast<std::size_t>(at)]);
        continue;
      }
      const wp::FieldSnapshot* fields = element.Get<wp::FieldSnapshot>();
      T record{};
      if (fields != nullptr && wp::ApplyTo(&record, *fields)) {
        next.push_back(static_cast<int>(out.size()));
        out.push_back(std::move(record));
      } else {
        next.push_back(-1);
      }
    }
  }
  // Replaced only now, because the loop still reads the old rows.
  rows = std::move(next);
}

}  // namespace

std::shared_ptr<const WorkspaceLists> WorkspaceListCache::Read(wp::Store* store,
                                                               const wendrel::id::ActorID& workspace) {
  // The snapshot is fetched before the lock is taken, so the store is not called while mu_ is
  // held.
  std::shared_ptr<const wp::Snapshot> now = store != nullptr ? store->GetShared(workspace) : nullptr;
  std::lock_guard lk(mu_);
  if (workspace_ != workspace) {
    // Another workspace: nothing kept applies.
    workspace_ = workspace;
    read_ = nullptr;
    lists_ = nullptr;
    project_rows_.clear();
    agent_rows_.clear();
  }
  // The same snapshot object means the same lists, so no element is compared. The null check
  // matters after a reset: a missing snapshot equals the null read_, yet there are no lists to
  // return.
  if (lists_ != nullptr && now == read_) return lists_;
  static const std::vector<ProjectRef> kNoProjects;
  static const std::vector<domain::AgentRef> kNoAgents;
  // A new object is filled rather than the old one changed, because earlier callers may still be
  // reading the lists they were given.
  auto next = std::make_shared<WorkspaceLists>();
  DecodeChangedRows(ListIn(now.get(), kComponentMounts), ListIn(read_.get(), kComponentMounts),
                    lists_ ? lists_->projects : kNoProjects, project_rows_, next->projects);
  DecodeChangedRows(ListIn(now.get(), kComponentAgents), ListIn(read_.get(), kComponentAgents),
                    lists_ ? lists_->agents : kNoAgents, agent_rows_, next->agents);
  // Must follow both decodes, which compare with the old snapshot and copy records out of the old
  // lists.
  read_ = std::move(now);
  lists_ = std::move(next);
  return lists_;
}

// Entries whose actor has no node are skipped. A project's name replaces the label outright,
// whereas an agent's display name is used only while the label is still the bare node kind, so a
// better label survives.
void FillFromWorkspaceProjection(std::vector<domain::UnifiedGraphNode>& nodes, const WorkspaceLists& workspace) {
  NodeIndex index = IndexNodes(nodes);
  for (const ProjectRef& p : workspace.projects) {
    auto it = index.find(p.ActorID);
    if (it == index.end()) continue;
    domain::UnifiedGraphNode& node = *it->second;
    if (!p.Name.empty()) node.Label = p.Name;
    node.Detail["mounts"] = p.Mounts;
    node.Detail["project_id"] = p.ActorID;
    if (!p.Path.empty()) node.Detail["root_path"] = p.Path;
  }
  for (const domain::AgentRef& a : workspace.agents) {
    auto it = index.find(a.ActorID);
    if (it == index.end()) continue;
    domain::UnifiedGraphNode& node = *it->second;
    if (node.Label == node.Kind && !a.DisplayName.empty()) node.Label = a.DisplayName;
    node.Detail["agent_kind"] = a.AgentKind;
    node.Detail["agent_spawn_name"] = a.ID;
    if (!a.ProjectID.empty()) node.Detail["project_id"] = a.ProjectID;
  }
}

void FillFromAimanagerProjection(std::vector<domain::UnifiedGraphNode>& nodes, wp::Store* store,
                                 const wendrel::id::ActorID& aimanager) {
  std::map<std::string, std::string> names = TextMap(ReadProjectionValue(store, aimanager, kComponentAggregatorNames));
  // No names to apply, so the walk over the nodes is spared.
  if (names.empty()) return;
  for (auto& n : nodes) {
    if (n.Kind != "aiaggregator") continue;
    auto it = names.find(n.ID);
    if (it != names.end() && !it->second.empty()) n.Label = it->second;
  }
}

void FillFromAgentProjection(std::vector<domain::UnifiedGraphNode>& nodes, wp::Store* store) {
  for (auto& n : nodes) {
    if (n.Kind != kNodeAgent) continue;
    auto id = ParseActorID(n.ID);
    if (!id) continue;
    std::string state = TextValue(ReadProjectionValue(store, *id, kComponentTurnState));
    // An empty state leaves the status that was carried over or defaulted during assembly.
    if (!state.empty()) n.Status = state;
    std::string pause = TextValue(ReadProjectionValue(store, *id, kComponentTurnPauseKind));
    if (!pause.empty()) n.Detail["pause_kind"] = pause;
  }
}

void FillFromMcpProjection(std::vector<domain::UnifiedGraphNode>& nodes, wp::Store* store) {
  for (auto& n : nodes) {
    if (n.Kind != kNodeMcpServer) continue;
    auto id = ParseActorID(n.ID);
    if (!id) continue;
    std::vector<McpServerView> views = DecodeMcpServerViews(ReadProjectionValue(store, *id, kComponentServerViews));
    if (views.empty()) continue;
    const McpServerView& v = views.front();
    if (!v.Name.empty()) n.Label = v.Name;
    // An error outranks the connection flag: a view that is connected but has an error text gets
    // the error status, while "connected" in the details still shows the raw flag.
    n.Status = !v.Status.Error.empty() ? std::string(kStatusError)
               : v.Status.Connected    ? std::string(kStatusConnected)
                                       : std::string(kStatusDisconnected);
    n.Detail["connected"] = v.Status.Connected;
    n.Detail["tool_count"] = v.Status.ToolCount;
    if (!v.Status.Error.empty()) n.Detail["error"] = v.Status.Error;
    if (!v.Transport.empty()) n.Detail["transport"] = v.Transport;
    n.Detail["enabled"] = v.Enabled;
  }
}

// Moves agents from their place in the actor tree under the agent that is their logical parent.
// For B with tree parent W and logical parent A, edge "e:B" from W goes, "ac:B" from A comes, and
// W is kept in B's details as the physical parent.
void RewireAgentChildEdges(std::vector<domain::UnifiedGraphNode>& nodes, std::vector<domain::UnifiedGraphEdge>& edges,
                           const std::vector<domain::AgentRef>& agents) {
  struct LogicalParent {
    std::string parent;
    std::string scope;
  };
  std::map<std::string, LogicalParent> logical;  // by child id, ascending
  for (const auto& a : agents) {
    if (!a.ActorID.empty() && !a.ParentAgentID.empty()) logical[a.ActorID] = {a.ParentAgentID, a.LifecycleScope};
  }
  if (logical.empty()) return;
  NodeIndex index = IndexNodes(nodes);
  std::set<std::string> rewired;
  std::vector<domain::UnifiedGraphEdge> agent_edges;
  for (const auto& [child, lp] : logical) {
    // An agent naming itself, or a pair with either node absent from the graph, keeps its tree
    // parent and its child edge.
    if (child == lp.parent || !index.contains(child) || !index.contains(lp.parent)) continue;
    domain::UnifiedGraphNode& node = *index[child];
    // Copied before the next line overwrites it, as the details below still need it.
    const std::string tree_parent = node.ParentID;
    node.ParentID = lp.parent;
    if (!lp.scope.empty()) node.Detail["lifecycle_scope"] = lp.scope;
    node.Detail["logical_parent_agent_id"] = lp.parent;
    if (!tree_parent.empty()) node.Detail["physical_parent_id"] = tree_parent;
    rewired.insert(child);
    agent_edges.push_back({.ID = "ac:" + child,
                           .From = lp.parent,
                           .To = child,
                           .Kind = std::string(kEdgeAgentChild),
                           .LifecycleScope = lp.scope,
                           .Status = node.Status});
  }
  // Only child edges that end at a rewired agent go. Those that start there stay, so the agent's
  // own children remain attached.
  std::erase_if(edges,
                [&](const domain::UnifiedGraphEdge& e) { return e.Kind == kEdgeChild && rewired.contains(e.To); });
  for (auto& e : agent_edges) edges.push_back(std::move(e));
}

// Links every given agent with every given server: 2 agents and 3 servers make 6 edges. The lists
// are taken by value so that they can be sorted here, which makes the edge order independent of
// the node order.
std::vector<domain::UnifiedGraphEdge> McpCallEdges(std::vector<std::string> agents, std::vector<std::string> servers) {
  std::vector<domain::UnifiedGraphEdge> edges;
  if (agents.empty() || servers.empty()) return edges;
  std::sort(agents.begin(), agents.end());
  std::sort(servers.begin(), servers.end());
  for (const auto& a : agents) {
    for (const auto& s : servers) {
      edges.push_back({.ID = "e:" + a + "\u2192" + s, .From = a, .To = s, .Kind = std::string(kEdgeCall)});
    }
  }
  return edges;
}

}  // namespace quillnest::topology
