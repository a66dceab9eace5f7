#include "pkg/persist/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/persist/errors.h"
#include "pkg/persist/sys_error.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::persist {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Status;
using zarvo::base::Wrapf;

namespace {

// Absolute path -> lock. Entries are added under mu and never removed, so a
// reference handed out stays valid for the life of the process.
struct LockTable {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks;  // guarded by mu
};

LockTable& Locks() {
  static zarvo::base::NoDestructor<LockTable> table;
  return *table;
}

constexpr int kRenameAttempts = 5;

Status RealRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, std::generic_category().message(err)))
                    .WithDetail(std::make_shared<SysErrorDetail>(err, 0)));
  }
  return {};
}

// Renames with retries while another process holds the target open: waits
// of 10, 20, 30 and 40 ms before attempts 2 to 5.
Status RenameWithRetry(const std::string& from, const std::string& to, const detail::AtomicWriteOps& ops) {
  for (int attempt = 1;; ++attempt) {
    Status st = ops.rename(from, to);
    if (st || !IsSharingViolation(st.error()) || attempt >= kRenameAttempts) return st;
    ops.sleep(std::chrono::milliseconds(10 * attempt));
  }
}

}  // namespace

std::shared_mutex& PathLock(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::string key = ec ? path : abs.lexically_normal().string();
  LockTable& table = Locks();
  std::lock_guard guard(table.mu);
  auto& slot = table.locks[key];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

namespace detail {

AtomicWriteOps RealAtomicWriteOps() {
  return AtomicWriteOps{
      .rename = RealRename,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

Status WriteFileAtomicWith(const std::string& path, std::string_view bytes, mode_t permission,
                           const AtomicWriteOps& ops) {
  std::unique_lock lock(PathLock(path));
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permission);
  if (fd < 0) {
    Error e = SysError("open", tmp, errno);
    return Fail(Wrapf(e, msg::kWrite, e));
  }
  // Closes and removes the temporary file; the target is untouched.
  auto abandon = [&](std::string_view step, const Error& cause) {
    ::close(fd);
    ::unlink(tmp.c_str());
    if (step == "sync") return Fail(Wrapf(cause, msg::kSync, cause));
    return Fail(Wrapf(cause, msg::kWrite, cause));
  };
  if (Status st = WriteAll(fd, bytes, tmp); !st) return abandon("write", st.error());
  if (::fsync(fd) != 0) return abandon("sync", SysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    Error e = SysError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Wrapf(e, msg::kWrite, e));
  }
  if (Status st = RenameWithRetry(tmp, path, ops); !st) {
    ::unlink(tmp.c_str());
    return Fail(Wrapf(st.error(), msg::kRename, st.error()));
  }
  return {};
}

}  // namespace detail

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t permission) {
  static const detail::AtomicWriteOps ops = detail::RealAtomicWriteOps();
  return detail::WriteFileAtomicWith(path, bytes, permission, ops);
}

}  // namespace quillnest::persist
