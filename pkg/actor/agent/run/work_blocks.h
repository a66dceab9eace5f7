// The hot context's work blocks: the goal block (the bound-task block for a
// goal bound to a task card), the workflow block and the task board, read
// from the agent's session and, within one 15 s budget per block, from the
// project. None reports an error; none is given where there is nothing to
// show.
#pragma once

#include <optional>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

// The goal block, or the bound-task block for a goal bound to a task card.
std::optional<domain::ContentBlock> BuildGoalBlock(AgentCore& core, const wendrel::actor::PureContextPtr& ctx);
// The goal, workflow and task-board blocks that are present, in that order.
std::vector<domain::ContentBlock> BuildWorkBlocks(AgentCore& core, const wendrel::actor::PureContextPtr& ctx);

}  // namespace quillnest::agent
