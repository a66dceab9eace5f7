// Reload in place: the checks every reload shares and the script path,
// where the app's child swaps its package and keeps or migrates its state.
#include "pkg/actor/appmanager/lifecycle/reload.h"

#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/lifecycle/reload_texts.h"
#include "pkg/actor/appmanager/lifecycle/validate.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The canonical hash of the package a script reload brings. An empty
// descriptor map cannot say whether the package carried "{}" or no
// descriptors file, so a given hash may match either form.
zb::Result<std::string> ScriptPackageHash(const domain::AppManifest& manifest, const domain::AppManagerReloadReq& req) {
  if (!req.SchemaDescriptors.empty()) {
    // Descriptors in the request leave one possible form to hash. The two nulls and the empty
    // string stand where the native path passes its ABI and artifact hash, which a script package
    // does not have.
    return packages::CanonicalPackageHash(manifest, req.EntryModule, req.Modules, req.Assets, &req.SchemaDescriptors,
                                          nullptr, "");
  }
  zb::Result<packages::HashForms> forms =
      packages::CanonicalPackageHashForms(manifest, req.EntryModule, req.Modules, req.Assets, nullptr, "");
  if (!forms) return zb::Fail(forms.error());
  // Only a given hash can select the "{}" form. If it matches that form, that form is returned; if
  // it matches neither, the form without descriptors is returned and the comparison in
  // ReloadScript rejects the reload.
  if (!req.PackageHash.empty() && SameHash(req.PackageHash, forms->empty_descriptors)) {
    return std::move(forms->empty_descriptors);
  }
  // Also the result for a request without a hash, so such a reload records the form without
  // descriptors.
  return std::move(forms->without_descriptors);
}

}  // namespace

// The registry and the lifecycle are held by reference and must outlive this object.
Reloads::Reloads(Registry& registry, Lifecycle& lifecycle, packages::Inventory inventory)
    : registry_(registry), lifecycle_(lifecycle), inventory_(std::move(inventory)) {}

zb::Result<domain::AppManagerReloadResp> HandleReload(Reloads& reloads, const wa::PureContextPtr& ctx,
                                                      const domain::AppManagerReloadReq& req) {
  return reloads.Reload(ctx, req);
}

// Takes a snapshot of the app's entries under one lock, then picks the path by the registered
// runtime, not by the candidate's. The audit record is filled once here and moved into the chosen
// path, which becomes responsible for sending it.
zb::Result<domain::AppManagerReloadResp> Reloads::Reload(const wa::PureContextPtr& ctx,
                                                         const domain::AppManagerReloadReq& req) {
  std::string child;
  bool has_child = false;
  bool has_record = false;
  domain::AppManifest registered;
  {
    std::lock_guard lk(registry_.Mu());
    // The table references are valid only under the mutex, so what is needed later is copied out.
    // One section for all three lookups makes child, manifest and record belong to the same
    // moment.
    Tables t = registry_.TablesLocked();
    if (auto it = t.children.find(req.ID); it != t.children.end()) {
      child = it->second;
      has_child = true;
    }
    if (auto it = t.apps.find(req.ID); it != t.apps.end()) registered = it->second;
    // A record with an empty State counts as no record, so it cannot trigger the repair of the
    // child entry below.
    if (auto it = t.records.find(req.ID); it != t.records.end()) has_record = !it->second.State.empty();
  }
  appbinding::AuditRecord audit;
  audit.RequestID = req.RequestID;
  audit.AppID = req.ID;
  audit.Runtime = registered.Runtime;
  audit.Callable = kActionReload;
  registry_.StampCaller(ctx, req.AgentID, audit);
  // Every refusal in this method goes through here, so that none returns without its audit record.
  // It must not run after the record has been moved into a path.
  auto deny = [&](const zb::Error& e) -> zb::Result<domain::AppManagerReloadResp> {
    audit.Allowed = false;
    audit.Reason = e.Text();
    registry_.Audit(audit);
    return zb::Fail(e);
  };

  if (!has_child) {
    // A native app's child entry is a fixed marker and not an actor id, so it can be rebuilt from
    // the manifest and the record alone. A script app without an entry has no actor to call and is
    // refused as not running.
    if (registered.Runtime == state::kRuntimeNative && has_record) {
      {
        std::lock_guard lk(registry_.Mu());
        registry_.TablesLocked().children.insert_or_assign(req.ID, std::string(state::kNativeRuntimeMarker));
      }
      if (wa::LoggerPtr log = registry_.Log()) {
        log->Info("appmanager: reload self-healed missing children sentinel", {"app", req.ID});
      }
      child = state::kNativeRuntimeMarker;
    } else {
      return deny(zb::Error(fmt::format(fmt::runtime(kErrReloadNotRunning), zb::Quote(req.ID))));
    }
  }
  if (registered.Runtime == state::kRuntimeNative) return ReloadNative(ctx, req, registered, std::move(audit));
  if (registered.Runtime == state::kRuntimeZarvo) return ReloadScript(ctx, req, child, registered, std::move(audit));
  return deny(zb::Error(fmt::format(fmt::runtime(kErrReloadUnsupportedRuntime), zb::Quote(registered.Runtime))));
}

zb::Result<domain::AppManagerReloadResp> Reloads::ReloadScript(const wa::PureContextPtr& ctx,
                                                               const domain::AppManagerReloadReq& req,
                                                               const std::string& child,
                                                               const domain::AppManifest& registered,
                                                               appbinding::AuditRecord audit) {
  auto deny = [&](const zb::Error& e) -> zb::Result<domain::AppManagerReloadResp> {
    audit.Allowed = false;
    audit.Reason = e.Text();
    registry_.Audit(audit);
    return zb::Fail(e);
  };
  // The candidate counts for the hash and the reply's entrypoints. Without one the app keeps its
  // registered manifest and only the package content changes.
  const domain::AppManifest& manifest = req.CandidateManifest ? *req.CandidateManifest : registered;
  // A pin that does not match what is loaded would make every later pin
  // check compare against a hash nobody computed.
  zb::Result<std::string> hash = ScriptPackageHash(manifest, req);
  if (!hash) return deny(hash.error());
  // An empty pin is accepted, and the hash computed here is then the one recorded. A pin that
  // differs is refused before the child is called.
  if (!req.PackageHash.empty() && !SameHash(req.PackageHash, *hash)) {
    return deny(zb::Error(std::string(kErrPackageHashMismatch)));
  }

  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(child);
  if (!id) return deny(id.error());
  wa::RefPtr actor = ctx->LookupID(*id);
  if (!actor) return deny(zb::Error(fmt::format(fmt::runtime(kErrReloadChildNotFound), zb::Quote(req.ID))));
  // Last check before the call: a refusal up to this point leaves the child and the tables as they
  // were.
  if (!ctx->Planner()) return deny(zb::Error(std::string(kErrReloadNoPlanner)));

  domain::ZarvoAppReloadReq call;
  call.ID = req.ID;
  call.EntryModule = req.EntryModule;
  call.Modules = req.Modules;
  call.Assets = req.Assets;
  call.SchemaDescriptors = req.SchemaDescriptors;
  // The child's own hash covers its modules only; the package pin is the
  // canonical hash, checked above, so the child is not asked to check a
  // hash of another kind.
  call.ExpectedStateVersion = req.ExpectedStateVersion;
  // State handling is left to the child: the expected version and the migrated state are passed on
  // unread, and the version it answers with goes back to the caller.
  call.MigratedState = req.MigratedState;
  zb::Result<zarvo::schema::Any> answer = CallAs(ctx, actor, kCallZarvoAppReload, call, kRoleAdmin);
  if (!answer) return deny(answer.error());
  std::optional<domain::ZarvoAppReloadResp> swapped = ReplyAs<domain::ZarvoAppReloadResp>(*answer);
  if (!swapped) return deny(zb::Error(std::string(kErrReloadUnexpectedResponse)));

  domain::AppManagerReloadResp resp;
  resp.Status.ID = swapped->ID;
  resp.Status.Version = swapped->Version;
  resp.Status.Runtime = registered.Runtime;
  resp.Status.State = state::kStateRunning;
  resp.Status.PackageHash = *hash;
  resp.Status.Entrypoints = manifest.Entrypoints;
  resp.StateVersion = swapped->StateVersion;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    // Creates the record if the app has none yet. The tables change only after the child has
    // accepted the package, so a refused swap needs no rollback here.
    state::AppRecord& r = t.records[req.ID];
    r.EntryModule = req.EntryModule;
    r.Modules = req.Modules;
    r.Assets = req.Assets;
    // The references belonged to the previous package; the record now carries this request's
    // assets directly.
    r.AssetRefs.clear();
    r.SchemaDescriptors = req.SchemaDescriptors;
    if (req.CandidateManifest) {
      r.Manifest = *req.CandidateManifest;
      // The manifest is kept in the record and in the app table, and both must change in the same
      // section or readers would see two versions.
      t.apps.insert_or_assign(req.ID, *req.CandidateManifest);
    }
    r.PackageHash = *hash;
    r.State = state::kStateRunning;
    r.Error.clear();
    // Raised before it is copied, so record and reply agree: generation 4 becomes 5 in both.
    resp.Status.Generation = ++r.Generation;
  }
  // The child already runs the new package: the registry keeps the record
  // that says so, and the next write carries it to disk.
  if (zb::Status st = registry_.Save(); !st) {
    audit.Allowed = false;
    audit.Reason = st.error().Text();
    registry_.Audit(audit);
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrPersistReload), st.error().Text()), st.error()));
  }
  audit.Allowed = true;
  registry_.Audit(audit);
  registry_.EmitLifecycleGeneration(ctx, std::string(kEventReloaded), resp.Status.ID, resp.Status.Runtime,
                                    resp.Status.State, resp.Status.Version, resp.Status.Generation);
  // The reload is already audited and published as done, so a failure here is logged and does not
  // change the answer.
  if (zb::Status st = lifecycle_.ReconcilePluginAgent(ctx, req.ID); !st) {
    if (wa::LoggerPtr log = registry_.Log()) {
      log->Error("appmanager: reconcile app agent after reload failed", {"app", req.ID, "error", st.error().Text()});
    }
  }
  return resp;
}

}  // namespace quillnest::appmanager::lifecycle
