#include "pkg/persist/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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

// Absolute path -> lock, held weakly: a lock lives while someone holds it,
// so a program that writes a new file per turn does not keep a lock per file
// it ever wrote. Entries whose lock has gone are swept once the table has
// doubled since the last sweep, which keeps it within twice the locks held.
struct LockTable {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<std::shared_mutex>> locks;  // guarded by mu
  std::size_t sweep_at = 256;                                               // guarded by mu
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
Status RenameWithRetry(const std::string& from, const std::string& to, detail::AtomicWriteOps& ops) {
  for (int attempt = 1;; ++attempt) {
    Status st = ops.Rename(from, to);
    if (st || !IsSharingViolation(st.error()) || attempt >= kRenameAttempts) return st;
    ops.Sleep(std::chrono::milliseconds(10 * attempt));
  }
}

}  // namespace

std::shared_ptr<std::shared_mutex> PathLock(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::string key = ec ? path : abs.lexically_normal().string();
  LockTable& table = Locks();
  std::lock_guard guard(table.mu);
  std::weak_ptr<std::shared_mutex>& slot = table.locks[key];
  std::shared_ptr<std::shared_mutex> lock = slot.lock();
  if (lock) return lock;
  lock = std::make_shared<std::shared_mutex>();
  slot = lock;
  if (table.locks.size() >= table.sweep_at) {
    std::erase_if(table.locks, [](const auto& entry) { return entry.second.expired(); });
    table.sweep_at = std::max<std::size_t>(256, 2 * table.locks.size());
  }
  return lock;
}

namespace detail {

std::size_t PathLockEntries() {
  LockTable& table = Locks();
  std::lock_guard guard(table.mu);
  return table.locks.size();
}

AtomicWriteOps& RealAtomicWriteOps() {
  class Real final : public AtomicWriteOps {
   public:
    Status Rename(const std::string& from, const std::string& to) override { return RealRename(from, to); }
    void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  };
  // Never destroyed, as the lock table: a save still running on another
  // thread while the process exits (an actor stopping late) must not find
  // it half torn down.
  static zarvo::base::NoDestructor<Real> real;
  return *real;
}

Status WriteFileAtomicWith(const std::string& path, std::string_view bytes, mode_t permission, AtomicWriteOps& ops) {
  const std::shared_ptr<std::shared_mutex> path_lock = PathLock(path);
  std::unique_lock lock(*path_lock);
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
  detail::AtomicWriteOps& ops = detail::RealAtomicWriteOps();
  return detail::WriteFileAtomicWith(path, bytes, permission, ops);
}

Status WriteFilesAtomic(std::span<const FileWrite> files, mode_t permission) {
  detail::AtomicWriteOps& ops = detail::RealAtomicWriteOps();
  // The last bytes given for a path win; the order of first appearance stays.
  std::vector<const FileWrite*> batch;
  std::unordered_map<std::string_view, size_t> slot;
  for (const FileWrite& f : files) {
    auto [it, fresh] = slot.try_emplace(f.path, batch.size());
    if (fresh) {
      batch.push_back(&f);
    } else {
      batch[it->second] = &f;
    }
  }

  // Locks are taken in address order, so two batches over the same paths
  // cannot wait on each other; single writers hold one lock only.
  std::vector<std::shared_ptr<std::shared_mutex>> mutexes;
  mutexes.reserve(batch.size());
  for (const FileWrite* f : batch) mutexes.push_back(PathLock(f->path));
  std::sort(mutexes.begin(), mutexes.end());
  mutexes.erase(std::unique(mutexes.begin(), mutexes.end()), mutexes.end());
  std::vector<std::unique_lock<std::shared_mutex>> held;
  held.reserve(mutexes.size());
  for (const std::shared_ptr<std::shared_mutex>& m : mutexes) held.emplace_back(*m);

  std::vector<std::string> temps;
  temps.reserve(batch.size());
  // Removes every temporary file still there; the targets are untouched.
  auto abandon = [&temps] {
    for (const std::string& tmp : temps) ::unlink(tmp.c_str());
  };
  auto write_failed = [&](const Error& cause) {
    abandon();
    return Fail(Wrapf(cause, msg::kWrite, cause));
  };
  auto sync_failed = [&](const Error& cause) {
    abandon();
    return Fail(Wrapf(cause, msg::kSync, cause));
  };

  // Write every temporary file and start its write-back, so the disk works
  // on all of them while the next ones are written.
  for (const FileWrite* f : batch) {
    std::string tmp = f->path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permission);
    if (fd < 0) return write_failed(SysError("open", tmp, errno));
    temps.push_back(tmp);
    if (Status st = WriteAll(fd, f->bytes, tmp); !st) {
      ::close(fd);
      return write_failed(st.error());
    }
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0) return write_failed(SysError("close", tmp, errno));
  }
  // Then wait for each to reach stable storage.
  for (const std::string& tmp : temps) {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sync_failed(SysError("sync", tmp, errno));
    const bool synced = ::fdatasync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) return sync_failed(SysError("sync", tmp, err));
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (Status st = RenameWithRetry(temps[i], batch[i]->path, ops); !st) {
      temps.erase(temps.begin(), temps.begin() + static_cast<std::ptrdiff_t>(i));
      abandon();
      return Fail(Wrapf(st.error(), msg::kRename, st.error()));
    }
  }
  return {};
}

}  // namespace quillnest::persist
