// The base configurations of the ten built-in agent kinds: the role prompt,
// default bundles, tools that run without asking, skills and turn limit the
// workspace seeds its kind records from and agents fall back to.
#pragma once

#include <vector>

#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::agentkit {

// The ten configurations in their fixed order (coder, reviewer, plugin,
// app-builder, explorer, general, dreamer, coordinator, worker, scout),
// built afresh on every call: callers may change what they receive. Fields
// not named by a kind stay empty. The coordinator mounts the
// coordinator-wearable bundle only in development builds.
std::vector<domain::AgentKindConfig> BaseKindConfigs();

// The same, with the build's development verdict given explicitly.
std::vector<domain::AgentKindConfig> BaseKindConfigs(bool dev_build);

}  // namespace quillnest::agentkit
