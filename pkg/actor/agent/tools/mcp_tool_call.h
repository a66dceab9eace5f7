// Calls of the tools of external MCP servers: the callable id names the
// server and the tool, the arguments travel to the "mcp" service, the
// content items come back as the tool result text, and the first image the
// tool returned is shown to the model in an extra message, its caption
// fenced as outside content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/envvars/envvars.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kMcpService = "mcp";
inline constexpr std::string_view kMcpCallTool = "mcp.call_tool";
inline constexpr std::string_view kMcpImageMeta = "mcp_image";
inline constexpr std::string_view kMcpImageObservationEnv = envvars::kMcpImageObservation;
// Decoded images above this size are described, never shown.
inline constexpr std::size_t kMcpMaxObservationImageBytes = 4194304;

inline constexpr std::string_view kFmtMcpServiceMissing = "mcp service not available for {}";
inline constexpr std::string_view kFmtMcpBadArguments = "MCP tool {}: invalid arguments JSON: {}";
inline constexpr std::string_view kFmtMcpMarshal = "MCP tool {}: marshal request: {}";
inline constexpr std::string_view kFmtMcpImageAttached =
    "[image content block: type={}, {} base64 chars, attached in the following message]";
inline constexpr std::string_view kFmtMcpImage = "[image content block: type={}, {} base64 chars]";
inline constexpr std::string_view kFmtMcpImageObservation = "[mcp tool image: {}, {} bytes]";

struct McpCallable {
  std::string server;
  std::string tool;  // may hold dots
};
// "mcp.<server>.<tool>"; nullopt for any other id.
std::optional<McpCallable> ParseMCPToolCallable(std::string_view callable_id);

// The reply as the record, whatever form it came in; nullopt when it is
// none.
std::optional<domain::McpCallToolResp> DecodeMcpCallToolResp(const zarvo::schema::Any& reply);

// The content items as text; `observed` is the index of the image shown in
// the observation, -1 for none.
std::string McpRespTextAttached(const std::vector<domain::McpToolContent>& content, int observed);

// Whether the environment switches image observations off.
bool McpImageObservationDisabled();

struct McpObservation {
  int index = -1;
  std::optional<domain::ChatMessage> message;
};
// The first image of the reply as a user message, when it may be shown.
McpObservation McpImageObservation(const domain::McpCallToolResp& resp);

// Runs one MCP tool call through `call_tool`; every failure is an error
// result.
RoutedToolResult RunMCPToolCall(const Ctx& ctx, const ServiceRefs& services, const ToolCaller& call_tool,
                                const ToolExecutedHook& on_executed, const McpCallable& target,
                                const PendingToolCall& call);

}  // namespace quillnest::agent::tools
