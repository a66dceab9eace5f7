// The start-up restore sequence: each step contained, so that no fault in
// one step or one app stops the others, and the operations every restore
// path uses (failing an app, the deferred generation, protocol
// registration).
#include <exception>

#include "pkg/actor/appmanager/impl.h"
#include "pkg/actor/appmanager/lifecycle/builtin.h"
#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/protocol/app_protocol.h"
#include "pkg/protocol/manager.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::appmanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Status;

namespace {

constexpr std::string_view kCallArtifactUnload = "pluginhost.artifact_unload";
constexpr std::string_view kPluginHostService = "pluginhost";

std::string FaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

void RecoverStep(const wa::LoggerPtr& log, std::string_view step, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    const std::string stack = zarvo::diagnostics::CurrentStack();
    const std::string fault = FaultText();
    if (log) {
      log->Error("appmanager: recovery step panicked (step abandoned, surface stays exposed)",
                 {"step", std::string(step), "panic", fault, "stack", stack});
    }
  }
}

Status RunGuarded(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (...) {
    return zb::Fail(zb::Errorf("appmanager: restore panicked: {}", FaultText()));
  }
}

void Actor::Impl::RunRestoreSequence(const wa::ContextPtr& c) {
  // Steps that later parts of the registry fill in; each already runs
  // contained, so a fault in one never reaches the next.
  RecoverStep(log, "recoverPendingReloads", [&] { reloads->RecoverPendingReloads(c); });
  RecoverStep(log, "recoverPendingCleanup", [&] { removal->RecoverPendingCleanup(c); });
  RecoverStep(log, "healMissingArtifacts", [&] { lifecycle->HealMissingArtifacts(); });

  std::set<std::string> restored_native;
  RecoverStep(log, "restoreApps", [&] {
    state::RecordTable snapshot;
    {
      std::lock_guard lk(mu);
      snapshot = records;
    }
    for (const auto& [id, record] : snapshot) {
      // A registration cut between writing its record as starting and
      // starting the app is finished here: it is started like the others,
      // and fails with its cause when it cannot start.
      const bool cut_registration = record.State == state::kStateStarting;
      const bool candidate =
          (!record.ActorID.empty() || record.Manifest.Runtime == state::kRuntimeNative || cut_registration) &&
          !state::IsCleanupState(record.State);
      if (!candidate) continue;
      const bool was_restart_pending = record.State == state::kStateRestartPending;
      if (record.Manifest.Runtime == state::kRuntimeNative && record.ActorID.empty()) restored_native.insert(id);
      RecoverStep(log, "restore " + id, [&, id = id, copy = record] {
        Status st = RunGuarded([&] {
          if (options.start_runtime) return options.start_runtime(c, id, copy);
          return lifecycle->SpawnChild(c, id, copy, false);
        });
        if (!st) {
          FailRestoredApp(c, id, st.error(), copy);
          return;
        }
        if (cut_registration) FinishCutRegistration(c, id);
        ActivateDeferredGeneration(c, id, was_restart_pending, copy);
      });
    }
  });

  if (!restored_native.empty()) {
    RecoverStep(log, "persistRestoredNativeRoutes", [&] {
      bool routed = false;
      {
        std::lock_guard lk(mu);
        for (const std::string& id : restored_native) {
          if (auto it = records.find(id); it != records.end() && !it->second.ActorID.empty()) routed = true;
        }
      }
      if (!routed) return;
      if (Status st = SaveState(); !st)
        log->Error("appmanager: persist restored native routes failed", {"error", st.error().Text()});
    });
  }
  RecoverStep(log, "reregisterProtocolDescriptors", [&] { ReregisterProtocolDescriptors(c); });
  RecoverStep(log, "reconcilePluginAgentsOnStart", [&] { lifecycle->ReconcilePluginAgentsOnStart(c); });
  RecoverStep(log, "ensureBuiltinZarvoApps", [&] {
    if (options.ensure_builtin_apps) lifecycle::EnsureBuiltinZarvoApps(c, *this, *lifecycle, *removal);
  });
}

void Actor::Impl::StopRestoredRuntime(const wa::PureContextPtr& c, const std::string& app_id,
                                      const std::string& runtime_ref) {
  if (runtime_ref.empty() || !c) return;
  if (runtime_ref == state::kNativeRuntimeMarker) {
    wa::RefPtr host = c->LookupService(kPluginHostService);
    if (!host) return;
    domain::PluginArtifactUnloadReq req;
    req.PluginID = app_id;
    if (zb::Result<wa::CallPtr> call = host->Invoke(c->Lifecycle(), kCallArtifactUnload, req); call && *call) {
      (void)(*call)->Close();
    }
    return;
  }
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(runtime_ref);
  if (!id) return;
  if (wa::RefPtr child = c->LookupID(*id)) (void)c->Destroy(child);
}

void Actor::Impl::FailRestoredApp(const wa::PureContextPtr& c, const std::string& app_id, const zb::Error& error,
                                  state::AppRecord record) {
  // What the restore may have started must not keep running behind a
  // record that says the app failed.
  std::string running;
  {
    std::lock_guard lk(mu);
    if (auto it = children.find(app_id); it != children.end()) running = it->second;
  }
  if (running.empty()) running = record.ActorID;
  StopRestoredRuntime(c, app_id, running);
  {
    std::lock_guard lk(mu);
    record.State = state::kStateFailed;
    record.Error = state::RedactProcessCause(error.Text());
    record.ActorID.clear();
    records.insert_or_assign(app_id, record);
    children.erase(app_id);
  }
  (void)SaveState();
  EmitLifecycleEvent(c, std::string(state::kStateFailed), app_id, record.Manifest.Runtime,
                     std::string(state::kStateFailed), record.Manifest.Version, 0, error.Text());
  if (log) log->Error("appmanager: restore child failed", {"app", app_id, "error", error.Text()});
}

void Actor::Impl::FinishCutRegistration(const wa::PureContextPtr& c, const std::string& app_id) {
  state::AppRecord record;
  {
    std::lock_guard lk(mu);
    auto it = records.find(app_id);
    // A native app's start has set its state already.
    if (it == records.end() || it->second.State != state::kStateStarting ||
        it->second.Manifest.Runtime != state::kRuntimeZarvo) {
      return;
    }
    it->second.State = state::kStateRunning;
    it->second.Error.clear();
    record = it->second;
  }
  if (Status st = SaveState(); !st && log) {
    log->Error("appmanager: persist finished registration failed", {"app", app_id, "error", st.error().Text()});
  }
  if (log) log->Info("appmanager: registration cut before its app started is finished", {"app", app_id});
  EmitLifecycleEvent(c, std::string(state::kStateRunning), app_id, record.Manifest.Runtime,
                     std::string(state::kStateRunning), record.Manifest.Version, 0, "");
}

void Actor::Impl::ActivateDeferredGeneration(const wa::PureContextPtr& c, const std::string& app_id,
                                             bool was_restart_pending, const state::AppRecord& record) {
  if (!was_restart_pending) return;
  std::int64_t generation = 0;
  {
    std::lock_guard lk(mu);
    auto it = records.find(app_id);
    if (it == records.end() || it->second.State != state::kStateRunning) return;
    generation = ++it->second.Generation;
  }
  if (Status st = SaveState(); !st && log) {
    log->Error("appmanager: persist deferred generation bump failed", {"app", app_id, "error", st.error().Text()});
  }
  EmitLifecycleEvent(c, "reloaded", app_id, record.Manifest.Runtime, std::string(state::kStateRunning),
                     record.Manifest.Version, generation, "");
}

Status Actor::Impl::RegisterRecordProtocol(const state::AppRecord& record) {
  if (!record.SchemaDescriptors.empty()) {
    zb::Result<protocol::AppProtocolRegistration> reg =
        protocol::ValidateAppSchemaDescriptors(record.Manifest, record.SchemaDescriptors);
    if (!reg) return zb::Fail(reg.error());
    return protocol->RegisterAppProtocol(*reg);
  }
  return protocol->RegisterAppManifest(record.Manifest);
}

void Actor::Impl::ReregisterProtocolDescriptors(const wa::PureContextPtr& c) {
  if (!protocol) return;
  state::RecordTable snapshot;
  {
    std::lock_guard lk(mu);
    snapshot = records;
  }
  for (const auto& [id, record] : snapshot) {
    if (record.ActorID.empty() || state::IsCleanupState(record.State)) continue;
    if (Status st = RegisterRecordProtocol(record); !st) {
      FailRestoredApp(
          c, id, zb::Wrapf(st.error(), "appmanager: re-register protocol descriptor: {}", st.error().Text()), record);
    }
  }
}

}  // namespace quillnest::appmanager
