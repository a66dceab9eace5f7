// The pool calls (list, configure, enable switch, get, resolve) and the
// pool rules over the manager's state: the automatic pool's units, units
// marked with health and disable windows, and cascading pool removal.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/store/secrets.h"
#include "pkg/actor/aimanager/store/rules.h"
#include "pkg/llmclient/health.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kPrefixAggregatorConfigure = "aimanager: aggregator.configure";
constexpr std::string_view kPrefixAggregatorSetDisabled = "aimanager: aggregator.set_disabled";

// The protocols a chat model must speak to join the automatic pool.
bool IsChatProtocol(std::string_view p) {
  return p == "anthropic" || p == "openai" || p == "responses" || p == "endpoint";
}

// Marks a unit with the health of its provider and model, when there is any.
void OverlayUnitHealth(const HealthTable& snapshot, std::int64_t now, ManualCallableUnit& u) {
  OverlayHealth(UnitHealthProjection(snapshot, u.ProviderName, u.Model, now), u);
}

}  // namespace

std::vector<ManualCallableUnit> Actor::Impl::BuildAutoUnitsLocked() const {
  std::vector<ManualCallableUnit> out;
  if (providers.empty()) return out;
  const auto snapshot = llmclient::HealthSnapshot();
  const std::int64_t now = NowUnix();
  for (const Provider& p : providers) {
    std::int64_t cooldown = 0;
    for (const auto& [key, unit] : snapshot) {
      if (unit.provider == p.Name && unit.state == llmclient::unit_state::kCoolingDown) {
        cooldown = std::max(cooldown, unit.cooldown_until.UnixSeconds());
      }
    }
    const std::int64_t disable = std::max<std::int64_t>(0, ProviderDisableDeadline(p.DisableWindows, now));
    for (const domain::ProviderModel& m : p.Models) {
      const std::string protocol = m.Protocol.empty() ? p.Kind : m.Protocol;
      const std::string modality = InferModality(m.Name, m.Modality);
      if (modality == "chat" && !IsChatProtocol(protocol)) continue;
      ManualCallableUnit u{};
      u.Model = m.Name;
      u.Endpoint = p.Endpoint;
      u.ProviderName = p.Name;
      u.UserAgent = p.UserAgent;
      u.Proxy = p.Proxy;
      u.MaxConcurrency = p.MaxConcurrency;
      u.Protocol = protocol;
      u.Modality = modality;
      u.MaxContextLength = m.MaxContextLength;
      u.CooldownUntil = cooldown;
      u.DisableUntil = disable;
      u.Disabled = p.Disabled || m.Disabled;
      u.IsTokenPlan = p.IsTokenPlan;
      u.TokenPlanExpiresAt = p.TokenPlanExpiresAt;
      u.TokenPlanRemainingPct = p.TokenPlanRemainingPct;
      u.TokenPlanWindowMs = p.TokenPlanWindowMs;
      out.push_back(std::move(u));
    }
  }
  return out;
}

std::vector<ManualCallableUnit> Actor::Impl::ResolveUnitsWithCooldownLocked(
    const std::vector<ManualCallableUnit>& units) const {
  const auto snapshot = llmclient::HealthSnapshot();
  const std::int64_t now = NowUnix();
  std::vector<ManualCallableUnit> out = units;
  for (ManualCallableUnit& u : out) {
    OverlayUnitHealth(snapshot, now, u);
    if (const Provider* p = FindProviderLocked(u.ProviderName)) {
      u.DisableUntil = std::max<std::int64_t>(0, ProviderDisableDeadline(p->DisableWindows, now));
    }
  }
  return out;
}

std::vector<ManualCallableUnit> Actor::Impl::ResolveUnitsWithDisabledRefsLocked(
    const std::vector<ManualCallableUnit>& units) const {
  const auto snapshot = llmclient::HealthSnapshot();
  const std::int64_t now = NowUnix();
  std::vector<ManualCallableUnit> out = units;
  for (ManualCallableUnit& u : out) {
    OverlayUnitHealth(snapshot, now, u);
    if (!u.AggregatorID.empty()) {
      if (auto it = aggregators.find(u.AggregatorID); it != aggregators.end()) u.Disabled = it->second.Disabled;
    } else if (const Provider* p = FindProviderLocked(u.ProviderName)) {
      u.DisableUntil = std::max<std::int64_t>(0, ProviderDisableDeadline(p->DisableWindows, now));
    }
  }
  return out;
}

void Actor::Impl::RemovePoolLocked(const std::string& id, Fallout& out) {
  aggregators.erase(id);
  agg_actor_ids.erase(id);
  if (auto it = agg_refs.find(id); it != agg_refs.end()) {
    out.stop.push_back(it->second);
    agg_refs.erase(it);
  }
}

void Actor::Impl::SettlePoolsLocked(const std::vector<std::string>& touched, Fallout& out) {
  for (const std::string& id : touched) {
    const Pool& pool = aggregators[id];
    if (!pool.Units.empty() || !pool.Name.empty()) {
      out.notify.push_back(id);
    } else {
      RemovePoolLocked(id, out);
    }
  }
  Fallout pruned = PruneAggregatorRefsLocked();
  out.notify.insert(out.notify.end(), pruned.notify.begin(), pruned.notify.end());
  out.stop.insert(out.stop.end(), pruned.stop.begin(), pruned.stop.end());
}

Fallout Actor::Impl::PruneAggregatorRefsLocked() {
  Fallout out;
  for (const std::string& id : PruneDanglingAggregatorRefs(aggregators)) {
    if (aggregators.contains(id)) {
      out.notify.push_back(id);
    } else {
      RemovePoolLocked(id, out);
    }
  }
  return out;
}

Result<domain::AggregatorDescriptorListResp> Actor::Impl::AggregatorList(const wa::PureContextPtr& ctx) {
  std::shared_lock lk(mu);
  std::string caller = "unknown";
  if (wa::RefPtr c = ctx->Caller()) caller = c->Service().value_or(c->ID().String());
  ctx->Logger()->Info("aimanager: aggregator.list", {"caller", caller, "aggRefs", std::to_string(agg_refs.size()),
                                                     "aggregators", std::to_string(aggregators.size())});
  domain::AggregatorDescriptorListResp out;
  for (const auto& [id, ref] : agg_refs) {
    domain::AggregatorDescriptor d{};
    d.ID = id;
    d.ActorID = ref->ID().String();
    std::string strategy;
    if (auto it = aggregators.find(id); it != aggregators.end()) {
      d.Name = it->second.Name;
      d.Disabled = it->second.Disabled;
      strategy = it->second.Strategy;
    }
    d.Strategy = NormalizeStrategy(strategy);
    out.Items.push_back(std::move(d));
  }
  std::sort(out.Items.begin(), out.Items.end(),
            [](const auto& a, const auto& b) { return a.Name != b.Name ? a.Name < b.Name : a.ID < b.ID; });
  return out;
}

Result<domain::AIManagerAggregatorConfigureResp> Actor::Impl::AggregatorConfigure(
    const wa::PureContextPtr& ctx, const domain::AIManagerAggregatorConfigureReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  const auto start = std::chrono::steady_clock::now();
  ctx->Logger()->Info("aimanager: aggregator.configure start", {"id", req.ID, "name", req.Name});
  std::unique_lock lk(mu);
  ctx->Logger()->Info("aimanager: aggregator.configure lock acquired", {"dur", Millis(start)});
  auto existing = aggregators.find(req.ID);

  if (req.ID == kSystemPoolID) {
    if (existing == aggregators.end()) {
      lk.unlock();
      ctx->Logger()->Warn("aimanager: rejected aggregator configure with reserved ID", {"id", req.ID});
      return zb::Fail(zb::Error(fmt::format("aimanager: aggregator ID {} is reserved", zb::Quote(kSystemPoolID))));
    }
    ProviderUndo undo = CopyForUndoLocked();
    Pool& pool = existing->second;
    pool.Units = BuildAutoUnitsLocked();
    if (!pool.Strategy.empty()) {
      pool.Strategy = NormalizeStrategy(pool.Strategy);
    } else if (!req.Strategy.empty()) {
      pool.Strategy = NormalizeStrategy(req.Strategy);
    } else {
      pool.Strategy = "smart";
    }
    const std::size_t units = pool.Units.size();
    RebuildAggregatorNamesLocked();
    ++config_version;
    PendingSave save = CopyDocumentLocked();
    ctx->Logger()->Info("aimanager: aggregator.configure unlock", {"dur", Millis(start)});
    const bool running = agg_refs.contains(req.ID);
    lk.unlock();
    if (Status st = WriteOrTakeBack(ctx, kPrefixAggregatorConfigure, std::move(save), std::move(undo), {}); !st) {
      return zb::Fail(st.error());
    }
    if (running) NotifyAutoAggregator();
    ctx->Logger()->Info("aimanager: aggregator.configure done",
                        {"dur", Millis(start), "action", "upsert-auto", "units", std::to_string(units)});
    return domain::AIManagerAggregatorConfigureResp{};
  }

  if (existing != aggregators.end() && req.Name.empty() && req.Units.empty()) {
    ProviderUndo undo = CopyForUndoLocked();
    Fallout fallout;
    RemovePoolLocked(req.ID, fallout);
    Fallout pruned = PruneAggregatorRefsLocked();
    fallout.notify = pruned.notify;
    fallout.stop.insert(fallout.stop.end(), pruned.stop.begin(), pruned.stop.end());
    RebuildAggregatorNamesLocked();
    ++config_version;
    PendingSave save = CopyDocumentLocked();
    ctx->Logger()->Info("aimanager: aggregator.configure unlock", {"dur", Millis(start)});
    lk.unlock();
    if (Status st = WriteOrTakeBack(ctx, kPrefixAggregatorConfigure, std::move(save), std::move(undo), fallout); !st) {
      return zb::Fail(st.error());
    }
    Finish(ctx, fallout, false);
    ctx->Logger()->Info("aimanager: aggregator.configure done", {"dur", Millis(start), "action", "delete"});
    return domain::AIManagerAggregatorConfigureResp{};
  }

  if (Status st = ValidateAggregatorUnits(req.ID, req.Units, aggregators); !st) {
    lk.unlock();
    ctx->Logger()->Warn("aimanager: aggregator.configure rejected", {"id", req.ID, "error", st.error().Text()});
    return zb::Fail(zb::Wrapf(st.error(), "aimanager: {}", st.error().Text()));
  }
  ProviderUndo undo = CopyForUndoLocked();
  Pool pool;
  pool.ID = req.ID;
  pool.Name = req.Name;
  pool.Strategy = NormalizeStrategy(req.Strategy);
  pool.Disabled = existing != aggregators.end() && existing->second.Disabled;
  pool.Units = req.Units;
  for (ManualCallableUnit& u : pool.Units) {
    // Units come back as aggregator.get showed them: masks keep the
    // provider's stored URLs.
    if (const Provider* p = FindProviderLocked(u.ProviderName)) {
      u.Proxy = RestoreMasked(u.Proxy, p->Proxy);
      u.Endpoint = RestoreMasked(u.Endpoint, p->Endpoint);
    }
    if (u.MaxContextLength != 0 || u.ProviderName.empty() || u.Model.empty()) continue;
    if (const Provider* p = FindProviderLocked(u.ProviderName)) {
      auto m = std::find_if(p->Models.begin(), p->Models.end(),
                            [&](const domain::ProviderModel& x) { return x.Name == u.Model; });
      if (m != p->Models.end()) u.MaxContextLength = m->MaxContextLength;
    }
  }
  if (existing == aggregators.end() && !SpawnAggregatorLocked(ctx, req.ID, {})) {
    ctx->Logger()->Warn("aimanager: aggregator.configure spawn failed", {"configId", req.ID});
  }
  aggregators[req.ID] = std::move(pool);
  RebuildAggregatorNamesLocked();
  ++config_version;
  PendingSave save = CopyDocumentLocked();
  ctx->Logger()->Info("aimanager: aggregator.configure unlock", {"dur", Millis(start)});
  lk.unlock();
  if (Status st =
          WriteOrTakeBack(ctx, kPrefixAggregatorConfigure, std::move(save), std::move(undo), Fallout{{req.ID}, {}});
      !st) {
    return zb::Fail(st.error());
  }
  NotifyAggregator(req.ID);
  ctx->Logger()->Info("aimanager: aggregator.configure done", {"dur", Millis(start), "action", "upsert"});
  return domain::AIManagerAggregatorConfigureResp{};
}

Result<domain::AIManagerAggregatorSetDisabledResp> Actor::Impl::AggregatorSetDisabled(
    const wa::PureContextPtr& ctx, const domain::AIManagerAggregatorSetDisabledReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  using Resp = domain::AIManagerAggregatorSetDisabledResp;
  if (req.ID.empty()) return Resp{.Ok = false, .Error = "id is required"};
  std::vector<std::string> push;
  {
    std::unique_lock lk(mu);
    auto it = aggregators.find(req.ID);
    if (it == aggregators.end()) return Resp{.Ok = false, .Error = "aggregator not found"};
    if (it->second.Disabled == req.Disabled) return Resp{.Ok = true, .Error = {}};
    ProviderUndo undo = CopyForUndoLocked();
    it->second.Disabled = req.Disabled;
    push.push_back(req.ID);
    for (const auto& [id, pool] : aggregators) {
      if (id == req.ID) continue;
      if (std::any_of(pool.Units.begin(), pool.Units.end(),
                      [&](const ManualCallableUnit& u) { return u.AggregatorID == req.ID; })) {
        push.push_back(id);
      }
    }
    ++config_version;
    PendingSave save = CopyDocumentLocked();
    lk.unlock();
    // The automatic pool is told again by the take-back itself.
    Fallout again;
    std::copy_if(push.begin(), push.end(), std::back_inserter(again.notify),
                 [](const std::string& id) { return id != kSystemPoolID; });
    if (Status st = WriteOrTakeBack(ctx, kPrefixAggregatorSetDisabled, std::move(save), std::move(undo), again); !st) {
      return Resp{.Ok = false, .Error = st.error().Text()};
    }
  }
  for (const std::string& id : push) {
    if (id == kSystemPoolID) {
      NotifyAutoAggregator();
    } else {
      NotifyAggregator(id);
    }
  }
  ctx->Logger()->Info("aimanager: aggregator.set_disabled done",
                      {"id", req.ID, "disabled", req.Disabled ? "true" : "false"});
  return Resp{.Ok = true, .Error = {}};
}

Result<domain::AIManagerAggregatorGetResp> Actor::Impl::AggregatorGet(const wa::PureContextPtr&,
                                                                      const domain::AIManagerAggregatorGetReq& req) {
  std::shared_lock lk(mu);
  domain::AIManagerAggregatorGetResp out{};
  auto it = aggregators.find(req.ID);
  if (it == aggregators.end()) {
    out.ID = req.ID;
    return out;
  }
  out = it->second;
  out.Strategy = NormalizeStrategy(out.Strategy);
  out.Units = ResolveUnitsWithCooldownLocked(it->second.Units);
  for (ManualCallableUnit& u : out.Units) MaskUnitSecrets(u);
  return out;
}

Result<domain::AIManagerAggregatorResolveResp> Actor::Impl::AggregatorResolve(
    const wa::PureContextPtr& ctx, const domain::AIManagerAggregatorResolveReq& req) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_lock lk(mu);
  if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) {
    ctx->Logger()->Warn("aimanager: aggregator.resolve lock wait", {"dur", Millis(start), "id", req.ID});
  }
  domain::AIManagerAggregatorResolveResp out{};
  out.ID = req.ID;
  out.Revision = NextPoolRevision();
  auto answer = [&](const Pool& pool) {
    out.ID = pool.ID;
    out.Name = pool.Name;
    out.Disabled = pool.Disabled;
    out.Strategy = NormalizeStrategy(pool.Strategy);
    out.Units = ResolveUnitsWithDisabledRefsLocked(pool.Units);
  };
  if (auto it = aggregators.find(req.ID); it != aggregators.end()) {
    answer(it->second);
    return out;
  }
  for (const auto& [id, ref] : agg_refs) {
    if (ref->ID().String() != req.ID) continue;
    if (auto it = aggregators.find(id); it != aggregators.end()) answer(it->second);
    return out;
  }
  return out;
}

}  // namespace quillnest::aimanager
