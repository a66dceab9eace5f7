// One context read of the agent from another actor: a call through the
// planner under a 15 s limit derived from the actor's lifecycle, and the
// lenient reading of its reply (the record itself, JSON bytes, or any other
// value written as JSON). Every failure (no planner or target, a call
// error, the limit, an unreadable reply) is nothing found.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::cards {

inline constexpr wendrel::concurrency::Duration kReadDeadline = std::chrono::seconds(15);

// `clock` times the limit; null: the real clock.
template <class T>
std::optional<T> CallAndDecode(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::PlannerPtr& planner,
                               const wendrel::actor::RefPtr& target, std::string_view call_id,
                               const zarvo::schema::Any& payload, const wendrel::actor::ClockPtr& clock) {
  if (!ctx || !planner || !target) return std::nullopt;
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  const wendrel::actor::ClockPtr use = clock ? clock : wendrel::actor::RealClock();
  auto [limit, release] =
      wendrel::concurrency::WithTimeout(life ? life : wendrel::concurrency::Background(), kReadDeadline, *use);
  zarvo::base::Result<zarvo::schema::Any> reply = planner->Call(limit, target, call_id, payload).Await();
  release();
  if (!reply) return std::nullopt;
  if (const auto* typed = reply->Get<T>()) return *typed;
  std::string json;
  if (const auto* bytes = reply->Get<zarvo::schema::Bytes>()) {
    json = bytes->str();
  } else {
    zarvo::base::Result<std::string> written = zarvo::transport::MarshalJSON(*reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// The same call to the service named `service` of the actor's context.
template <class T>
std::optional<T> ReadFromService(const wendrel::actor::PureContextPtr& ctx, std::string_view service,
                                 std::string_view call_id, const zarvo::schema::Any& payload,
                                 const wendrel::actor::ClockPtr& clock) {
  if (!ctx) return std::nullopt;
  return CallAndDecode<T>(ctx, ctx->Planner(), ctx->LookupService(service), call_id, payload, clock);
}

}  // namespace quillnest::agent::cards
