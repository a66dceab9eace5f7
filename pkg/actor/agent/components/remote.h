// The components' calls to other actors: the services and call ids they
// use, one call awaited within its deadline, and the lenient reading of a
// reply (the record itself, JSON bytes, or any value written as JSON).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/component.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::components {

inline constexpr std::string_view kWorkspaceService = "workspace";
inline constexpr std::string_view kAppManagerService = "appmanager";
inline constexpr std::string_view kCallWorkspaceComponentGet = "workspace.component_get";
inline constexpr std::string_view kCallWorkspaceListAgents = "workspace.list_agents";
inline constexpr std::string_view kCallAppManagerComponentGet = "appmanager.component_get";
inline constexpr std::string_view kCallAppManagerComponentList = "appmanager.component_list";
inline constexpr std::string_view kCallProjectComponentGet = "project.component_get";
inline constexpr std::string_view kCallProjectComponentList = "project.component_list";
inline constexpr std::string_view kCallProjectWorktreeEnter = "project.worktree_enter";
inline constexpr std::string_view kCallProjectWorktreeExit = "project.worktree_exit";
inline constexpr std::string_view kCallProjectWorktreeBindings = "project.worktree_agent_bindings";
inline constexpr std::string_view kLoadStateLoaded = "loaded";
inline constexpr std::string_view kPrefixAgentChat = "agent-chat:";

// Every call to another actor waits at most this long.
inline constexpr wendrel::concurrency::Duration kCallDeadline = std::chrono::seconds(15);

// The reply of one call, awaited within kCallDeadline of the clock (null:
// the real one); none without a planner or target, or when the call fails.
inline std::optional<zarvo::schema::Any> CallWithin(const wendrel::actor::PureContextPtr& ctx,
                                                    const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                    const zarvo::schema::Any& payload,
                                                    const wendrel::actor::ClockPtr& clock) {
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!planner || !target) return std::nullopt;
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  const wendrel::actor::ClockPtr use = clock ? clock : wendrel::actor::RealClock();
  auto [limit, release] =
      wendrel::concurrency::WithTimeout(life ? life : wendrel::concurrency::Background(), kCallDeadline, *use);
  zarvo::base::Result<zarvo::schema::Any> reply = planner->Call(limit, target, call_id, payload).Await();
  release();
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// A reply read as T: the record itself, JSON bytes, or any other value
// written as JSON and read back; none when it cannot be read.
template <class T>
std::optional<T> DecodeReply(const zarvo::schema::Any& reply) {
  if (const auto* typed = reply.Get<T>()) return *typed;
  std::string json;
  if (const auto* bytes = reply.Get<zarvo::schema::Bytes>()) {
    json = bytes->str();
  } else {
    zarvo::base::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// An asset's visual as a component visual; none when it has no field set.
std::optional<domain::ComponentVisual> VisualFromAsset(const std::optional<agentkit::CardVisual>& visual);

}  // namespace quillnest::agent::components
