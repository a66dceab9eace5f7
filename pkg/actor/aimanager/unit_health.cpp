// Unit health: the projections of the shared unit health table onto units
// and providers, the failure and success reports of the pools, the disabled
// states that survive a restart, the administrator's reset and probe
// record, the assignment counts of the sticky strategy and the list of
// units that are not plainly healthy.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/store/rules.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/time.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;
namespace us = llmclient::unit_state;

namespace {

constexpr std::string_view kRecoveryCooldown = "cooldown";
constexpr std::string_view kRecoveryManual = "manual_or_balance_refresh";
constexpr std::string_view kReasonDisableWindow = "disable_window";
// Failed probes keep the first line of their error, at most this long.
constexpr std::size_t kMaxProbeError = 200;

bool Unhealthy(std::string_view state) { return state == us::kCoolingDown || state == us::kDisabled; }

// The first line of `text`, cut to at most `limit` bytes without splitting
// a UTF-8 character.
std::string FirstLineCut(std::string_view text, std::size_t limit) {
  text = text.substr(0, text.find('\n'));
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The failure that puts a persisted disabled state back into the table, or
// nothing for a reason that is not replayed.
std::optional<zb::Error> ReplayedFailure(std::string_view reason) {
  llmclient::UpstreamError up;
  if (reason == "authentication_failed") {
    up.status_code = 401;
  } else if (reason == "authorization_failed") {
    up.status_code = 403;
  } else if (reason == "quota_exhausted") {
    up.status_code = 403;
    up.code = "insufficient_user_quota";
  } else {
    return std::nullopt;
  }
  return up.ToError();
}

}  // namespace

HealthProjection UnitHealthProjection(const HealthTable& snapshot, std::string_view provider, std::string_view model,
                                      std::int64_t now_unix) {
  auto it = snapshot.find(llmclient::UnitKey(provider, model));
  if (it == snapshot.end()) return {};
  const llmclient::UnitHealthSnapshot& u = it->second;
  if (u.state == us::kDisabled) return {u.state, u.reason, std::string(kRecoveryManual), 0};
  if (u.state == us::kCoolingDown && u.cooldown_until.UnixSeconds() > now_unix) {
    return {u.state, u.reason, std::string(kRecoveryCooldown), u.cooldown_until.UnixSeconds()};
  }
  return {};
}

HealthProjection ProviderHealthProjection(const HealthTable& snapshot, std::string_view provider,
                                          std::int64_t now_unix) {
  HealthProjection out;
  for (const auto& [key, u] : snapshot) {
    if (u.provider != provider) continue;
    if (u.state == us::kDisabled) return {u.state, u.reason, std::string(kRecoveryManual), 0};
    if (u.state == us::kCoolingDown && u.cooldown_until.UnixSeconds() > now_unix) {
      out.state = u.state;
      out.reason = u.reason;
      out.recovery = std::string(kRecoveryCooldown);
      out.cooldown_until = std::max(out.cooldown_until, u.cooldown_until.UnixSeconds());
    }
  }
  return out;
}

void Actor::Impl::BackfillPersistedHealthLocked() {
  for (auto it = persisted_health.begin(); it != persisted_health.end();) {
    if (it->second.State != kHealthDisabled) {
      ++it;
      continue;
    }
    std::optional<zb::Error> failure = ReplayedFailure(it->second.Reason);
    if (!failure) {
      it = persisted_health.erase(it);
      continue;
    }
    RecordFailureForProviderLocked(it->first, *failure);
    ++it;
  }
  const HealthTable snapshot = llmclient::HealthSnapshot();
  const std::int64_t now = NowUnix();
  for (const auto& [name, entry] : persisted_health) {
    const HealthProjection h = ProviderHealthProjection(snapshot, name, now);
    if (!h.state.empty()) provider_last_health[name] = h.state;
  }
}

const std::map<std::string, PersistedHealthEntry>& Actor::Impl::HealthOnRecordLocked() const {
  return health_in_flight ? *health_in_flight : persisted_health;
}

std::map<std::string, PersistedHealthEntry> Actor::Impl::BuildPersistedHealthLocked() const {
  const std::map<std::string, PersistedHealthEntry>& recorded = HealthOnRecordLocked();
  const HealthTable snapshot = llmclient::HealthSnapshot();  // keys in ascending order
  // Formatted at the first disabled unit: every success report asks, and
  // mostly none is disabled.
  std::string now, zero_time;
  std::map<std::string, PersistedHealthEntry> out;
  for (const auto& [key, u] : snapshot) {
    if (u.state != us::kDisabled) continue;
    if (now.empty()) {
      now = clock.Now().FormatRFC3339Nano();
      zero_time = zb::Time().FormatRFC3339Nano();
    }
    PersistedHealthEntry e;
    e.State = std::string(kHealthDisabled);
    e.Reason = u.reason;
    e.LastFailureAt = now;
    e.CooldownUntil = zero_time;
    e.RecoveryMode = std::string(kRecoveryManual);
    if (auto prev = recorded.find(u.provider); prev != recorded.end()) {
      zb::Result<zb::Time> at = zb::Time::ParseRFC3339(prev->second.LastFailureAt);
      if (at && !at->IsZero()) e.LastFailureAt = prev->second.LastFailureAt;
      e.CredentialID = prev->second.CredentialID;
    }
    // The unit whose key sorts last gives the reason.
    out[u.provider] = std::move(e);
  }
  return out;
}

std::int64_t Actor::Impl::ProviderCooldownUntilLocked(const std::string& provider) const {
  return ProviderHealthProjection(llmclient::HealthSnapshot(), provider, NowUnix()).cooldown_until;
}

void Actor::Impl::RecordFailureForProviderLocked(const std::string& provider, const Error& err) {
  if (const Provider* p = FindProviderLocked(provider)) {
    for (const domain::ProviderModel& m : p->Models) llmclient::RecordFailure(provider, m.Name, &err);
  }
}

void Actor::Impl::RecordSuccessForProviderLocked(const std::string& provider) {
  if (const Provider* p = FindProviderLocked(provider)) {
    for (const domain::ProviderModel& m : p->Models) llmclient::RecordSuccess(provider, m.Name);
  }
}

bool Actor::Impl::RecordProviderFailureLocked(const Error& err, const std::string& provider, const std::string& model) {
  // A report with a model comes from a pool that has already recorded the
  // failure of that unit itself.
  if (model.empty()) RecordFailureForProviderLocked(provider, err);
  const std::string next = ProviderHealthProjection(llmclient::HealthSnapshot(), provider, NowUnix()).state;
  auto it = provider_last_health.find(provider);
  const std::string prev = it == provider_last_health.end() ? std::string() : it->second;
  const bool became = (prev.empty() || prev == us::kHealthy) && Unhealthy(next);
  if (next != prev) provider_last_health[provider] = next;
  return became;
}

bool Actor::Impl::HealthChangedLocked() const { return BuildPersistedHealthLocked() != HealthOnRecordLocked(); }

std::optional<PendingSave> Actor::Impl::CopyIfHealthChangedLocked() {
  // Reports arrive in storms while a provider fails; a write for each would
  // queue behind one another for states already on their way to the store.
  if (!HealthChangedLocked()) return std::nullopt;
  return CopyDocumentLocked();
}

void Actor::Impl::WriteHealth(const wa::PureContextPtr& ctx, std::optional<PendingSave> save,
                              std::string_view failure_text, const std::string& provider) {
  if (!save) return;
  if (Status st = Write(std::move(*save)); !st) {
    ctx->Logger()->Error(failure_text, {"provider", provider, "error", st.error().Text()});
  }
}

Result<ReportProviderFailureResp> Actor::Impl::ReportFailure(const wa::PureContextPtr& ctx,
                                                             const ReportProviderFailureReq& req) {
  if (req.ProviderName.empty()) return ReportProviderFailureResp{.Ok = true, .CooldownUntil = 0};
  llmclient::UpstreamError up;
  up.status_code = req.StatusCode;
  up.code = req.Code;
  up.type = req.Type;
  up.message = req.Message;
  up.retry_after = std::chrono::seconds(req.RetryAfter);
  const Error err = up.ToError();
  std::int64_t cooldown = 0;
  std::vector<std::string> affected;
  bool became = false;
  std::optional<PendingSave> save;
  {
    std::unique_lock lk(mu);
    became = RecordProviderFailureLocked(err, req.ProviderName, req.Model);
    cooldown = ProviderCooldownUntilLocked(req.ProviderName);
    if (became) {
      for (const auto& [id, pool] : aggregators) {
        if (id == kSystemPoolID) continue;
        if (std::any_of(pool.Units.begin(), pool.Units.end(),
                        [&](const ManualCallableUnit& u) { return u.ProviderName == req.ProviderName; })) {
          affected.push_back(id);
        }
      }
    }
    save = CopyIfHealthChangedLocked();
  }
  WriteHealth(ctx, std::move(save), "aimanager: persist provider health failed", req.ProviderName);
  if (became) {
    ctx->Logger()->Warn("aimanager: provider became unhealthy",
                        {"provider", req.ProviderName, "affectedAggregators", std::to_string(affected.size())});
    for (const std::string& id : affected) NotifyAggregator(id);
    NotifyAutoAggregator();
  }
  return ReportProviderFailureResp{.Ok = true, .CooldownUntil = cooldown};
}

Result<ReportProviderFailureResp> Actor::Impl::ReportSuccess(const wa::PureContextPtr& ctx,
                                                             const ReportProviderFailureReq& req) {
  if (req.ProviderName.empty()) return ReportProviderFailureResp{.Ok = true, .CooldownUntil = 0};
  const auto last_health_current = [&](const std::string& state) {
    auto it = provider_last_health.find(req.ProviderName);
    return state.empty() ? it == provider_last_health.end() : it != provider_last_health.end() && it->second == state;
  };
  {
    // A pool reports every successful call. Most change nothing the manager
    // keeps, and those take mu shared only, so that they never queue the
    // key lookups of the pools behind an exclusive lock. The success itself
    // goes into the shared table, which has a lock of its own.
    std::shared_lock lk(mu);
    if (!req.Model.empty()) {
      llmclient::RecordSuccess(req.ProviderName, req.Model);
    } else {
      RecordSuccessForProviderLocked(req.ProviderName);
    }
    const std::string state = ProviderHealthProjection(llmclient::HealthSnapshot(), req.ProviderName, NowUnix()).state;
    if (last_health_current(state) && !HealthChangedLocked()) {
      return ReportProviderFailureResp{.Ok = true, .CooldownUntil = 0};
    }
  }
  std::optional<PendingSave> save;
  {
    std::unique_lock lk(mu);
    const std::string state = ProviderHealthProjection(llmclient::HealthSnapshot(), req.ProviderName, NowUnix()).state;
    if (state.empty()) {
      provider_last_health.erase(req.ProviderName);
    } else {
      provider_last_health[req.ProviderName] = state;
    }
    save = CopyIfHealthChangedLocked();
  }
  WriteHealth(ctx, std::move(save), "aimanager: persist provider health clear failed", req.ProviderName);
  return ReportProviderFailureResp{.Ok = true, .CooldownUntil = 0};
}

Result<ReportProviderFailureResp> Actor::Impl::Assign(const wa::PureContextPtr&, const ProviderAssignReq& req) {
  if (!req.AgentID.empty() && !req.ProviderName.empty()) {
    std::unique_lock lk(mu);
    assignments[req.AgentID + "|" + req.SlotKind] = req.ProviderName;
  }
  return ReportProviderFailureResp{.Ok = true, .CooldownUntil = 0};
}

Result<ProviderAssignmentsResp> Actor::Impl::Assignments(const wa::PureContextPtr&) {
  std::shared_lock lk(mu);
  ProviderAssignmentsResp out;
  for (const auto& [key, provider] : assignments) ++out.Counts[provider];
  return out;
}

Result<domain::AIManagerProviderResetHealthResp> Actor::Impl::ResetHealth(
    const wa::PureContextPtr& ctx, const domain::AIManagerProviderResetHealthReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  using Resp = domain::AIManagerProviderResetHealthResp;
  if (req.ProviderName.empty()) return Resp{.Ok = false, .Error = "providerName is required"};
  std::vector<wa::RefPtr> refs;
  std::vector<std::string> pools;
  std::optional<PendingSave> save;
  {
    std::unique_lock lk(mu);
    // The provider's disabled states leave the record with the write that
    // drops them from the store, not before.
    llmclient::ClearProvider(req.ProviderName);
    provider_last_health.erase(req.ProviderName);
    for (const auto& [id, ref] : agg_refs) refs.push_back(ref);
    for (const auto& [id, pool] : aggregators) pools.push_back(id);
    save = CopyDocumentLocked();
  }
  WriteHealth(ctx, std::move(save), "aimanager: persist provider health reset failed", req.ProviderName);
  // Each pool forgets what it learned about the provider; nobody waits for
  // the answers.
  const ProviderHealthResetReq notice{.ProviderName = req.ProviderName};
  for (const wa::RefPtr& ref : refs) {
    if (zb::Result<wa::CallPtr> call = ref->Invoke(lifecycle, kCallAggregatorProviderHealthReset, notice); call) {
      (void)(*call)->Close();
    }
  }
  for (const std::string& id : pools) {
    if (id == kSystemPoolID) {
      NotifyAutoAggregator();
    } else {
      NotifyAggregator(id);
    }
  }
  ctx->Logger()->Info("aimanager: provider health manually reset", {"provider", req.ProviderName});
  return Resp{.Ok = true, .Error = {}};
}

Result<domain::AIManagerProviderRecordProbeResp> Actor::Impl::RecordProbe(
    const wa::PureContextPtr& ctx, const domain::AIManagerProviderRecordProbeReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  using Resp = domain::AIManagerProviderRecordProbeResp;
  if (req.ProviderName.empty() || req.Model.empty()) {
    return Resp{.Ok = false, .Error = "providerName and model are required"};
  }
  std::unique_lock lk(mu);
  auto p =
      std::find_if(providers.begin(), providers.end(), [&](const Provider& x) { return x.Name == req.ProviderName; });
  if (p == providers.end()) return Resp{.Ok = false, .Error = "provider not found"};
  auto m = std::find_if(p->Models.begin(), p->Models.end(),
                        [&](const domain::ProviderModel& x) { return x.Name == req.Model; });
  if (m == p->Models.end()) return Resp{.Ok = false, .Error = "model not found"};
  if (req.Ok) {
    m->ProbeState = "ok";
    m->ProbeLatencyMs = req.LatencyMs;
    m->ProbeError.clear();
  } else {
    m->ProbeState = "failed";
    m->ProbeLatencyMs = 0;
    m->ProbeError = FirstLineCut(req.Error, kMaxProbeError);
  }
  m->ProbeAt = NowUnix();
  PendingSave save = CopyDocumentLocked();
  lk.unlock();
  if (Status st = Write(std::move(save)); !st) {
    ctx->Logger()->Error("aimanager: persist probe result failed",
                         {"provider", req.ProviderName, "model", req.Model, "error", st.error().Text()});
    return Resp{.Ok = false, .Error = "persist failed"};
  }
  return Resp{.Ok = true, .Error = {}};
}

Result<domain::AIManagerUnitHealthListResp> Actor::Impl::UnitHealthList(const wa::PureContextPtr&) {
  const HealthTable snapshot = llmclient::HealthSnapshot();
  const std::int64_t now = NowUnix();
  struct Window {
    std::int64_t end = 0;
    std::vector<std::string> models;
  };
  std::map<std::string, Window> windows;  // providers inside a disable window now
  {
    std::shared_lock lk(mu);
    for (const Provider& p : providers) {
      const std::int64_t end = ProviderDisableDeadline(p.DisableWindows, now);
      if (end <= 0 || windows.contains(p.Name)) continue;
      Window& w = windows[p.Name];
      w.end = end;
      for (const domain::ProviderModel& m : p.Models) w.models.push_back(m.Name);
    }
  }
  domain::AIManagerUnitHealthListResp out;
  std::set<std::string> listed;
  for (const auto& [key, u] : snapshot) {
    if (u.state == us::kHealthy) continue;
    auto window = windows.find(u.provider);
    const bool in_window = window != windows.end();
    const bool cooling = u.state == us::kCoolingDown;
    if (cooling && u.cooldown_until.UnixSeconds() <= now && !in_window) continue;
    domain::AICallableUnitView row{};
    row.ID = key;
    row.Model = u.model;
    row.ProviderName = u.provider;
    row.ConsecutiveFailures = u.consecutive_failures;
    row.CooldownUntil = cooling ? u.cooldown_until.UnixSeconds() : 0;
    row.RecoveryMode = std::string(u.state == us::kDisabled ? kRecoveryManual : kRecoveryCooldown);
    row.HealthState = u.state;
    row.HealthReason = u.reason;
    row.CooldownReason = u.reason;
    if (in_window && u.state != us::kDisabled) {
      row.HealthState = std::string(us::kCoolingDown);
      row.HealthReason = row.CooldownReason = std::string(kReasonDisableWindow);
      row.RecoveryMode = std::string(kRecoveryCooldown);
      row.CooldownUntil = std::max(row.CooldownUntil, window->second.end);
      row.DisableUntil = window->second.end;
    }
    listed.insert(key);
    out.Items.push_back(std::move(row));
  }
  for (const auto& [provider, window] : windows) {
    for (const std::string& model : window.models) {
      std::string key = llmclient::UnitKey(provider, model);
      if (listed.contains(key)) continue;
      domain::AICallableUnitView row{};
      row.ID = key;
      row.Model = model;
      row.ProviderName = provider;
      row.HealthState = std::string(us::kCoolingDown);
      row.HealthReason = std::string(kReasonDisableWindow);
      row.RecoveryMode = std::string(kRecoveryCooldown);
      row.CooldownUntil = row.DisableUntil = window.end;
      listed.insert(std::move(key));
      out.Items.push_back(std::move(row));
    }
  }
  std::sort(out.Items.begin(), out.Items.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace quillnest::aimanager
