// What other code may use of the tool-server registry: its service name
// and call ids.
#pragma once

#include <string_view>

namespace quillnest::mcpmanager {

// Gives the names by which other actors reach the registry, as constants alone, so that including
// them brings in none of the registry's own types.
inline constexpr std::string_view kActorType = "mcpmanager";
inline constexpr std::string_view kServiceName = "mcp";
inline constexpr std::string_view kStorePrefix = "mcpmanager";

inline constexpr std::string_view kCallListServers = "mcp.list_servers";
inline constexpr std::string_view kCallAddServer = "mcp.add_server";
inline constexpr std::string_view kCallUpdateServer = "mcp.update_server";
inline constexpr std::string_view kCallRemoveServer = "mcp.remove_server";
inline constexpr std::string_view kCallConnect = "mcp.connect";
inline constexpr std::string_view kCallDisconnect = "mcp.disconnect";
inline constexpr std::string_view kCallCallTool = "mcp.call_tool";
inline constexpr std::string_view kCallDiscoverTools = "mcp.discover_tools";
// Registered with internal visibility, unlike the other eight calls, which are registered for
// administrators.
inline constexpr std::string_view kCallStatusChanged = "mcp.internal_server_status_changed";

// An event kind, not a call: OnStart registers it and HandleStatusChanged emits it.
inline constexpr std::string_view kEventServerStatus = "mcp.server_status";

}  // namespace quillnest::mcpmanager
