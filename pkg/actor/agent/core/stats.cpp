// The usage statistics the agent reads: the session counters and the cost
// rates (see stats.h), and the calls the core answers itself.
#include "pkg/actor/agent/core/stats.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/core_calls.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// One limit covers both making the call and waiting for its value, since CallStats passes the same
// context to both.
constexpr auto kStatsCallTimeout = std::chrono::seconds(5);
constexpr auto kCostRateLifetime = std::chrono::seconds(300);

// The reply as `T`: itself, or re-encoded through JSON from another shape.
// The error names the step that failed: false for writing, true for reading.
template <class T>
zb::Result<T> DecodeReply(const zs::Any& reply, bool* reading) {
  *reading = false;
  // A reply that already holds a T is copied out without passing through JSON.
  if (const T* typed = reply.Get<T>()) return *typed;
  std::string json;
  // Bytes are taken as JSON text that is already written, so the marshal step is skipped and a
  // failure on them is reported as a reading failure.
  if (const zs::Bytes* bytes = reply.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return zb::Fail(written.error());
    json = std::move(*written);
  }
  *reading = true;
  T out{};
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

// Calls `call_id` on `target` within five seconds of the actor's life and
// waits for its final value.
zb::Result<zs::Any> CallStats(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                              const zs::Any& payload, wa::Clock& clock) {
  // An actor context without a lifecycle falls back to the background context, so the timeout
  // alone then ends the call.
  wc::ContextPtr life = ctx->Lifecycle();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kStatsCallTimeout, clock);
  // The lambda gathers the early returns into one value, so that release() below runs after a
  // failed call as well as after a finished one.
  zb::Result<zs::Any> out = [&]() -> zb::Result<zs::Any> {
    zb::Result<wa::CallPtr> call = target->Invoke(limit, call_id, payload);
    if (!call) return zb::Fail(call.error());
    // A successful result can still hold a null call; it becomes an error here because the next
    // line dereferences it.
    if (!*call) return zb::Fail(zb::Error("call not made"));
    return (*call)->Final(limit);
  }();
  release();
  return out;
}

// The format arrives as a run-time value, so fmt cannot check it while compiling: each text passed
// here must have a single "{}" for the cause, whose error stays wrapped inside the new one.
zb::Error StatsWrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

llmclient::CostRate RateOf(const domain::AIStatsCostRate& r) {
  llmclient::CostRate out;
  out.input = r.CostInput;
  out.output = r.CostOutput;
  out.cache_read = r.CostCacheRead;
  out.cache_write = r.CostCacheWrite;
  for (const domain::AIStatsCostTier& t : r.Tiers) {
    // The braces fill the tier by position, threshold first and then the four costs, so this order
    // must follow the fields of the llmclient tier.
    out.tiers.push_back({t.InputTokensAbove, t.CostInput, t.CostOutput, t.CostCacheRead, t.CostCacheWrite});
  }
  return out;
}

}  // namespace

// Picks the scope, asks the service, decodes the reply and derives the hit rate and the latest
// model from it. Each step that fails returns its own error text, so a caller can tell a missing
// service from a failed query or an unreadable reply.
zb::Result<domain::AgentSessionStatsResp> SessionStats(const wa::PureContextPtr& ctx, std::string_view actor_id,
                                                       const domain::AgentSessionStatsReq& req, wa::Clock& clock) {
  wa::RefPtr service = ctx->LookupService(kAIStatsService);
  if (!service) return zb::Fail(std::string(kErrAIStatsUnavailable));
  domain::AIStatsQueryReq query;
  query.Scope = "agent";
  query.ScopeID = std::string(actor_id);
  // A session named in the request replaces both scope fields together; with an empty SessionID
  // the query stays on the agent and its actor id.
  if (!req.SessionID.empty()) {
    query.Scope = "session";
    query.ScopeID = req.SessionID;
  }
  query.Since = req.Since;
  query.Limit = req.Limit;
  zb::Result<zs::Any> reply = CallStats(ctx, service, kCallAIStatsQuery, zs::Any(query), clock);
  if (!reply) return zb::Fail(StatsWrapped(kFmtQueryAIStatsFailed, reply.error()));
  bool reading = false;
  zb::Result<domain::AIStatsQueryResp> resp = DecodeReply<domain::AIStatsQueryResp>(*reply, &reading);
  if (!resp) return zb::Fail(StatsWrapped(reading ? kFmtUnmarshalQueryResp : kFmtMarshalQueryResp, resp.error()));

  domain::AgentSessionStatsResp out;
  out.Counters = resp->Counters;
  const domain::AIStatsCounters& c = out.Counters;
  // The prompt is the sum of three separate counters. With 100 input, 50 cache creation and 350
  // cache read tokens it is 500, and the hit rate is 350 / 500 = 0.7. A prompt of 0 gives 0
  // instead of a division by zero.
  const std::int64_t prompt = c.InputTokens + c.CacheCreationInputTokens + c.CacheReadInputTokens;
  out.CacheHitRate = prompt > 0 ? static_cast<double>(c.CacheReadInputTokens) / static_cast<double>(prompt) : 0;
  // Records come oldest first, so the last is the newest of the page.
  if (!resp->Records.empty()) {
    const domain::AIStatsRecord& last = resp->Records.back();
    out.LatestProvider = last.Provider;
    // The model named by the response wins over the record's Model, which is the fallback when the
    // response named none.
    out.LatestModel = !last.ResponseModel.empty() ? last.ResponseModel : last.Model;
  }
  return out;
}

// The lock is held through the lookups, so concurrent callers resolve one after another. A failed
// lookup stores null, which makes the next call look the name up again.
wa::RefPtr CostRates::ResolveService(const wa::PureContextPtr& ctx) {
  std::lock_guard lock(ref_mu_);
  // A service restarted under another id is found again by its name.
  if (service_ && ctx->LookupID(service_->ID())) return service_;
  service_ = ctx->LookupService(kAIStatsService);
  return service_;
}

std::optional<llmclient::CostRate> CostRates::For(const wa::PureContextPtr& ctx, std::string_view provider,
                                                  std::string_view model) {
  std::pair<std::string, std::string> key{std::string(provider), std::string(model)};
  {
    std::shared_lock lock(mu_);
    // The expiry is read under the same lock as the map, and the block drops the shared lock
    // before the store below takes the exclusive one, which would otherwise deadlock.
    if (auto it = rates_.find(key); it != rates_.end() && clock_->MonotonicNow() < expires_) return it->second;
  }
  wa::RefPtr service = ResolveService(ctx);
  if (!service) {
    ctx->Logger()->Debug(kLogResolveForCostFailed,
                         {"error", std::string(kErrAIStatsUnavailable), "provider", key.first, "model", key.second});
    return std::nullopt;
  }
  domain::AIStatsCostListReq req;
  req.Provider = key.first;
  req.Model = key.second;
  zb::Result<zs::Any> reply = CallStats(ctx, service, kCallAIStatsCostList, zs::Any(req), *clock_);
  if (!reply) {
    ctx->Logger()->Error(kLogListCostRatesFailed,
                         {"error", reply.error().Text(), "provider", key.first, "model", key.second});
    return std::nullopt;
  }
  bool reading = false;
  zb::Result<domain::AIStatsCostListResp> resp = DecodeReply<domain::AIStatsCostListResp>(*reply, &reading);
  if (!resp) {
    ctx->Logger()->Error(reading ? kLogUnmarshalCostListFailed : kLogMarshalCostListFailed,
                         {"error", resp.error().Text()});
    return std::nullopt;
  }
  // No rate is no entry: the next request asks again.
  if (resp->Rates.empty()) return std::nullopt;
  // The first rate of the list is the one used; the check above keeps front() off an empty list.
  llmclient::CostRate rate = RateOf(resp->Rates.front());
  std::unique_lock lock(mu_);
  rates_[key] = rate;
  // One expiry serves the whole map: a rate stored at 0 s and another at 200 s both stay usable
  // until 500 s.
  expires_ = clock_->MonotonicNow() + kCostRateLifetime;
  return rate;
}

// The first group that knows the call id answers. An empty handler tests false and passes the id
// on, and the scheduler's result is returned as it is, empty or not.
wa::Handler CoreCalls::HandlerFor(std::string_view call_id) {
  if (wa::Handler stats = StatsHandlerFor(call_id)) return stats;
  if (wa::Handler query = QueryHandlerFor(call_id)) return query;
  return SchedulerHandlerFor(call_id);
}

wa::Handler CoreCalls::StatsHandlerFor(std::string_view call_id) {
  if (call_id == kCallSessionStats) {
    // The handler captures this, so the CoreCalls object must outlive it.
    return [this](wa::PureContextPtr ctx, domain::AgentSessionStatsReq req) {
      return SessionStats(ctx, core_.ActorID(), req, *core_.Clock());
    };
  }
  return {};
}

}  // namespace quillnest::agent
