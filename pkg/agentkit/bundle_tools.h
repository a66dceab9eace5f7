// Tools that exist because a bundle is mounted or because of an agent's
// kind, with their fixed specifications: the fork tools that spawn child
// agents, the three media tools, the eight debug tools and the kind tools,
// plus the callables a set of bundles grants and the child kind behind each
// fork tool.
//
// The functions taking bundle ids read the built-in cards (LoadCardAssets,
// parsed once per process) and return nothing when those fail to load. No
// shared mutable state: any thread may call them.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::agentkit {

// Where fork tools route: the workspace spawns the child agent.
inline constexpr std::string_view kForkCallableID = "workspace.agent_spawn_by_type";

// The callable ids the bundles' cards list, each once, in order of first
// appearance; ids without a card are skipped.
std::vector<std::string> CallableIDsForBundles(std::span<const std::string> bundle_ids);

// One fork tool per listed bundle with a fork declaration, in list order,
// internal fork tools left out; a bundle listed twice yields its tool twice.
std::vector<domain::ToolSpec> ForkToolSpecsFromBundles(std::span<const std::string> bundle_ids);

// Fork tool name to the kind of child it spawns, internal tools included.
std::map<std::string, std::string> ForkKindMapFromBundles(std::span<const std::string> bundle_ids);

// Whether a fork tool is driven by the system and never offered to the
// model ("fork_dream").
bool IsInternalForkTool(std::string_view tool_name);

// The media tool of each listed media bundle (image generation, image
// recognition, video generation), in list order.
std::vector<domain::ToolSpec> MediaToolSpecsFromBundles(std::span<const std::string> bundle_ids);

// The eight debug tools when the list holds the debug bundle, else none.
std::vector<domain::ToolSpec> DebugToolSpecsFromBundles(std::span<const std::string> bundle_ids);

// The tools an agent gets from its kind alone (only `Kind` is read): none
// for "dreamer"; the browser, thumbnail and skill tools for "coder"; the
// skill tool for every other kind.
std::vector<domain::ToolSpec> AutonomousToolsForKind(const domain::AgentKindConfig& config);

// The kind tools themselves.
domain::ToolSpec SkillUseTool();
domain::ToolSpec OpenGlobalBrowserTool();
domain::ToolSpec ShowPageThumbnailTool();

}  // namespace quillnest::agentkit
