/*
 * Picks the candidate with the lowest score, a weighted sum of latency, error rate, cost, token
 * plan pace and provider congestion. Select fetches the statistics for all candidates in one call,
 * drops those that fail too often and scores the rest with Score. The three provider callbacks are
 * optional: without them the system clock is used, and statistics and congestion add nothing of
 * their own.
 */
#include "pkg/actor/aiaggregator/strategy/strategy_smart.h"

#include <algorithm>
#include <utility>

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

namespace {

// A weight of 0 counts as not set and becomes 1, so 0 does not switch a term off.
double Weight(double w) { return w == 0 ? 1.0 : w; }

// How a token plan is drawn on against what is left of it: 0 without a
// usable plan; above 0, without bound, when requests come faster than the
// remaining share allows; down to -0.5 when they come more slowly.
double TokenPace(const CallableUnit& u, const aistatsquery::Stats& s, zb::Time now) {
  if (!u.IsTokenPlan || u.TokenPlanWindowMs <= 0 || u.TokenPlanExpiresAt.empty()) return 0;
  zb::Result<zb::Time> expires = zb::Time::ParseRFC3339(u.TokenPlanExpiresAt);
  if (!expires || !(*expires > now)) return 0;
  const std::int64_t remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(expires->Sub(now)).count();
  // Keeps the division below from a zero divisor when the plan ends within a millisecond.
  if (remaining_ms < 1 || s.Requests < 1) return 0;
  const double allowed = static_cast<double>(u.TokenPlanRemainingPct) / static_cast<double>(remaining_ms);
  if (!(allowed > 0)) return 0;
  const double used = static_cast<double>(s.Requests) / static_cast<double>(u.TokenPlanWindowMs);
  const double ratio = used / allowed;
  // A ratio of 3 gives 2, while a ratio of 0.5 gives only -0.25, so overuse weighs more than
  // thrift.
  return ratio > 1 ? ratio - 1 : -0.5 * (1 - ratio);
}

}  // namespace

// With all weights 1, a latency of 800, an error rate of 0.1, a cost of 2 over 10 requests, no
// plan and 5 of 10 slots in use give 800 + 100 + 0.2 + 0 + 50 = 950.2.
double SmartStrategy::Score(const CallableUnit& u, const aistatsquery::Stats& s, zb::Time now) const {
  const double avg_cost = s.Requests > 0 ? s.CostTotal / static_cast<double>(s.Requests) : 0;
  double congestion = 0;
  if (ProviderUsageProvider) {
    const llmclient::ProviderUsage use = ProviderUsageProvider(u.ProviderName);
    if (use.max > 0) congestion = static_cast<double>(use.inflight) / static_cast<double>(use.max);
  }
  return Weight(WLatency) * s.AvgLatencyMs + 1000 * Weight(WError) * s.ErrorRate + Weight(WCost) * avg_cost +
         100 * Weight(WTokenRate) * TokenPace(u, s, now) + 100 * Weight(WCongest) * congestion;
}

zb::Result<CallableUnit> SmartStrategy::Select(const SelectRequest& req, const std::vector<CallableUnit>& units) {
  std::vector<CallableUnit> c = Candidates(req, units);
  if (c.empty()) return zb::Fail(NoMatchError(req.Unit));
  if (c.size() == 1) return std::move(c.front());
  // Read once, so that all token plans are measured against the same moment.
  const zb::Time now = Now ? Now() : zb::Time::Now();
  const double threshold = ErrorRateThreshold > 0 ? ErrorRateThreshold : 0.5;
  std::map<aistatsquery::Key, aistatsquery::Stats> stats;
  if (StatsProvider) {
    std::vector<aistatsquery::Key> keys;
    keys.reserve(c.size());
    for (const CallableUnit& u : c) keys.push_back(u.Key());
    stats = StatsProvider(keys);
  }
  struct Scored {
    std::size_t idx;
    double score;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto it = stats.find(c[i].Key());
    const aistatsquery::Stats s = it == stats.end() ? aistatsquery::Stats{} : it->second;
    // Only a rate above the threshold drops a unit; at the default, exactly 0.5 stays in.
    if (s.Requests > 0 && s.ErrorRate > threshold) continue;
    scored.push_back({i, Score(c[i], s, now)});
  }
  // When every candidate fails too often, the first one is still tried rather than returning an
  // error.
  if (scored.empty()) return std::move(c.front());
  // Stable, so equal scores leave the list order to decide.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score < b.score; });
  return std::move(c[scored.front().idx]);
}

}  // namespace quillnest::aiaggregator
