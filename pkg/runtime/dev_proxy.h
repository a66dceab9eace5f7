// The development proxy: while the web UI is being developed, the gateway
// forwards every request that none of its own routes takes to the UI's
// development server instead of serving the built web files, so the page
// reloads from the developer's sources while it talks to the real back end.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "wendrel/actor/logger.h"
#include "wendrel/gateway/http.h"
#include "zarvo/base/error.h"

namespace quillnest::runtime {

// Where requests go: an "http" URL's host, port (80 when the URL names
// none) and base path, and the Host header the development server gets
// (the URL's authority as written).
struct DevProxyTarget {
  std::string host;
  std::string port;
  std::string base_path;   // "" or "/base/", raw (still escaped)
  std::string base_query;  // raw, without "?"
  std::string authority;
};

// Reads the development server's URL ("http://127.0.0.1:5173"). Only plain
// "http" is forwarded: a development server runs on the developer's own
// machine. Fails with the reason for anything else.
zarvo::base::Result<DevProxyTarget> ParseDevProxyURL(std::string_view url);

// The route's handler. Each request is forwarded on a task of its own with
// its method, the target's base path joined to its path, the target's query
// and its own, its headers and body; the headers that belong to one
// connection (Connection and what it names, Keep-Alive, Proxy-*, TE,
// Trailer, Transfer-Encoding, Upgrade) are not forwarded either way, the
// Host header names the target, and the client's address is appended to
// X-Forwarded-For. The whole answer is read, then returned with the
// server's status, headers and body. A failure (no connection, no answer
// within `timeout`) is logged as the warning "dev-proxy: request failed"
// with "method", "path" and "error", and answered with status 502 and the
// text "dev proxy: " and the error. WebSocket upgrades are not forwarded
// (502).
wendrel::gateway::HttpHandler DevProxyHandler(DevProxyTarget target, wendrel::actor::LogHook log,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace quillnest::runtime
