// The lock file and the focus socket of the one running copy.
#include "pkg/desktop/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;

namespace {

// Lets one copy of the application run per data directory and has later copies ask the first to
// focus its window. Claim tries a lock file: the winner binds a Unix socket next to it and starts
// AcceptLoop on a runner, while a loser sends one line over that socket through AskToFocus. The
// loop takes requests from processes of the same user and passes them to the focus callback. The
// destructor stops the loop, removes the socket and gives up the lock, in that order.
zb::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: on Linux sun_path has 108 bytes, so a path of 107 is
  // accepted and one of 108 refused.
  if (path.size() >= sizeof(addr.sun_path)) return zb::Fail(fmt::format(kFmtListenFailed, path, "path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Asks the copy listening on `path` to focus its main window.
zb::Status AskToFocus(const std::string& path) {
  zb::Result<sockaddr_un> addr = SocketAddress(path);
  if (!addr) return zb::Fail(addr.error());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zb::Fail(std::string(std::strerror(errno)));
  std::string error;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // Copied before close, which may change errno.
    error = std::strerror(errno);
  } else {
    const std::string line = std::string(kFocusRequest) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) error = std::strerror(errno);
  }
  close(fd);
  if (!error.empty()) return zb::Fail(std::move(error));
  return {};
}

}  // namespace

// Gives an object to the copy that holds the lock, a null pointer without an error to one that has
// handed its request to the running copy, and an error otherwise, so callers must test for both.
zb::Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(const std::string& data_dir,
                                                                  std::function<void()> on_focus,
                                                                  wendrel::concurrency::Runner* runner) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  const std::string lock_path = data_dir + "/" + std::string(kLockFileName);
  self->socket_path_ = data_dir + "/" + std::string(kSocketFileName);
  self->on_focus_ = std::move(on_focus);
  self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) return zb::Fail(fmt::format(kFmtLockFailed, lock_path, std::strerror(errno)));
  // The kernel drops this lock when its holder dies, so a file left behind by a crash does not
  // block the next start.
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return zb::Fail(fmt::format(kFmtLockFailed, lock_path, std::strerror(errno)));
    if (zb::Status st = AskToFocus(self->socket_path_); !st) {
      return zb::Fail(fmt::format(kFmtOtherCopySilent, lock_path, st.error().Text()));
    }
    return std::unique_ptr<SingleInstance>();
  }
  // The lock is ours, so a socket file left there is a dead copy's.
  unlink(self->socket_path_.c_str());
  zb::Result<sockaddr_un> addr = SocketAddress(self->socket_path_);
  if (!addr) return zb::Fail(addr.error());
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return zb::Fail(fmt::format(kFmtListenFailed, self->socket_path_, std::strerror(errno)));
  // Made owner-only before anyone can connect.
  const mode_t old_mask = umask(0177);
  // Under mask 0177 a socket file created with 0777 gets 0600. The mask belongs to the whole
  // process, so it is put back right after the bind.
  const int bound = bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  umask(old_mask);
  if (bound != 0 || chmod(self->socket_path_.c_str(), 0600) != 0 || listen(self->listen_fd_, 4) != 0) {
    return zb::Fail(fmt::format(kFmtListenFailed, self->socket_path_, std::strerror(errno)));
  }
  wendrel::concurrency::Runner& r = runner ? *runner : wendrel::concurrency::DefaultRunner();
  // Tells the destructor that there is a loop to wait for; after a failed bind there is none, and
  // the wait would not end.
  self->loop_started_ = true;
  r.Go([s = self.get()] { s->AcceptLoop(); });
  return self;
}

void SingleInstance::AcceptLoop() {
  struct Done {
    wendrel::concurrency::Signal& s;
    ~Done() { s.Notify(); }
  } done{loop_done_};
  for (;;) {
    int fd = -1;
    {
      const wendrel::concurrency::BlockingScope blocking;
      fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Looked at before the error, because the shutdown that ends the loop makes accept fail as
    // well.
    if (stopping_.load()) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred peer{};
    socklen_t len = sizeof(peer);
    // A failed credential query counts as another user, whose connection is closed unread.
    const bool same_user = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid();
    std::string line;
    if (same_user) {
      // A short read timeout: a client that connects and says nothing
      // cannot hold the loop.
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[64];
      const wendrel::concurrency::BlockingScope blocking;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) line.assign(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (same_user && line == kFocusRequest && on_focus_) wendrel::concurrency::Go(on_focus_);
  }
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    stopping_ = true;
    // Wakes the accept.
    shutdown(listen_fd_, SHUT_RDWR);
    // The loop uses this object and the listening descriptor, so both must last until it has left.
    if (loop_started_) loop_done_.Wait();
    close(listen_fd_);
    // Removed while the lock is still held: once it is free, a new copy could have bound its own
    // socket at this path, and this would delete it.
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    // In a copy that was refused the lock, this acts on its own open of the file and leaves the
    // holder's lock in place.
    flock(lock_fd_, LOCK_UN);
    close(lock_fd_);
  }
}

}  // namespace quillnest::desktop::app
