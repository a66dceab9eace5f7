// The context reads' calls to other actors: the service names and call ids
// they use, one call awaited within its 15 s deadline, and the lenient
// reading of a reply (the record itself, JSON bytes, or any other value
// written as JSON and read back). Every failure reads as nothing found.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kServiceWorkspace = "workspace";
inline constexpr std::string_view kCallWorkspaceListAgents = "workspace.list_agents";
inline constexpr std::string_view kCallWorkspaceWikiGetCard = "workspace.wiki_get_card";
inline constexpr std::string_view kCallProjectInfo = "project.info";
inline constexpr std::string_view kCallProjectRead = "project.read";

// Every context read waits at most this long.
inline constexpr wendrel::concurrency::Duration kContextReadLimit = std::chrono::seconds(15);

inline constexpr std::string_view kErrNoPlannerOrTarget = "no planner or no target";

// The reply of one call, awaited within kContextReadLimit on `clock` (null:
// the real clock), or why there is none.
inline zarvo::base::Result<zarvo::schema::Any> CallForReply(const wendrel::actor::PureContextPtr& ctx,
                                                            const wendrel::actor::RefPtr& target,
                                                            std::string_view call_id, const zarvo::schema::Any& payload,
                                                            const wendrel::actor::ClockPtr& clock) {
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!planner || !target) return zarvo::base::Fail(zarvo::base::Error(std::string(kErrNoPlannerOrTarget)));
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  const wendrel::actor::ClockPtr use = clock ? clock : wendrel::actor::RealClock();
  auto [limit, release] =
      wendrel::concurrency::WithTimeout(life ? life : wendrel::concurrency::Background(), kContextReadLimit, *use);
  zarvo::base::Result<zarvo::schema::Any> reply = planner->Call(limit, target, call_id, payload).Await();
  release();
  return reply;
}

// The same with every failure as none.
inline std::optional<zarvo::schema::Any> CallWithin(const wendrel::actor::PureContextPtr& ctx,
                                                    const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                    const zarvo::schema::Any& payload,
                                                    const wendrel::actor::ClockPtr& clock) {
  zarvo::base::Result<zarvo::schema::Any> reply = CallForReply(ctx, target, call_id, payload, clock);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// A reply read as T; none when it cannot be read.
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

}  // namespace quillnest::agent::context
