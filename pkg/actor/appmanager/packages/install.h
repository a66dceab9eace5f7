// The steps of a local install that touch only files: reading the package
// a caller names (a folder, a ZIP file or ZIP bytes), and writing a native
// app's assets to its installed folder. The assets are written aside first
// and swapped in only once the registration succeeded, so a failed install
// leaves the folder the running app serves untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/domain/gen/appmanager.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::packages {

// A package read for installing; `Zip` is absent for a folder.
struct LocalPackage {
  std::optional<std::string> Zip;
  PackageFiles Files;
};

// When `package_data` is not empty it is the package and `path` is not
// looked at; otherwise `path` names a folder or a ZIP file.
zarvo::base::Result<LocalPackage> LoadLocalPackage(std::string_view path, std::string_view package_data);

// The package written as an unsigned archive, the copy kept of a package
// installed from a folder; it reads back with the same canonical hash.
zarvo::base::Result<std::string> UnsignedPackageZip(const PackageFiles& files);

// The register request for a package read for installing: its manifest,
// entry module, modules, assets, descriptors and ABI, with "user" as the
// origin. A script package's canonical hash is set here; a native
// package's waits for the artifact hash the plug-in host reports on load,
// and the stored file paths are the caller's to fill.
zarvo::base::Result<domain::AppManagerRegisterReq> LocalRegisterReq(const PackageFiles& files);

// The asset's name as a relative path that stays inside its folder ("\"
// as "/", cleaned lexically under a leading "/"); nothing for a name that
// cleans to nothing or holds a NUL byte.
std::optional<std::string> SanitizeAssetRelPath(std::string_view name);

// Writes the assets into a fresh staging folder of the app (mode 0755
// folders, 0644 files, each written atomically); refused assets are left
// out. Nothing is written for an empty id or no assets.
zarvo::base::Status StageInstalledAssets(const Inventory& inventory, std::string_view app_id, const AssetMap& assets);
// Replaces the installed folder with the staged one, if one was staged.
zarvo::base::Status CommitInstalledAssets(const Inventory& inventory, std::string_view app_id);
// Drops the staged folder (after a failed registration).
void DiscardStagedAssets(const Inventory& inventory, std::string_view app_id);

}  // namespace quillnest::appmanager::packages
