// The native path of a reload: a two-phase swap through the plug-in host
// (prepare under a token, write the candidate with a pending reload, then
// commit), or, for a plug-in that runs inside the host process, a staged
// artifact that activates at the host's next start.
#include <fmt/format.h>

#include <chrono>

#include "pkg/actor/appmanager/lifecycle/backend.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/reload.h"
#include "pkg/actor/appmanager/lifecycle/reload_texts.h"
#include "pkg/actor/appmanager/packages/gc.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/security/security.h"
#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/pluginhost/native_build.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Compared exactly with the candidate ABI's isolation. Any other value, an empty one included,
// takes the two-phase swap.
constexpr std::string_view kReloadIsolationInProcess = "inprocess";

// The host's active state is stored as the registry's running state; every other state passes
// through unchanged.
std::string NormalizePluginState(std::string_view s) {
  return s == state::kStateActive ? std::string(state::kStateRunning) : std::string(s);
}

zb::Error ReloadWrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// Releases a prepared candidate; the host's answer does not matter.
void Abort(const wa::PureContextPtr& ctx, const wa::RefPtr& host, const std::string& token) {
  domain::PluginArtifactReloadAbortReq req;
  req.Token = token;
  (void)CallAs(ctx, host, kCallArtifactReloadAbort, req, kRoleAdmin);
}

// Uses the steady clock, so a change of the system time cannot distort the logged phase length.
std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Runs in order: check the request, enter the in-flight set, load dependencies, lock the app, let
// the host prepare the candidate, then stage or commit it. The tables keep the old version until
// the host has answered the prepare call, so a refusal before that has nothing to undo in them.
zb::Result<domain::AppManagerReloadResp> Reloads::ReloadNative(const wa::PureContextPtr& ctx,
                                                               const domain::AppManagerReloadReq& req,
                                                               const domain::AppManifest& registered,
                                                               appbinding::AuditRecord audit) {
  const std::string& id = req.ID;
  // The caller gets the error itself, often wrapped in a sentence about the failed step, while the
  // audit can take the bare cause as its reason. Without a reason the error's own text is used.
  auto deny = [&](const zb::Error& e, std::string reason = {}) -> zb::Result<domain::AppManagerReloadResp> {
    audit.Allowed = false;
    audit.Reason = reason.empty() ? e.Text() : std::move(reason);
    registry_.Audit(audit);
    return zb::Fail(e);
  };
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return deny(zb::Error(fmt::format(fmt::runtime(kErrNativeReloadNoHost), zb::Quote(id))));
  if (!ctx->Planner()) return deny(zb::Error(std::string(kErrReloadNoPlanner)));
  // This copy has three uses: base of the new record, source for the rollback in memory, and the
  // way back stored in the pending reload. If the app has no record it stays empty and the
  // artifact check below refuses the reload.
  state::AppRecord old_record;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(id); it != t.records.end()) old_record = it->second;
  }
  if (old_record.ArtifactPath.empty()) {
    return deny(zb::Error(fmt::format(fmt::runtime(kErrNativeReloadNoArtifact), zb::Quote(id))));
  }
  // The candidate must come complete with manifest, ABI, artifact path and hash. The later
  // dereferences of both optionals rely on this check.
  if (!req.CandidateManifest || !req.CandidateAbi || req.CandidateArtifactPath.empty() ||
      req.CandidateArtifactHash.empty()) {
    return deny(zb::Error(std::string(kErrNativeReloadCandidate)));
  }
  const domain::AppManifest& candidate = *req.CandidateManifest;
  {
    // Declared outside the locked block so that the mutex is free again before deny sends the
    // audit record.
    zb::Status valid;
    {
      std::lock_guard lk(registry_.Mu());
      valid = security::ValidateManifestSecurity(registry_.TablesLocked().records, candidate);
    }
    if (!valid) return deny(valid.error());
  }

  // From here every way out leaves the in-flight set, after the app's own
  // lock is released.
  {
    std::lock_guard lk(registry_.Mu());
    // ReloadInFlight reads this set, so process-state reports for the app wait from here on. A
    // registry that reloads nothing gives null.
    if (std::set<std::string>* reloading = registry_.ReloadingAppsLocked()) reloading->insert(id);
  }
  // Starts as a function that does nothing, because a return before LockApp has no lock to
  // release. Leave holds a reference to this variable and so calls whatever it contains at the
  // end.
  std::function<void()> unlock = [] {};
  struct Leave {
    Registry& reg;
    const std::string& id;
    std::function<void()>& unlock;
    // Runs on every return. The app lock is released before the mutex is taken, so the two are not
    // held together here.
    ~Leave() {
      unlock();
      std::lock_guard lk(reg.Mu());
      if (std::set<std::string>* reloading = reg.ReloadingAppsLocked()) reloading->erase(id);
    }
  } leave{registry_, id, unlock};

  std::string package_hash = req.PackageHash;
  // Computed only when the request brings no hash. Unlike the script form it covers the ABI and
  // the artifact hash as well.
  if (package_hash.empty()) {
    zb::Result<std::string> h =
        packages::CanonicalPackageHash(candidate, req.EntryModule, req.Modules, req.Assets, &req.SchemaDescriptors,
                                       &*req.CandidateAbi, req.CandidateArtifactHash);
    if (!h) return deny(ReloadWrapped(kErrNativeReloadHash, h.error()), h.error().Text());
    package_hash = std::move(*h);
  }
  // Done before the app's own lock is taken, so that lock is not held while other apps load.
  if (zb::Status st = lifecycle_.EnsureDependenciesLoaded(ctx, id, candidate); !st) return deny(st.error());
  unlock = registry_.LockApp(id);

  // The host gets the expanded manifest, while the tables and the record keep the candidate as it
  // came. Permissions can therefore be expanded anew later from the stored manifest.
  zb::Result<domain::AppManifest> expanded = registry_.LoadAuthManifest(candidate);
  if (!expanded) return deny(ReloadWrapped(kErrNativeReloadPermissions, expanded.error()), expanded.error().Text());

  // The prepare request gets the same backend configuration a load would.
  domain::PluginArtifactLoadReq backend;
  // This load request is never sent. It is filled only so that WithBackendLoadReq can supply the
  // load configuration for the prepare request and the secret that CommitBackend needs after the
  // swap.
  backend.Manifest = *expanded;
  backend.ArtifactPath = req.CandidateArtifactPath;
  zb::Result<std::string> secret = lifecycle_.WithBackendLoadReq(backend);
  if (!secret) return deny(secret.error());
  domain::PluginArtifactReloadPrepareReq prep;
  prep.Manifest = *expanded;
  prep.Abi = *req.CandidateAbi;
  prep.ArtifactPath = req.CandidateArtifactPath;
  prep.ArtifactHash = req.CandidateArtifactHash;
  if (!req.Assets.empty()) prep.Assets = req.Assets;
  prep.OnLoadConfig = backend.OnLoadConfig;
  const wa::LoggerPtr log = registry_.Log();
  auto started = std::chrono::steady_clock::now();
  // A failure of this call is denied without an abort, since there is no token yet to name a
  // candidate.
  zb::Result<zarvo::schema::Any> prepared = CallAs(ctx, host, kCallArtifactReloadPrepare, prep, kRoleAdmin);
  if (!prepared) return deny(ReloadWrapped(kErrNativeReloadPrepare, prepared.error()), prepared.error().Text());
  if (log)
    log->Info("appmanager: reload phase", {"app", id, "phase", std::string("prepare"), "ms", MillisSince(started)});
  std::optional<domain::PluginArtifactReloadPrepareResp> prep_resp =
      ReplyAs<domain::PluginArtifactReloadPrepareResp>(*prepared);
  // The reply must name this app and carry a token; without a token neither a commit nor an abort
  // could refer to the candidate.
  if (!prep_resp || prep_resp->PluginID != id || prep_resp->Token.empty()) {
    return deny(zb::Error(std::string(kErrNativeReloadPrepareInvalid)));
  }
  const std::string token = prep_resp->Token;

  domain::AppManagerReloadResp resp;
  resp.Status = prep_resp->Status;
  resp.Status.State = NormalizePluginState(resp.Status.State);
  resp.Status.Entrypoints = registered.Entrypoints;
  resp.Status.PackageHash = package_hash;

  // Starts from the old record so that fields not set below carry over. Assets are an example: a
  // request without assets keeps the old ones and their references.
  state::AppRecord cand = old_record;
  cand.Manifest = candidate;
  if (!req.Assets.empty()) {
    cand.Assets = req.Assets;
    cand.AssetRefs.clear();
  }
  cand.SchemaDescriptors = req.SchemaDescriptors;
  cand.Abi = *req.CandidateAbi;
  cand.ArtifactPath = req.CandidateArtifactPath;
  cand.ArtifactHash = prep_resp->ArtifactHash;
  cand.PackageHash = package_hash;
  cand.State = NormalizePluginState(prep_resp->Status.State);
  // Redacted before it enters the record, because the record is written to the document.
  cand.Error = state::RedactProcessCause(prep_resp->Status.Error);
  // One above the old record, for example 7 to 8. The old record keeps 7, so a rollback also
  // brings back the old number.
  cand.Generation = old_record.Generation + 1;

  // Restores memory only; if the candidate has already been written to the document, the caller
  // must save again. Erasing a pending entry that does not exist does nothing, so the staged path
  // can use it too.
  auto restore_old = [&] {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    t.records.insert_or_assign(id, old_record);
    t.apps.insert_or_assign(id, registered);
    if (state::PendingReloadTable* pending = registry_.PendingReloadsLocked()) pending->erase(id);
  };

  // Code inside the host process is not swapped while it runs. The artifact is handed over through
  // the ordinary load call, and the prepared candidate is released instead of committed.
  if (req.CandidateAbi->Isolation == kReloadIsolationInProcess) {
    if (!req.Assets.empty()) {
      domain::PluginAssetsPutReq put;
      put.PluginID = registered.ID;
      put.Assets = req.Assets;
      if (zb::Result<zarvo::schema::Any> done = CallAs(ctx, host, kCallAssetsPut, put, kRoleAdmin); !done) {
        // From the prepare reply on the host holds a candidate under the token, so a failed step
        // has to release it before returning.
        Abort(ctx, host, token);
        return deny(ReloadWrapped(kErrDeferralAssets, done.error()), done.error().Text());
      }
    }
    domain::PluginArtifactLoadReq load;
    load.Manifest = *expanded;
    load.Abi = *req.CandidateAbi;
    load.ArtifactPath = req.CandidateArtifactPath;
    load.ArtifactHash = req.CandidateArtifactHash;
    if (zb::Result<std::string> s = lifecycle_.WithBackendLoadReq(load); !s) {
      Abort(ctx, host, token);
      return deny(s.error());
    }
    zb::Result<zarvo::schema::Any> staged = CallAs(ctx, host, kCallArtifactLoad, load, kRoleAdmin);
    if (!staged) {
      Abort(ctx, host, token);
      return deny(ReloadWrapped(kErrDeferralArtifact, staged.error()), staged.error().Text());
    }
    std::optional<domain::PluginArtifactLoadResp> load_resp = ReplyAs<domain::PluginArtifactLoadResp>(*staged);
    // Released before the reply is examined, so a valid and an invalid answer both leave no
    // prepared candidate behind.
    Abort(ctx, host, token);
    if (!load_resp || load_resp->PluginID != id) return deny(zb::Error(std::string(kErrDeferralInvalid)));
    // Replaces the state reported by prepare: the new version is recorded but does not run until
    // the host restarts. The error field carries the text that says so, in the record and in the
    // reply.
    cand.State = state::kStateRestartPending;
    cand.Error = kRecordStaged;
    SetBackendFromLoad(cand, "", "");
    resp.Status.State = state::kStateRestartPending;
    resp.Status.Error = kRecordStaged;
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      // No pending reload is stored here, because no commit follows that a restart would have to
      // finish or undo.
      t.records.insert_or_assign(id, cand);
      t.apps.insert_or_assign(id, candidate);
    }
    if (zb::Status st = registry_.Save(); !st) {
      restore_old();
      return deny(ReloadWrapped(kErrPersistDeferral, st.error()), st.error().Text());
    }
    audit.Allowed = true;
    audit.Reason = kReasonRestartPending;
    registry_.Audit(audit);
    // The event's kind is the restart-pending state itself and not the reloaded event, so
    // listeners can tell a staged version from a running one.
    registry_.EmitLifecycleGeneration(ctx, std::string(state::kStateRestartPending), resp.Status.ID,
                                      resp.Status.Runtime, resp.Status.State, resp.Status.Version, cand.Generation);
    ReexpandDependents(ctx, id);
    return resp;
  }

  // Two-phase swap: the candidate and the way back are on disk before the
  // host is asked to commit.
  {
    // The pending entry and the candidate go in under one lock. Otherwise a document write in
    // between could store the candidate without the way back.
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (state::PendingReloadTable* pending = registry_.PendingReloadsLocked()) {
      state::PendingReload p;
      p.CandidateManifest = candidate;
      p.OldManifest = registered;
      p.OldRecord = old_record;
      p.CandidateArtifactPath = req.CandidateArtifactPath;
      p.CandidateArtifactHash = req.CandidateArtifactHash;
      p.CandidateAbi = *req.CandidateAbi;
      p.CandidateAssets = req.Assets;
      p.PackageHash = package_hash;
      pending->insert_or_assign(id, std::move(p));
    }
    t.records.insert_or_assign(id, cand);
    t.apps.insert_or_assign(id, candidate);
  }
  // The host has not been asked to commit yet, so restoring the tables and releasing the candidate
  // undoes everything.
  if (zb::Status st = registry_.Save(); !st) {
    restore_old();
    Abort(ctx, host, token);
    return deny(ReloadWrapped(kErrPersistCandidate, st.error()), st.error().Text());
  }
  domain::PluginArtifactReloadCommitReq commit;
  commit.Token = token;
  started = std::chrono::steady_clock::now();
  zb::Result<zarvo::schema::Any> committed = CallAs(ctx, host, kCallArtifactReloadCommit, commit, kRoleAdmin);
  // The document already holds the candidate and its pending entry, so restoring memory is not
  // enough and a second write is needed. If that write fails too, the error and the audit reason
  // name both causes, and a pending entry still on disk is settled at the next start.
  if (!committed) {
    Abort(ctx, host, token);
    restore_old();
    if (zb::Status st = registry_.Save(); !st) {
      return deny(
          zb::Error::Wrap(fmt::format(fmt::runtime(kErrCommitRestore), committed.error().Text(), st.error().Text()),
                          st.error()),
          fmt::format(fmt::runtime(kReasonCommitRestore), committed.error().Text(), st.error().Text()));
    }
    return deny(ReloadWrapped(kErrCommit, committed.error()), committed.error().Text());
  }
  std::optional<domain::PluginArtifactReloadCommitResp> commit_resp =
      ReplyAs<domain::PluginArtifactReloadCommitResp>(*committed);
  if (!commit_resp || commit_resp->PluginID != id) {
    // Whether the host swapped is unknown: the pending reload stays for
    // the next start to settle.
    return deny(zb::Error(std::string(kErrCommitInvalid)));
  }
  if (log)
    log->Info("appmanager: reload phase", {"app", id, "phase", std::string("commit"), "ms", MillisSince(started)});
  lifecycle_.CommitBackend(ctx, id, *secret, commit_resp->HttpAddr);
  {
    std::lock_guard lk(registry_.Mu());
    // Cleared only after the backend is committed. The result of the write that follows is
    // ignored: the swap is done, and an entry left on disk is settled at the next start.
    if (state::PendingReloadTable* pending = registry_.PendingReloadsLocked()) pending->erase(id);
  }
  (void)registry_.Save();
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    // Looked up again instead of using the local candidate, so the reply shows the record as it
    // stands after the backend commit. If the record is gone, the host's commit answer is used,
    // with the hash and generation filled in here.
    if (auto it = t.records.find(id); it != t.records.end()) {
      resp.Status = lifecycle_.status_(candidate, it->second);
    } else {
      resp.Status = commit_resp->Status;
      resp.Status.State = NormalizePluginState(resp.Status.State);
      resp.Status.PackageHash = package_hash;
      resp.Status.Generation = cand.Generation;
    }
  }
  audit.Allowed = true;
  registry_.Audit(audit);
  // The callback lists the artifact paths of all records, not only this app's, so the sweep knows
  // what is still referenced. It takes the mutex itself and must not be called with the mutex
  // held.
  const int removed =
      packages::GcSupersededArtifacts(cand.ArtifactPath, pluginhost::PluginArtifactSweepPrefix(candidate.Name), [&] {
        std::vector<std::string> paths;
        std::lock_guard lk(registry_.Mu());
        for (const auto& [_, r] : registry_.TablesLocked().records) {
          paths.push_back(r.ArtifactPath);
        }
        return paths;
      });
  if (removed > 0 && log) log->Info("appmanager: removed superseded plugin artifacts", {"app", id, "files", removed});
  registry_.EmitLifecycleGeneration(ctx, std::string(kEventReloaded), resp.Status.ID, resp.Status.Runtime,
                                    resp.Status.State, resp.Status.Version, cand.Generation);
  // The app's own lock is still held here and during the reconcile below; Leave releases it when
  // the method returns.
  ReexpandDependents(ctx, id);
  if (zb::Status st = lifecycle_.ReconcilePluginAgent(ctx, id); !st && log) {
    log->Error("appmanager: reconcile app agent after reload failed", {"app", id, "error", st.error().Text()});
  }
  return resp;
}

}  // namespace quillnest::appmanager::lifecycle
