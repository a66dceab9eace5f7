// Plug-in process reports and plug-in host restarts: the record follows
// its process (state, cause, listener), the panel route follows the
// record, and a crash or failure reaches the event stream, the audit trail
// and the diagnostics service.
#include "pkg/actor/appmanager/lifecycle/process.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/appmanager/lifecycle/backend.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/domain/gen/oracle.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kServiceOracle = "oracle";
constexpr std::string_view kCallReportDiagnostic = "oracle.report_diagnostic";
constexpr std::string_view kDiagnosticSeverity = "error";
constexpr std::string_view kDiagnosticSource = "appmanager";
constexpr std::string_view kAuditAction = "report_process_state";

constexpr std::string_view kErrPersistReport = "appmanager: persist process state for {}: {}";
constexpr std::string_view kErrPersistOnline = "appmanager: persist pluginhost online reconciliation: {}";
constexpr std::string_view kLogUnknownPlugin = "appmanager: report_process_state for unknown plugin";
constexpr std::string_view kLogDeferred = "appmanager: reload in flight; deferring proxy switch for running report";
constexpr std::string_view kLogOracleMissing = "appmanager: oracle service not available; plugin problem not reported";
constexpr std::string_view kLogReconciled = "appmanager: pluginhost online; reconciled gateway proxy routes";

// Whether a native reload of the app is between its security check and its
// end: it settles the backend and routes itself, so a report waits for it.
bool ReloadInFlightLocked(Registry& registry, const std::string& app_id) {  // REQUIRES: Mu() held
  const std::set<std::string>* reloading = registry.ReloadingAppsLocked();
  return reloading && reloading->contains(app_id);
}

// The fields a report may change.
bool SameProcessFields(const state::AppRecord& a, const state::AppRecord& b) {
  return a.State == b.State && a.Error == b.Error && a.Generation == b.Generation && a.BackendPort == b.BackendPort &&
         a.BackendUrl == b.BackendUrl && a.SessionSecret == b.SessionSecret;
}

}  // namespace

ProcessReportOutcome ApplyProcessReport(state::AppRecord& record, const domain::AppManagerReportProcessStateReq& req,
                                        bool reload_in_flight) {
  ProcessReportOutcome out;
  out.bad = req.State == kProcessCrashed || req.State == kProcessFailed;
  record.State = req.State;
  if (out.bad) {
    out.cause = state::RedactProcessCause(req.CrashCause);
    record.Error = out.cause;
  } else {
    record.Error.clear();
  }
  if (out.bad || req.State == kProcessStopped) {
    ClearBackend(record);
    out.detach = true;
    return out;
  }
  if (req.State != kProcessRunning || req.HttpAddr.empty()) return out;
  const bool secret_changed = !req.SessionSecret.empty() && req.SessionSecret != record.SessionSecret;
  if (BackendMatches(req.HttpAddr, record) && !secret_changed) return out;
  if (reload_in_flight) {
    out.deferred = true;
    return out;
  }
  const std::string secret = req.SessionSecret.empty() ? record.SessionSecret : req.SessionSecret;
  SetBackendFromLoad(record, secret, req.HttpAddr);
  ++record.Generation;
  out.switched = true;
  return out;
}

zb::Status Lifecycle::ReportProcessState(const wa::PureContextPtr& ctx,
                                         const domain::AppManagerReportProcessStateReq& req) {
  if (req.PluginID.empty() || req.State.empty()) return {};
  ProcessReportOutcome outcome;
  state::AppRecord stored;
  domain::AppManifest manifest;
  bool changed = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto it = t.records.find(req.PluginID);
    if (it == t.records.end()) {
      if (wa::LoggerPtr log = registry_.Log()) {
        log->Debug(kLogUnknownPlugin, {"plugin", req.PluginID, "state", req.State});
      }
      return {};
    }
    if (auto m = t.apps.find(req.PluginID); m != t.apps.end()) manifest = m->second;
    const state::AppRecord before = it->second;
    outcome = ApplyProcessReport(it->second, req, ReloadInFlightLocked(registry_, req.PluginID));
    stored = it->second;
    changed = !SameProcessFields(before, stored);
  }
  if (outcome.deferred) {
    if (wa::LoggerPtr log = registry_.Log()) log->Debug(kLogDeferred, {"plugin", req.PluginID, "addr", req.HttpAddr});
  }
  // A process that keeps reporting what the record already says (a
  // running process at its listener) changes nothing worth a write. A
  // changed record stays changed in memory; without a stored document
  // nothing is routed or published for it.
  if (zb::Status st = changed ? registry_.Save() : zb::Status{}; !st) {
    return zb::Fail(zb::Wrapf(st.error(), fmt::runtime(kErrPersistReport), zb::Quote(req.PluginID), st.error().Text()));
  }
  if (!ctx) return {};
  if (outcome.switched) {
    AttachBackendProxy(ctx, req.PluginID, stored);
    registry_.EmitLifecycleGeneration(ctx, std::string(kEventReloaded), req.PluginID, manifest.Runtime,
                                      std::string(kProcessRunning), manifest.Version, stored.Generation, "");
  }
  if (outcome.detach) DetachBackendProxy(ctx, req.PluginID);
  if (outcome.bad) {
    registry_.EmitLifecycleGeneration(ctx, req.State, req.PluginID, manifest.Runtime, req.State, manifest.Version, 0,
                                      outcome.cause);
    registry_.AuditLifecycle(req.PluginID, kAuditAction, req.State + ": " + outcome.cause);
    ReportPluginProblem(ctx, req.PluginID, req.State, outcome.cause);
  }
  return {};
}

void Lifecycle::ReportPluginProblem(const wa::PureContextPtr& ctx, const std::string& plugin_id,
                                    const std::string& state_text, const std::string& cause) {
  wa::RefPtr oracle = ctx->LookupService(kServiceOracle);
  if (!oracle) {
    if (wa::LoggerPtr log = registry_.Log()) log->Debug(kLogOracleMissing, {"plugin", plugin_id, "state", state_text});
    return;
  }
  domain::OracleReportDiagnosticReq req;
  req.Severity = kDiagnosticSeverity;
  req.Source = kDiagnosticSource;
  req.Message = state::RedactProcessCause("native plugin " + state_text + ": " + plugin_id + ": " + cause);
  req.RawData = cause;
  // Nobody waits for the oracle: a slow one never holds up a report.
  if (zb::Result<wa::CallPtr> call = oracle->Invoke(ctx->Lifecycle(), kCallReportDiagnostic, req); call && *call) {
    (void)(*call)->Close();
  }
}

zb::Status Lifecycle::PluginhostOnline(const wa::PureContextPtr& ctx) {
  std::vector<std::pair<std::string, state::AppRecord>> kept;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    for (auto& [id, record] : t.records) {
      auto m = t.apps.find(id);
      if (m == t.apps.end() || m->second.Runtime != state::kRuntimeNative) continue;
      if (record.State != state::kStateRunning || record.BackendUrl.empty()) continue;
      if (ReloadInFlightLocked(registry_, id)) continue;
      ++record.Generation;
      kept.emplace_back(id, record);
    }
  }
  if (kept.empty()) return {};
  if (zb::Status st = registry_.Save(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), fmt::runtime(kErrPersistOnline), st.error().Text()));
  }
  if (ctx) {
    for (const auto& [id, record] : kept) {
      AttachBackendProxy(ctx, id, record);
      registry_.EmitLifecycleGeneration(ctx, std::string(kEventReloaded), id, record.Manifest.Runtime,
                                        std::string(kProcessRunning), record.Manifest.Version, record.Generation, "");
    }
  }
  if (wa::LoggerPtr log = registry_.Log()) log->Info(kLogReconciled, {"apps", static_cast<std::int64_t>(kept.size())});
  return {};
}

}  // namespace quillnest::appmanager::lifecycle
