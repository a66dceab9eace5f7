// Stoppable reads over poll and an event descriptor.
#include "pkg/exec/stream_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::exec {

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

StopFd::StopFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopFd::~StopFd() {
  if (fd_ >= 0) ::close(fd_);
}

void StopFd::Raise() {
  const std::uint64_t one = 1;
  // A full counter is as raised as it gets; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

std::optional<std::string> ReadPiece(int fd, const StopFd& stop, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int ready;
    {
      const wendrel::concurrency::BlockingScope blocking;
      ready = ::poll(fds, 2, -1);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A pseudo-terminal whose other side has gone reads EIO: its end.
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

std::pair<std::size_t, int> WriteAll(int fd, std::string_view data) {
  // A pipe whose reader has gone raises SIGPIPE, which would end the whole
  // process: it is held back on this thread for the write, and one it
  // caused is taken before the mask is restored.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  struct Restore {
    const sigset_t& pipe_set;
    const sigset_t& old_set;
    bool was_pending;
    int* err;
    ~Restore() {
      if (*err == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }
  };
  int err = 0;
  const Restore restore{pipe_set, old_set, was_pending, &err};
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n;
    {
      const wendrel::concurrency::BlockingScope blocking;
      n = ::write(fd, data.data() + done, data.size() - done);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return {done, err};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

}  // namespace quillnest::exec
