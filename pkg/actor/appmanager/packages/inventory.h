// The registry's inventory of stored package files: package archives,
// native binaries and installed app folders under one root. Everything the
// registry removes from disk on its own goes through the ownership test
// here, so that a record pointing elsewhere (a project's build folder, a
// file the user keeps) never loses a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::appmanager::packages {

// What one app record points at in the inventory.
struct StoredFiles {
  std::string PackagePath;
  std::string ArtifactPath;
  std::string ArtifactHash;
};

// Files are named by owner and content hash: "<id>-<hash>.zip" for package
// archives in the "packages" folder and "<id>-<hash><ext>" for native
// binaries in the "artifacts" folder, the extension kept as the package
// named it. The same owner and hash mean the same bytes, so a stored file
// is never rewritten.
class Inventory {
 public:
  // The inventory under `root` (the registry's folder in the actors' data
  // folder); an empty root owns nothing.
  explicit Inventory(std::string root);

  const std::string& Root() const { return root_; }
  // Where the installed app's assets are kept: the root's "apps" folder
  // joined with the id.
  std::string InstalledAppDir(std::string_view app_id) const;
  std::string PackagesDir() const;
  std::string ArtifactsDir() const;
  // "<id>-<hash>.zip" with the hash in lower case.
  static std::string PackageFileName(std::string_view app_id, std::string_view hash);
  // "<id>-<hash>" and the artifact name's extension (from its last "." when
  // no "/" or "\" follows it), letter case kept; the hash in lower case.
  static std::string ArtifactFileName(std::string_view app_id, std::string_view hash, std::string_view artifact_name);
  std::string PackageFilePath(std::string_view app_id, std::string_view hash) const;
  std::string ArtifactFilePath(std::string_view app_id, std::string_view hash, std::string_view artifact_name) const;

  // Stores a package archive (mode 0644, written atomically) and returns its
  // path; when a file is already there it is kept as it is. An id that
  // would put the file outside the packages folder is refused.
  zarvo::base::Result<std::string> StorePackageZip(std::string_view app_id, std::string_view hash,
                                                   std::string_view bytes) const;
  // The same for a native binary in the artifacts folder.
  zarvo::base::Result<std::string> StoreNativeArtifact(std::string_view app_id, std::string_view hash,
                                                       std::string_view artifact_name, std::string_view bytes) const;

  // After a reinstall: removes the old archive when the new record names
  // another one, and the old binary when both its path and its hash differ
  // from the new record's.
  void GcStalePackageFiles(const StoredFiles& before, const StoredFiles& after) const;
  // Removes the app's binaries ("<id>-..." in the artifacts folder) that no
  // record needs: a file is kept when its hash part (the name after the
  // prefix up to its first ".") is `keep_hash`, when some record names it
  // as its artifact, or when some record whose artifact lies in the
  // artifacts folder has that hash (ignoring letter case). Naming a file
  // is what protects it: app "a"'s prefix also begins app "a-b"'s files.
  // `records` are all the registry's records, read under its lock, which
  // the caller holds for the whole scan.
  void GcUnreferencedArtifacts(std::string_view app_id, std::string_view keep_hash,
                               const std::vector<StoredFiles>& records) const;

  // True when the path, cleaned, lies strictly below the cleaned root (the
  // root itself is not owned; a sibling whose name begins with the root's
  // name is not either). Compared byte for byte.
  bool Owned(std::string_view path) const;
  // Removes one file when it is owned; does nothing otherwise. Removal
  // errors are ignored: a file that cannot go stays.
  void RemoveOwnedFile(std::string_view path) const;
  // Removes the installed app's folder with its contents when it is owned.
  void RemoveInstalledAppDir(std::string_view app_id) const;

 private:
  std::string root_;  // cleaned
};

// The path with "." and ".." segments resolved lexically, repeated
// separators joined and no trailing separator ("." for an empty path).
std::string CleanPath(std::string_view path);

}  // namespace quillnest::appmanager::packages
