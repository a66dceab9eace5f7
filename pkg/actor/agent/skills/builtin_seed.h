// The built-in components an agent carries without anybody mounting them:
// the bundles of its kind (and a chat card of the agent that made it, and
// its extra bundles) seeded into the mount lists, retired built-in card ids
// moved to their successors, bundles the kind no longer lists removed, and
// the display fields that the stored card references do not keep restored.
//
// The list operations are pure over components::MountLists and a
// descriptor lookup; the agent runs them through Components::EditLists on
// its owner lane during start-up (and the reconciliation at every turn
// start).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::agent::skills {

inline constexpr std::string_view kAgentChatPrefix = "agent-chat:";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kKindBundle = "bundle";

// Whether this is a development build (build channel "dev").
bool DevBuild();

// A card's descriptor; none when it does not resolve.
using DescribeFn = std::function<std::optional<domain::ComponentDescriptor>(std::string_view card_id)>;

// What the seeding reads of the agent.
struct SeedAgent {
  std::string kind;
  std::string parent_agent_id;  // empty for a top-level agent
  std::vector<std::string> extra_bundle_ids;
  bool dev_build = false;  // the build channel is "dev"
};

// The cards the agent must carry: the kind's default bundles in order (a
// duplicate stays), "agent-chat:" and the parent's id, the extra bundles.
// Read-only kinds get only their default bundles; dev-only bundles only
// development builds.
std::vector<std::string> BuiltinCardsToSeed(const domain::AgentKindConfig& config, const SeedAgent& agent);

// Retired ids replaced by their successors (dropped when the successor is
// present or has no built-in descriptor). The flag says whether any
// retired id was met.
std::pair<std::vector<domain::CardRef>, bool> MigrateRenamedCardRefs(std::vector<domain::CardRef> refs,
                                                                     const DescribeFn& builtin);
std::pair<std::vector<domain::AgentComponentMount>, bool> MigrateRenamedComponentMounts(
    std::vector<domain::AgentComponentMount> mounts, const std::string& now, const DescribeFn& builtin);

// Migration, then seeding; reports whether the lists changed (the caller
// raises the revision; nothing is saved here).
bool SeedBuiltinLists(components::MountLists& lists, const std::vector<std::string>& to_seed,
                      const std::vector<std::string>& extra_bundle_ids, const std::string& now,
                      const DescribeFn& describe, const DescribeFn& builtin,
                      const std::function<std::string()>& new_id);
// Removes seeded ("builtin") bundles the kind no longer lists. An empty
// kind removes nothing.
bool ReconcileBuiltinBundleLists(components::MountLists& lists, const domain::AgentKindConfig& config, bool dev_build,
                                 const DescribeFn& describe);
// Gives the mounts back their kind, title, icon and visual (and ids and
// times where missing).
bool RestoreMountMetadataLists(components::MountLists& lists, const std::string& now, const DescribeFn& describe);

}  // namespace quillnest::agent::skills
