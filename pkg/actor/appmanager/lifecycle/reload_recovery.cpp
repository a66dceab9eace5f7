// What follows a native reload: settling, at start, a two-phase swap that
// stopped between its phases, and loading again the native apps whose
// permissions expand from the reloaded app's bundles.
#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/backend.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/reload.h"
#include "pkg/actor/appmanager/lifecycle/reload_texts.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

void Reloads::RecoverPendingReloads(const wa::PureContextPtr& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(registry_.Mu());
    if (state::PendingReloadTable* pending = registry_.PendingReloadsLocked()) {
      for (const auto& [id, _] : *pending) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  wa::RefPtr host = ctx ? ctx->LookupService(kServicePluginHost) : nullptr;
  if (ctx && !ctx->Planner()) host = nullptr;
  for (const std::string& id : ids) {
    state::PendingReload copy;
    {
      std::lock_guard lk(registry_.Mu());
      state::PendingReloadTable* pending = registry_.PendingReloadsLocked();
      auto it = pending->find(id);
      if (it == pending->end()) continue;
      copy = it->second;
    }
    if (zb::Status st = ResolvePendingReload(ctx, id, host, copy); !st) {
      if (wa::LoggerPtr log = registry_.Log()) {
        log->Error("appmanager: recover pending reload failed", {"app", id, "error", st.error().Text()});
      }
    }
  }
}

zb::Status Reloads::ResolvePendingReload(const wa::PureContextPtr& ctx, const std::string& app_id,
                                         const wa::RefPtr& host, const state::PendingReload& pending) {
  const wa::LoggerPtr log = registry_.Log();
  if (host && pending.CandidateAbi) {
    domain::PluginArtifactLoadReq backend;
    backend.Manifest = pending.CandidateManifest;
    backend.ArtifactPath = pending.CandidateArtifactPath;
    if (zb::Result<std::string> secret = lifecycle_.WithBackendLoadReq(backend); secret) {
      domain::PluginArtifactReloadPrepareReq prep;
      prep.Manifest = pending.CandidateManifest;
      prep.Abi = *pending.CandidateAbi;
      prep.ArtifactPath = pending.CandidateArtifactPath;
      prep.ArtifactHash = pending.CandidateArtifactHash;
      if (!pending.CandidateAssets.empty()) prep.Assets = pending.CandidateAssets;
      prep.OnLoadConfig = backend.OnLoadConfig;
      zb::Result<zarvo::schema::Any> prepared = CallAs(ctx, host, kCallArtifactReloadPrepare, prep, kRoleAdmin);
      std::optional<domain::PluginArtifactReloadPrepareResp> resp;
      if (prepared) resp = ReplyAs<domain::PluginArtifactReloadPrepareResp>(*prepared);
      if (resp && resp->PluginID == app_id && !resp->Token.empty()) {
        domain::PluginArtifactReloadCommitReq commit;
        commit.Token = resp->Token;
        zb::Result<zarvo::schema::Any> committed = CallAs(ctx, host, kCallArtifactReloadCommit, commit, kRoleAdmin);
        std::optional<domain::PluginArtifactReloadCommitResp> done;
        if (committed) done = ReplyAs<domain::PluginArtifactReloadCommitResp>(*committed);
        if (done && done->PluginID == app_id) {
          {
            std::lock_guard lk(registry_.Mu());
            registry_.PendingReloadsLocked()->erase(app_id);
          }
          (void)registry_.Save();
          lifecycle_.CommitBackend(ctx, app_id, *secret, done->HttpAddr);
          if (log) log->Info("appmanager: recovered pending reload (committed candidate)", {"app", app_id});
          return {};
        }
        domain::PluginArtifactReloadAbortReq abort;
        abort.Token = resp->Token;
        (void)CallAs(ctx, host, kCallArtifactReloadAbort, abort, kRoleAdmin);
      }
    }
  }
  if (log) log->Warn("appmanager: rolling back pending reload to old state", {"app", app_id});
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    registry_.PendingReloadsLocked()->erase(app_id);
    t.records.insert_or_assign(app_id, pending.OldRecord);
    t.apps.insert_or_assign(app_id, pending.OldManifest);
  }
  if (zb::Status st = registry_.Save(); !st) {
    return zb::Fail(zb::Error::Wrap(
        fmt::format(fmt::runtime(kErrPersistRollback), zb::Quote(app_id), st.error().Text()), st.error()));
  }
  if (log) log->Info("appmanager: recovered pending reload (rolled back)", {"app", app_id});
  return {};
}

void Reloads::ReexpandDependents(const wa::PureContextPtr& ctx, const std::string& reloaded_id) {
  for (const std::string& dependent : registry_.DependentsOf(reloaded_id)) {
    RefreshDependentAuth(ctx, dependent, reloaded_id);
  }
}

void Reloads::RefreshDependentAuth(const wa::PureContextPtr& ctx, const std::string& dep_id,
                                   const std::string& reloaded_id) {
  wa::RefPtr host = ctx ? ctx->LookupService(kServicePluginHost) : nullptr;
  if (!host || !ctx->Planner()) return;
  domain::AppManifest manifest;
  state::AppRecord record;
  bool reloading = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.apps.find(dep_id); it != t.apps.end()) manifest = it->second;
    if (auto it = t.records.find(dep_id); it != t.records.end()) record = it->second;
    if (const std::set<std::string>* set = registry_.ReloadingAppsLocked()) reloading = set->contains(dep_id);
  }
  if (manifest.Runtime != state::kRuntimeNative || record.ArtifactPath.empty() || !record.Abi || reloading) return;
  if (!state::IsLiveState(record.State) && record.State != state::kStateRestartPending) return;
  auto audit = [&](std::string text) { registry_.AuditLifecycle(dep_id, kActionDependentReload, std::move(text)); };
  const std::string quoted = zb::Quote(reloaded_id);

  zb::Result<domain::AppManifest> expanded = registry_.LoadAuthManifest(manifest);
  if (!expanded) {
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      if (auto it = t.records.find(dep_id); it != t.records.end()) {
        it->second.Error = fmt::format(fmt::runtime(kRecordDepExpansionFailed), quoted, expanded.error().Text());
      }
    }
    (void)registry_.Save();
    audit(std::string(kAuditDepExpansionFailed) + expanded.error().Text());
    return;
  }
  if (expanded->Permissions == manifest.Permissions) return;

  domain::PluginArtifactLoadReq load;
  load.Manifest = *expanded;
  load.Abi = *record.Abi;
  load.ArtifactPath = record.ArtifactPath;
  load.ArtifactHash = record.ArtifactHash;
  zb::Result<std::string> secret = lifecycle_.WithBackendLoadReq(load);
  if (!secret) {
    audit(std::string(kAuditDepLoadRequest) + secret.error().Text());
    return;
  }
  domain::PluginArtifactUnloadReq unload;
  unload.PluginID = dep_id;
  if (zb::Result<zarvo::schema::Any> done = CallAs(ctx, host, kCallArtifactUnload, unload, kRoleAdmin); !done) {
    audit(std::string(kAuditDepUnload) + done.error().Text());
    return;
  }
  zb::Result<zarvo::schema::Any> loaded = CallAs(ctx, host, kCallArtifactLoad, load, kRoleAdmin);
  if (!loaded) {
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      if (auto it = t.records.find(dep_id); it != t.records.end()) {
        it->second.State = state::kStateStopped;
        it->second.Error = fmt::format(fmt::runtime(kRecordDepLoadFailed), quoted, loaded.error().Text());
      }
    }
    (void)registry_.Save();
    registry_.EmitLifecycle(ctx, std::string(state::kStateStopped), dep_id, manifest.Runtime,
                            std::string(state::kStateStopped), "", "");
    audit(std::string(kAuditDepLoadFailed) + loaded.error().Text());
    return;
  }
  std::optional<domain::PluginArtifactLoadResp> resp = ReplyAs<domain::PluginArtifactLoadResp>(*loaded);
  if (!resp || resp->PluginID != dep_id) {
    audit(std::string(kAuditDepInvalid));
    return;
  }
  ++record.Generation;
  if (resp->Status.State == state::kStateRestartPending) {
    record.State = state::kStateRestartPending;
    record.Error = fmt::format(fmt::runtime(kRecordDepRestartPending), quoted);
    SetBackendFromLoad(record, "", "");
  } else {
    zb::Status pushed = lifecycle_.PushNativeAssets(ctx, dep_id, record.Assets);
    record.Error = pushed ? std::string() : pushed.error().Text();
    record.State = state::kStateRunning;
    record.ActorID = state::kNativeRuntimeMarker;
    SetBackendFromLoad(record, *secret, resp->HttpAddr);
  }
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    t.children.insert_or_assign(dep_id, std::string(state::kNativeRuntimeMarker));
    t.records.insert_or_assign(dep_id, record);
  }
  if (zb::Status st = registry_.Save(); !st) {
    audit(std::string(kAuditDepPersist) + st.error().Text());
    return;
  }
  if (!record.BackendUrl.empty()) {
    lifecycle_.AttachBackendProxy(ctx, dep_id, record);
  } else {
    lifecycle_.DetachBackendProxy(ctx, dep_id);
  }
  registry_.EmitLifecycleGeneration(ctx, record.State, dep_id, manifest.Runtime, record.State, "", record.Generation);
  audit(fmt::format(fmt::runtime(kAuditDepDone), reloaded_id));
}

}  // namespace quillnest::appmanager::lifecycle
