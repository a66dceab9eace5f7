// The statistics query handle: reads per provider-and-model usage statistics
// from the usage statistics actor ("aistats.aggregates") for routing
// decisions. It keeps no state and no cache: every query is one call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::aistatsquery {

inline constexpr std::string_view kCallAggregates = "aistats.aggregates";

// provider + "::" + model.
using Key = std::string;
inline Key MakeKey(std::string_view provider, std::string_view model) {
  return std::string(provider) + "::" + std::string(model);
}
// Cut at the first "::": (provider, model); a key without "::" is all
// provider and no model.
std::pair<std::string, std::string> Split(std::string_view key);

// Usage of one provider and model. The rates are 0 when nothing was counted.
struct Stats {
  std::string Provider;
  std::string Model;
  std::int64_t Requests = 0;
  std::int64_t Errors = 0;
  double ErrorRate = 0;
  double AvgLatencyMs = 0;
  double CostTotal = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
};

// Holds its two settings only, fixed at creation, so any number of tasks
// may query through one handle at once.
class Service {
 public:
  using Resolver = std::function<zarvo::base::Result<wendrel::actor::RefPtr>()>;

  // `clock` runs the call's time limit and must outlive the handle.
  Service(Resolver resolve, wendrel::concurrency::Duration timeout,
          wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock())
      : resolve_(std::move(resolve)), timeout_(timeout), clock_(clock) {}

  // The first entry of the exact provider and model (case-sensitive); a
  // model the statistics actor does not know gives zeros, not an error.
  zarvo::base::Result<Stats> QueryProviderModel(const wendrel::concurrency::ContextPtr& ctx, std::string_view provider,
                                                std::string_view model) const;
  // One call for all keys: each key is split and looked up as above and
  // kept under the caller's text (a key given twice is one entry).
  zarvo::base::Result<std::map<Key, Stats>> QueryMultipleProviderModels(const wendrel::concurrency::ContextPtr& ctx,
                                                                        const std::vector<Key>& keys) const;
  // One entry per model the statistics actor knows, keyed provider::model
  // (a later duplicate replaces an earlier one). No partial results.
  zarvo::base::Result<std::map<Key, Stats>> QueryAllAggregates(const wendrel::concurrency::ContextPtr& ctx) const;

 private:
  Resolver resolve_;
  wendrel::concurrency::Duration timeout_;
  wendrel::concurrency::Clock& clock_;
};

}  // namespace quillnest::aistatsquery
