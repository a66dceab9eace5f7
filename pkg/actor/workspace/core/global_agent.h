// What the workspace gives the constructor of an agent it spawns itself (a
// global agent), and the constructor's shape; the program supplies the
// constructor with the workspace's options.
#pragma once

#include <functional>
#include <string>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/actor.h"

namespace quillnest::workspace {

// What the constructor of an agent the workspace spawns itself (a global
// agent) is given: no goal, no parent agent and no extra bundles.
struct GlobalAgentArgs {
  // The id the agent runs and keeps its state under, chosen by the spawn.
  std::string ActorID;
  std::string WorkspaceID;
  std::string AgentKind;
  std::string DisplayName;
  domain::ModelSlot Primary, Fast, Execution, Review, Summary;  // an absent slot is empty
  std::string PermissionMode;
};
// Builds a global agent; called by the runtime at spawn and at each restart.
using AgentFactory = std::function<wendrel::actor::ActorPtr(const GlobalAgentArgs&)>;

}  // namespace quillnest::workspace
