// The allowed roots, their start pull and pushes, and the path rules every
// filesystem call uses: resolution, the data-folder fence and a changing
// call's checks in order (callers.cpp decides who reaches what).
// Containment is decided on disk (util::PathWithin resolves the links of
// the longest existing prefix), so a link inside a root that leads out of
// it is outside.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/util/path.h"
#include "pkg/util/shell.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

// Keeps the allowed roots and turns the paths callers send into cleaned ones that have passed the
// guards. SetAllowedRoots replaces allowed_roots and default_root together under mu, and readers
// take a snapshot, so a push never disturbs a running loop. ResolvePath and ResolvePathSearch only
// work out a location; GuardDataFolder and ResolveChanging decide whether it may be used. Plug-in
// callers go through ResolvePluginPath, which uses their own folders instead of the roots. The
// error and file helpers serve the other calls.
constexpr auto kPullTimeout = std::chrono::seconds(15);

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSep(char c) { return c == '/' || c == '\\'; }

bool Windows() { return util::HostPlatform().WindowsPaths(); }

std::string Clean(std::string_view path) { return Windows() ? util::NormalizePath(path) : util::CleanSlashPath(path); }

// On Windows "c:/x" and "//host" are absolute, while "c:x" and "/x" are not; elsewhere a leading
// slash decides.
bool IsAbs(std::string_view p) {
  if (!Windows()) return p.starts_with('/');
  if (p.size() >= 3 && IsLetter(p[0]) && p[1] == ':' && IsSep(p[2])) return true;
  return p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]);
}

// The /c/Users/x form of POSIX-style shells on Windows, as c:/Users/x.
std::string ShellDrive(std::string_view p) {
  // "/c/Users/x" becomes "c:" plus "/Users/x"; substr(2) keeps the slash that makes the result
  // absolute.
  if (Windows() && p.size() > 3 && p[0] == '/' && IsLetter(p[1]) && p[2] == '/') {
    return std::string(1, p[1]) + ":" + std::string(p.substr(2));
  }
  return std::string(p);
}

// No containment check: a rel with ".." can lead out of root, so the result still has to pass the
// guards.
std::string Join(std::string_view root, std::string_view rel) {
  return Clean(std::string(root) + "/" + std::string(rel));
}

// lstat, so a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Order matters: a project's own path comes before its mounts, and SetAllowedRoots makes the first
// entry the default root.
std::vector<std::string> CollectMountPaths(const std::vector<domain::ProjectRef>& refs) {
  std::vector<std::string> out;
  for (const domain::ProjectRef& r : refs) {
    if (!r.Path.empty()) out.push_back(Clean(r.Path));
    for (const domain::ProjectMount& m : r.Mounts) {
      if (!m.Path.empty()) out.push_back(Clean(m.Path));
    }
  }
  return out;
}

// The reply as a project list: the typed record, JSON bytes, or any other
// value through JSON; anything unreadable is an empty list.
domain::ProjectRefListResp AsProjectList(const zs::Any& v) {
  if (const auto* typed = v.Get<domain::ProjectRefListResp>()) return *typed;
  std::string json;
  if (const auto* bytes = v.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> marshalled = zarvo::transport::MarshalJSON(v);
    if (!marshalled) return {};
    json = std::move(*marshalled);
  }
  domain::ProjectRefListResp out;
  if (!zarvo::transport::UnmarshalJSON(json, out)) return {};
  return out;
}

// A null context is not a plug-in caller.
bool IsPluginCaller(const wa::PureContextPtr& ctx) {
  return ctx && ctx->Identity().Role.Text() == pluginreach::kPluginCallerRole;
}

}  // namespace

// weakly_canonical resolves the part that exists and keeps the rest, so this also works for a file
// not yet created. On an error the path is only cleaned as text.
std::string RealLocation(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? Clean(path) : Clean(p.string());
}

// err is a parameter so that a caller can save errno before a cleanup call changes it.
zb::Error SysError(std::string_view what, std::string_view path, int err) {
  return zb::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// format needs a placeholder for the cause's text; the cause itself stays attached to the new
// error.
zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

std::string Actor::Service::DefaultRoot() const {
  std::shared_lock lock(mu);
  return default_root;
}

// The shared pointer keeps this list alive and unchanged for the caller after the lock is
// released, even if new roots are set meanwhile.
std::shared_ptr<const std::vector<std::string>> Actor::Service::AllowedRoots() const {
  std::shared_lock lock(mu);
  return allowed_roots;
}

// The first non-empty entry becomes the default root: {"", "/a", "/b"} gives "/a". An empty list
// clears the default.
void Actor::Service::SetAllowedRoots(std::vector<std::string> roots) {
  std::string first;
  for (const std::string& r : roots) {
    if (!r.empty()) {
      first = r;
      break;
    }
  }
  // Built before the lock is taken, so readers wait only for the two moves.
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(roots));
  std::unique_lock lock(mu);
  allowed_roots = std::move(fresh);
  default_root = std::move(first);
}

// A missing service, a failed call or a timeout leaves the present roots as they are; only a reply
// that arrives replaces them.
void Actor::Service::SyncRootsFromWorkspace(const wa::ContextPtr& ctx) {
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return;
  // One deadline covers both the call and the wait for its final value.
  auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kPullTimeout);
  zb::Result<wa::CallPtr> call = workspace->Invoke(deadline, kCallWorkspaceListProject, zs::Any());
  if (call && *call) {
    zb::Result<zs::Any> value = (*call)->Final(deadline);
    if (value) {
      std::vector<std::string> roots = CollectMountPaths(AsProjectList(*value).Items);
      // Counted before the move below empties roots.
      const auto count = static_cast<std::int64_t>(roots.size());
      SetAllowedRoots(std::move(roots));
      log->Info(msg::kLogSynced, {"count", count});
    }
    (void)(*call)->Close();
  }
  cancel();
}

// Works on text alone, without looking at the disk: with root "/w", "a/b" gives "/w/a/b". Without
// a root a relative path stays relative, which ResolveChanging then refuses.
std::string Actor::Service::ResolvePath(std::string_view path) const {
  const std::string root = DefaultRoot();
  if (path.empty() || path == ".") return root.empty() ? std::string(".") : Clean(root);
  const std::string p = ShellDrive(path);
  if (!IsAbs(p) && !root.empty()) return Join(root, p);
  return Clean(p);
}

// Tries the default root first, then the allowed roots in their order, and the first existing
// entry wins: "a.txt" found only under the second root "/v" gives "/v/a.txt".
std::string Actor::Service::ResolvePathSearch(std::string_view path) const {
  const std::string p = ShellDrive(path);
  if (IsAbs(p)) return Clean(p);
  const std::string root = DefaultRoot();
  if (!root.empty()) {
    const std::string joined = Join(root, p);
    if (Exists(joined)) return joined;
  }
  for (const std::string& r : *AllowedRoots()) {
    if (r.empty()) continue;
    const std::string joined = Join(r, p);
    if (Exists(joined)) return joined;
  }
  // Found nowhere: the place under the default root is returned, so the caller's own file access
  // reports it missing.
  return root.empty() ? Clean(p) : Join(root, p);
}

std::string Actor::Service::RealDataFolder() const {
  return options.data_dir.empty() ? std::string() : RealLocation(options.data_dir);
}

// A path outside the data folder passes; inside it, only the system project folder and worktree
// checkouts do. shown is the path as the caller wrote it, used for the message.
Status Actor::Service::GuardDataFolder(std::string_view call, const std::string& path, std::string_view shown) const {
  const std::string& data = options.data_dir;
  if (data.empty() || !util::PathWithin(path, data)) return {};
  if (!options.system_project_dir.empty() && util::PathWithin(path, options.system_project_dir)) return {};
  if (!options.actor_data_dir.empty()) {
    // A worktree checkout: <actors>/project/<id>/worktree/<name>/...
    const fs::path rel = fs::path(RealLocation(path)).lexically_relative(RealLocation(options.actor_data_dir));
    std::vector<std::string> parts;
    // Both sides were resolved on disk before the comparison. "project/7/worktree/fix/a.c" has
    // five parts and passes; "project/7/notes" has three and is refused. A path outside the actors
    // folder starts with ".." and fails on parts[0].
    for (const fs::path& e : rel) parts.push_back(e.string());
    if (parts.size() >= 4 && parts[0] == "project" && parts[2] == "worktree" && parts[1] != ".." && parts[3] != "..") {
      return {};
    }
  }
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kDataFolder), call, zb::Quote(shown))));
}

// The checks run from the caller to the path, and the first refusal ends the call. confirm reaches
// only the last one, so it can't open the data folder.
Result<std::string> Actor::Service::ResolveChanging(const wa::PureContextPtr& ctx, std::string_view call,
                                                    std::string_view path, bool confirm, bool search) {
  if (Status st = RefuseReadOnlyCaller(ctx, call); !st) return zb::Fail(st.error());
  std::string resolved = search ? ResolvePathSearch(path) : ResolvePath(path);
  // No root is set; a relative path would otherwise depend on the working directory of the
  // process.
  if (!IsAbs(resolved)) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kNoRootForRelative), call, zb::Quote(path))));
  }
  if (Status st = GuardDataFolder(call, resolved, path); !st) return zb::Fail(st.error());
  if (Status st = GuardChangeReach(ctx, call, resolved, path, confirm); !st) return zb::Fail(st.error());
  return resolved;
}

// Empty for a caller that is no plug-in, else the confined path or a refusal; callers must test
// the optional first and then the result.
std::optional<Result<std::string>> Actor::Service::ResolvePluginPath(const wa::PureContextPtr& ctx,
                                                                     std::string_view call,
                                                                     std::string_view path) const {
  if (!IsPluginCaller(ctx)) return std::nullopt;
  const auto refuse = [&](std::string_view text) {
    return Result<std::string>(zb::Fail(zb::Error(fmt::format(fmt::runtime(text), call, zb::Quote(path)))));
  };
  std::vector<std::string> folders;
  for (std::string& f : pluginreach::FoldersOf(ctx->Identity().Subject)) {
    // Relative folders are dropped, since they name no fixed place to compare with.
    if (IsAbs(f)) folders.push_back(Clean(f));
  }
  // Unknown folders: every path lies outside them.
  if (folders.empty()) return refuse(msg::kPluginOutside);
  const std::string p = ShellDrive(path);
  std::string resolved;
  if (p.empty() || p == ".") {
    // The first folder stands in for the default root: an empty path means the folder itself, and
    // relative names are joined to it.
    resolved = folders.front();
  } else {
    resolved = IsAbs(p) ? Clean(p) : Join(folders.front(), p);
  }
  // The whole data folder is closed, the parts open to other callers too.
  if (!options.data_dir.empty() && util::PathWithin(resolved, options.data_dir)) {
    return refuse(msg::kDataFolder);
  }
  for (const std::string& f : folders) {
    // Decided on disk: ".." and links that lead out of a folder are out.
    if (util::PathWithin(resolved, f)) return Result<std::string>(resolved);
  }
  return refuse(msg::kPluginOutside);
}

Status Actor::Service::RefusePluginCaller(const wa::PureContextPtr& ctx, std::string_view call) const {
  if (!IsPluginCaller(ctx)) return {};
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kPluginRefused), call)));
}

domain::FileSystemRootsResp Actor::Service::Roots() const {
  domain::FileSystemRootsResp out;
  if (const char* home = std::getenv("HOME"); home != nullptr) out.Home = home;
  // Reached when HOME is unset or empty; the result may still be empty if there is no default
  // root.
  if (out.Home.empty()) out.Home = DefaultRoot();
  // Machines without drive letters have one volume root.
  out.Roots = {"/"};
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(SysError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory. The loop reads until end of file, so a file that
  // reports size 0 but has content, as under /proc, is read too.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      const int err = errno;
      ::close(fd);
      return zb::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Works upwards to the nearest existing folder and creates on the way back: with only "/a"
// present, "/a/b/c" makes "/a/b" first. Folders made before a failure stay.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder counts as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return zb::Fail(SysError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = fs::path(dir).parent_path().string();
  // The parent of "/" is "/" itself, and the comparison stops the recursion there.
  if (!parent.empty() && parent != dir) {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another caller may have created the folder since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return zb::Fail(SysError("mkdir", dir, errno));
  return {};
}

}  // namespace quillnest::filesystem
