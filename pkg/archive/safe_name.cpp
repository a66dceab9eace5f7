// Entry-name checks and "/"-separated path helpers.
#include "pkg/archive/safe_name.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/errors.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::archive {

namespace zb = zarvo::base;

std::string JoinSlashPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return util::CleanSlashPath(b);
  if (b.empty()) return util::CleanSlashPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return util::CleanSlashPath(joined);
}

std::string SlashDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return util::CleanSlashPath(path.substr(0, slash + 1));
}

zb::Result<std::string> SafeName(std::string_view name) {
  if (name.empty()) return zb::Fail(std::string(kErrNameEmpty));
  if (name.find('\0') != std::string_view::npos) {
    return zb::Fail(fmt::format(kFmtNameNul, zb::Quote(name)));
  }
  std::string converted(name);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  if (converted.front() == '/') return zb::Fail(fmt::format(kFmtNameAbsolute, zb::Quote(converted)));
  // A drive prefix ("C:x", "C:/x") would leave the target on Windows, where
  // joining it to the target folder does not keep it inside; refuse it on
  // every platform so one archive behaves the same everywhere.
  if (converted.size() >= 2 && converted[1] == ':' &&
      ((converted[0] >= 'A' && converted[0] <= 'Z') || (converted[0] >= 'a' && converted[0] <= 'z'))) {
    return zb::Fail(fmt::format(kFmtNameDrive, zb::Quote(converted)));
  }
  for (std::string_view elem : zb::Split(converted, '/')) {
    if (elem == "..") return zb::Fail(fmt::format(kFmtNameTraversal, zb::Quote(converted)));
  }
  std::string cleaned = util::CleanSlashPath(converted);
  if (cleaned == "." || cleaned.empty()) {
    return zb::Fail(fmt::format(kFmtNameCurrentDir, zb::Quote(converted)));
  }
  return cleaned;
}

bool ContainsPath(std::string_view base, std::string_view target) {
  const std::string b = util::CleanSlashPath(base);
  const std::string t = util::CleanSlashPath(target);
  if (b == t) return true;
  if (b == "/") return t.starts_with('/');
  // The current folder holds every relative path that does not climb out
  // of it; a plain prefix test would find nothing inside ".".
  if (b == ".") return !t.starts_with('/') && t != ".." && !t.starts_with("../");
  return t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/';
}

}  // namespace quillnest::archive
