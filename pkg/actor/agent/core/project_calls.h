// What the agent asks of its project: plan cards and workflow maps written
// and read, a bound task card's status, the review of a worker's changes
// (the worktree's clean check and the changeset freeze), and taking a map.
// Each call waits for the project's reply within its own limit (15 s, the
// freeze 10 s) on the agent's lifecycle; requests travel as JSON, which the
// project reads whatever record it decodes them into.
//
// The operations that address "the parent" go to the project actor that
// spawned the agent; the card reads of a workflow go to the service
// "project".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/core/worktree_check.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallWikiCreateCard = "project.wiki_create_card";
inline constexpr std::string_view kCallWikiEditCard = "project.wiki_edit_card";
inline constexpr std::string_view kCallWikiGetCard = "project.wiki_get_card";
inline constexpr std::string_view kCallWikiCreateMap = "project.wiki_create_map";
inline constexpr std::string_view kCallWikiListCards = "project.wiki_list_cards";
inline constexpr std::string_view kCallWikiSetTaskOutputs = "project.wiki_set_task_outputs";
inline constexpr std::string_view kCallWikiSetStatus = "project.wiki_set_status";
inline constexpr std::string_view kCallWikiFrontier = "project.wiki_frontier";
inline constexpr std::string_view kCallWikiSetMapOwner = "project.wiki_set_map_owner";
inline constexpr std::string_view kCallWorkflowCreateWorktree = "project.workflow_create_worktree";
inline constexpr std::string_view kCallWorktreeCleanCheck = "project.workflow_worktree_clean_check";
inline constexpr std::string_view kCallReviewChangesetFreeze = "project.review_changeset_freeze";
inline constexpr std::string_view kCallStampMutatingEffects = "workspace.stamp_workflow_mutating_effects";

inline constexpr std::string_view kErrNoParentProject = "no parent project actor";
inline constexpr std::string_view kErrNoPlanner = "no planner";
inline constexpr std::string_view kErrCreateMapType = "wiki_create_map returned unexpected type {}";
inline constexpr std::string_view kErrCleanCheckType = "worktree clean check returned unexpected type {}";

inline constexpr std::string_view kLogFreezeSkipped =
    "agent: skip review changeset freeze (no workflow worktree bound)";
inline constexpr std::string_view kLogFreezeFailed = "agent: trigger review changeset freeze failed";
inline constexpr std::string_view kLogCleanCheckNoParent =
    "agent: worktree clean check skipped, no parent project actor";
inline constexpr std::string_view kLogCleanCheckNoPlanner = "agent: worktree clean check skipped, no planner";
inline constexpr std::string_view kLogCleanCheckFailed = "agent: worktree clean check failed, treated as not clean";
inline constexpr std::string_view kLogCleanCheckType =
    "agent: worktree clean check returned unexpected type, treated as not clean";

// A request record as the JSON the project reads; "{}" when it cannot be
// written.
template <class T>
std::string ProjectRequestJSON(const T& v) {
  zarvo::base::Result<std::string> out = zarvo::transport::MarshalJSON(zarvo::schema::Any(v));
  return out ? *out : std::string("{}");
}

// The agent's actor id: the stored one, else its runtime id.
std::string AgentActorID(const wendrel::actor::PureContextPtr& ctx, std::string_view stored);

// One call to `target` within `limit`, the request written as JSON.
zarvo::base::Result<zarvo::schema::Any> CallProjectJSON(const wendrel::actor::PureContextPtr& ctx,
                                                        const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                        std::string json, const wendrel::actor::ClockPtr& clock,
                                                        wendrel::concurrency::Duration limit);

// ---- Addressed to the parent ----
zarvo::base::Status CallWikiCreateCard(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                       std::string_view raw, const wendrel::actor::ClockPtr& clock);
// A full replacement of the card's text.
zarvo::base::Status CallWikiEditCard(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                     std::string_view raw, const wendrel::actor::ClockPtr& clock);
// The id of the created map card.
zarvo::base::Result<std::string> CallWikiCreateMap(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                                   std::string_view destination, std::string_view notes,
                                                   const wendrel::actor::ClockPtr& clock);
zarvo::base::Status CallWikiSetStatus(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                      std::string_view status, std::string_view expected,
                                      const std::vector<std::string>& evidence, const wendrel::actor::ClockPtr& clock);
// Sent only for an agent whose workflow has a worktree; failures are logged.
void TriggerReviewChangesetFreeze(const wendrel::actor::PureContextPtr& ctx, std::string_view agent_id,
                                  std::string_view workflow_worktree_id, std::string_view task_card_id,
                                  const wendrel::actor::ClockPtr& clock);
// Whether the agent's worktree has no uncommitted changes. The check fails
// closed: no parent or planner, a failed call or a reply that is not a
// clean-check answer is unknown, which carries the cause in `error`.
WorktreeCheck CheckWorktreeClean(const wendrel::actor::PureContextPtr& ctx, std::string_view agent_id,
                                 const wendrel::actor::ClockPtr& clock);

}  // namespace quillnest::agent
