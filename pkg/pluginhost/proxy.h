// The reverse proxy from a plug-in's panel route to the plug-in's own HTTP
// backend on the loopback interface. The answer is streamed: every piece the
// backend writes goes to the client at once, so event streams and chunked
// replies pass without buffering. The backend never sees the client's
// cookies or origin; it gets the host's token for the plug-in as
// "X-Zarvo-Gateway-Token" instead, whatever the client sent.
#pragma once

#include <string>
#include <string_view>

#include "wendrel/gateway/http.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kHeaderGatewayToken = "X-Zarvo-Gateway-Token";
inline constexpr std::string_view kErrBackendUnavailable = "plugin backend unavailable";

// A handler forwarding to "http://<addr>"; a backend that cannot be reached
// or fails before its answer's head is 502 "plugin backend unavailable".
wendrel::gateway::HttpHandler NewPluginProxy(std::string addr, std::string token);

}  // namespace quillnest::pluginhost
