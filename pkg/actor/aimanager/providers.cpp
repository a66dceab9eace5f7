// The provider calls: list, resolve, configure (add, update, rename,
// delete), token plans and the enable switches, and the propagation of a
// provider change into the pools that use it.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/store/rules.h"
#include "pkg/actor/aimanager/store/secrets.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/health.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kPrefixConfigure = "aimanager: provider.configure";
constexpr std::string_view kPrefixSetTokenPlan = "aimanager: provider.set_token_plan";
constexpr std::string_view kPrefixSetDisabled = "aimanager: provider.set_disabled";
// A change the store refused to save: the call's prefix and the store's error.
constexpr std::string_view kErrChangeNotSaved = "{}: the change could not be saved: {}";

bool SameWindows(const std::vector<domain::ProviderDisableWindow>& a,
                 const std::vector<domain::ProviderDisableWindow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Start != b[i].Start || a[i].End != b[i].End || a[i].Days != b[i].Days) return false;
  }
  return true;
}

// Whether a pool unit already holds the values its provider gives it; a
// unit stored without a modality compares as a chat unit.
bool SameTargets(const ManualCallableUnit& u, const ManualCallableUnit& t) {
  const std::string modality = u.Modality.empty() ? "chat" : u.Modality;
  return u.ProviderName == t.ProviderName && u.Endpoint == t.Endpoint && u.MaxConcurrency == t.MaxConcurrency &&
         u.UserAgent == t.UserAgent && u.Proxy == t.Proxy && u.IsTokenPlan == t.IsTokenPlan &&
         u.TokenPlanExpiresAt == t.TokenPlanExpiresAt && u.TokenPlanRemainingPct == t.TokenPlanRemainingPct &&
         u.TokenPlanWindowMs == t.TokenPlanWindowMs && u.Protocol == t.Protocol &&
         u.MaxContextLength == t.MaxContextLength && modality == t.Modality && u.Disabled == t.Disabled;
}

bool OnlyNamed(const domain::AIManagerProviderConfigureReq& r) {
  return r.Kind.empty() && r.Endpoint.empty() && r.AuthToken.empty() && r.UserAgent.empty() && r.Proxy.empty() &&
         r.TokenPlanExpiresAt.empty() && r.Models.empty() && r.DisableWindows.empty() && r.MaxConcurrency == 0 &&
         r.TokenPlanRemainingPct == 0 && r.TokenPlanWindowMs == 0 && !r.IsTokenPlan;
}

Provider FromRequest(const domain::AIManagerProviderConfigureReq& r) {
  Provider p;
  p.Name = r.Name;
  p.Kind = r.Kind;
  p.Endpoint = r.Endpoint;
  p.Models = r.Models;
  p.AuthToken = r.AuthToken;
  p.MaxConcurrency = r.MaxConcurrency;
  p.UserAgent = r.UserAgent;
  p.Proxy = r.Proxy;
  p.DisableWindows = r.DisableWindows;
  p.IsTokenPlan = r.IsTokenPlan;
  p.TokenPlanExpiresAt = r.TokenPlanExpiresAt;
  p.TokenPlanRemainingPct = r.TokenPlanRemainingPct;
  p.TokenPlanWindowMs = r.TokenPlanWindowMs;
  return p;
}

}  // namespace

void RegisterProviderGates(const std::vector<Provider>& providers) {
  for (const Provider& p : providers) llmclient::DefaultProviderGate().Register(p.Name, p.MaxConcurrency);
}

const Provider* Actor::Impl::FindProviderLocked(std::string_view name) const {
  for (const Provider& p : providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

Result<domain::ProviderListResp> Actor::Impl::ProviderList(const wa::PureContextPtr&) {
  std::shared_lock lk(mu);
  const std::int64_t now = NowUnix();
  const auto snapshot = llmclient::HealthSnapshot();
  domain::ProviderListResp out;
  for (const Provider& stored : providers) {
    Provider p = stored;
    MaskProviderSecrets(p);
    if (std::int64_t d = ProviderDisableDeadline(p.DisableWindows, now); d > 0) p.DisableUntil = d;
    if (OverlayHealth(ProviderHealthProjection(snapshot, p.Name, now), p)) {
      const std::string first = llmclient::UnitKey(p.Name, p.Models.empty() ? "" : p.Models.front().Name);
      if (auto it = snapshot.find(first); it != snapshot.end() && !it->second.cooldown_until.IsZero()) {
        p.LastFailureAt = it->second.cooldown_until.UnixSeconds();
      }
    }
    if (now < p.DisableUntil && p.HealthState != llmclient::unit_state::kDisabled) {
      p.HealthState = std::string(llmclient::unit_state::kCoolingDown);
      p.HealthReason = "disable_window";
      p.RecoveryMode = "cooldown";
    }
    for (domain::ProviderModel& m : p.Models) {
      if (m.Modality.empty()) m.Modality = InferModality(m.Name, "");
    }
    out.Items.push_back(std::move(p));
  }
  return out;
}

Result<domain::ProviderListResp> Actor::Impl::ProviderFullList(const wa::PureContextPtr&) {
  std::shared_lock lk(mu);
  const std::int64_t now = NowUnix();
  const auto snapshot = llmclient::HealthSnapshot();
  domain::ProviderListResp out;
  for (const Provider& stored : providers) {
    Provider p = stored;
    p.DisableUntil = ProviderDisableDeadline(p.DisableWindows, now);
    OverlayHealth(ProviderHealthProjection(snapshot, p.Name, now), p);
    out.Items.push_back(std::move(p));
  }
  return out;
}

Result<domain::AIManagerProviderResolveTokenResp> Actor::Impl::ResolveToken(
    const wa::PureContextPtr&, const domain::AIManagerProviderResolveTokenReq& req) {
  std::shared_lock lk(mu);
  domain::AIManagerProviderResolveTokenResp out;
  if (const Provider* p = FindProviderLocked(req.Name)) out.AuthToken = p->AuthToken;
  return out;
}

Result<domain::AIManagerProviderResolveModelResp> Actor::Impl::ResolveModel(
    const wa::PureContextPtr&, const domain::AIManagerProviderResolveModelReq& req) {
  std::shared_lock lk(mu);
  domain::AIManagerProviderResolveModelResp out{};
  const Provider* p = FindProviderLocked(req.Name);
  if (p == nullptr) return out;
  auto m = std::find_if(p->Models.begin(), p->Models.end(),
                        [&](const domain::ProviderModel& x) { return x.Name == req.Model; });
  if (m == p->Models.end()) return out;
  out.MaxContextLength = m->MaxContextLength;
  out.MaxTokens = m->MaxTokens;
  out.Endpoint = p->Endpoint;
  out.Protocol = m->Protocol.empty() ? p->Kind : m->Protocol;
  out.Modality = InferModality(m->Name, m->Modality);
  out.MaxConcurrency = p->MaxConcurrency;
  out.UserAgent = p->UserAgent;
  out.Proxy = p->Proxy;
  out.DisableUntil = std::max<std::int64_t>(0, ProviderDisableDeadline(p->DisableWindows, NowUnix()));
  out.Disabled = p->Disabled || m->Disabled;
  out.IsTokenPlan = p->IsTokenPlan;
  out.TokenPlanExpiresAt = p->TokenPlanExpiresAt;
  out.TokenPlanRemainingPct = p->TokenPlanRemainingPct;
  out.TokenPlanWindowMs = p->TokenPlanWindowMs;
  return out;
}

Actor::Impl::ProviderUndo Actor::Impl::CopyForUndoLocked() const {
  return ProviderUndo{providers, aggregators, agg_refs, agg_actor_ids, aggregator_names};
}

Status Actor::Impl::WriteOrTakeBack(const wa::PureContextPtr& ctx, std::string_view call, PendingSave save,
                                    ProviderUndo undo, const Fallout& fallout) {
  const std::uint64_t revision = save.revision;
  Status st = SaveOrLog(ctx, std::move(save));
  if (st) return st;
  bool taken_back = false;
  std::vector<wa::RefPtr> started;
  {
    std::unique_lock lk(mu);
    if (copy_revision == revision) {
      for (const auto& [id, ref] : agg_refs) {
        auto before = undo.agg_refs.find(id);
        if (before == undo.agg_refs.end() || before->second != ref) started.push_back(ref);
      }
      providers = std::move(undo.providers);
      aggregators = std::move(undo.aggregators);
      agg_refs = std::move(undo.agg_refs);
      agg_actor_ids = std::move(undo.agg_actor_ids);
      aggregator_names = std::move(undo.aggregator_names);
      ++config_version;
      taken_back = true;
    }
  }
  // The pools were not told of the change yet, but one may have read it
  // meanwhile; none of those the change would have stopped is stopped, and
  // those it started have no pool any more.
  if (taken_back) Finish(ctx, Fallout{fallout.notify, std::move(started)}, true);
  return zb::Fail(zb::Error::Wrap(fmt::format(kErrChangeNotSaved, call, st.error().Text()), st.error()));
}

void Actor::Impl::ForgetProviderHealthLocked(const std::string& name) {
  // The stored disabled states go with the next write, which rebuilds them
  // from the cleared table.
  llmclient::ClearProvider(name);
}

Fallout Actor::Impl::PropagateProviderUpdateLocked(const std::string& old_name, bool windows_changed,
                                                   const Provider& p) {
  std::map<std::string, const domain::ProviderModel*> models;
  for (const domain::ProviderModel& m : p.Models) models.emplace(m.Name, &m);
  Fallout out;
  std::vector<std::string> changed_ids;
  for (auto& [id, pool] : aggregators) {
    if (id == kSystemPoolID) continue;
    bool changed = windows_changed;
    std::vector<ManualCallableUnit> kept;
    for (ManualCallableUnit& u : pool.Units) {
      if (u.ProviderName != old_name) {
        kept.push_back(std::move(u));
        continue;
      }
      auto m = models.find(u.Model);
      if (m == models.end()) {
        changed = true;
        continue;
      }
      ManualCallableUnit t = u;
      t.ProviderName = p.Name;
      t.Endpoint = p.Endpoint;
      t.MaxConcurrency = p.MaxConcurrency;
      t.UserAgent = p.UserAgent;
      t.Proxy = p.Proxy;
      t.IsTokenPlan = p.IsTokenPlan;
      t.TokenPlanExpiresAt = p.TokenPlanExpiresAt;
      t.TokenPlanRemainingPct = p.TokenPlanRemainingPct;
      t.TokenPlanWindowMs = p.TokenPlanWindowMs;
      t.Protocol = m->second->Protocol.empty() ? p.Kind : m->second->Protocol;
      t.MaxContextLength = m->second->MaxContextLength;
      t.Modality = InferModality(m->second->Name, m->second->Modality);
      t.Disabled = p.Disabled || m->second->Disabled;
      if (!SameTargets(u, t)) {
        changed = true;
        kept.push_back(std::move(t));
      } else {
        kept.push_back(std::move(u));
      }
    }
    pool.Units = std::move(kept);
    if (changed) changed_ids.push_back(id);
  }
  SettlePoolsLocked(changed_ids, out);
  return out;
}

Result<domain::AIManagerProviderConfigureResp> Actor::Impl::ProviderConfigure(
    const wa::PureContextPtr& ctx, const domain::AIManagerProviderConfigureReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  const auto start = std::chrono::steady_clock::now();
  ctx->Logger()->Info("aimanager: provider.configure start", {"name", req.Name, "kind", req.Kind});
  if (Status st = ValidateDisableWindows(req.DisableWindows); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kPrefixConfigure, st.error().Text()));
  }
  std::unique_lock lk(mu);
  ctx->Logger()->Info("aimanager: provider.configure lock acquired", {"dur", Millis(start)});
  const bool rename = !req.PreviousName.empty() && req.PreviousName != req.Name;
  if (rename && FindProviderLocked(req.Name) != nullptr) {
    return zb::Fail(
        zb::Error(fmt::format("{}: rename target {} already exists", kPrefixConfigure, zb::Quote(req.Name))));
  }
  const std::string lookup = rename ? req.PreviousName : req.Name;
  auto it = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.Name == lookup; });
  if (it == providers.end()) {
    if (!req.PreviousName.empty()) {
      return zb::Fail(zb::Error(
          fmt::format("{}: provider {} not found for rename", kPrefixConfigure, zb::Quote(req.PreviousName))));
    }
    ProviderUndo undo = CopyForUndoLocked();
    providers.push_back(FromRequest(req));
    ++config_version;
    PendingSave save = CopyDocumentLocked();
    ctx->Logger()->Info("aimanager: provider.configure unlock", {"dur", Millis(start)});
    const std::vector<Provider> gates = providers;
    lk.unlock();
    if (Status st = WriteOrTakeBack(ctx, kPrefixConfigure, std::move(save), std::move(undo), {}); !st) {
      return zb::Fail(st.error());
    }
    NotifyAutoAggregator();
    RegisterProviderGates(gates);
    ctx->Logger()->Info("aimanager: provider.configure done", {"dur", Millis(start), "action", "add"});
    return domain::AIManagerProviderConfigureResp{};
  }

  ProviderUndo undo = CopyForUndoLocked();
  Fallout fallout;
  std::string action;
  if (OnlyNamed(req)) {
    // The settings page confirms before it sends a name alone.
    action = "delete";
    providers.erase(it);
    std::vector<std::string> touched;
    for (auto& [id, pool] : aggregators) {
      const std::size_t before = pool.Units.size();
      std::erase_if(pool.Units, [&](const ManualCallableUnit& u) { return u.ProviderName == lookup; });
      if (pool.Units.size() != before) touched.push_back(id);
    }
    SettlePoolsLocked(touched, fallout);
    ForgetProviderHealthLocked(lookup);
  } else {
    action = "update";
    Provider next = FromRequest(req);
    // A form sends back what it was shown: the masks keep what is stored.
    if (next.AuthToken.empty() || next.AuthToken == kMaskedKey) next.AuthToken = it->AuthToken;
    next.Proxy = RestoreMasked(next.Proxy, it->Proxy);
    next.Endpoint = RestoreMasked(next.Endpoint, it->Endpoint);
    const bool windows_changed = !SameWindows(it->DisableWindows, next.DisableWindows);
    *it = next;
    ForgetProviderHealthLocked(lookup);
    fallout = PropagateProviderUpdateLocked(lookup, windows_changed, next);
  }
  RebuildAggregatorNamesLocked();
  ++config_version;
  PendingSave save = CopyDocumentLocked();
  ctx->Logger()->Info("aimanager: provider.configure unlock", {"dur", Millis(start)});
  const std::vector<Provider> gates = providers;
  lk.unlock();
  if (Status st = WriteOrTakeBack(ctx, kPrefixConfigure, std::move(save), std::move(undo), fallout); !st) {
    return zb::Fail(st.error());
  }
  Finish(ctx, fallout, true);
  if (action == "update") RegisterProviderGates(gates);
  ctx->Logger()->Info("aimanager: provider.configure done",
                      {"dur", Millis(start), "action", action, "notified", std::to_string(fallout.notify.size()),
                       "stopped", std::to_string(fallout.stop.size())});
  return domain::AIManagerProviderConfigureResp{};
}

Result<domain::AIManagerProviderSetTokenPlanResp> Actor::Impl::SetTokenPlan(
    const wa::PureContextPtr& ctx, const domain::AIManagerProviderSetTokenPlanReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  using Resp = domain::AIManagerProviderSetTokenPlanResp;
  if (req.ProviderName.empty()) return Resp{.Ok = false, .Error = "providerName is required"};
  std::unique_lock lk(mu);
  auto it =
      std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.Name == req.ProviderName; });
  if (it == providers.end()) return Resp{.Ok = false, .Error = "provider not found"};
  Provider next = *it;
  if (req.RemainingPct >= 0) next.TokenPlanRemainingPct = req.RemainingPct;
  if (req.WindowMs >= 0) next.TokenPlanWindowMs = req.WindowMs;
  if (req.ExpiresAt == "none" || req.ExpiresAt == "-") {
    next.TokenPlanExpiresAt.clear();
  } else if (!req.ExpiresAt.empty()) {
    if (!zb::Time::ParseRFC3339(req.ExpiresAt)) {
      return Resp{.Ok = false, .Error = "expiresAt must be RFC3339, 'none', or empty"};
    }
    next.TokenPlanExpiresAt = req.ExpiresAt;
  }
  if (req.RemainingPct >= 0 || req.WindowMs >= 0 || !req.ExpiresAt.empty()) next.IsTokenPlan = true;
  if (next.TokenPlanRemainingPct == it->TokenPlanRemainingPct && next.TokenPlanWindowMs == it->TokenPlanWindowMs &&
      next.TokenPlanExpiresAt == it->TokenPlanExpiresAt && next.IsTokenPlan == it->IsTokenPlan) {
    return Resp{.Ok = true, .Error = {}};
  }
  ProviderUndo undo = CopyForUndoLocked();
  *it = next;
  Fallout fallout = PropagateProviderUpdateLocked(req.ProviderName, false, next);
  RebuildAggregatorNamesLocked();
  ++config_version;
  PendingSave save = CopyDocumentLocked();
  lk.unlock();
  if (Status st = WriteOrTakeBack(ctx, kPrefixSetTokenPlan, std::move(save), std::move(undo), fallout); !st) {
    return Resp{.Ok = false, .Error = st.error().Text()};
  }
  Finish(ctx, fallout, true);
  ctx->Logger()->Info("aimanager: provider.set_token_plan done",
                      {"provider", req.ProviderName, "notified", std::to_string(fallout.notify.size())});
  return Resp{.Ok = true, .Error = {}};
}

Result<domain::AIManagerProviderSetDisabledResp> Actor::Impl::ProviderSetDisabled(
    const wa::PureContextPtr& ctx, const domain::AIManagerProviderSetDisabledReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  using Resp = domain::AIManagerProviderSetDisabledResp;
  if (req.ProviderName.empty()) return Resp{.Ok = false, .Error = "providerName is required"};
  std::unique_lock lk(mu);
  auto it =
      std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.Name == req.ProviderName; });
  if (it == providers.end()) return Resp{.Ok = false, .Error = "provider not found"};
  bool* flag = &it->Disabled;
  if (!req.Model.empty()) {
    auto m = std::find_if(it->Models.begin(), it->Models.end(),
                          [&](const domain::ProviderModel& x) { return x.Name == req.Model; });
    if (m == it->Models.end()) return Resp{.Ok = false, .Error = "model not found in provider"};
    flag = &m->Disabled;
  }
  if (*flag == req.Disabled) return Resp{.Ok = true, .Error = {}};
  ProviderUndo undo = CopyForUndoLocked();
  *flag = req.Disabled;
  Fallout fallout = PropagateProviderUpdateLocked(req.ProviderName, false, *it);
  RebuildAggregatorNamesLocked();
  ++config_version;
  PendingSave save = CopyDocumentLocked();
  lk.unlock();
  if (Status st = WriteOrTakeBack(ctx, kPrefixSetDisabled, std::move(save), std::move(undo), fallout); !st) {
    return Resp{.Ok = false, .Error = st.error().Text()};
  }
  Finish(ctx, fallout, true);
  ctx->Logger()->Info("aimanager: provider.set_disabled done",
                      {"provider", req.ProviderName, "model", req.Model, "disabled", req.Disabled ? "true" : "false",
                       "notified", std::to_string(fallout.notify.size())});
  return Resp{.Ok = true, .Error = {}};
}

}  // namespace quillnest::aimanager
