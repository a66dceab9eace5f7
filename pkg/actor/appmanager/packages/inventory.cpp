// The inventory's paths and its ownership-guarded removals.
#include "pkg/actor/appmanager/packages/inventory.h"

#include <filesystem>
#include <system_error>

namespace quillnest::appmanager::packages {

namespace fs = std::filesystem;

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == fs::path::preferred_separator) out.pop_back();
  return out.empty() ? std::string(".") : out;
}

Inventory::Inventory(std::string root) : root_(root.empty() ? std::string() : CleanPath(root)) {}

std::string Inventory::InstalledAppDir(std::string_view app_id) const {
  return (fs::path(root_) / "apps" / std::string(app_id)).string();
}

bool Inventory::Owned(std::string_view path) const {
  if (root_.empty() || path.empty()) return false;
  const std::string cleaned = CleanPath(path);
  std::string prefix = root_;
  if (prefix.back() != fs::path::preferred_separator) prefix.push_back(fs::path::preferred_separator);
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
  fs::remove_all(fs::path(CleanPath(dir)), ec);
}

}  // namespace quillnest::appmanager::packages
