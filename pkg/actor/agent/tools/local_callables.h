// The agent's own descriptions of callables its model may be offered: its
// interaction calls (goals, turn assessment, memory, plans), component
// management, the catalogue calls of the project, app and MCP services, the
// browser and SSH openers, and the project's worktree calls. Actors may
// register these without a description or parameters, or not be running at
// all; the registry a tool surface is built from is completed with these
// entries first, so that the model always reads what a tool does.
//
// An entry here adds no tool by itself: a tool exists only where a bundle or
// a component names its callable id. Each entry carries an effect class,
// because a tool without one is treated as changing things.
//
// Pure functions over constant tables, and one cache guarded by its own
// mutex: any thread may call them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/domain/gen/observation.h"

namespace quillnest::agent::tools {

using CallableRegistry = std::map<std::string, domain::CallableInterface>;

// The registry entry removed by the completion: the model reaches skills
// only through the skill tool the agent adds itself.
inline constexpr std::string_view kCallSkillUse = "skill_use";

// Adds the interaction calls that are absent (an existing entry is never
// changed), replaces the description and parameters of a "plan_submit"
// entry that has no "Title" parameter, adds the component, catalogue and
// opener calls that are absent and fills those registered bare (no
// description, no parameters) while keeping their effect class, service and
// layout, then removes "skill_use".
void EnsureLocalInteractionCallables(CallableRegistry& registry);

// Adds the project's worktree calls that are absent.
void EnsureWorktreeCallables(CallableRegistry& registry);

// Both, in the order callers must apply them.
void CompleteLocalCallables(CallableRegistry& registry);

// `base` completed by CompleteLocalCallables, as an immutable map shared by
// every caller that passes the same map: the completed map is built once
// per distinct `base` (the last one is kept, together with `base`, so a
// freed map's address can never be mistaken for it) and `base` itself is
// never changed. Null counts as an empty registry.
std::shared_ptr<const CallableRegistry> CompletedCallables(std::shared_ptr<const CallableRegistry> base);

}  // namespace quillnest::agent::tools
