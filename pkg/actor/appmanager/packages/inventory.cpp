// The inventory's paths and its ownership-guarded removals.
#include "pkg/actor/appmanager/packages/inventory.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "pkg/persist/atomic_file.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::packages {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

namespace {

// Builds the on-disk names of stored package files, writes them once and removes them when they
// are no longer needed. Both store methods go through Store, which refuses names with separators
// and keeps a file that already exists. The collecting methods compare paths and hashes from app
// records and hand each deletion to RemoveOwnedFile, which acts only on what Owned accepts. Owned
// in turn relies on root_ having been cleaned by the constructor and on CleanPath giving a path
// one spelling. The class keeps no state besides that root, so the disk and the caller's records
// decide each outcome.
constexpr std::string_view kFmtMkdirPackages = "appmanager: mkdir packages dir: {}";
constexpr std::string_view kFmtMkdirArtifacts = "appmanager: mkdir artifacts dir: {}";
constexpr std::string_view kFmtWritePackage = "appmanager: write package zip {}: {}";
constexpr std::string_view kFmtWriteArtifact = "appmanager: write artifact {}: {}";
// The placeholder receives the whole file name built from the id, not the id alone.
constexpr std::string_view kFmtBadOwner = "appmanager: invalid app id for a stored file {}";

// Hashes that differ only in letter case must lead to the same file. The cast to unsigned char is
// needed because std::tolower is undefined for negative char values.
std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stores bytes at folder/name unless something is there already. The name
// must stay one element of the folder: an id holding a separator or ".."
// would write elsewhere.
zb::Result<std::string> Store(const std::string& folder, const std::string& name, std::string_view bytes,
                              std::string_view mkdir_fmt, std::string_view write_fmt) {
  // The backslash is refused on every platform, although only some treat it as a separator.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return zb::Fail(zb::Errorf(fmt::runtime(kFmtBadOwner), zb::Quote(name)));
  }
  const std::string path = (fs::path(folder) / name).string();
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow it, so even a dangling link
  // counts as present. The bytes are not compared: the hash in the name stands for them.
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  // An existing folder is not an error here. The mode is then set explicitly, since the process
  // umask may have narrowed it at creation.
  fs::create_directories(folder, ec);
  if (ec) return zb::Fail(zb::Errorf(fmt::runtime(mkdir_fmt), ec.message()));
  ::chmod(folder.c_str(), 0755);
  if (zb::Status s = persist::WriteFileAtomic(path, bytes, 0644); !s) {
    return zb::Fail(zb::Wrapf(s.error(), fmt::runtime(write_fmt), zb::Quote(path), s.error().Text()));
  }
  return path;
}

}  // namespace

// Works on the text alone and never looks at the disk, so links are not resolved and the path need
// not exist. lexically_normal keeps a trailing separator, as in "/data/x/." becoming "/data/x/",
// which the loop strips; it stops at one character so that "/" survives.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == fs::path::preferred_separator) out.pop_back();
  return out.empty() ? std::string(".") : out;
}

// An empty root must stay empty: CleanPath would turn it into ".", and Owned could no longer
// recognise an inventory that owns nothing.
Inventory::Inventory(std::string root) : root_(root.empty() ? std::string() : CleanPath(root)) {}

// The id is joined unchecked, and one with ".." or a leading slash leads elsewhere, so code that
// deletes must test the result first.
std::string Inventory::InstalledAppDir(std::string_view app_id) const {
  return (fs::path(root_) / "apps" / std::string(app_id)).string();
}

std::string Inventory::PackagesDir() const { return (fs::path(root_) / "packages").string(); }

std::string Inventory::ArtifactsDir() const { return (fs::path(root_) / "artifacts").string(); }

std::string Inventory::PackageFileName(std::string_view app_id, std::string_view hash) {
  return fmt::format("{}-{}.zip", app_id, LowerName(hash));
}

std::string Inventory::ArtifactFileName(std::string_view app_id, std::string_view hash,
                                        std::string_view artifact_name) {
  std::string_view ext;
  const std::size_t dot = artifact_name.rfind('.');
  // A dot followed by a separator belongs to a folder name: "a.d/plugin" has no extension, while
  // "lib/x.so" gives ".so".
  if (dot != std::string_view::npos && artifact_name.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = artifact_name.substr(dot);
  }
  return fmt::format("{}-{}{}", app_id, LowerName(hash), ext);
}

std::string Inventory::PackageFilePath(std::string_view app_id, std::string_view hash) const {
  return (fs::path(PackagesDir()) / PackageFileName(app_id, hash)).string();
}

std::string Inventory::ArtifactFilePath(std::string_view app_id, std::string_view hash,
                                        std::string_view artifact_name) const {
  return (fs::path(ArtifactsDir()) / ArtifactFileName(app_id, hash, artifact_name)).string();
}

zb::Result<std::string> Inventory::StorePackageZip(std::string_view app_id, std::string_view hash,
                                                   std::string_view bytes) const {
  return Store(PackagesDir(), PackageFileName(app_id, hash), bytes, kFmtMkdirPackages, kFmtWritePackage);
}

zb::Result<std::string> Inventory::StoreNativeArtifact(std::string_view app_id, std::string_view hash,
                                                       std::string_view artifact_name, std::string_view bytes) const {
  return Store(ArtifactsDir(), ArtifactFileName(app_id, hash, artifact_name), bytes, kFmtMkdirArtifacts,
               kFmtWriteArtifact);
}

void Inventory::GcStalePackageFiles(const StoredFiles& before, const StoredFiles& after) const {
  // An archive is judged by its path alone, which already contains the hash when the inventory
  // named it.
  if (!before.PackagePath.empty() && before.PackagePath != after.PackagePath) RemoveOwnedFile(before.PackagePath);
  // If only the path differs, the hash is still the new record's and the binary stays. An empty
  // old hash proves no difference, so it keeps the file as well.
  if (!before.ArtifactPath.empty() && before.ArtifactPath != after.ArtifactPath && !before.ArtifactHash.empty() &&
      before.ArtifactHash != after.ArtifactHash) {
    RemoveOwnedFile(before.ArtifactPath);
  }
}

void Inventory::GcUnreferencedArtifacts(std::string_view app_id, std::string_view keep_hash,
                                        const std::vector<StoredFiles>& records) const {
  if (root_.empty() || app_id.empty()) return;
  const std::string dir = ArtifactsDir();
  const std::string prefix = std::string(app_id) + "-";
  std::error_code ec;
  // Candidates are gathered first and deleted later, so the folder does not change while it is
  // being iterated.
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->is_directory(ec)) continue;
    candidates.push_back(it->path());
  }
  // A missing folder or an error during the listing ends the collection before anything is
  // removed.
  if (ec) return;
  std::string dir_prefix = CleanPath(dir);
  // The closing separator keeps a sibling such as "artifacts-old" from passing as the artifacts
  // folder.
  dir_prefix.push_back(fs::path::preferred_separator);
  for (const fs::path& file : candidates) {
    const std::string name = file.filename().string();
    std::string hash_part = name.substr(prefix.size());
    // For app "a", the file "a-b-77.so" of app "a-b" yields "b-77", which is not a plain hash.
    // Such a file is therefore kept only when a record names its path.
    hash_part = hash_part.substr(0, hash_part.find('.'));
    // The comparison is exact, and stored names carry the hash in lower case, so keep_hash has to
    // be in lower case to match.
    if (hash_part == keep_hash) continue;
    const std::string cleaned = CleanPath(file.string());
    bool needed = false;
    for (const StoredFiles& r : records) {
      if (r.ArtifactPath.empty()) continue;
      const std::string artifact = CleanPath(r.ArtifactPath);
      // Both sides are cleaned first, so a record that spells the path with "//" or "/./" still
      // protects its file.
      if (artifact == cleaned ||
          (LowerName(r.ArtifactHash) == LowerName(hash_part) && artifact.starts_with(dir_prefix))) {
        needed = true;
        break;
      }
    }
    if (!needed) RemoveOwnedFile(file.string());
  }
}

bool Inventory::Owned(std::string_view path) const {
  if (root_.empty() || path.empty()) return false;
  const std::string cleaned = CleanPath(path);
  std::string prefix = root_;
  // A root of "/" already ends in a separator and must not get a second one, or nothing would
  // match.
  if (prefix.back() != fs::path::preferred_separator) prefix.push_back(fs::path::preferred_separator);
  // The size test excludes the root itself, and the separator in the prefix excludes
  // "/data/appmanagerx" for the root "/data/appmanager".
  return cleaned.size() > prefix.size() && cleaned.compare(0, prefix.size(), prefix) == 0;
}

void Inventory::RemoveOwnedFile(std::string_view path) const {
  if (!Owned(path)) return;
  std::error_code ec;
  fs::remove(fs::path(std::string(path)), ec);
}

void Inventory::RemoveInstalledAppDir(std::string_view app_id) const {
  if (app_id.empty()) return;
  const std::string dir = InstalledAppDir(app_id);
  // An id such as "../packages" would name another folder of the
  // inventory: the cleaned path must still lie below the apps folder.
  if (!Owned(dir) || !Inventory((fs::path(root_) / "apps").string()).Owned(dir)) return;
  std::error_code ec;
  // The cleaned path is removed, the same form that the ownership tests judged.
  fs::remove_all(fs::path(CleanPath(dir)), ec);
}

}  // namespace quillnest::appmanager::packages
