// The registration pipeline: checks that change nothing, the authority
// checks, binding and protocol, the stored record, the start of the
// runtime and the app's agents, each failure leaving the state its step
// names.
#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/signer.h"
#include "pkg/actor/appmanager/lifecycle/validate.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/actor/appmanager/security/security.h"
#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/protocol/manager.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// True when the request carries a signature that holds over `hash`.
bool SignedOver(const domain::AppManagerRegisterReq& req, const std::string& hash) {
  if (req.PackageSig.empty()) return false;
  zb::Result<std::string> signer = packages::SignerOfHash(req.PackageSig, req.PackagePub, hash);
  return signer && !signer->empty();
}

// The signer of the app's current record; empty when it has none.
std::string InstalledSignerLocked(const Tables& t, const std::string& id) {
  auto it = t.records.find(id);
  return it == t.records.end() ? std::string() : it->second.Signer;
}

}  // namespace

Lifecycle::Lifecycle(Registry& registry, StatusBuilder status, ScriptAppFactory script_apps,
                     packages::Inventory inventory)
    : registry_(registry),
      status_(std::move(status)),
      script_apps_(std::move(script_apps)),
      inventory_(std::move(inventory)) {}

domain::AppStatus Lifecycle::StatusOf(const std::string& app_id) {
  std::lock_guard lk(registry_.Mu());
  Tables t = registry_.TablesLocked();
  auto m = t.apps.find(app_id);
  auto r = t.records.find(app_id);
  if (m == t.apps.end() || r == t.records.end()) return {};
  return status_(m->second, r->second);
}

zb::Result<domain::AppStatus> Lifecycle::Register(const wa::PureContextPtr& ctx, bool restart_pending,
                                                  const domain::AppManagerRegisterReq& req, bool in_start,
                                                  const Provenance& provenance) {
  // Checks of the package alone: nothing has changed when one fails.
  if (zb::Status st = ValidatePackage(req); !st) return zb::Fail(st.error());
  const domain::AppManifest& manifest = req.Manifest;
  const std::string& id = manifest.ID;
  zb::Result<std::string> hash;
  if (req.SchemaDescriptors.empty()) {
    // The request leaves an empty descriptor map out, so it cannot say
    // whether the package carried "{}" or no descriptors file at all; the
    // hash tells the two apart. A package that shipped "{}" (every export
    // does) is known by the hash over the empty map, and so is one whose
    // signature was made over that hash.
    zb::Result<packages::HashForms> forms = packages::CanonicalPackageHashForms(
        manifest, req.EntryModule, req.Modules, req.Assets, req.Abi ? &*req.Abi : nullptr, req.ArtifactHash);
    if (!forms) return zb::Fail(forms.error());
    const bool empty_form = req.PackageHash.empty() ? SignedOver(req, forms->empty_descriptors)
                                                    : SameHash(req.PackageHash, forms->empty_descriptors);
    hash = empty_form ? std::move(forms->empty_descriptors) : std::move(forms->without_descriptors);
  } else {
    hash = packages::CanonicalPackageHash(manifest, req.EntryModule, req.Modules, req.Assets, &req.SchemaDescriptors,
                                          req.Abi ? &*req.Abi : nullptr, req.ArtifactHash);
  }
  if (!hash) return zb::Fail(hash.error());
  if (!req.PackageHash.empty() && !SameHash(req.PackageHash, *hash))
    return zb::Fail(std::string(kErrPackageHashMismatch));
  std::string signer;
  if (provenance.verified_signer) {
    signer = *provenance.verified_signer;
  } else if (!provenance.from_project) {
    zb::Result<std::string> found = packages::SignerOfHash(req.PackageSig, req.PackagePub, *hash);
    if (!found) return zb::Fail(zb::Wrapf(found.error(), kFmtPackageSignature, found.error().Text()));
    signer = std::move(*found);
  }

  state::AppRecord record;
  record.Manifest = manifest;
  record.EntryModule = req.EntryModule;
  record.Modules = req.Modules;
  record.Assets = req.Assets;
  record.SchemaDescriptors = req.SchemaDescriptors;
  record.PackageHash = *hash;
  record.PackagePath = req.PackagePath;
  record.ArtifactPath = req.ArtifactPath;
  record.ArtifactHash = req.ArtifactHash;
  record.Abi = req.Abi;
  record.Origin = NormalizeOrigin(req.Origin);
  record.Signer = signer;
  const bool native = manifest.Runtime == state::kRuntimeNative;
  if (native && (req.ArtifactPath.empty() || req.ArtifactHash.empty() || !req.Abi)) {
    return zb::Fail(std::string(kErrNativeArtifactRequired));
  }

  // Authority: each refusal is a denial, audited.
  auto deny = [&](const zb::Error& e) -> zb::Result<domain::AppStatus> {
    appbinding::AuditRecord a;
    a.AppID = id;
    a.Runtime = manifest.Runtime;
    a.Callable = kActionRegister;
    a.Allowed = false;
    a.Reason = e.Text();
    registry_.Audit(std::move(a));
    return zb::Fail(e);
  };
  // The signer rule, judged here before anything changes and again under
  // the lock of the write: a registration on another lane may replace the
  // record in between.
  const SignerChange change{req.ConfirmSignerFrom, req.ConfirmSignerTo};
  const std::string caller_role = ctx ? ctx->Identity().Role.Text() : std::string();
  std::string judged_over;  // the installed signer the rule was judged against
  bool change_confirmed = false;
  auto judge = [&](const std::string& installed) -> zb::Status {
    judged_over = installed;
    if (provenance.from_project) return {};
    zb::Result<SignerVerdict> verdict = JudgeSigner(id, installed, signer, change, caller_role);
    if (!verdict) return zb::Fail(verdict.error());
    change_confirmed = *verdict == SignerVerdict::kConfirmed;
    return {};
  };
  {
    zb::Status st;
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      st = security::CheckOriginOverride(t.records, id, req.Origin);
      if (st) st = judge(InstalledSignerLocked(t, id));
      if (st) st = security::ValidateManifestSecurity(t.records, manifest);
    }
    if (!st) return deny(st.error());
    if (zb::Status e = ValidateEntrypointExports(manifest); !e) return deny(e.error());
  }

  // Binding and protocol.
  protocol::Manager* const proto = registry_.Protocol();
  std::optional<domain::AppManifest> previous_manifest;
  std::optional<state::AppRecord> previous_record;
  bool previous_namespace_released = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.apps.find(id); it != t.apps.end()) previous_manifest = it->second;
    if (auto it = t.records.find(id); it != t.records.end()) previous_record = it->second;
    if (previous_manifest) registry_.UnbindFreeAgentPolicyLocked(*previous_manifest);
    registry_.BindFreeAgentPolicyLocked(manifest);
  }
  if (proto && previous_manifest && !previous_manifest->Namespace.empty()) {
    (void)proto->UnregisterAppProtocol(previous_manifest->Namespace);
    previous_namespace_released = true;
  }
  // Undoes the binding; with `drop_new_namespace` also the new protocol
  // registration. The earlier registration's namespace comes back while
  // its record is the one that stands.
  auto unbind = [&](bool drop_new_namespace, bool restore_previous_namespace) {
    {
      std::lock_guard lk(registry_.Mu());
      registry_.UnbindFreeAgentPolicyLocked(manifest);
      if (previous_manifest) registry_.BindFreeAgentPolicyLocked(*previous_manifest);
    }
    if (proto && drop_new_namespace) (void)proto->UnregisterAppProtocol(manifest.Namespace);
    if (proto && restore_previous_namespace && previous_namespace_released && previous_record) {
      (void)registry_.RegisterRecordProtocol(*previous_record);
    }
  };
  if (proto) {
    if (!manifest.Schemas.empty() && req.SchemaDescriptors.empty()) {
      unbind(false, true);
      return zb::Fail(std::string(kErrSchemaDescriptorsRequired));
    }
    if (zb::Status st = registry_.RegisterRecordProtocol(record); !st) {
      unbind(true, true);
      return zb::Fail(st.error());
    }
  }

  // The record, stored and written, unless the signer rule no longer lets
  // it in.
  std::optional<std::string> previous_child;
  zb::Status rejudged;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (const std::string now = InstalledSignerLocked(t, id); now != judged_over) rejudged = judge(now);
    if (rejudged) {
      if (auto it = t.children.find(id); it != t.children.end()) previous_child = it->second;
      record.State = restart_pending ? state::kStateRestartPending : state::kStateStarting;
      if (restart_pending && native) record.ActorID = state::kNativeRuntimeMarker;
      record.Generation = previous_record && previous_record->Generation > 0 ? previous_record->Generation + 1 : 1;
      t.apps.insert_or_assign(id, manifest);
      t.records.insert_or_assign(id, record);
    }
  }
  if (!rejudged) {
    unbind(true, true);
    return deny(rejudged.error());
  }
  if (zb::Status st = registry_.Save(); !st) {
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      if (previous_manifest) {
        t.apps.insert_or_assign(id, *previous_manifest);
      } else {
        t.apps.erase(id);
      }
      if (previous_record) {
        t.records.insert_or_assign(id, *previous_record);
      } else {
        t.records.erase(id);
      }
      if (previous_child) {
        t.children.insert_or_assign(id, *previous_child);
      } else {
        t.children.erase(id);
      }
    }
    unbind(false, true);
    return zb::Fail(st.error());
  }

  // A project registration takes a zip-installed app back to its folder.
  if (previous_record && record.Origin == kOriginProject && NormalizeOrigin(previous_record->Origin) == kOriginUser) {
    const std::string& old_zip = previous_record->PackagePath;
    const std::string& old_artifact = previous_record->ArtifactPath;
    if (!old_zip.empty() && old_zip != record.PackagePath) inventory_.RemoveOwnedFile(old_zip);
    if (!old_artifact.empty() && old_artifact != record.ArtifactPath) inventory_.RemoveOwnedFile(old_artifact);
    registry_.AuditLifecycle(id, kActionRegister,
                             fmt::format(fmt::runtime(kAuditTakeover), zb::Quote(old_zip), zb::Quote(old_artifact)));
  }
  if (change_confirmed) {
    registry_.AuditLifecycle(id, kActionRegister,
                             fmt::format(fmt::runtime(kFmtAuditSignerChanged), zb::Quote(ctx->Identity().Subject),
                                         DescribeSigner(judged_over), DescribeSigner(signer)));
  }

  if (restart_pending) {
    registry_.EmitLifecycle(ctx, std::string(state::kStateRestartPending), id, manifest.Runtime,
                            std::string(state::kStateRestartPending), manifest.Version, "");
    registry_.AuditLifecycle(id, kActionRegister, std::string(kAuditRestartPendingRegister));
    return StatusOf(id);
  }

  // An earlier child of the app would keep running beside the new one and
  // hold its name: it goes first.
  if (!native && previous_child) StopEarlierChild(ctx, *previous_child);
  if (zb::Status st = SpawnChild(ctx, id, record, true, in_start); !st) {
    unbind(true, false);
    std::string runtime, version;
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      if (auto it = t.records.find(id); it != t.records.end()) {
        it->second.State = state::kStateFailed;
        it->second.Error = state::RedactProcessCause(st.error().Text());
        it->second.ActorID.clear();
      }
      t.children.erase(id);
    }
    (void)registry_.Save();
    registry_.EmitLifecycle(ctx, std::string(state::kStateFailed), id, manifest.Runtime,
                            std::string(state::kStateFailed), manifest.Version, st.error().Text());
    return zb::Fail(st.error());
  }
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(id); it != t.records.end()) {
      it->second.State = state::kStateRunning;
      it->second.Error.clear();
      t.apps.insert_or_assign(id, manifest);
    }
  }
  if (zb::Status st = registry_.Save(); !st) return zb::Fail(st.error());
  registry_.EmitLifecycle(ctx, std::string(state::kStateRunning), id, manifest.Runtime,
                          std::string(state::kStateRunning), manifest.Version, "");
  if (zb::Status st = ReconcilePluginAgent(ctx, id); !st) {
    appbinding::AuditRecord a;
    a.AppID = id;
    a.Runtime = manifest.Runtime;
    a.Callable = kActionRegister;
    a.Allowed = false;
    a.Reason = st.error().Text();
    registry_.Audit(std::move(a));
    return zb::Fail(st.error());
  }
  registry_.AuditLifecycle(id, kActionRegister, std::string(kAuditRegistered));
  return StatusOf(id);
}

}  // namespace quillnest::appmanager::lifecycle
