// Superseded native builds beside the one in use.
#include "pkg/actor/appmanager/packages/gc.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace quillnest::appmanager::packages {

namespace fs = std::filesystem;

namespace {

// Builds for every host the plug-in may have run on: a folder that moved
// between machines keeps its old binaries under either name.
bool SweptExtension(std::string ext) {
  // Going through unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold when a file name has bytes above 0x7f.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".dll" || ext == ".exe" || ext == ".so";
}

}  // namespace

int GcSupersededArtifacts(std::string_view current, std::string prefix,
                          const std::function<std::vector<std::string>()>& record_artifacts) {
  if (current.empty()) return 0;
  const fs::path path{std::string(current)};
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  if (prefix.empty()) {
    const std::size_t dash = name.rfind('-');
    if (dash == std::string::npos || dash == 0) return 0;
    // The dash stays in the prefix: "app-v-2.dll" gives "app-v-", which matches "app-v-1.dll" but
    // not "app-1.dll".
    prefix = name.substr(0, dash + 1);
  } else if (!name.starts_with(prefix)) {
    return 0;
  }
  std::set<std::string> keep{name};
  if (record_artifacts) {
    for (const std::string& a : record_artifacts()) {
      if (a.empty()) continue;
      const fs::path p{a};
      // The keep set holds bare file names because the loop below compares names within `dir`; an
      // artifact with another parent must not shield a file that merely shares its name.
      if (p.parent_path() == dir) keep.insert(p.filename().string());
    }
  }
  std::error_code ec;
  // A `current` without a folder part has an empty parent path, so "." stands in to make the
  // iterator open the working directory.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (const fs::directory_entry& e : it) {
    std::error_code type_ec;
    if (e.is_directory(type_ec)) continue;
    const std::string file = e.path().filename().string();
    if (keep.contains(file) || !file.starts_with(prefix)) continue;
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || !SweptExtension(file.substr(dot))) continue;
    std::error_code rm_ec;
    // fs::remove gives false when the file is already gone or cannot be deleted, so the count
    // covers real deletions and one failure does not stop the sweep.
    if (fs::remove(e.path(), rm_ec) && !rm_ec) ++removed;
  }
  return removed;
}

}  // namespace quillnest::appmanager::packages
