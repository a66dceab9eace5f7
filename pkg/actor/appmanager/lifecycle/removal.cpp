// Unregistration in two recoverable halves, its retry and the recovery at
// start.
#include "pkg/actor/appmanager/lifecycle/removal.h"

#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/protocol/manager.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kErrAppNotFound = "appmanager: app {} not found";  // quoted id
constexpr std::string_view kErrNativeUnload = "appmanager: native artifact unload: {}";
constexpr std::string_view kErrProtocolCleanup = "appmanager: protocol cleanup for {}: {}";  // quoted id
constexpr std::string_view kErrPersistCleanupPending = "appmanager: persist cleanup_pending for {}: {}";
constexpr std::string_view kErrPersistUnregister = "appmanager: persist unregister for {}: {}";
constexpr std::string_view kActionUnregister = "unregister";
constexpr std::string_view kAuditUnregistered = "unregistered";
constexpr std::string_view kEventUnloaded = "unloaded";

zb::Error Wrap(std::string_view format, std::string_view id, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), zb::Quote(id), cause.Text()), cause);
}

bool FrontHalfDone(std::string_view state) {
  return state == state::kStateProtocolCleanupPending || state == state::kStateCleanupPending;
}

}  // namespace

Removal::Removal(Registry& registry, Lifecycle& lifecycle, packages::Inventory inventory)
    : registry_(registry), lifecycle_(lifecycle), inventory_(std::move(inventory)) {}

bool Removal::SetState(const std::string& app_id, std::string_view state, const std::string& error) {
  std::lock_guard lk(registry_.Mu());
  Tables t = registry_.TablesLocked();
  auto it = t.records.find(app_id);
  if (it == t.records.end()) return false;
  it->second.State = state;
  it->second.Error = error;
  return true;
}

void Removal::AbortPendingReload(const std::string& app_id) {
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (state::PendingReloadTable* pending = registry_.PendingReloadsLocked()) {
      if (auto it = pending->find(app_id); it != pending->end()) {
        t.records.insert_or_assign(app_id, it->second.OldRecord);
        t.apps.insert_or_assign(app_id, it->second.OldManifest);
        pending->erase(it);
      }
    }
  }
  (void)registry_.Save();
}

zb::Status Removal::Unregister(const wa::PureContextPtr& ctx, const std::string& app_id) {
  {
    std::lock_guard lk(registry_.Mu());
    if (!registry_.TablesLocked().records.contains(app_id)) {
      return zb::Fail(fmt::format(fmt::runtime(kErrAppNotFound), zb::Quote(app_id)));
    }
  }
  // The clean-up works on the state committed before an interrupted reload.
  AbortPendingReload(app_id);
  std::string state_now;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(app_id); it != t.records.end()) state_now = it->second.State;
  }
  if (FrontHalfDone(state_now)) return FinishCleanup(ctx, app_id);
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(app_id); it != t.records.end()) it->second.State = state::kStateUnloading;
  }
  (void)registry_.Save();
  if (zb::Status st = UnloadFrontHalf(ctx, app_id); !st) {
    MarkUnregisterFailed(app_id, st.error().Text());
    return st;
  }
  SetState(app_id, state::kStateProtocolCleanupPending, "");
  (void)registry_.Save();
  return FinishCleanup(ctx, app_id);
}

zb::Status Removal::UnloadFrontHalf(const wa::PureContextPtr& ctx, const std::string& app_id) {
  domain::AppManifest manifest;
  std::string child;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.apps.find(app_id); it != t.apps.end()) manifest = it->second;
    if (auto it = t.children.find(app_id); it != t.children.end()) child = it->second;
  }
  if (manifest.Runtime == state::kRuntimeNative) {
    wa::RefPtr host = ctx ? ctx->LookupService(kServicePluginHost) : nullptr;
    if (!host) return zb::Fail(std::string(kErrHostUnavailable));
    domain::PluginArtifactUnloadReq req;
    req.PluginID = app_id;
    zb::Result<zarvo::schema::Any> done = CallAs(ctx, host, kCallArtifactUnload, req, kRoleAdmin);
    if (!done) {
      return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrNativeUnload), done.error().Text()), done.error()));
    }
    lifecycle_.DetachBackendProxy(ctx, app_id);
    std::lock_guard lk(registry_.Mu());
    registry_.TablesLocked().children.erase(app_id);
    return {};
  }
  if (child.empty()) return {};
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(child);
  if (!id) return zb::Fail(id.error());
  // An actor that is gone already counts as stopped.
  wa::RefPtr actor = ctx ? ctx->LookupID(*id) : nullptr;
  if (!actor) return {};
  return ctx->Destroy(actor);
}

void Removal::MarkUnregisterFailed(const std::string& app_id, const std::string& text) {
  SetState(app_id, state::kStateUnloadFailed, text);
  (void)registry_.Save();
  registry_.AuditLifecycle(app_id, kActionUnregister, std::string(kAuditUnloadFailed) + text);
}

zb::Status Removal::FinishCleanup(const wa::PureContextPtr& ctx, const std::string& app_id) {
  state::AppRecord record;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto it = t.records.find(app_id);
    if (it == t.records.end()) return {};
    record = it->second;
  }
  if (protocol::Manager* proto = registry_.Protocol()) {
    if (zb::Status st = proto->UnregisterAppProtocol(record.Manifest.Namespace); !st) {
      SetState(app_id, state::kStateProtocolCleanupPending, st.error().Text());
      (void)registry_.Save();
      return zb::Fail(Wrap(kErrProtocolCleanup, app_id, st.error()));
    }
  }
  SetState(app_id, state::kStateCleanupPending, "");
  if (zb::Status st = registry_.Save(); !st) return zb::Fail(Wrap(kErrPersistCleanupPending, app_id, st.error()));

  inventory_.RemoveOwnedFile(record.PackagePath);
  inventory_.RemoveOwnedFile(record.ArtifactPath);
  inventory_.RemoveInstalledAppDir(app_id);
  registry_.RemoveAppAssetDir(app_id);

  domain::AppManifest manifest;
  state::ManifestTable apps_without;
  state::RecordTable records_without;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.apps.find(app_id); it != t.apps.end()) manifest = it->second;
    apps_without = t.apps;
    records_without = t.records;
  }
  apps_without.erase(app_id);
  records_without.erase(app_id);
  if (zb::Status st = registry_.SaveTables(apps_without, records_without); !st) {
    return zb::Fail(Wrap(kErrPersistUnregister, app_id, st.error()));
  }
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    registry_.UnbindFreeAgentPolicyLocked(manifest);
    t.apps.erase(app_id);
    t.records.erase(app_id);
    t.children.erase(app_id);
    // The app's agent slots ("<id>\0<slot>") go with it.
    const std::string slot_prefix = app_id + std::string(1, '\0');
    for (auto it = t.plugin_agent_surface_ids.lower_bound(slot_prefix);
         it != t.plugin_agent_surface_ids.end() && it->first.starts_with(slot_prefix);) {
      it = t.plugin_agent_surface_ids.erase(it);
    }
    registry_.DropAppSessionsLocked(app_id);
  }
  if (manifest.AgentBinding && !manifest.AgentBinding->PluginAgents.empty()) {
    // With the manifest gone the reconciliation removes the app's agent;
    // its outcome does not change the removal.
    (void)lifecycle_.ReconcilePluginAgent(ctx, app_id);
  }
  registry_.EmitLifecycle(ctx, std::string(kEventUnloaded), app_id, manifest.Runtime, std::string(kEventUnloaded),
                          manifest.Version, "");
  registry_.AuditLifecycle(app_id, kActionUnregister, std::string(kAuditUnregistered));
  return {};
}

Removal::RetryOutcome Removal::RetryCleanup(const wa::PureContextPtr& ctx, const std::string& app_id) {
  RetryOutcome out;
  std::string state_now;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto it = t.records.find(app_id);
    if (it == t.records.end()) {
      out.Reply.Status = kRetryNotFound;
      return out;
    }
    state_now = it->second.State;
  }
  zb::Status done;
  if (state_now == state::kStateUnloading || state_now == state::kStateUnloadFailed) {
    done = Unregister(ctx, app_id);
  } else if (FrontHalfDone(state_now)) {
    done = FinishCleanup(ctx, app_id);
  } else {
    out.Reply.Status = kRetryNotPending;
    return out;
  }
  if (done) {
    out.Reply.Status = kRetryCompleted;
    return out;
  }
  out.Reply.Status = kRetryFailed;
  out.Reply.Error = done.error().Text();
  out.Result = done;
  return out;
}

void Removal::RecoverPendingCleanup(const wa::PureContextPtr& ctx) {
  std::vector<std::pair<std::string, std::string>> pending;  // id, state
  {
    std::lock_guard lk(registry_.Mu());
    for (const auto& [id, r] : registry_.TablesLocked().records) {
      if (state::IsCleanupState(r.State)) pending.emplace_back(id, r.State);
    }
  }
  const wa::LoggerPtr log = registry_.Log();
  for (const auto& [id, state_text] : pending) {
    if (log) log->Info("appmanager: recovering pending cleanup", {"app", id});
    zb::Status st;
    if (!FrontHalfDone(state_text)) {
      // The runtime may still run: the plug-in host restores the artifact
      // it remembers, so removing the record alone would orphan it.
      st = UnloadFrontHalf(ctx, id);
      if (!st) {
        MarkUnregisterFailed(id, st.error().Text());
      } else {
        SetState(id, state::kStateProtocolCleanupPending, "");
        (void)registry_.Save();
      }
    }
    if (st) st = FinishCleanup(ctx, id);
    if (!st && log) log->Error("appmanager: recovery cleanup failed", {"app", id, "error", st.error().Text()});
  }
}

}  // namespace quillnest::appmanager::lifecycle
