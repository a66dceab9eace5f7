// Entry-name checks and "/"-separated path helpers.
#include "pkg/archive/safe_name.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/errors.h"
#include "zarvo/base/text.h"

namespace quillnest::archive {

namespace zb = zarvo::base;

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinSlashPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlashPath(b);
  if (b.empty()) return CleanSlashPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanSlashPath(joined);
}

std::string SlashDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanSlashPath(path.substr(0, slash + 1));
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
  std::string cleaned = CleanSlashPath(converted);
  if (cleaned == "." || cleaned.empty()) {
    return zb::Fail(fmt::format(kFmtNameCurrentDir, zb::Quote(converted)));
  }
  return cleaned;
}

bool ContainsPath(std::string_view base, std::string_view target) {
  const std::string b = CleanSlashPath(base);
  const std::string t = CleanSlashPath(target);
  if (b == t) return true;
  if (b == "/") return t.starts_with('/');
  // The current folder holds every relative path that does not climb out
  // of it; a plain prefix test would find nothing inside ".".
  if (b == ".") return !t.starts_with('/') && t != ".." && !t.starts_with("../");
  return t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/';
}

}  // namespace quillnest::archive
