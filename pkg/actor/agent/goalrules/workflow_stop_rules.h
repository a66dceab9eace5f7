// The rules of ending a workflow that read only texts and lists: the
// refusals and failures of a stop, the map's owner-worktree stamp, which
// listed agents are the workflow's live children, and the step shown when
// the merge after a completed goal failed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kDeletionDeleting = "deleting";
inline constexpr std::string_view kOwnerWorktreeStampKey = "ownerWorktreeId";

inline constexpr std::string_view kErrStopNoWorkflow = "agent.workflow_stop: no active workflow";
inline constexpr std::string_view kErrStopNoProject = "agent.workflow_stop: project is unavailable";
inline constexpr std::string_view kErrStopNoWorkspace = "agent.workflow_stop: workspace is unavailable";
inline constexpr std::string_view kErrStopListFailed = "agent.workflow_stop: list agents failed";
inline constexpr std::string_view kErrStopList = "agent.workflow_stop: list agents: {}";
inline constexpr std::string_view kErrStopListNil = "agent.workflow_stop: list agents returned nil";
inline constexpr std::string_view kErrStopListType = "agent.workflow_stop: unexpected list agents response {}";
inline constexpr std::string_view kErrStopChildren =
    "agent.workflow_stop: {} workflow child agent(s) still exist: {}. Terminate each child before stopping: call "
    "workspace.agent_terminate with AgentActorId=<actorId above> and CallerAgentId={} (an agent_review-approved "
    "worker is already cleaned up; approve instead only if its output should be kept), then retry workflow_stop";
inline constexpr std::string_view kErrMergeFailed = "workflow_stop_merge_worktree failed";
inline constexpr std::string_view kErrMergeType = "unexpected merge response type {}";
inline constexpr std::string_view kErrStopCompleting =
    "agent.workflow_stop: completing workflow {} failed (workflow still active; resolve the cause and retry "
    "workflow_stop): {}";
inline constexpr std::string_view kErrCompleteMapFailed = "complete map failed";
inline constexpr std::string_view kErrStopMarkDone =
    "agent.workflow_stop: workflow {} merge succeeded but marking map done failed: {}";
inline constexpr std::string_view kErrAutoMergeNoProject = "project actor unavailable";
inline constexpr std::string_view kLogStopStampCleared =
    "agent.workflow_stop: merge reported an error but the map's ownerWorktreeId stamp is cleared; merge already "
    "landed, completing stop";
inline constexpr std::string_view kLogNormalizeFailed = "agent: normalize leftover waiting turn failed";
inline constexpr std::string_view kLogAutoMergeFailed =
    "agent: auto-merge worktree after goal completion failed; binding kept, resolve manually";

inline constexpr std::string_view kErrPauseAllNoWorkflow = "agent.workflow_pause_all: no active workflow";
inline constexpr std::string_view kErrPauseAllState = "agent.workflow_pause_all: owner turn state {}, want {}";
inline constexpr std::string_view kErrPauseAllNoWorkspace = "agent.workflow_pause_all: workspace is unavailable";
inline constexpr std::string_view kErrPauseAllListFailed = "agent.workflow_pause_all: list agents failed";
inline constexpr std::string_view kErrPauseAllList = "agent.workflow_pause_all: list agents: {}";
inline constexpr std::string_view kErrPauseAllListNil = "agent.workflow_pause_all: list agents returned nil";
inline constexpr std::string_view kErrPauseAllListType = "agent.workflow_pause_all: unexpected list agents response {}";
inline constexpr std::string_view kLogPauseAllNoRef = "agent.workflow_pause_all: child ref unavailable, skipping";
inline constexpr std::string_view kLogPauseAllRejected =
    "agent.workflow_pause_all: pause turn lifecycle rejected; record retains prior state";

// The "ownerWorktreeId" value of a card text's front matter (the text
// between a leading "---" and the next one) and whether the text has such a
// block; empty without the key.
std::pair<std::string, bool> OwnerWorktreeStampFromRaw(std::string_view raw);

// Whether a listed agent is a live child of `owner_id`: its parent is the
// owner and its removal is not under way.
bool LiveChildOf(const domain::AgentRef& agent, std::string_view owner_id);

// The refusal of a stop while `children` (the owner's live children) exist.
std::string WorkflowChildrenError(const std::vector<domain::AgentRef>& children, std::string_view owner_id);

// The text of the step shown when the merge after a completed goal failed.
std::string WorktreeMergeFailureText(std::string_view failure);

}  // namespace quillnest::agent::goalrules
