// Routing of MCP and app calls.
#include "pkg/actor/agent/external_routing.h"

#include <fmt/format.h>

namespace quillnest::agent {

// Sorts a call by its callable id in a fixed order: the direct app manager invoke, which gets only
// its input rewritten, then MCP ids, then ids with the "app." prefix. An id that fits none returns
// nullopt with the call unchanged. Missing services or hooks are replaced by empty static ones, so
// the runners can take references.
std::optional<RoutedToolResult> RouteExternalCall(const Ctx& ctx, const ExternalRoute& route, PendingToolCall& call) {
  static const ServiceRefs kNoServices;
  static const TurnHooks kNoHooks;
  const ServiceRefs& services = route.services ? *route.services : kNoServices;
  const TurnHooks& hooks = route.hooks ? *route.hooks : kNoHooks;
  if (call.CallableID == kAppManagerInvoke) {
    zarvo::base::Result<std::string> encoded = EncodeAppManagerInvokeInput(call.Input);
    if (!encoded) {
      return FailedResult(call, fmt::format(fmt::runtime(kFmtAppInvokeEncode), encoded.error().Text()));
    }
    call.Input = std::move(*encoded);
    return std::nullopt;
  }
  if (const std::optional<McpCallable> mcp = ParseMCPToolCallable(call.CallableID)) {
    return RunMCPToolCall(ctx, services, route.call_tool, hooks, *mcp, call);
  }
  if (!call.CallableID.starts_with("app.")) return std::nullopt;
  std::vector<std::string> known;
  // Without a cache or a clock the list stays empty and the id is parsed without known apps.
  if (route.apps && route.clock) known = route.apps->Get(ctx, services, *route.clock);
  const std::optional<AppCallable> app = ParseAppToolCallable(call.CallableID, known);
  if (!app) return std::nullopt;
  return RunAppToolCall(ctx, services, route.call_tool, hooks, route.agent_id, route.workspace_id, *app, call);
}

}  // namespace quillnest::agent
