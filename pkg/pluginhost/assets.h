// Plug-in panel asset bundles: the handler that serves a bundle under the
// plug-in's panel root, and the bootstrap script every HTML page of a
// bundle carries (the handshake with the host page, theme and locale
// updates, event suspension, file drops, and the panel's console lines
// passed to the host page once it has booted the panel).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "wendrel/gateway/http.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kErrMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kAllowAssetMethods = "GET, HEAD";

// "/" in front, cleaned lexically: "index.html" is "/index.html",
// "css/../app.css" is "/app.css".
std::string NormalizeAssetPath(std::string_view path);
// The page with the bootstrap script before its first real "</head>",
// "</body>" or "</html>" (outside comments and scripts), else at its end.
std::string InjectBridgeBootstrap(std::string_view page);
// The script element itself.
std::string_view BridgeBootstrapScript();
// Serves a copy of `bundle` (asset path to bytes); never changes after it
// is built, so it needs no lock.
wendrel::gateway::HttpHandler AssetsHandler(const std::map<std::string, std::string>& bundle);

}  // namespace quillnest::pluginhost
