// Two-phase removal: a call without Confirm or Force answers with what
// would go; a confirmed one removes. The guard refuses, whatever the flags,
// paths that climb out, anything inside version-control history, the
// allowed roots, the home folder, the data folder and every folder holding
// one of them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/util/path.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

bool HistoryElement(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view e = path.substr(start, slash - start);
    if (e == ".git" || e == ".hg" || e == ".svn") return true;
    start = slash + 1;
  }
  return false;
}

// `path` is `guarded` or a folder holding it, on disk.
bool Covers(const std::string& path, const std::string& guarded) {
  return !guarded.empty() && util::PathWithin(guarded, path);
}

// The folder and everything below it, each folder before its entries, in
// byte order; links are listed, never entered; unreadable folders are
// passed over.
void CollectTree(const std::string& dir, std::vector<std::string>& out) {
  std::vector<std::pair<std::string, bool>> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "/" + std::string(name);
      struct stat st {};
      const bool is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      entries.emplace_back(full, is_dir);
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [full, is_dir] : entries) {
    out.push_back(full);
    if (is_dir) CollectTree(full, out);
  }
}

}  // namespace

Result<domain::FileSystemRmResp> Actor::Service::Rm(const wa::PureContextPtr& ctx, const domain::FileSystemRmReq& req) {
  if (req.Path.empty()) return zb::Fail(std::string(msg::kRmPathRequired));
  Result<std::string> resolved = ResolveChanging(ctx, kCallRm, req.Path, req.Confirm, false);
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = util::CleanSlashPath(*resolved);
  auto lock = file_locks.Lock(path);
  if (path == "/" || path == "." || path == ".." || path.starts_with("../")) {
    return zb::Fail(Text(msg::kRmOutsideScope, path));
  }
  bool guarded = HistoryElement(path) || Covers(path, options.data_dir);
  if (const char* home = std::getenv("HOME"); home != nullptr && !guarded) guarded = Covers(path, home);
  if (!guarded) {
    for (const std::string& root : *AllowedRoots()) {
      if (Covers(path, root)) {
        guarded = true;
        break;
      }
    }
  }
  if (guarded) return zb::Fail(Text(msg::kRmProtected, path));
  // The entry itself: a link is removed as a link, never followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return zb::Fail(Text(msg::kRmNotFound, path));
    return zb::Fail(Wrapped(msg::kRmFailed, SysError("lstat", path, err)));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir && !req.Recursive) return zb::Fail(Text(msg::kRmIsDirectory, path));
  std::vector<std::string> targets;
  if (is_dir) {
    targets.push_back(path);
    CollectTree(path, targets);
  } else {
    targets.push_back(fs::path(path).filename().string());
  }
  domain::FileSystemRmResp resp;
  resp.Count = static_cast<std::int32_t>(targets.size());
  if (!req.Confirm && !req.Force) {
    resp.Removed = std::move(targets);
    resp.Preview = true;
    return resp;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return zb::Fail(Wrapped(msg::kRmFailed, zb::Errorf("remove {}: {}", path, ec.message())));
  resp.Removed = {path};
  return resp;
}

}  // namespace quillnest::filesystem
