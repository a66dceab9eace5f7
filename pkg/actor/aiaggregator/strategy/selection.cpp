/*
 * Ranks units by health, narrows or orders a list by that rank, and decides whether a call may go
 * on after a failure. PreferHealthy keeps the rank 0 units if there are some and otherwise sorts
 * by RemainingCooldown, which the rank uses too. Plain units are judged from the table and time
 * passed in, while nested pools are looked up in shared state.
 */
#include "pkg/actor/aiaggregator/strategy/selection.h"

#include <algorithm>
#include <utility>

#include "pkg/llmclient/health.h"

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;
namespace us = llmclient::unit_state;

namespace {

// What is left of a running cooldown at `now`; zero for any other entry.
std::chrono::nanoseconds RemainingCooldown(const HealthTable& health, zb::Time now, const CallableUnit& unit) {
  auto it = health.find(unit.Key());
  if (it == health.end() || it->second.state != us::kCoolingDown) return {};
  if (it->second.cooldown_until <= now) return {};
  return it->second.cooldown_until.Sub(now);
}

}  // namespace

int HealthRankSnapshot(const HealthTable& health, zb::Time now, const CallableUnit& unit) {
  if (unit.Nested()) return llmclient::IsAggregatorAvailable(unit.AggregatorID, now) ? 0 : 2;
  auto it = health.find(unit.Key());
  if (it == health.end()) return 0;
  if (it->second.state == us::kDisabled) return 2;
  if (it->second.state == us::kCoolingDown && RemainingCooldown(health, now, unit).count() > 0) return 1;
  return 0;
}

std::vector<CallableUnit> PreferHealthy(std::vector<CallableUnit> units, const HealthTable& health, zb::Time now) {
  // One rank per unit: a nested pool's mark may change while we look.
  std::vector<bool> healthy(units.size());
  bool any = false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    healthy[i] = HealthRankSnapshot(health, now, units[i]) == 0;
    any = any || healthy[i];
  }
  if (any) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (!healthy[i]) continue;
      // Skips moving a unit onto itself, which could leave its strings emptied.
      if (kept != i) units[kept] = std::move(units[i]);
      ++kept;
    }
    units.resize(kept);
    return units;
  }
  // Disabled units have no remaining cooldown, so they compare as zero and come ahead of cooling
  // ones: disabled, then 10 s, then 300 s.
  std::stable_sort(units.begin(), units.end(), [&](const CallableUnit& a, const CallableUnit& b) {
    return RemainingCooldown(health, now, a) < RemainingCooldown(health, now, b);
  });
  return units;
}

bool StopRetryBudget::Consume(const llmclient::StreamOpenClassification& c, const zb::Error& err) {
  // Checked first, so that a cancellation does not use up the budget.
  if (llmclient::IsCanceled(err)) return false;
  // status_ stays that of the first failure: after 404, a 400 moves on and another 404 stops.
  if (used_) return c.status != status_;
  status_ = c.status;
  used_ = true;
  return true;
}

}  // namespace quillnest::aiaggregator
