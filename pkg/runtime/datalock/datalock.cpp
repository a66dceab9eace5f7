// The data folder's lock file: taken with flock, holder written after.
#include "pkg/runtime/datalock/datalock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace quillnest::datalock {

namespace zb = zarvo::base;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);
// A holder writes its line just after taking the lock: a reader that comes
// in between reads again a few times before it calls the holder unknown.
constexpr int kHolderReads = 10;
constexpr auto kHolderReadPause = std::chrono::milliseconds(20);

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
    if (out.size() > 4096) break;  // a lock file is one short line
  }
  return out;
}

Holder ReadHolder(int fd) {
  Holder h = ParseHolder(ReadAll(fd));
  for (int i = 1; i < kHolderReads && h.pid == kUnknownHolder; ++i) {
    std::this_thread::sleep_for(kHolderReadPause);
    h = ParseHolder(ReadAll(fd));
  }
  return h;
}

}  // namespace

Holder ParseHolder(std::string_view bytes) {
  // "<pid> <gateway address>\n"
  Holder h{.pid = std::string(kUnknownHolder), .gateway_addr = std::string(kUnknownHolder)};
  if (const std::size_t nl = bytes.find('\n'); nl != std::string_view::npos) {
    bytes = bytes.substr(0, nl);
  } else {
    return h;  // not written whole yet
  }
  const std::size_t sp = bytes.find(' ');
  const std::string_view pid = bytes.substr(0, sp);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return h;
  h.pid = std::string(pid);
  if (sp != std::string_view::npos && sp + 1 < bytes.size()) h.gateway_addr = std::string(bytes.substr(sp + 1));
  return h;
}

zb::Result<std::unique_ptr<DataDirLock>> DataDirLock::Acquire(const std::string& data_dir,
                                                              std::string_view gateway_addr,
                                                              std::chrono::milliseconds wait) {
  std::unique_ptr<DataDirLock> self(new DataDirLock());
  self->path_ = (std::filesystem::path(data_dir) / kLockFileName).string();
  // Opened without O_CREAT first: a folder another copy holds already has
  // the file, and a later start creates nothing there.
  self->fd_ = open(self->path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (self->fd_ < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return zb::Fail(fmt::format(kFmtLockFailed, self->path_, ec.message()));
    // A folder made here is the user's own.
    (void)chmod(data_dir.c_str(), 0700);
    self->fd_ = open(self->path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (self->fd_ < 0) return zb::Fail(fmt::format(kFmtLockFailed, self->path_, std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(self->fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return zb::Fail(fmt::format(kFmtLockFailed, self->path_, std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      const Holder h = ReadHolder(self->fd_);
      return zb::Fail(fmt::format(kFmtHeld, h.pid, h.gateway_addr, data_dir));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  // Ours: whatever a dead copy left in the file is replaced.
  const std::string line = fmt::format("{} {}\n", ::getpid(), gateway_addr);
  if (ftruncate(self->fd_, 0) != 0 ||
      pwrite(self->fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return zb::Fail(fmt::format(kFmtLockFailed, self->path_, std::strerror(errno)));
  }
  return self;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

}  // namespace quillnest::datalock
