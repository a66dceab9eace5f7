// What other code may use of the tool-server client instance: its call ids,
// its event kind and its component.
#pragma once

#include <string_view>

namespace quillnest::mcpinstance {

inline constexpr std::string_view kActorType = "mcpinstance";

inline constexpr std::string_view kCallStatus = "mcpinstance.status";
inline constexpr std::string_view kCallConnect = "mcpinstance.connect";
inline constexpr std::string_view kCallDisconnect = "mcpinstance.disconnect";
inline constexpr std::string_view kCallCallTool = "mcpinstance.call_tool";
inline constexpr std::string_view kCallTools = "mcpinstance.tools";
inline constexpr std::string_view kCallConfigure = "mcpinstance.configure";

// Emitted by each instance on every status change; the registry registers
// the kind as well, so the page subscribes through the service "mcp".
inline constexpr std::string_view kEventServerStatus = "mcp.server_status";
// What the instance tells its parent (the registry) on a status change.
inline constexpr std::string_view kCallParentStatusChanged = "mcp.internal_server_status_changed";

// The status error while the server, having lost the session (it
// restarted), gets a new one; the status says not connected meanwhile.
inline constexpr std::string_view kErrRenewing = "the server lost the session; starting a new one";
// The status error while the server cannot be reached under a standing
// session (its HTTP server went away; the cause): not connected meanwhile,
// connected again once it answers.
inline constexpr std::string_view kFmtUnreachable = "the server cannot be reached: {}";
// The status error after a lost session: each failed attempt to reconnect
// (attempt, most attempts, its cause), then the last word once they are
// spent (most attempts).
inline constexpr std::string_view kErrReconnectAttempt = "reconnect attempt {}/{} failed: {}";
inline constexpr std::string_view kErrReconnectGaveUp = "reconnect failed after {} attempts";

// The public component: a list of exactly one view, the server without its
// secrets (wire name "serverViews").
inline constexpr std::string_view kComponentServerViews = "ServerViews";

}  // namespace quillnest::mcpinstance
