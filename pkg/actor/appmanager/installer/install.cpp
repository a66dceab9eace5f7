// Installing a local package: read, store, load (native), register, then
// clean up and audit.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/actor/appmanager/installer/errors.h"
#include "pkg/actor/appmanager/installer/installer.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/signer.h"
#include "pkg/actor/appmanager/packages/install.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/actor/appmanager/state/records.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::installer {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

// Installs a local package, and lets an app go back to its project by giving up its stored
// archive. InstallLocal judges the signer, stores the files, loads a native binary and registers
// the app, with Prepared carrying the values from step to step. Until the registration succeeds,
// each step can be undone by drop_loaded and drop_stored; the assets swap, the backend commit, the
// removal of old files and the audit wait until after it. Records are copied out under the
// registry's mutex, so the copy of the previous record still shows the state before the install.
zb::Error Wrap(std::string_view f, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(f), cause.Text()), cause);
}

// Compares hex digests without regard to letter case, so "AB12" equals "ab12". Two empty hashes
// are equal too. The casts matter because tolower is undefined for negative char values.
bool SameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The fingerprint of the key that signed the package; empty when unsigned.
// The reader has already checked the signature against that key.
zb::Result<std::string> SignerOf(const packages::PackageFiles& files) {
  // A signature without a key, or a key without a signature, counts as unsigned; a key that does
  // not decode is an error instead.
  if (!files.HasSig || !files.HasPub) return std::string();
  zb::Result<std::string> pub = packages::DecodeBase64Bytes(files.Pub);
  if (!pub) return zb::Fail(pub.error());
  return packages::KeyFingerprint(*pub);
}

// Filled by position: package path, artifact path, artifact hash.
packages::StoredFiles FilesOf(const state::AppRecord& r) { return {r.PackagePath, r.ArtifactPath, r.ArtifactHash}; }

// What the preparation yields beside the register request.
struct Prepared {
  domain::AppManagerRegisterReq req;
  // The record as it stood before this install; empty when the app is new.
  std::optional<state::AppRecord> previous;
  std::string signer;
  // The host put the load off; the registration then records the app without starting it.
  bool restart_pending = false;
  bool loaded = false;  // the plug-in host holds the new artifact
  // The secret and the address are only held here and are committed after the registration
  // succeeds.
  std::string backend_secret;
  std::string backend_addr;
};

}  // namespace

Installer::Installer(lifecycle::Registry& registry, lifecycle::Lifecycle& lifecycle, packages::Inventory inventory,
                     ExportKey export_key)
    : registry_(registry),
      lifecycle_(lifecycle),
      inventory_(std::move(inventory)),
      export_key_(std::move(export_key)) {}

// Every error leaves with the install_local prefix. Once a file has been stored, errors before the
// registration must go through prepare_failed, which undoes the load and the storing first.
zb::Result<domain::AppManagerInstallLocalResp> Installer::InstallLocal(const wa::PureContextPtr& ctx,
                                                                       const domain::AppManagerInstallLocalReq& in) {
  auto fail = [](const zb::Error& e) { return zb::Fail(Wrap(kFmtInstallLocal, e)); };
  // When both a path and bytes are given, the bytes are the ones installed.
  zb::Result<packages::LocalPackage> read = packages::LoadLocalPackage(in.Path, in.PackageData.view());
  if (!read) return fail(read.error());
  const packages::PackageFiles& files = read->Files;
  const std::string id = files.Manifest.ID;
  const bool native = files.Manifest.Runtime == packages::kNativeRuntime;

  Prepared p;
  zb::Result<std::string> signer = SignerOf(files);
  if (!signer) return fail(signer.error());
  p.signer = std::move(*signer);
  {
    std::lock_guard lk(registry_.Mu());
    lifecycle::Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(id); it != t.records.end()) p.previous = it->second;
  }
  // The signer rule, judged before anything is stored or loaded; the
  // registration judges it again when it writes the record.
  const lifecycle::SignerChange change{in.ConfirmSignerFrom, in.ConfirmSignerTo};
  // An app without a record is judged with an empty old signer, the same as one installed
  // unsigned. The role comes from the caller's identity, not from the request.
  if (zb::Result<lifecycle::SignerVerdict> verdict = lifecycle::JudgeSigner(
          id, p.previous ? p.previous->Signer : std::string(), p.signer, change, ctx->Identity().Role.Text());
      !verdict) {
    return fail(verdict.error());
  }
  zb::Result<domain::AppManagerRegisterReq> made = packages::LocalRegisterReq(files);
  if (!made) return fail(made.error());
  p.req = std::move(*made);
  p.req.ConfirmSignerFrom = change.from;
  p.req.ConfirmSignerTo = change.to;

  // Files stored by this install, removed again when it fails, unless a
  // record names them (a reinstall of unchanged bytes finds the current
  // version's files under the same names).
  std::string stored_zip, stored_artifact;
  // Captures by reference, so it sees the paths as they are when it runs, including a binary
  // renamed further down.
  auto drop_stored = [&] {
    std::vector<std::string> drop;
    {
      std::lock_guard lk(registry_.Mu());
      lifecycle::Tables t = registry_.TablesLocked();
      for (const std::string& path : {stored_zip, stored_artifact}) {
        // Empty means that the storing step was not reached.
        if (path.empty()) continue;
        bool named = false;
        // Looks through the records of all apps, not just this one, before a file may go.
        for (const auto& [_, r] : t.records) named = named || r.PackagePath == path || r.ArtifactPath == path;
        if (!named) drop.push_back(path);
      }
    }
    for (const std::string& path : drop) inventory_.RemoveOwnedFile(path);
    packages::DiscardStagedAssets(inventory_, id);
  };
  // A plug-in the host loaded for this install goes again when the install
  // fails, unless it is the very artifact that ran before.
  auto drop_loaded = [&] {
    if (!p.loaded) return;
    // The same artifact hash means that the earlier record still relies on this plug-in; unloading
    // it would stop an app whose reinstall merely failed.
    if (p.previous && SameHash(p.previous->ArtifactHash, p.req.ArtifactHash)) return;
    lifecycle_.UnloadArtifact(ctx, id);
  };
  auto prepare_failed = [&](const zb::Error& e) {
    drop_loaded();
    drop_stored();
    return fail(e);
  };

  if (read->Zip) {
    zb::Result<std::string> path = inventory_.StorePackageZip(id, packages::Sha256Hex(*read->Zip), *read->Zip);
    // Nothing has been stored or loaded yet, so there is nothing to undo.
    if (!path) return fail(path.error());
    stored_zip = *path;
    p.req.PackagePath = *path;
  }
  if (native) {
    if (!ctx->LookupService(lifecycle::kServicePluginHost))
      return prepare_failed(zb::Error(std::string(kErrHostUnavailable)));
    const std::string local_hash = files.ArtifactHash();
    zb::Result<std::string> artifact =
        inventory_.StoreNativeArtifact(id, local_hash, files.ArtifactName, files.Artifact());
    if (!artifact) return prepare_failed(artifact.error());
    stored_artifact = *artifact;
    p.req.ArtifactPath = *artifact;
    p.req.ArtifactHash = local_hash;
    if (zb::Status st = lifecycle_.EnsureDependenciesLoaded(ctx, id, files.Manifest); !st) {
      return prepare_failed(st.error());
    }
    // The host receives the manifest this call returns, while the package hash and the register
    // request stay with the package's own manifest.
    zb::Result<domain::AppManifest> granted = registry_.LoadAuthManifest(files.Manifest);
    if (!granted) return prepare_failed(Wrap(kFmtArtifactPermissions, granted.error()));
    domain::PluginArtifactLoadReq load;
    load.Manifest = std::move(*granted);
    if (files.Abi) load.Abi = *files.Abi;
    load.ArtifactPath = p.req.ArtifactPath;
    load.ArtifactHash = local_hash;
    zb::Result<lifecycle::Lifecycle::ArtifactLoad> loaded = lifecycle_.LoadArtifact(ctx, std::move(load));
    if (!loaded) return prepare_failed(Wrap(kFmtArtifactLoad, loaded.error()));
    std::optional<domain::PluginArtifactLoadResp> resp =
        lifecycle::ReplyAs<domain::PluginArtifactLoadResp>(loaded->Answer);
    if (!resp || resp->PluginID != id) {
      // The host loaded something under another id. p.loaded is still false and drop_loaded knows
      // only this app's id, so the plug-in is unloaded here by the id the host gave.
      if (resp) lifecycle_.UnloadArtifact(ctx, resp->PluginID);
      return prepare_failed(zb::Error(std::string(kErrArtifactLoadInvalid)));
    }
    p.loaded = true;
    // From here on the host's hash is the recorded one; an empty answer keeps the hash of the
    // local bytes.
    if (!resp->ArtifactHash.empty()) p.req.ArtifactHash = resp->ArtifactHash;
    p.restart_pending = resp->Status.State == state::kStateRestartPending;
    p.backend_secret = std::move(loaded->Secret);
    p.backend_addr = resp->HttpAddr;
    // Must follow the line that takes over the host's artifact hash, because that hash is part of
    // the package hash.
    zb::Result<std::string> hash =
        packages::CanonicalPackageHash(files.Manifest, files.EntryModule, files.Modules, files.Assets,
                                       files.SchemaDescriptors ? &*files.SchemaDescriptors : nullptr,
                                       files.Abi ? &*files.Abi : nullptr, p.req.ArtifactHash);
    if (!hash) return prepare_failed(Wrap(kFmtComputeHash, hash.error()));
    p.req.PackageHash = std::move(*hash);
    // Only staged: a failure discards these files, and the app's current folder is left as it is
    // until the commit after the registration.
    if (zb::Status st = packages::StageInstalledAssets(inventory_, id, files.Assets); !st) {
      return prepare_failed(st.error());
    }
  }
  if (!read->Zip) {
    // A folder install keeps an archive of what it installed, so that the
    // record can heal its binary and a reinstall has the bytes.
    zb::Result<std::string> zip = packages::UnsignedPackageZip(files);
    if (!zip) return prepare_failed(zip.error());
    zb::Result<std::string> path = inventory_.StorePackageZip(id, packages::Sha256Hex(*zip), *zip);
    if (!path) return prepare_failed(path.error());
    stored_zip = *path;
    p.req.PackagePath = *path;
  }
  if (native && !SameHash(files.ArtifactHash(), p.req.ArtifactHash)) {
    // The host names the binary by another hash than its bytes': keep it
    // under that name so the clean-ups find it by the recorded hash.
    const std::string target = inventory_.ArtifactFilePath(id, p.req.ArtifactHash, files.ArtifactName);
    std::error_code ec;
    // When the target exists or the rename fails, the install goes on with the name the file
    // already has. After a rename both paths change together, so the record and the undo step name
    // the same file.
    if (!fs::exists(target, ec)) {
      fs::rename(p.req.ArtifactPath, target, ec);
      if (!ec) {
        p.req.ArtifactPath = target;
        stored_artifact = target;
      }
    }
  }

  // The signer found in the package travels beside the request, not as one of its fields.
  lifecycle::Provenance provenance;
  provenance.verified_signer = p.signer;
  zb::Result<domain::AppStatus> status = lifecycle_.Register(ctx, p.restart_pending, p.req, false, provenance);
  if (!status) {
    drop_loaded();
    drop_stored();
    // The app's binaries no record needs, and its folder when it has none.
    bool has_record = false;
    {
      std::lock_guard lk(registry_.Mu());
      lifecycle::Tables t = registry_.TablesLocked();
      std::vector<packages::StoredFiles> all;
      for (const auto& [_, r] : t.records) all.push_back(FilesOf(r));
      inventory_.GcUnreferencedArtifacts(id, "", all);
      has_record = t.records.contains(id);
    }
    // A failed reinstall keeps the folder, since the earlier record still stands.
    if (!has_record) inventory_.RemoveInstalledAppDir(id);
    return fail(status.error());
  }
  if (native) {
    // The app is already registered at this point, so a failed swap is logged and the install
    // still succeeds.
    if (zb::Status st = packages::CommitInstalledAssets(inventory_, id); !st) {
      if (wa::LoggerPtr log = registry_.Log())
        log->Error("appmanager: install assets swap failed", {"app", id, "error", st.error().Text()});
    }
  }
  if (!p.backend_addr.empty()) lifecycle_.CommitBackend(ctx, id, p.backend_secret, p.backend_addr);

  std::optional<state::AppRecord> now;
  {
    // Read again because the registration wrote it; the clean-up and the audit compare what was
    // recorded before with what is recorded now.
    std::lock_guard lk(registry_.Mu());
    lifecycle::Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(id); it != t.records.end()) now = it->second;
  }
  if (p.previous && now) {
    inventory_.GcStalePackageFiles(FilesOf(*p.previous), FilesOf(*now));
    // Reinstalling the same package leaves no audit entry; only a changed hash does.
    if (!SameHash(p.previous->PackageHash, now->PackageHash)) {
      appbinding::AuditRecord a;
      a.AppID = id;
      a.Runtime = files.Manifest.Runtime;
      a.Callable = kActionInstallLocal;
      a.Allowed = true;
      a.Reason = fmt::format(fmt::runtime(kFmtPackageReplaced), p.previous->PackageHash, now->PackageHash);
      registry_.Audit(std::move(a));
    }
  }
  domain::AppManagerInstallLocalResp out;
  out.Status = std::move(*status);
  return out;
}

// An unknown app and one without a stored archive both give an empty answer, with no write and no
// audit.
std::string Installer::HandBackToProject(const std::string& app_id, std::string_view operation) {
  std::string path, runtime;
  {
    std::lock_guard lk(registry_.Mu());
    lifecycle::Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(app_id); it != t.records.end()) {
      // Takes the path out and clears it in one step under the mutex, keeping the old value for
      // the undo below.
      path = std::exchange(it->second.PackagePath, std::string());
      runtime = it->second.Manifest.Runtime;
    }
  }
  if (path.empty()) return {};
  if (zb::Status st = registry_.Save(); !st) {
    {
      std::lock_guard lk(registry_.Mu());
      lifecycle::Tables t = registry_.TablesLocked();
      // The mutex was released for the write, so the record is looked up again rather than reached
      // through the earlier iterator.
      if (auto it = t.records.find(app_id); it != t.records.end()) it->second.PackagePath = path;
    }
    (void)registry_.Save();
    return {};
  }
  inventory_.RemoveOwnedFile(path);
  appbinding::AuditRecord a;
  a.AppID = app_id;
  a.Runtime = runtime;
  a.Callable = std::string(operation);
  a.Allowed = true;
  a.Reason = fmt::format(fmt::runtime(kFmtZipAuthoritySuperseded), zb::Quote(path));
  registry_.Audit(std::move(a));
  return path;
}

}  // namespace quillnest::appmanager::installer
