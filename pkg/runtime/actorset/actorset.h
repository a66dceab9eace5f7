// The system actors started at every run, in their start order, with their
// spawn settings and the names each must come after. Every other actor is
// spawned later by one of these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/actor.h"

namespace quillnest::actorset {

inline constexpr std::string_view kSystemRole = "system";

struct ChildSpec {
  // The spawn name, and the key of the actor's id in the registry file.
  std::string Name;
  // Builds a new actor on every call; nothing is shared between two calls.
  wendrel::actor::ActorFactory Factory;
  // The actor must load and save its state (persist::Persistent); the root
  // actor refuses to start otherwise.
  bool RequirePersistent = false;
  std::string Role;
  // The actor's contexts carry a planner.
  bool Planner = false;
  // Names of this list that must be spawned and started before this one.
  std::vector<std::string> DependsOn;
};

// The 31 system actors with the system meta project enabled. The workspace
// ("workspace"), the user accounts service ("user"), the AI manager
// ("aimanager"), the file system ("filesystem"), the shell ("shell"), the
// notices ("toast"), the attention board ("workbench"), the interface
// manager ("interfacemanager"), the diagnostics service ("oracle") and the
// scheduler ("scheduler") are the real ones; every other service not built
// yet is a placeholder.
std::vector<ChildSpec> Default();
// The same, with `no_system_project` handed to the workspace actor.
std::vector<ChildSpec> DefaultSet(bool no_system_project);

// The type name of the stand-in of a service not built yet: an actor that
// registers nothing, so that start order and ids are already real.
std::string PlaceholderType(std::string_view name);

}  // namespace quillnest::actorset
