// The calls that end a workflow or pause all of it, and the agent list both
// read from the workspace (the workflows wing's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallWorkflowStop = "workflow_stop";
inline constexpr std::string_view kCallWorkflowPauseAll = "workflow_pause_all";
inline constexpr std::string_view kCallWorkflowStopMergeWorktree = "project.workflow_stop_merge_worktree";

// The failure texts of one caller of ListProjectAgents.
struct ListAgentsTexts {
  std::string_view failed;   // no call could be started
  std::string_view wrapped;  // "{}": the error reply
  std::string_view nil;      // an empty reply
  std::string_view typed;    // "{}": the type of a reply of another kind
};

// The agents of the agent's project, as "workspace.list_agents" answers
// within 5 s on the agent's lifecycle; the call is closed before returning.
zarvo::base::Result<std::vector<domain::AgentRef>> ListProjectAgents(const wendrel::actor::PureContextPtr& ctx,
                                                                     const wendrel::actor::RefPtr& workspace,
                                                                     const wendrel::actor::ClockPtr& clock,
                                                                     const ListAgentsTexts& texts);

}  // namespace quillnest::agent
