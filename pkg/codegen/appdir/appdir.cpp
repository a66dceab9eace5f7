// The app folder checks, in the order a caller sees their messages.
#include "pkg/codegen/appdir/appdir.h"

#include <fmt/format.h>

#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::codegen::appdir {

namespace zb = zarvo::base;

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

zb::Result<std::string> NormalizeAppDir(std::string_view app_dir) {
  const std::string_view dir = Trim(app_dir);
  if (dir.empty() || dir == ".") return std::string();
  const std::string quoted = zb::Quote(app_dir);
  if (dir.find('\0') != std::string_view::npos) {
    return zb::Fail(fmt::format("app dir {} contains NUL byte", quoted));
  }
  if (dir.find('\\') != std::string_view::npos) {
    return zb::Fail(fmt::format("app dir {} must use forward slashes, not backslashes", quoted));
  }
  if (dir.front() == '/') {
    return zb::Fail(fmt::format("app dir {} must be relative to the project root, not absolute", quoted));
  }
  if (dir.find(':') != std::string_view::npos) {
    return zb::Fail(fmt::format("app dir {} must not contain ':' (drive letters are absolute paths)", quoted));
  }
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view part = dir.substr(start, end - start);
    if (part.empty()) return zb::Fail(fmt::format("app dir {} has an empty path component", quoted));
    if (part == "." || part == "..") {
      return zb::Fail(fmt::format("app dir {} must not contain {} components", quoted, zb::Quote(part)));
    }
    start = end + 1;
  }
  const std::string clean = util::CleanSlashPath(dir);
  if (clean != dir) {
    return zb::Fail(fmt::format("app dir {} is not canonical; use {}", quoted, zb::Quote(clean)));
  }
  return std::string(dir);
}

zb::Result<std::string> JoinAppDir(std::string_view root, std::string_view app_dir) {
  auto dir = NormalizeAppDir(app_dir);
  if (!dir) return dir;
  if (dir->empty()) return std::string(root);
  std::string_view base = root;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, *dir);
}

zb::Result<std::string> RelToRoot(std::string_view app_dir, std::string_view rel) {
  auto dir = NormalizeAppDir(app_dir);
  if (!dir) return dir;
  if (dir->empty()) return std::string(rel);
  return fmt::format("{}/{}", *dir, rel);
}

}  // namespace quillnest::codegen::appdir
