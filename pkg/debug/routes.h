// Diagnostic HTTP routes under "/debug/" on the gateway, for developer tools
// and for a newly started copy of the program that talks to a running one.
// Every route answers only a local administrator: a loopback client that
// presents "Authorization: Bearer <access token>" whose roles include
// "admin"; anyone else gets 401 {"error":"unauthorized"} before anything
// else is looked at.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/auth/jwt.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/gateway/http.h"
#include "wendrel/gateway/server.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::gateway {
class Router;
}

namespace quillnest::debug {

inline constexpr std::string_view kRouteTopology = "/debug/topology";
inline constexpr std::string_view kRouteInvoke = "/debug/invoke";
inline constexpr std::string_view kRouteEvalJS = "/debug/eval-js";

// Runs a script in the desktop page and returns its JSON result.
using EvalJSFunc = std::function<zarvo::base::Result<zarvo::schema::Any>(const wendrel::concurrency::ContextPtr& ctx,
                                                                         const std::string& script)>;
// The process-wide page-script evaluator: installed by the desktop host when
// its window starts, empty in runtimes without a window. Safe from any
// thread.
void SetEvalJS(EvalJSFunc eval);

// What the routes need.
struct Deps {
  std::shared_ptr<wendrel::gateway::AppHost> App;
  // The current topology snapshot, or nothing when no provider is there.
  std::function<std::optional<zarvo::schema::Any>()> Topology;
  // Verifies the administrator's token.
  std::shared_ptr<const auth::Manager> Tokens;
};

// Whether `request` comes from a loopback address with an administrator's
// access token.
bool IsLocalAdmin(const wendrel::gateway::HttpRequest& request, const auth::Manager& tokens);

// Mounts the routes, each behind the access guard; patterns already taken
// stay as they are. The runtime's start-up calls this when the gateway is on.
void RegisterRoutes(wendrel::gateway::Router& router, Deps deps);

}  // namespace quillnest::debug
