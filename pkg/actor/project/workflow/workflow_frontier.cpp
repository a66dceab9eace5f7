// Map membership and the frontier over a map's reconciled graph.
#include "pkg/actor/project/workflow/workflow_frontier.h"

#include <unordered_map>
#include <unordered_set>

#include "pkg/actor/project/cards/cardstore_fs.h"
#include "pkg/actor/project/workflow/card_editors.h"

namespace quillnest::project::workflow {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kStatusDone = "done";
constexpr std::string_view kStatusBacklog = "backlog";
constexpr std::string_view kStatusTodo = "todo";

}  // namespace

// Joins two sources: the ids of the map's scope first, in their order, then the graph's nodes that
// the scope did not name. When the graph has no nodes the scope list goes back as read, repeats
// included.
std::vector<std::string> MapTaskIDs(Topology& topo, std::string_view map_id, const cards::CardRecord& map) {
  std::vector<std::string> ids = ScopeIncludeIDs(&map);
  const WorkflowTopoGraph graph = topo.Reconcile(map_id);
  if (graph.Nodes.empty()) return ids;
  std::vector<std::string> out;
  std::unordered_set<std::string> listed;
  for (std::string& id : ids) {
    if (listed.insert(id).second) out.push_back(std::move(id));
  }
  for (const WorkflowTopoNode& node : graph.Nodes) {
    if (node.ID.empty() || listed.contains(node.ID)) continue;
    // A node without a readable card is dropped, while ids from the scope are kept unchecked, so a
    // caller may still meet one whose card can't be read.
    if (!topo.Store().Get(node.ID)) continue;
    listed.insert(node.ID);
    out.push_back(node.ID);
  }
  return out;
}

// True for an empty list. A card that can't be read counts as not done, so a missing task holds
// back completion.
bool AllTaskCardsDone(Topology& topo, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Result<cards::CardRecord> card = topo.Store().Get(id);
    if (!card || card->Status != kStatusDone) return false;
  }
  return true;
}

std::vector<domain::FrontierTaskCard> ComputeFrontier(Topology& topo, std::string_view map_id,
                                                      const std::vector<std::string>& task_ids) {
  const WorkflowTopoGraph graph = topo.Reconcile(map_id);
  // An edge runs from the dependent card to the one it needs. The views point into graph.Edges, so
  // the graph has to outlive this table.
  std::unordered_map<std::string_view, std::vector<std::string_view>> deps;
  for (const WorkflowTopoEdge& e : graph.Edges) {
    if (e.Kind == kEdgeDependsOn) deps[e.From].push_back(e.To);
  }
  // Each card involved is read once; an unreadable one has the empty status.
  std::unordered_map<std::string, std::string> status;
  auto note = [&](const std::string& id) {
    if (status.contains(id)) return;
    Result<cards::CardRecord> card = topo.Store().Get(id);
    status.emplace(id, card ? card->Status : std::string());
  };
  for (const std::string& id : task_ids) note(id);
  for (const std::string& id : task_ids) {
    if (auto it = deps.find(id); it != deps.end()) {
      for (std::string_view to : it->second) note(std::string(to));
    }
  }
  std::vector<domain::FrontierTaskCard> out;
  for (const std::string& id : task_ids) {
    // The reference survives the later lookups: entries of an unordered_map keep their address
    // even when the table grows.
    const std::string& own = status[id];
    if (own != kStatusBacklog && own != kStatusTodo) continue;
    bool ready = true;
    if (auto it = deps.find(id); it != deps.end()) {
      for (std::string_view to : it->second) {
        // Dependencies outside task_ids count too, and an unreadable one blocks the task because
        // its empty status is not done.
        if (status[std::string(to)] != kStatusDone) {
          ready = false;
          break;
        }
      }
    }
    if (!ready) continue;
    // Read again for the title and tags, since only the status was kept; a card that has gone in
    // the meantime is left out.
    Result<cards::CardRecord> card = topo.Store().Get(id);
    if (!card) continue;
    out.push_back(domain::FrontierTaskCard{id, card->Title, own, card->Tags});
  }
  return out;
}

// An empty map id and an unreadable map are errors, whereas a map without tasks is an ordinary,
// empty answer.
Result<domain::WikiFrontierResp> HandleWikiFrontier(Topology& topo, const domain::WikiFrontierReq& req) {
  if (req.MapID.empty()) return zb::Fail(zb::Error(std::string(msg::kFrontierMapRequired)));
  Result<cards::CardRecord> map = topo.Store().Get(req.MapID);
  if (!map) return zb::Fail(zb::Error::Prefix(msg::kFrontierPrefix, map.error()));
  domain::WikiFrontierResp resp;
  const std::vector<std::string> ids = MapTaskIDs(topo, req.MapID, *map);
  if (ids.empty()) return resp;
  resp.TaskCards = ComputeFrontier(topo, req.MapID, ids);
  return resp;
}

}  // namespace quillnest::project::workflow
