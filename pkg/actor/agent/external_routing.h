// The routing of calls that leave the agent for an MCP server or a
// running app: "mcp.<server>.<tool>" and "app.<app>.<callable>" are run
// here, and the model's own direct "appmanager.invoke" has its plain JSON
// payload turned into bytes before it goes the ordinary way.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/actor/agent/app_tool_call.h"
#include "pkg/actor/agent/external_tool_call.h"
#include "pkg/actor/agent/mcp_tool_call.h"

namespace quillnest::agent {

struct ExternalRoute {
  const ServiceRefs* services = nullptr;
  KnownAppIDs* apps = nullptr;  // the turn's cache
  const TurnHooks* hooks = nullptr;
  std::string_view agent_id;
  std::string_view workspace_id;
  ToolCaller call_tool;  // the routing's call function
  wendrel::actor::Clock* clock = nullptr;
};

// The result of an MCP or app call, or of a direct invoke whose payload
// cannot be encoded; nullopt when the call goes the ordinary way (with a
// direct invoke's input rewritten).
std::optional<RoutedToolResult> RouteExternalCall(const Ctx& ctx, const ExternalRoute& route, PendingToolCall& call);

}  // namespace quillnest::agent
