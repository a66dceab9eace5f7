// What the agent asks of the usage statistics service: the counters of its
// own session or of one session ("session_stats"), and the cost rate of a
// provider and model, so that every model request of a turn carries its
// cost. Rates are cached with one expiry for the whole cache, so a busy
// turn does not cost a call per request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/llmclient/telemetry.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kAIStatsService = "aistats";
inline constexpr std::string_view kCallAIStatsQuery = "aistats.query";
inline constexpr std::string_view kCallAIStatsCostList = "aistats.cost_list";
inline constexpr std::string_view kCallSessionStats = "session_stats";

inline constexpr std::string_view kErrAIStatsUnavailable = "agent: global aistats actor not available";
inline constexpr std::string_view kFmtQueryAIStatsFailed = "agent: query aistats failed: {}";
inline constexpr std::string_view kFmtMarshalQueryResp = "agent: marshal aistats query response: {}";
inline constexpr std::string_view kFmtUnmarshalQueryResp = "agent: unmarshal aistats query response: {}";
inline constexpr std::string_view kLogResolveForCostFailed = "agent: resolve aistats for cost rate failed";
inline constexpr std::string_view kLogListCostRatesFailed = "agent: list cost rates failed";
inline constexpr std::string_view kLogMarshalCostListFailed = "agent: marshal cost list response failed";
inline constexpr std::string_view kLogUnmarshalCostListFailed = "agent: unmarshal cost list response failed";

// "session_stats" for the agent `actor_id`: its own records, or one
// session's when the request names it.
zarvo::base::Result<domain::AgentSessionStatsResp> SessionStats(const wendrel::actor::PureContextPtr& ctx,
                                                                std::string_view actor_id,
                                                                const domain::AgentSessionStatsReq& req,
                                                                wendrel::actor::Clock& clock);

// The cost rates fetched so far. Safe from any thread; no lock is held
// while the statistics service is asked, so two concurrent misses may both
// fetch and the later store wins.
class CostRates {
 public:
  explicit CostRates(wendrel::actor::ClockPtr clock) : clock_(std::move(clock)) {}

  // The rate of (provider, model): from the cache while it is fresh, else
  // asked of the statistics service; none when the service is missing,
  // fails, or knows no rate (which is never cached). Storing a rate makes
  // the whole cache fresh for five minutes from then.
  std::optional<llmclient::CostRate> For(const wendrel::actor::PureContextPtr& ctx, std::string_view provider,
                                         std::string_view model);

 private:
  wendrel::actor::RefPtr ResolveService(const wendrel::actor::PureContextPtr& ctx);

  const wendrel::actor::ClockPtr clock_;
  std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, llmclient::CostRate> rates_;  // guarded by mu_
  wendrel::concurrency::MonoTime expires_{};                                  // guarded by mu_
  std::mutex ref_mu_;
  wendrel::actor::RefPtr service_;  // guarded by ref_mu_
};

}  // namespace quillnest::agent
