// The pool's unit selection (unit_selector.h).
#include "pkg/actor/aiaggregator/core/unit_selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pkg/actor/aiaggregator/core/names.h"
#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/strategy/strategy.h"
#include "pkg/llmclient/health.h"

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

namespace {

bool Requested(const domain::ModelUnit& u) { return !u.Model.empty() || !u.Provider.empty(); }

bool HealthDisabled(const HealthTable& health, const CallableUnit& u) {
  if (u.Nested()) return false;
  auto it = health.find(u.Key());
  return it != health.end() && it->second.state == llmclient::unit_state::kDisabled;
}

// The selection's error naming why health keeps each of `units` out: a unit
// cooled down or disabled by the provider's refusal (a rejected key, a rate
// limit) fails the caller's request with that reason, not with a bare "no
// unit".
zb::Error WithHealthReasons(const zb::Error& base, const HealthTable& health, zb::Time now,
                            const std::vector<CallableUnit>& units) {
  std::vector<std::string> why;
  for (const CallableUnit& u : units) {
    if (u.Nested()) continue;
    auto it = health.find(u.Key());
    if (it == health.end() || it->second.state == llmclient::unit_state::kHealthy) continue;
    if (it->second.state == llmclient::unit_state::kCoolingDown && !(it->second.cooldown_until > now)) continue;
    why.push_back(
        fmt::format(fmt::runtime(kFmtUnitKeptOut), u.ProviderName, u.Model, it->second.state, it->second.reason));
  }
  if (why.empty()) return base;
  return zb::Error::Wrap(fmt::format(fmt::runtime(kFmtUnitsKeptOut), base.Text(), fmt::join(why, ", ")), base);
}

}  // namespace

UnitSelector::UnitSelector(const PoolConfig& config, OnDemandResolver resolve, NowFn now)
    : config_(config), resolve_(std::move(resolve)), now_(std::move(now)) {}

Result<CallableUnit> UnitSelector::Select(const SelectRequest& req) {
  Result<CallableUnit> out = SelectNoReport(req);
  ReportOwnPoolHealth();
  return out;
}

Result<CallableUnit> UnitSelector::SelectNoReport(const SelectRequest& req) {
  const std::string key = config_.HealthKey();
  std::vector<CallableUnit> candidates = Candidates(req, config_.ChatUnits(now_()));
  std::erase_if(candidates, [&](const CallableUnit& u) { return u.Nested() && u.AggregatorID == key; });
  if (candidates.empty()) return SelectOnDemand(req.Unit, req.UnitPinned);
  const zb::Time now = now_();
  const HealthTable health = llmclient::HealthSnapshot();
  std::vector<CallableUnit> kept, kept_out;
  for (CallableUnit& u : candidates) {
    if (TokenPlanExhausted(u, now)) continue;
    if (!(req.UnitPinned ? PinnedUnitSelectable(health, now, u) : UnitAvailable(health, now, u))) {
      kept_out.push_back(std::move(u));
      continue;
    }
    kept.push_back(std::move(u));
  }
  if (kept.empty()) {
    if (Requested(req.Unit)) return zb::Fail(WithHealthReasons(NoMatchError(req.Unit), health, now, kept_out));
    // Exhausted plans are named only when nothing else kept the units out:
    // a cooling unit comes back by itself, a plan does not.
    if (kept_out.empty()) return zb::Fail(zb::Error(std::string(kErrTokenPlanExhausted)));
    return zb::Fail(WithHealthReasons(zb::Error(std::string(kErrAllUnusable)), health, now, kept_out));
  }
  return config_.Strategy()->Select(req, PreferHealthy(std::move(kept), health, now));
}

Result<CallableUnit> UnitSelector::SelectExcluding(const std::set<std::string>& tried, const SelectRequest& req) {
  const std::string key = config_.HealthKey();
  const zb::Time now = now_();
  const HealthTable health = llmclient::HealthSnapshot();
  std::vector<CallableUnit> left;
  for (CallableUnit& u : Candidates(req, config_.ChatUnits(now_()))) {
    if (tried.contains(u.ID)) continue;
    if (u.Nested() && (u.AggregatorID == key || !llmclient::IsAggregatorAvailable(u.AggregatorID, now))) continue;
    // A unit whose key or access was refused fails again at once; trying it
    // only burns a request.
    if (HealthDisabled(health, u)) continue;
    left.push_back(std::move(u));
  }
  if (left.empty()) return zb::Fail(NoMatchError(req.Unit));
  std::erase_if(left, [&](const CallableUnit& u) { return TokenPlanExhausted(u, now); });
  if (left.empty()) return zb::Fail(zb::Error(std::string(kErrTokenPlanExhausted)));
  return config_.Strategy()->Select(req, PreferHealthy(std::move(left), health, now));
}

Result<CallableUnit> UnitSelector::SelectOnDemand(const domain::ModelUnit& unit, bool pinned) {
  if (config_.HealthKey() != kSystemPoolKey) return zb::Fail(NoMatchError(unit));
  Result<CallableUnit> u = resolve_(unit);
  if (!u || u->Disabled) return zb::Fail(NoMatchError(unit));
  const zb::Time now = now_();
  if (TokenPlanExhausted(*u, now)) return zb::Fail(zb::Error(std::string(kErrTokenPlanExhausted)));
  if (u->DisableUntil > 0 && u->DisableUntil > now.UnixSeconds()) {
    return zb::Fail(
        zb::Errorf("aiaggregator: unit {}/{} is inside its daily disable window", u->ProviderName, u->Model));
  }
  const HealthTable health = llmclient::HealthSnapshot();
  const zb::Time at = now_();
  const bool usable = pinned ? PinnedUnitSelectable(health, at, *u) : UnitAvailable(health, at, *u);
  if (!usable) return zb::Fail(WithHealthReasons(NoMatchError(unit), health, at, {*u}));
  return u;
}

bool UnitSelector::OwnPoolUnavailable(zb::Time now) const {
  const std::vector<CallableUnit> units = config_.ChatUnits(now_());
  if (units.empty()) return true;
  const HealthTable health = llmclient::HealthSnapshot();
  return std::none_of(units.begin(), units.end(), [&](const CallableUnit& u) {
    return !TokenPlanExhausted(u, now) && UnitAvailable(health, now, u);
  });
}

zb::Time UnitSelector::PoolRecoveryHorizon(zb::Time now) const {
  zb::Time latest;
  const HealthTable health = llmclient::HealthSnapshot();
  std::map<std::string, llmclient::AggregatorHealth> pools;
  bool pools_read = false;
  for (const CallableUnit& u : config_.ChatUnits(now_())) {
    if (u.Nested()) {
      if (!pools_read) {
        pools = llmclient::AggregatorHealthSnapshot();
        pools_read = true;
      }
      if (auto it = pools.find(u.AggregatorID); it != pools.end() && it->second.unavailable_until > latest) {
        latest = it->second.unavailable_until;
      }
      continue;
    }
    auto it = health.find(u.Key());
    if (it == health.end() || it->second.state != llmclient::unit_state::kCoolingDown) continue;
    if (it->second.cooldown_until > now && it->second.cooldown_until > latest) latest = it->second.cooldown_until;
  }
  return latest;
}

void UnitSelector::ReportOwnPoolHealth() {
  const std::string key = config_.HealthKey();
  if (key.empty() || key == kSystemPoolKey) return;
  const zb::Time now = now_();
  if (!OwnPoolUnavailable(now)) {
    llmclient::RegisterAggregatorHealth(key, "available");
    return;
  }
  zb::Time until = now.Add(kDisabledPoolMark);
  if (zb::Time horizon = PoolRecoveryHorizon(now); horizon > until) until = horizon;
  llmclient::RegisterAggregatorUnavailableUntil(key, until);
}

}  // namespace quillnest::aiaggregator
