// Map membership and the frontier: which task cards belong to a workflow
// map, whether they are all done, and which are ready to start (unclaimed,
// with every dependency done), in the order of the map's include list and
// then of its graph's nodes.
//
// Reads take no locks: an answer reflects the cards as they were read, and
// a task claimed meanwhile is refused by the claim's own status check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cards/cardstore_data.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "zarvo/base/error.h"

namespace quillnest::project::workflowgraph {

namespace msg {
inline constexpr std::string_view kFrontierMapRequired = "project.wiki.frontier: MapId is required";
inline constexpr std::string_view kFrontierPrefix = "project.wiki.frontier";
}  // namespace msg

inline constexpr std::string_view kFrontierDescription =
    "Return the deterministic frontier for a workflow map: task cards that are unclaimed (status backlog/todo) and "
    "whose all depends_on dependencies are done.";

// The map's include ids (without repeats once the graph has nodes), then
// the graph's further readable nodes; reconciles the map first.
std::vector<std::string> MapTaskIDs(Topology& topo, std::string_view map_id, const cards::CardRecord& map);
// True when every card reads and is "done".
bool AllTaskCardsDone(Topology& topo, const std::vector<std::string>& ids);
// The ready tasks among `task_ids`, in their order.
std::vector<domain::FrontierTaskCard> ComputeFrontier(Topology& topo, std::string_view map_id,
                                                      const std::vector<std::string>& task_ids);
// "project.wiki_frontier".
Result<domain::WikiFrontierResp> HandleWikiFrontier(Topology& topo, const domain::WikiFrontierReq& req);

}  // namespace quillnest::project::workflowgraph
