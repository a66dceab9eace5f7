// The registry's inventory of stored package files: package archives,
// native binaries and installed app folders under one root. Everything the
// registry removes from disk on its own goes through the ownership test
// here, so that a record pointing elsewhere (a project's build folder, a
// file the user keeps) never loses a file.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::appmanager::packages {

class Inventory {
 public:
  // The inventory under `root` (the registry's folder in the actors' data
  // folder); an empty root owns nothing.
  explicit Inventory(std::string root);

  const std::string& Root() const { return root_; }
  // Where the installed app's assets are kept: the root's "apps" folder
  // joined with the id.
  std::string InstalledAppDir(std::string_view app_id) const;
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
