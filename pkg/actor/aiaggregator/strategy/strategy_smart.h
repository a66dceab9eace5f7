// The smart strategy: the candidate with the lowest score from recent usage
// statistics (latency, error rate, average cost), token-plan pacing and
// provider congestion, after dropping measured candidates whose error rate
// is too high. It keeps no state of its own; the hooks read caches that are
// refreshed in the background, so a selection never waits.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/actor/aiaggregator/strategy/strategy.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/service/aistatsquery/aistatsquery.h"

namespace quillnest::aiaggregator {

class SmartStrategy final : public Strategy {
 public:
  using StatsFn =
      std::function<std::map<aistatsquery::Key, aistatsquery::Stats>(const std::vector<aistatsquery::Key>&)>;
  using UsageFn = std::function<llmclient::ProviderUsage(const std::string& provider)>;
  using NowFn = std::function<zarvo::base::Time()>;

  // Absent: every candidate has zero statistics.
  StatsFn StatsProvider;
  // Absent: no congestion.
  UsageFn ProviderUsageProvider;
  // A measured candidate above this error rate is dropped; 0 or below
  // counts as 0.5.
  double ErrorRateThreshold = 0.5;
  // A weight of exactly 0 counts as 1.
  double WLatency = 1.0;
  double WError = 1.0;
  double WCost = 1.0;
  double WTokenRate = 1.0;
  double WCongest = 1.0;
  // Absent: the system clock.
  NowFn Now;

  zarvo::base::Result<CallableUnit> Select(const SelectRequest& req, const std::vector<CallableUnit>& units) override;

  // The score of one candidate (lower is better).
  double Score(const CallableUnit& u, const aistatsquery::Stats& s, zarvo::base::Time now) const;
};

}  // namespace quillnest::aiaggregator
