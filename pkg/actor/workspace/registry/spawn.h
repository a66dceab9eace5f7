// What the spawn of agent actors shares with the rest of the workspace: the
// readable form of a failed "project.spawn_agent" and the spawn's fixed
// texts and limits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/workspace/core/records.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

// How long a project may take to answer "project.spawn_agent".
inline constexpr std::chrono::seconds kProjectSpawnTimeout{15};

// The bundle a project of the app kind "dev-app" gives each of its agents.
inline constexpr std::string_view kPluginDevBundle = "builtin:bundle:plugin-dev";
inline constexpr std::string_view kCallProjectSpawnAgent = "project.spawn_agent";
inline constexpr std::string_view kCallAgentConfigure = "agent_configure";
inline constexpr std::string_view kCallAgentBindApp = "agent_bind_app";

// Tries at a free agent id before giving up.
inline constexpr int kAgentIDTries = 16;

// A cancelled call, an ended context or an end of stream read against the
// call's own context `call_ctx`: "timed out after 15s (project actor did not
// answer project.spawn_agent in time)" when it ran out of time, "cancelled
// (workspace lifecycle shutting down)" when it was cancelled, "target closed
// the call stream without a reply" for an end of stream otherwise; any other
// error, and a cancellation of a context still running, unchanged. The
// replacements do not wrap the call's error.
zarvo::base::Error ExplainSpawnFailure(const wendrel::concurrency::ContextPtr& call_ctx, const zarvo::base::Error& err);

}  // namespace quillnest::workspace
