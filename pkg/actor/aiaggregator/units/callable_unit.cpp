/*
 * Builds the units a pool selects from and decides whether one may be used at a given moment.
 * Units are made from a pool configuration entry or from a resolved single model, then pass
 * through filters that return copies in the input's order. Pinned and unpinned availability share
 * one helper and differ only in how a cooling unit counts. The caller supplies the time and the
 * health table, but a nested pool is looked up through llmclient instead.
 */
#include "pkg/actor/aiaggregator/units/callable_unit.h"

#include "pkg/actor/aiaggregator/units/request.h"

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

SelectRequest SelectionFor(const domain::SendSessionMessageReq& req) {
  SelectRequest sel;
  sel.AgentID = req.AgentID;
  sel.SlotKind = req.SlotKind;
  sel.Unit = req.Unit ? *req.Unit : domain::ModelUnit{};
  return sel;
}

CallableUnit UnitFromPoolEntry(const domain::ManualCallableUnit& e, bool learned_reasoning) {
  CallableUnit u;
  // AggregatorID alone decides the form of the id: "pool2" gives "agg:pool2" whatever provider and
  // model hold, while an empty one with "A" and "gpt-x" gives "A::gpt-x".
  u.ID = e.AggregatorID.empty() ? llmclient::UnitKey(e.ProviderName, e.Model)
                                : std::string(kNestedUnitPrefix) + e.AggregatorID;
  u.AggregatorID = e.AggregatorID;
  u.Model = e.Model;
  u.Endpoint = e.Endpoint;
  u.ProviderName = e.ProviderName;
  u.Protocol = e.Protocol;
  u.Modality = e.Modality;
  u.IsReasoning = e.IsReasoning || IsReasoningModel(e.Model) || learned_reasoning;
  u.UserAgent = e.UserAgent;
  u.Proxy = e.Proxy;
  u.MaxConcurrency = e.MaxConcurrency;
  u.MaxContextLength = e.MaxContextLength;
  u.DisableUntil = e.DisableUntil;
  u.Disabled = e.Disabled;
  u.ReasoningEffort = e.ReasoningEffort;
  u.IsTokenPlan = e.IsTokenPlan;
  u.TokenPlanExpiresAt = e.TokenPlanExpiresAt;
  u.TokenPlanRemainingPct = e.TokenPlanRemainingPct;
  u.TokenPlanWindowMs = e.TokenPlanWindowMs;
  return u;
}

CallableUnit UnitOnDemand(std::string_view provider, std::string_view model,
                          const domain::AIManagerProviderResolveModelResp& r) {
  CallableUnit u;
  u.ID = llmclient::UnitKey(provider, model);
  u.Model = std::string(model);
  u.ProviderName = std::string(provider);
  u.Endpoint = r.Endpoint;
  u.Protocol = r.Protocol;
  u.Modality = r.Modality;
  u.UserAgent = r.UserAgent;
  u.Proxy = r.Proxy;
  u.MaxConcurrency = r.MaxConcurrency;
  u.MaxContextLength = r.MaxContextLength;
  u.DisableUntil = r.DisableUntil;
  u.Disabled = r.Disabled;
  u.IsTokenPlan = r.IsTokenPlan;
  u.TokenPlanExpiresAt = r.TokenPlanExpiresAt;
  u.TokenPlanRemainingPct = r.TokenPlanRemainingPct;
  u.TokenPlanWindowMs = r.TokenPlanWindowMs;
  // Only the name decides here; there is no configured or learned flag to add, as there is for a
  // pool entry.
  u.IsReasoning = IsReasoningModel(model);
  u.OnDemand = true;
  return u;
}

std::vector<CallableUnit> ChatUnits(const std::vector<CallableUnit>& units, zb::Time now) {
  const std::int64_t now_unix = now.UnixSeconds();
  std::vector<CallableUnit> out;
  for (const CallableUnit& u : units) {
    if (u.Modality == "image" || u.Disabled) continue;
    // The end second lies outside the window: at 1700000000 a window ending at 1700000000 lets the
    // unit through, and one ending at 1700000001 does not.
    if (u.DisableUntil > 0 && u.DisableUntil > now_unix) continue;
    out.push_back(u);
  }
  return out;
}

namespace {

bool Usable(const HealthTable& health, zb::Time now, const CallableUnit& u, bool cooling_counts) {
  if (u.Nested()) return llmclient::IsAggregatorAvailable(u.AggregatorID, now);
  if (u.DisableUntil > 0 && u.DisableUntil > now.UnixSeconds()) return false;
  auto it = health.find(u.Key());
  // A unit without a health record counts as usable, so the table need not list every unit.
  if (it == health.end()) return true;
  const std::string& state = it->second.state;
  // Only an earlier `now` blocks, so the unit is back at the instant of cooldown_until itself. Any
  // state other than cooling or disabled passes.
  if (state == llmclient::unit_state::kCoolingDown) return !cooling_counts || !(now < it->second.cooldown_until);
  return state != llmclient::unit_state::kDisabled;
}

}  // namespace

bool UnitAvailable(const HealthTable& health, zb::Time now, const CallableUnit& unit) {
  return Usable(health, now, unit, true);
}

bool PinnedUnitSelectable(const HealthTable& health, zb::Time now, const CallableUnit& unit) {
  return Usable(health, now, unit, false);
}

std::vector<CallableUnit> FilterAvailableUnits(const std::vector<CallableUnit>& units, const HealthTable& health,
                                               zb::Time now) {
  std::vector<CallableUnit> out;
  for (const CallableUnit& u : units) {
    if (UnitAvailable(health, now, u)) out.push_back(u);
  }
  return out;
}

bool TokenPlanExhausted(const CallableUnit& unit, zb::Time now) {
  if (!unit.IsTokenPlan) return false;
  // Tested before the expiry, so a plan with 0 percent left is exhausted even while its period
  // still runs.
  if (unit.TokenPlanRemainingPct <= 0) return true;
  if (unit.TokenPlanExpiresAt.empty()) return false;
  zb::Result<zb::Time> expires = zb::Time::ParseRFC3339(unit.TokenPlanExpiresAt);
  // The comparison is strict: at the exact instant of expiry the plan still counts.
  return expires && now > *expires;
}

}  // namespace quillnest::aiaggregator
