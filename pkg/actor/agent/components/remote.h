// The components' calls to other actors: the services and call ids they
// use, one call awaited within its deadline, and the lenient reading of a
// reply (the record itself, JSON bytes, or any value written as JSON).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/agent/context/replies.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/component.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::components {

inline constexpr std::string_view kWorkspaceService = "workspace";
inline constexpr std::string_view kAppManagerService = "appmanager";
inline constexpr std::string_view kCallWorkspaceComponentGet = "workspace.component_get";
inline constexpr std::string_view kCallWorkspaceListAgents = "workspace.list_agents";
inline constexpr std::string_view kCallAppManagerComponentGet = "appmanager.component_get";
inline constexpr std::string_view kCallAppManagerComponentList = "appmanager.component_list";
inline constexpr std::string_view kCallProjectComponentGet = "project.component_get";
inline constexpr std::string_view kCallProjectComponentList = "project.component_list";
inline constexpr std::string_view kCallProjectWorktreeEnter = "project.worktree_enter";
inline constexpr std::string_view kCallProjectWorktreeExit = "project.worktree_exit";
inline constexpr std::string_view kCallProjectWorktreeBindings = "project.worktree_agent_bindings";
inline constexpr std::string_view kLoadStateLoaded = "loaded";
inline constexpr std::string_view kPrefixAgentChat = "agent-chat:";

// Every call to another actor waits at most this long.
inline constexpr wendrel::concurrency::Duration kCallDeadline = std::chrono::seconds(15);

// Calls within the 15 s limit and lenient reply reading are shared with
// the prompt parts.
using context::CallWithin;
using context::DecodeReply;

// An asset's visual as a component visual; none when it has no field set.
std::optional<domain::ComponentVisual> VisualFromAsset(const std::optional<agentkit::CardVisual>& visual);

}  // namespace quillnest::agent::components
