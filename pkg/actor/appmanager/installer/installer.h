// Installing app packages into the registry and previewing what a pending
// registration would bring in.
//
// An install reads the package (a folder, a ZIP file or ZIP bytes), stores
// the archive and a native binary in the inventory, loads a native plug-in
// through the plug-in host and hands the package to the registration
// pipeline; afterwards it removes what a failed install left or what a
// reinstall superseded, and audits a changed package. The record keeps the
// fingerprint of the key that signed the package: a later install signed by
// another key, or unsigned over a signed one, is refused until the app is
// unregistered or an administrator confirms that change, both signers named
// (the signer rule of lifecycle/signer.h, which every install road shares),
// so a signature says something about who may replace it.
//
// A preview only reads: it resolves the manifest a registration would
// install and writes, loads and records nothing.
//
// An export reads a project's app as a package, builds a native app's
// binary through the plug-in host, and signs the package with the
// registry's export key; it answers the archive's bytes and writes no file.
//
// Concurrency: both run on the registry's operations loop, one at a time.
// Records are read and changed under the registry's mutex in short
// sections; no section spans a call to another actor or a file write.
#pragma once

#include <functional>
#include <string>

#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/domain/gen/appmanager_export.h"
#include "pkg/domain/gen/appmanager_install.h"
#include "pkg/domain/gen/appmanager_package.h"
#include "pkg/domain/gen/appmanager_regpreview.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::installer {

class Installer {
 public:
  // The registry's export signing key (seed and public key, 64 bytes),
  // made and stored on first use.
  using ExportKey = std::function<zarvo::base::Result<std::string>()>;

  // The registry and its lifecycle outlive the installer.
  Installer(lifecycle::Registry& registry, lifecycle::Lifecycle& lifecycle, packages::Inventory inventory,
            ExportKey export_key);

  zarvo::base::Result<domain::AppManagerInstallLocalResp> InstallLocal(const wendrel::actor::PureContextPtr& ctx,
                                                                       const domain::AppManagerInstallLocalReq& req);

  zarvo::base::Result<domain::AppManagerRegistrationPreviewResp> RegistrationPreview(
      const wendrel::actor::PureContextPtr& ctx, const domain::AppManagerRegistrationPreviewReq& req);

  // Gives a zip-installed app back to its project folder: the record stops
  // naming its stored archive, which is removed only once the record
  // without it is written; when that write fails the record names the
  // archive again and the archive stays. Gives the path removed, or empty.
  // `operation` names the caller's operation in the audit trail.
  std::string HandBackToProject(const std::string& app_id, std::string_view operation);

  zarvo::base::Result<domain::AppManagerProjectPackageResp> ProjectPackage(
      const wendrel::actor::PureContextPtr& ctx, const domain::AppManagerProjectPackageReq& req);

  zarvo::base::Result<domain::AppManagerAppExportResp> AppExport(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::AppManagerAppExportReq& req);

 private:
  lifecycle::Registry& registry_;
  lifecycle::Lifecycle& lifecycle_;
  const packages::Inventory inventory_;
  const ExportKey export_key_;
};

}  // namespace quillnest::appmanager::installer
