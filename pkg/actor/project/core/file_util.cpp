// The shared helpers of the project actor.
#include "pkg/actor/project/core/file_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/project/core/errors.h"
#include "pkg/policy/roles.h"
#include "pkg/util/path.h"

namespace quillnest::project {

namespace zb = zarvo::base;

const zb::Error& ErrOutsideRoots = *new zb::Error{std::string(msg::kOutsideRoots)};

zb::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return zb::Fail(zb::Errorf("open {}: {}", path, std::strerror(err)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return zb::Fail(zb::Errorf("read {}: {}", path, std::strerror(errno)));
  return std::optional<std::string>(text.str());
}

zb::Error WrapError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

std::string CleanPath(std::string_view path) { return util::CleanSlashPath(path); }

zb::Status RequireDeveloperOrManagerIfIdentified(const wendrel::actor::PureContextPtr& ctx) {
  if (!ctx) return {};
  const wendrel::id::Identity who = ctx->Identity();
  if (who.IsZero()) return {};
  return policy::RequireDeveloperOrManager(who.Role.Text());
}

bool AtOrBelow(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with('/');
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

namespace {

bool SafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

}  // namespace

std::string SanitizePathSegment(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (SafeChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

}  // namespace quillnest::project
