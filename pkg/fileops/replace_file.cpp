// Whole-file replacement through a temporary sibling, and the path locks.
#include "pkg/fileops/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/fileops/own_temp.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;

namespace {

// Contents go to an exclusively created temporary beside the target, are synced, and take over the
// target's name in one rename, so a reader finds the old file or the new one, never a partial
// write. ReplaceFile works from a path, while ReplaceFileAt stays inside an already open folder,
// such as one OpenFolderNoFollow reached without passing through a link. Neither takes a lock:
// callers that must not overlap on a path hold a FileLockMap guard around the whole operation.
constexpr int kTempAttempts = 8;

zb::Error Errno(std::string_view op, const std::string& path, int err) {
  return zb::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// A new temporary name in the folder of `path`, with the writer in it (see
// own_temp.h) so that the sweep at start can tell a killed write's.
std::string TempSibling(const std::string& path) {
  // Keeping the slash turns "src/a.txt" into "src/" plus the new name. A bare "a.txt" has no
  // folder part, so the result stays relative, which ReplaceFileAt relies on.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + NewOwnTempName(kKindWrite);
}

}  // namespace

zb::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    tmp = TempSibling(path);
    // O_EXCL refuses an existing entry, even a link, so a name collision only costs another
    // attempt. Mode 0600 keeps the contents private until they are complete.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return zb::Fail(Errno("open", tmp, errno));
  }
  if (fd < 0) return zb::Fail(Errno("open", tmp, EEXIST));
  auto abandon = [&](const zb::Error& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return zb::Fail(e);
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Errno("write", path, errno));
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Unlike the mode given to open, fchmod ignores the umask. The mask drops file type bits:
  // 0100644 becomes 0644.
  if (::fchmod(fd, mode & 07777) != 0) return abandon(Errno("chmod", path, errno));
  // Syncing must come before the rename, or a crash could leave the target's name on data that
  // never reached the disk.
  if (::fdatasync(fd) != 0) return abandon(Errno("sync", path, errno));
  const int closed = ::close(fd);
  // Cleared before the result is checked, so abandon cannot close a descriptor number that another
  // thread may have been given since.
  fd = -1;
  if (closed != 0) return abandon(Errno("close", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(Errno("rename", path, errno));
  return {};
}

const zb::Error& kErrPlaceChanged = *new zb::Error{"a link stands where a folder was checked"};

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks from "/" one component at a time, so O_NOFOLLOW covers each of them and not just the last.
// A `dir` without a leading slash is also taken from the root, and an empty one yields the root
// itself.
zb::Result<OwnedFd> OpenFolderNoFollow(const std::string& dir, bool make, mode_t mode) {
  // O_PATH: a folder the user may pass through but not list is still
  // reached, as a path would reach it.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  OwnedFd at(::open("/", kFlags));
  if (at.get() < 0) return zb::Fail(Errno("open", "/", errno));
  std::string reached;
  std::size_t start = 0;
  while (start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    reached += "/" + part;
    // ".." would climb past what was checked.
    if (part == "..") {
      return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", reached, kErrPlaceChanged.Text()), kErrPlaceChanged));
    }
    int next = ::openat(at.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means someone else made the entry first; the second open still checks that it is a
      // folder and not a link.
      if (::mkdirat(at.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        return zb::Fail(Errno("mkdir", reached, errno));
      }
      next = ::openat(at.get(), part.c_str(), kFlags);
    }
    if (next < 0) {
      // Saved because fstatat may overwrite errno.
      const int err = errno;
      struct stat st {};
      // A link stands where a folder was checked.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", reached, kErrPlaceChanged.Text()), kErrPlaceChanged));
      }
      return zb::Fail(Errno("open", reached, err));
    }
    at = OwnedFd(next);
  }
  return at;
}

zb::Status ReplaceFileAt(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode,
                         const std::string& shown) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    tmp = TempSibling(name);
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return zb::Fail(Errno("open", shown, errno));
  }
  if (fd < 0) return zb::Fail(Errno("open", shown, EEXIST));
  auto abandon = [&](const zb::Error& e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return zb::Fail(e);
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Errno("write", shown, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode & 07777) != 0) return abandon(Errno("chmod", shown, errno));
  if (::fdatasync(fd) != 0) return abandon(Errno("sync", shown, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(Errno("close", shown, errno));
  // The rename replaces the entry itself: a link put there meanwhile is
  // replaced, never written through.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return abandon(Errno("rename", shown, errno));
  return {};
}

bool IsReplaceTempName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHex = 16;
  // "." + at least one character + "." + hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + kHex + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const std::string_view hex = name.substr(name.size() - kHex);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[name.size() - kHex - 1] == '.';
}

FileLockMap::Guard FileLockMap::Lock(std::string_view path) {
  Map::iterator it;
  {
    std::lock_guard guard(mu_);
    it = locks_.find(path);
    if (it == locks_.end()) it = locks_.try_emplace(std::string(path)).first;
    // Counted before waiting, so the entry cannot be erased while this caller is blocked on it.
    // The wait itself happens outside mu_, leaving other paths free to be locked.
    ++it->second.users;
  }
  it->second.mu.lock();
  return Guard(this, it);
}

std::size_t FileLockMap::Size() const {
  std::lock_guard guard(mu_);
  return locks_.size();
}

FileLockMap::Guard& FileLockMap::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Whatever this guard held is released first; clearing the source's map_ then keeps it from
    // unlocking the same entry again.
    unlock();
    map_ = other.map_;
    it_ = other.it_;
    other.map_ = nullptr;
  }
  return *this;
}

void FileLockMap::Guard::unlock() {
  if (map_ == nullptr) return;
  it_->second.mu.unlock();
  {
    std::lock_guard guard(map_->mu_);
    // The last user erases the entry. With one holder and one waiter, users goes from 2 to 1 here
    // and the entry stays for the waiter.
    if (--it_->second.users == 0) map_->locks_.erase(it_);
  }
  map_ = nullptr;
}

}  // namespace quillnest::fileops
