// The folders a calling agent works in: its bound worktree alone when it
// has one, else its project's roots. Learnt at the time of the call from
// the workspace (which agent it is, in which project) and from the project
// (its worktree binding and roots), so a move into a worktree counts at
// once.
#pragma once

#include <string>
#include <vector>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agentroots {

// The roots of the agent the call's identity names (else the actor that
// made it). An error when they cannot be learnt: the callers then take the
// agent to have no roots, and every path lies outside them.
zarvo::base::Result<std::vector<std::string>> AgentRoots(const wendrel::actor::PureContextPtr& ctx);

}  // namespace quillnest::agentroots
