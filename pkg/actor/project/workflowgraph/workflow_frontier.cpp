// Map membership and the frontier over a map's reconciled graph.
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"

namespace quillnest::project::workflowgraph {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kStatusDone = "done";
constexpr std::string_view kStatusBacklog = "backlog";
constexpr std::string_view kStatusTodo = "todo";

}  // namespace

namespace {

// The include ids without repeats, then every further node of the graph.
// A node stands for a member card that was read when the graph was loaded.
std::vector<std::string> TaskIDsOf(std::vector<std::string> include_ids, const WorkflowTopoGraph& graph) {
  if (graph.Nodes.empty()) return include_ids;
  // The usual map: every member read, none listed twice, none adopted.
  if (std::equal(include_ids.begin(), include_ids.end(), graph.Nodes.begin(), graph.Nodes.end(),
                 [](const std::string& id, const WorkflowTopoNode& n) { return id == n.ID; })) {
    return include_ids;
  }
  std::vector<std::string> out;
  out.reserve(include_ids.size() + graph.Nodes.size());
  std::unordered_set<std::string_view> listed;
  listed.reserve(include_ids.size() + graph.Nodes.size());
  for (const std::string& id : include_ids) {
    if (listed.insert(id).second) out.push_back(id);
  }
  for (const WorkflowTopoNode& node : graph.Nodes) {
    if (node.ID.empty() || !listed.insert(node.ID).second) continue;
    out.push_back(node.ID);
  }
  return out;
}

// The frontier over a graph just loaded: the statuses of its nodes are the
// ones their cards were read with, so only dependencies outside the map and
// the ready tasks' cards are read again.
std::vector<domain::FrontierTaskCard> FrontierOf(Topology& topo, const WorkflowTopoGraph& graph,
                                                 const std::vector<std::string>& task_ids) {
  // One slot per card involved: its status (empty for an unreadable card)
  // and, for a task, the slots of its dependencies. Views point into
  // `graph`, `task_ids` and `read`.
  struct Slot {
    std::string_view status;
    bool task = false;
    std::vector<std::size_t> deps;
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string_view, std::size_t> slot_of;
  std::deque<std::string> read;
  slots.reserve(graph.Nodes.size() + task_ids.size());
  slot_of.reserve(graph.Nodes.size() + task_ids.size());
  // Slot i is node i while no node id repeats (a loaded graph has none).
  bool nodes_first = true;
  for (const WorkflowTopoNode& n : graph.Nodes) {
    if (slot_of.emplace(n.ID, slots.size()).second) {
      slots.push_back({n.Status, false, {}});
    } else {
      nodes_first = false;
    }
  }
  auto slot = [&](std::string_view id) {
    if (auto it = slot_of.find(id); it != slot_of.end()) return it->second;
    Result<cards::CardRecord> card = topo.Store().Get(id);
    slots.push_back({read.emplace_back(card ? card->Status : std::string()), false, {}});
    slot_of.emplace(id, slots.size() - 1);
    return slots.size() - 1;
  };
  std::vector<std::size_t> task_slot;
  task_slot.reserve(task_ids.size());
  for (std::size_t i = 0; i < task_ids.size(); ++i) {
    // Task ids mostly follow the node order, whose slots are the first.
    const bool at_node = nodes_first && i < graph.Nodes.size() && graph.Nodes[i].ID == task_ids[i];
    task_slot.push_back(at_node ? i : slot(task_ids[i]));
    slots[task_slot.back()].task = true;
  }
  // A task's edges come one after another: its slot is looked up once.
  std::string_view from_id;
  std::optional<std::size_t> from;
  for (const WorkflowTopoEdge& e : graph.Edges) {
    if (e.Kind != kEdgeDependsOn) continue;
    if (!from || e.From != from_id) {
      from_id = e.From;
      auto it = slot_of.find(e.From);
      from = it == slot_of.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    if (!from || !slots[*from].task) continue;
    const std::size_t to = slot(e.To);
    slots[*from].deps.push_back(to);
  }
  std::vector<domain::FrontierTaskCard> out;
  for (std::size_t i = 0; i < task_ids.size(); ++i) {
    const Slot& s = slots[task_slot[i]];
    if (s.status != kStatusBacklog && s.status != kStatusTodo) continue;
    const bool ready =
        std::all_of(s.deps.begin(), s.deps.end(), [&](std::size_t d) { return slots[d].status == kStatusDone; });
    if (!ready) continue;
    Result<cards::CardRecord> card = topo.Store().Get(task_ids[i]);
    if (!card) continue;
    out.push_back(domain::FrontierTaskCard{task_ids[i], card->Title, std::string(s.status), card->Tags});
  }
  return out;
}

}  // namespace

std::vector<std::string> MapTaskIDs(Topology& topo, std::string_view map_id, const cards::CardRecord& map) {
  std::vector<std::string> ids = ScopeIncludeIDs(&map);
  return TaskIDsOf(std::move(ids), topo.Reconcile(map_id));
}

bool AllTaskCardsDone(Topology& topo, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Result<cards::CardRecord> card = topo.Store().Get(id);
    if (!card || card->Status != kStatusDone) return false;
  }
  return true;
}

std::vector<domain::FrontierTaskCard> ComputeFrontier(Topology& topo, std::string_view map_id,
                                                      const std::vector<std::string>& task_ids) {
  return FrontierOf(topo, topo.Reconcile(map_id), task_ids);
}

Result<domain::WikiFrontierResp> HandleWikiFrontier(Topology& topo, const domain::WikiFrontierReq& req) {
  if (req.MapID.empty()) return zb::Fail(zb::Error(std::string(msg::kFrontierMapRequired)));
  Result<cards::CardRecord> map = topo.Store().Get(req.MapID);
  if (!map) return zb::Fail(zb::Error::Prefix(msg::kFrontierPrefix, map.error()));
  domain::WikiFrontierResp resp;
  // The include ids are taken before the reconciliation, so tasks it adopts
  // are listed after them; one reconciled graph serves the ids and the
  // frontier.
  std::vector<std::string> include_ids = ScopeIncludeIDs(&*map);
  const WorkflowTopoGraph graph = topo.Reconcile(req.MapID);
  const std::vector<std::string> ids = TaskIDsOf(std::move(include_ids), graph);
  if (ids.empty()) return resp;
  resp.TaskCards = FrontierOf(topo, graph, ids);
  return resp;
}

}  // namespace quillnest::project::workflowgraph
