// Reading a local package and staging a native app's installed assets.
#include "pkg/actor/appmanager/packages/install.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "pkg/actor/appmanager/packages/errors.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/persist/atomic_file.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::packages {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrPathRequired = "Path or PackageData is required";
constexpr std::string_view kFmtStat = "stat {}: {}";
constexpr std::string_view kFmtReadPackage = "read {}: {}";
constexpr std::string_view kFmtOutsideRoot = "appmanager: installed app dir {} is outside the inventory root";
constexpr std::string_view kFmtMkdirInstalled = "appmanager: mkdir installed app dir: {}";
constexpr std::string_view kFmtClearInstalled = "appmanager: clear installed app dir: {}";
constexpr std::string_view kFmtMkdirAsset = "appmanager: mkdir {}: {}";
constexpr std::string_view kFmtWriteAsset = "appmanager: write asset {}: {}";
constexpr std::string_view kFmtSwapInstalled = "appmanager: swap installed app dir: {}";
constexpr std::string_view kFmtComputeHash = "compute package hash: {}";
constexpr std::string_view kOriginUser = "user";

// An empty string counts as blank, so LoadLocalPackage answers a missing path and one made of
// spaces with the same error.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Where an app's assets are staged: beside the apps folder, so that a
// staged folder is never taken for an installed app.
std::string StagingDir(const Inventory& inv, std::string_view app_id) {
  return (fs::path(inv.Root()) / "staging" / std::string(app_id)).string();
}

// True when the id names exactly one folder below the apps folder.
bool ValidAppFolder(const Inventory& inv, std::string_view app_id) {
  // These ids have to be refused because the folder is later passed to remove_all: ".." would turn
  // the staging path into the inventory root, and an empty id would name the whole staging folder.
  // Separators are refused in both styles, so "a/b" and "a\b" fail alike.
  if (app_id.empty() || app_id == "." || app_id == ".." || app_id.find_first_of("/\\") != std::string_view::npos) {
    return false;
  }
  return inv.Owned(inv.InstalledAppDir(app_id));
}

}  // namespace

zb::Result<LocalPackage> LoadLocalPackage(std::string_view path, std::string_view package_data) {
  LocalPackage out;
  // The bytes are parsed before they are copied into the result, so a malformed archive is refused
  // without the copy.
  if (!package_data.empty()) {
    zb::Result<PackageFiles> files = ParseZipPackage(package_data);
    if (!files) return zb::Fail(files.error());
    out.Zip = std::string(package_data);
    out.Files = std::move(*files);
    return out;
  }
  if (Blank(path)) return zb::Fail(std::string(kErrPathRequired));
  const std::string p(path);
  std::error_code ec;
  // Status follows symbolic links, so a link to a folder is read as a folder.
  const fs::file_status st = fs::status(p, ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtStat, zb::Quote(p), ec.message()));
  if (fs::is_directory(st)) {
    zb::Result<std::vector<PackageEntry>> entries = WalkPackageDir(p);
    if (!entries) return zb::Fail(entries.error());
    zb::Result<PackageFiles> files = ParsePackageEntries(std::move(*entries));
    if (!files) return zb::Fail(files.error());
    out.Files = std::move(*files);
    return out;
  }
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtReadPackage, zb::Quote(p), ec.message()));
  // The reader refuses an archive over its limit; do not read one whole first.
  if (size > kMaxPackageArchiveBytes) {
    return zb::Fail(zb::Errorf(kFmtArchiveTooLarge, size, kMaxPackageArchiveBytes));
  }
  std::ifstream in(p, std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed without reaching its end. Without this
  // test it would go to the parser as an empty archive, and the error would not mention reading.
  if (!in.good() && !in.eof()) return zb::Fail(zb::Errorf(kFmtReadPackage, zb::Quote(p), "read failed"));
  zb::Result<PackageFiles> files = ParseZipPackage(zip);
  if (!files) return zb::Fail(files.error());
  out.Zip = std::move(zip);
  out.Files = std::move(*files);
  return out;
}

zb::Result<std::string> UnsignedPackageZip(const PackageFiles& files) {
  // The content struct receives pointers into `files` for the larger parts, which holds because
  // `files` outlives the call below. A missing descriptor map or ABI is passed as null, so it
  // stays distinct from an empty one.
  ExportContent c;
  c.Manifest = &files.Manifest;
  c.Modules = &files.Modules;
  c.Assets = &files.Assets;
  c.Descriptors = files.SchemaDescriptors ? &*files.SchemaDescriptors : nullptr;
  c.Abi = files.Abi ? &*files.Abi : nullptr;
  c.ArtifactName = files.ArtifactName;
  c.Artifact = files.Artifact();
  return BuildExportZip(c);
}

std::optional<std::string> SanitizeAssetRelPath(std::string_view name) {
  // The file system ends a path at a NUL byte, so such a name would write
  // some other file than the one it names.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::string seg;
  // Closes the segment gathered so far. A ".." drops the previous part, or does nothing at the
  // top, so the result cannot climb out: "../../x" becomes "x" and "a/./b//../c" becomes "a/c".
  // Empty and "." segments vanish, which also removes leading and doubled slashes.
  auto flush = [&] {
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    seg.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      seg.push_back(c);
    }
  }
  // The last segment has no separator after it, so it needs this extra call; without it "a/b"
  // would come out as "a".
  flush();
  // Names such as "", "/" or "a/.." have no parts left and would otherwise denote the folder
  // itself.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

zb::Status StageInstalledAssets(const Inventory& inv, std::string_view app_id, const AssetMap& assets) {
  if (app_id.empty() || assets.empty()) return {};
  if (!ValidAppFolder(inv, app_id))
    return zb::Fail(zb::Errorf(kFmtOutsideRoot, zb::Quote(inv.InstalledAppDir(app_id))));
  const std::string dir = StagingDir(inv, app_id);
  std::error_code ec;
  // Clearing first keeps files of an earlier, abandoned staging out of this one. A folder that
  // does not exist is not an error for remove_all.
  fs::remove_all(dir, ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtClearInstalled, ec.message()));
  fs::create_directories(dir, ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtMkdirInstalled, ec.message()));
  ::chmod(dir.c_str(), 0755);
  for (const auto& [name, content] : assets) {
    const std::optional<std::string> rel = SanitizeAssetRelPath(name);
    if (!rel) continue;
    const fs::path target = fs::path(dir) / *rel;
    const fs::path parent = target.parent_path();
    // A name such as "web/img/a.png" needs its parent folders made first; parents that an earlier
    // asset already created are no error.
    fs::create_directories(parent, ec);
    if (ec) return zb::Fail(zb::Errorf(kFmtMkdirAsset, zb::Quote(parent.string()), ec.message()));
    if (zb::Status s = persist::WriteFileAtomic(target.string(), content.view(), 0644); !s) {
      return zb::Fail(zb::Wrapf(s.error(), kFmtWriteAsset, zb::Quote(target.string()), s.error().Text()));
    }
  }
  return {};
}

zb::Status CommitInstalledAssets(const Inventory& inv, std::string_view app_id) {
  // Staging writes nothing under such an id, so there is nothing to commit and the result is
  // success.
  if (!ValidAppFolder(inv, app_id)) return {};
  const std::string staged = StagingDir(inv, app_id);
  std::error_code ec;
  if (!fs::is_directory(staged, ec)) return {};
  const std::string installed = inv.InstalledAppDir(app_id);
  const std::string old = staged + ".old";
  // A leftover from an earlier swap would block the rename below, since a folder cannot be renamed
  // onto one that has content. An error is not checked here because that rename would then report
  // the problem.
  fs::remove_all(old, ec);
  // Rename does not create missing parents, so the folder that holds the installed one is made
  // first.
  fs::create_directories(fs::path(installed).parent_path(), ec);
  if (ec) return zb::Fail(zb::Errorf(kFmtMkdirInstalled, ec.message()));
  // The status of the link itself is read, so even a link whose target is gone counts as present
  // and is moved aside.
  const bool had_old = fs::exists(fs::symlink_status(installed, ec));
  if (had_old) {
    // The old folder must move away before the staged one can take its name. If this step fails,
    // nothing has changed and the staged folder is still there for DiscardStagedAssets.
    fs::rename(installed, old, ec);
    if (ec) return zb::Fail(zb::Errorf(kFmtSwapInstalled, ec.message()));
  }
  fs::rename(staged, installed, ec);
  if (ec) {
    // The way back uses its own error code so that the message below still reports why the swap
    // failed, not how the restore went.
    std::error_code back;
    if (had_old) fs::rename(old, installed, back);
    return zb::Fail(zb::Errorf(kFmtSwapInstalled, ec.message()));
  }
  // The new folder is already in place, so a failure to delete the old copy does not fail the
  // commit; the next commit for this app tries again before it swaps.
  fs::remove_all(old, ec);
  return {};
}

void DiscardStagedAssets(const Inventory& inv, std::string_view app_id) {
  // The id check guards the recursive delete below, which would otherwise reach beyond one app's
  // folder for an id such as "..".
  if (!ValidAppFolder(inv, app_id)) return;
  std::error_code ec;
  fs::remove_all(StagingDir(inv, app_id), ec);
}

zb::Result<domain::AppManagerRegisterReq> LocalRegisterReq(const PackageFiles& files) {
  domain::AppManagerRegisterReq req;
  req.Manifest = files.Manifest;
  req.EntryModule = files.EntryModule;
  req.Modules = files.Modules;
  req.Assets = files.Assets;
  // Left unassigned when the package has no descriptors, so the request looks the same as for an
  // empty map; the hash below receives the optional itself and keeps the two apart.
  if (files.SchemaDescriptors) req.SchemaDescriptors = *files.SchemaDescriptors;
  req.Abi = files.Abi;
  req.Origin = std::string(kOriginUser);
  // For a native package PackageHash is left unset, because the digest includes an artifact hash
  // that is not known at this point. Other runtimes pass an empty one.
  if (files.Manifest.Runtime != kNativeRuntime) {
    zb::Result<std::string> hash =
        CanonicalPackageHash(files.Manifest, files.EntryModule, files.Modules, files.Assets,
                             files.SchemaDescriptors ? &*files.SchemaDescriptors : nullptr, nullptr, "");
    if (!hash) return zb::Fail(zb::Wrapf(hash.error(), kFmtComputeHash, hash.error().Text()));
    req.PackageHash = std::move(*hash);
  }
  return req;
}

}  // namespace quillnest::appmanager::packages
