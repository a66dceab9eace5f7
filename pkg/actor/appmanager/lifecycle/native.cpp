// Loading and unloading a registered native plug-in through the plug-in
// host, its dependencies first, keeping its registration either way.
#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/backend.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kIsolationInProcess = "inprocess";

std::string Fmt(std::string_view f, const std::string& a) { return fmt::format(fmt::runtime(f), a); }
std::string Fmt(std::string_view f, const std::string& a, const std::string& b) {
  return fmt::format(fmt::runtime(f), a, b);
}
zb::Error Wrap(std::string_view f, const zb::Error& cause) { return zb::Error::Wrap(Fmt(f, cause.Text()), cause); }

bool InProcess(const state::AppRecord& r) { return r.Abi && r.Abi->Isolation == kIsolationInProcess; }

}  // namespace

zb::Status Lifecycle::PushNativeAssets(const wa::PureContextPtr& ctx, const std::string& app_id,
                                       const state::AssetMap& assets) {
  if (!ctx || assets.empty()) return {};
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return zb::Fail(Fmt(kErrAssetsNoHost, zb::Quote(app_id)));
  domain::PluginAssetsPutReq req;
  req.PluginID = app_id;
  req.Assets = assets;
  zb::Result<zarvo::schema::Any> answer = CallAs(ctx, host, kCallAssetsPut, req, kRoleAdmin);
  if (!answer) return zb::Fail(Wrap(kErrPushAssets, answer.error()));
  return {};
}

bool Lifecycle::LoadFastPath(const wa::PureContextPtr& ctx, const std::string& app_id,
                             zb::Result<domain::AppStatus>& out, domain::AppManifest& manifest) {
  enum class Next { kFull, kDone, kSelfHeal, kStage } next = Next::kFull;
  state::AppRecord record;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto m = t.apps.find(app_id);
    auto r = t.records.find(app_id);
    if (m == t.apps.end() || r == t.records.end()) {
      out = zb::Fail(Fmt(kErrNotRegistered, zb::Quote(app_id)));
      return true;
    }
    manifest = m->second;
    if (manifest.Runtime != state::kRuntimeNative) {
      out = zb::Fail(Fmt(kErrLoadRequiresNative, zb::Quote(app_id), zb::Quote(manifest.Runtime)));
      return true;
    }
    state::AppRecord& rec = r->second;
    if (state::IsLiveState(rec.State)) {
      next = Next::kDone;
      if (!t.children.contains(app_id)) {
        t.children.insert_or_assign(app_id, std::string(state::kNativeRuntimeMarker));
        rec.ActorID = state::kNativeRuntimeMarker;
        next = Next::kSelfHeal;
      }
    } else if (rec.State == state::kStateUnloadPending) {
      if (!InProcess(rec)) {
        out = zb::Fail(Fmt(kErrUnloadPending, zb::Quote(app_id)));
        return true;
      }
      rec.State = state::kStateRestartPending;
      rec.Error = kRecordUnloadedStaged;
      next = Next::kStage;
    } else if (rec.ArtifactPath.empty() || !rec.Abi) {
      out = zb::Fail(Fmt(kErrNoArtifact, zb::Quote(app_id)));
      return true;
    }
    record = rec;
  }
  switch (next) {
    case Next::kFull: return false;
    case Next::kDone: break;
    case Next::kSelfHeal:
      if (zb::Status st = registry_.Save(); !st) {
        out = zb::Fail(Wrap(kErrPersistSelfHeal, st.error()));
        return true;
      }
      break;
    case Next::kStage:
      if (zb::Status st = registry_.Save(); !st) {
        out = zb::Fail(Wrap(kErrPersistStaging, st.error()));
        return true;
      }
      registry_.EmitLifecycle(ctx, std::string(state::kStateRestartPending), app_id, manifest.Runtime,
                              std::string(state::kStateRestartPending), manifest.Version, "");
      registry_.AuditLifecycle(app_id, kActionPluginLoad, std::string(kAuditUnloadPendingStaged));
      break;
  }
  out = StatusOf(app_id);
  return true;
}

zb::Result<domain::AppStatus> Lifecycle::PluginLoad(const wa::PureContextPtr& ctx, const std::string& app_id) {
  Walk walk;
  return PluginLoadWalking(ctx, app_id, walk);
}

zb::Status Lifecycle::EnsureDependenciesLoaded(const wa::PureContextPtr& ctx, const std::string& app_id,
                                               const domain::AppManifest& manifest) {
  Walk walk;
  return DependenciesLoaded(ctx, app_id, manifest, walk);
}

zb::Status Lifecycle::DependenciesLoaded(const wa::PureContextPtr& ctx, const std::string& app_id,
                                         const domain::AppManifest& manifest, Walk& walk) {
  walk.visited.insert(app_id);
  walk.path.insert(app_id);
  for (const domain::AppDependency& dep : manifest.Dependencies) {
    if (zb::Status st = VisitDependency(ctx, dep.ID, walk); !st) {
      walk.path.erase(app_id);
      return st;
    }
  }
  walk.path.erase(app_id);
  return {};
}

zb::Status Lifecycle::VisitDependency(const wa::PureContextPtr& ctx, const std::string& dep_id, Walk& walk) {
  // A stored manifest that leads back to an app whose dependencies are
  // still being loaded would recurse without end.
  if (walk.path.contains(dep_id)) return zb::Fail(Fmt(kErrDependencyCycle, zb::Quote(dep_id)));
  if (!walk.visited.insert(dep_id).second) return {};
  domain::AppManifest manifest;
  bool live = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto m = t.apps.find(dep_id);
    auto r = t.records.find(dep_id);
    if (m == t.apps.end() || r == t.records.end() || m->second.Runtime != state::kRuntimeNative) return {};
    manifest = m->second;
    live = state::IsLiveState(r->second.State);
  }
  walk.path.insert(dep_id);
  for (const domain::AppDependency& d : manifest.Dependencies) {
    if (zb::Status st = VisitDependency(ctx, d.ID, walk); !st) {
      walk.path.erase(dep_id);
      return st;
    }
  }
  walk.path.erase(dep_id);
  if (live) return {};
  if (zb::Result<domain::AppStatus> loaded = PluginLoadWalking(ctx, dep_id, walk); !loaded) {
    return zb::Fail(zb::Error::Wrap(Fmt(kErrDependencyLoad, zb::Quote(dep_id), loaded.error().Text()), loaded.error()));
  }
  return {};
}

zb::Result<domain::AppStatus> Lifecycle::PluginLoadWalking(const wa::PureContextPtr& ctx, const std::string& app_id,
                                                           Walk& walk) {
  zb::Result<domain::AppStatus> fast;
  domain::AppManifest manifest;
  if (LoadFastPath(ctx, app_id, fast, manifest)) return fast;
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return zb::Fail(std::string(kErrHostUnavailable));
  if (zb::Status st = DependenciesLoaded(ctx, app_id, manifest, walk); !st) return zb::Fail(st.error());

  std::function<void()> unlock = registry_.LockApp(app_id);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  if (LoadFastPath(ctx, app_id, fast, manifest)) return fast;
  state::AppRecord record;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(app_id); it != t.records.end()) record = it->second;
  }
  zb::Result<domain::AppManifest> expanded = registry_.LoadAuthManifest(manifest);
  if (!expanded) return zb::Fail(Wrap(kErrLoadPermissions, expanded.error()));
  domain::PluginArtifactLoadReq req;
  req.Manifest = std::move(*expanded);
  if (record.Abi) req.Abi = *record.Abi;
  req.ArtifactPath = record.ArtifactPath;
  req.ArtifactHash = record.ArtifactHash;
  zb::Result<std::string> secret = WithBackendLoadReq(req);
  if (!secret) return zb::Fail(secret.error());
  zb::Result<zarvo::schema::Any> answer = CallAs(ctx, host, kCallArtifactLoad, req, kRoleAdmin);
  if (!answer) return zb::Fail(Wrap(kErrPluginLoad, answer.error()));
  std::optional<domain::PluginArtifactLoadResp> resp = ReplyAs<domain::PluginArtifactLoadResp>(*answer);
  if (!resp || resp->PluginID != manifest.ID) return zb::Fail(std::string(kErrPluginLoadInvalid));

  if (resp->Status.State == state::kStateRestartPending) {
    record.State = state::kStateRestartPending;
    record.Error = resp->Status.Error.empty() ? std::string(kRecordInProcessBlocked) : resp->Status.Error;
    {
      std::lock_guard lk(registry_.Mu());
      registry_.TablesLocked().records.insert_or_assign(app_id, record);
    }
    if (zb::Status st = registry_.Save(); !st) return zb::Fail(Wrap(kErrPersistStaging, st.error()));
    registry_.EmitLifecycle(ctx, std::string(state::kStateRestartPending), app_id, manifest.Runtime,
                            std::string(state::kStateRestartPending), manifest.Version, "");
    registry_.AuditLifecycle(app_id, kActionPluginLoad, std::string(kAuditLoadBlocked));
    return StatusOf(app_id);
  }

  // The artifact is loaded: an asset push that fails leaves it running,
  // its failure on the record.
  if (zb::Status st = PushNativeAssets(ctx, app_id, record.Assets); !st) {
    record.Error = st.error().Text();
  } else {
    record.Error.clear();
  }
  SetBackendFromLoad(record, *secret, resp->HttpAddr);
  bool healed = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    record.State = state::kStateRunning;
    record.ActorID = state::kNativeRuntimeMarker;
    if (!t.children.contains(app_id)) {
      t.children.insert_or_assign(app_id, std::string(state::kNativeRuntimeMarker));
      healed = true;
    }
    t.records.insert_or_assign(app_id, record);
  }
  if (healed) {
    if (wa::LoggerPtr log = registry_.Log())
      log->Info("appmanager: plugin load self-healed missing children sentinel", {"app", app_id});
  }
  if (zb::Status st = registry_.Save(); !st) return zb::Fail(Wrap(kErrPersistLoad, st.error()));
  if (!record.BackendUrl.empty()) {
    AttachBackendProxy(ctx, app_id, record);
  } else {
    DetachBackendProxy(ctx, app_id);
  }
  registry_.EmitLifecycle(ctx, std::string(state::kStateRunning), app_id, manifest.Runtime,
                          std::string(state::kStateRunning), manifest.Version, "");
  registry_.AuditLifecycle(app_id, kActionPluginLoad, std::string(kAuditLoaded));
  return StatusOf(app_id);
}

zb::Result<Lifecycle::ArtifactLoad> Lifecycle::LoadArtifact(const wa::PureContextPtr& ctx,
                                                            domain::PluginArtifactLoadReq req) {
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return zb::Fail(std::string(kErrHostUnavailable));
  zb::Result<std::string> secret = WithBackendLoadReq(req);
  if (!secret) return zb::Fail(secret.error());
  zb::Result<zarvo::schema::Any> answer = CallAs(ctx, host, kCallArtifactLoad, req, kRoleAdmin);
  if (!answer) return zb::Fail(answer.error());
  return ArtifactLoad{std::move(*answer), std::move(*secret)};
}

void Lifecycle::UnloadArtifact(const wa::PureContextPtr& ctx, const std::string& plugin_id) {
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host || plugin_id.empty()) return;
  domain::PluginArtifactUnloadReq req;
  req.PluginID = plugin_id;
  (void)CallAs(ctx, host, kCallArtifactUnload, req, kRoleAdmin);
}

zb::Result<domain::AppStatus> Lifecycle::PluginUnload(const wa::PureContextPtr& ctx, const std::string& app_id) {
  domain::AppManifest manifest;
  state::AppRecord record;
  bool known = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto m = t.apps.find(app_id);
    auto r = t.records.find(app_id);
    if (m != t.apps.end() && r != t.records.end()) {
      known = true;
      manifest = m->second;
      record = r->second;
    }
  }
  if (!known) {
    // Whatever the host still holds under an id the registry forgot.
    wa::RefPtr host = ctx->LookupService(kServicePluginHost);
    if (!host) return zb::Fail(std::string(kErrHostUnavailable));
    domain::PluginArtifactUnloadReq req;
    req.PluginID = app_id;
    zb::Result<zarvo::schema::Any> answer = CallAs(ctx, host, kCallArtifactUnload, req, kRoleAdmin);
    if (!answer) {
      return zb::Fail(zb::Error::Wrap(Fmt(kErrOrphanUnload, zb::Quote(app_id), answer.error().Text()), answer.error()));
    }
    std::optional<domain::PluginArtifactUnloadResp> resp = ReplyAs<domain::PluginArtifactUnloadResp>(*answer);
    if (!resp) return zb::Fail(Fmt(kErrOrphanUnloadInvalid, zb::Quote(app_id)));
    if (resp->Removed == 0) return zb::Fail(Fmt(kErrNotRegistered, zb::Quote(app_id)));
    registry_.EmitLifecycle(ctx, std::string(state::kStateStopped), app_id, std::string(state::kRuntimeNative),
                            std::string(state::kStateStopped), "", "");
    registry_.AuditLifecycle(app_id, kActionPluginUnload, std::string(kAuditOrphanUnloaded));
    domain::AppStatus s;
    s.ID = app_id;
    s.Runtime = state::kRuntimeNative;
    s.State = state::kStateStopped;
    return s;
  }
  if (manifest.Runtime != state::kRuntimeNative) {
    return zb::Fail(Fmt(kErrUnloadRequiresNative, zb::Quote(app_id), zb::Quote(manifest.Runtime)));
  }
  if (!state::IsLiveState(record.State) && record.State != state::kStateUnloadFailed) return StatusOf(app_id);

  std::function<void()> unlock = registry_.LockApp(app_id);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return zb::Fail(std::string(kErrHostUnavailable));
  domain::PluginArtifactUnloadReq req;
  req.PluginID = manifest.ID;
  zb::Result<zarvo::schema::Any> answer = CallAs(ctx, host, kCallArtifactUnload, req, kRoleAdmin);
  if (!answer) {
    const std::string failure = answer.error().Text();
    record.State = state::kStateUnloadFailed;
    record.Error = failure;
    {
      std::lock_guard lk(registry_.Mu());
      registry_.TablesLocked().records.insert_or_assign(app_id, record);
    }
    if (zb::Status st = registry_.Save(); !st) {
      return zb::Fail(zb::Error::Wrap(Fmt(kErrPluginUnloadPersist, failure, st.error().Text()), st.error()));
    }
    registry_.EmitLifecycle(ctx, std::string(state::kStateUnloadFailed), app_id, manifest.Runtime,
                            std::string(state::kStateUnloadFailed), manifest.Version, failure);
    registry_.AuditLifecycle(app_id, kActionPluginUnload, std::string(kAuditUnloadFailed) + failure);
    return zb::Fail(Wrap(kErrPluginUnload, answer.error()));
  }
  if (InProcess(record)) {
    record.State = state::kStateUnloadPending;
    record.Error = kRecordUnloadedInProcess;
  } else {
    record.State = state::kStateStopped;
    record.Error.clear();
  }
  ClearBackend(record);
  {
    std::lock_guard lk(registry_.Mu());
    registry_.TablesLocked().records.insert_or_assign(app_id, record);
  }
  if (zb::Status st = registry_.Save(); !st) return zb::Fail(Wrap(kErrPersistUnload, st.error()));
  registry_.EmitLifecycle(ctx, record.State, app_id, manifest.Runtime, record.State, manifest.Version, "");
  registry_.AuditLifecycle(app_id, kActionPluginUnload, std::string(kAuditUnloaded));
  return StatusOf(app_id);
}

}  // namespace quillnest::appmanager::lifecycle
