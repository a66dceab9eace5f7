// The rules a pool applies between needing a unit and trying one: the
// health rank that puts healthy units first, and the budget that decides how
// long a call keeps moving on after failures a retry elsewhere may not mend
// (a configuration-type rejection). The selections themselves are methods
// of the pool actor, which owns the units and the strategy.
#pragma once

#include <vector>

#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/llmclient/classify.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aiaggregator {

// 0 healthy, 1 cooling down, 2 unusable. A nested pool is 0 while the shared
// pool health has no mark in force for it, else 2.
int HealthRankSnapshot(const HealthTable& health, zarvo::base::Time now, const CallableUnit& unit);

// Only the healthy units when there is one; otherwise every unit, those
// without a running cooldown first, then the cooling ones by how soon they
// recover (stable). Orders its own copy of the list, so a caller that hands
// over its list pays for no copy.
std::vector<CallableUnit> PreferHealthy(std::vector<CallableUnit> units, const HealthTable& health,
                                        zarvo::base::Time now);

// One per call. Consulted only for failures that do not fail over by
// themselves: the first lets the call move on and records its status; a
// later one moves on only when its status differs from that first one. A
// cancellation never moves on.
class StopRetryBudget {
 public:
  bool Consume(const llmclient::StreamOpenClassification& c, const zarvo::base::Error& err);

 private:
  int status_ = 0;
  bool used_ = false;
};

}  // namespace quillnest::aiaggregator
