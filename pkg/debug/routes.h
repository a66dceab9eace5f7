// Diagnostic HTTP routes under "/debug/" on the gateway, for developer tools
// and for a newly started copy of the program that talks to a running one:
// the topology, the schema manifest, calls, stopping the process, scripts in
// the desktop page, recorded diagnostics, agents and their turns, and the
// profiling endpoints (the command line, CPU profiles and symbol lookup;
// profiler.h).
// Every route answers only a local administrator: a loopback client that
// presents "Authorization: Bearer <access token>" whose role is "admin",
// read as every other route reads it (policy::TokenRole: the first role);
// anyone else gets 401 {"error":"unauthorized"} before anything else is
// looked at.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/auth/account_ledger.h"
#include "pkg/auth/jwt.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/gateway/http.h"
#include "wendrel/gateway/server.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::app {
class App;
}
namespace wendrel::gateway {
class Router;
}

namespace quillnest::debug {

inline constexpr std::string_view kRouteTopology = "/debug/topology";
inline constexpr std::string_view kRouteSchema = "/debug/schema";
inline constexpr std::string_view kRouteInvoke = "/debug/invoke";
inline constexpr std::string_view kRouteShutdown = "/debug/shutdown";
inline constexpr std::string_view kRouteEvalJS = "/debug/eval-js";
inline constexpr std::string_view kRouteProblems = "/debug/problems";
inline constexpr std::string_view kRouteAgents = "/debug/agents";
inline constexpr std::string_view kRouteTurns = "/debug/turns";
// The profiling index and everything below it.
inline constexpr std::string_view kRoutePprof = "/debug/pprof/";
// The user id of the tokens a new copy of the program (or a developer tool)
// issues itself to reach these routes: no account, so the account ledger is
// not asked about it.
inline constexpr std::string_view kLocalToolUserID = "debug";

// Runs a script in the desktop page and returns its JSON result.
using EvalJSFunc = std::function<zarvo::base::Result<zarvo::schema::Any>(const wendrel::concurrency::ContextPtr& ctx,
                                                                         const std::string& script)>;
// The process-wide page-script evaluator: installed by the desktop host when
// its window starts, empty in runtimes without a window. Safe from any
// thread.
void SetEvalJS(EvalJSFunc eval);

// What the routes need.
struct Deps {
  // Service lookup, the root, the actor tree and calls.
  std::shared_ptr<wendrel::gateway::AppHost> App;
  // The current topology snapshot, or nothing when no provider is there.
  std::function<std::optional<zarvo::schema::Any>()> Topology;
  // Verifies the administrator's token.
  std::shared_ptr<const auth::Manager> Tokens;
  // The accounts' standing: a token of an account passes only while the
  // account is active at the token's generation. Null: only tokens of
  // kLocalToolUserID pass.
  std::shared_ptr<const auth::AccountLedger> Accounts;
  // The container's own operations (ContainerDeps fills them from the
  // container; an empty one makes its route answer 500).
  // The type of the live actor `id`; empty when there is none.
  std::function<std::string(const wendrel::id::ActorID& id)> ActorType;
  // The whole manifest of the live actors, unfiltered by role.
  std::function<zarvo::base::Result<wendrel::schema::WendrelManifest>()> Manifest;
  // Stops the container.
  std::function<zarvo::base::Status(const wendrel::concurrency::ContextPtr& ctx)> Shutdown;
  // Ends the process with `code` once "/debug/shutdown" has answered (code
  // 0, 200 ms later) or failed (code 1, at once). Empty: standard output
  // and error are flushed and the process ends on the spot.
  std::function<void(int code)> Exit;
};

// Deps over a container, which must outlive the routes (it owns the
// gateway that serves them).
Deps ContainerDeps(wendrel::app::App& app, std::function<std::optional<zarvo::schema::Any>()> topology,
                   std::shared_ptr<const auth::Manager> tokens);

// The manifest reduced to what actors of type `actor_type` declare: their
// callables, projections and events in order, and the schemas those name.
wendrel::schema::WendrelManifest FilterManifestByType(std::string_view actor_type,
                                                      const wendrel::schema::WendrelManifest& manifest);

// Whether `request` comes from a loopback address with an administrator's
// access token: a token of kLocalToolUserID, or of an account `accounts`
// (when given) holds active at the token's generation.
bool IsLocalAdmin(const wendrel::gateway::HttpRequest& request, const auth::Manager& tokens,
                  const auth::AccountLedger* accounts = nullptr);

// Mounts the routes, each behind the access guard; patterns already taken
// stay as they are. The runtime's start-up calls this when the gateway is on.
void RegisterRoutes(wendrel::gateway::Router& router, Deps deps);

}  // namespace quillnest::debug
