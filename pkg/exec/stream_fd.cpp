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

namespace {

// A pipe whose reader has gone raises SIGPIPE, which would end the whole
// process. A thread that writes here blocks it once and keeps it blocked,
// so that each write costs no signal-mask calls: such a write fails with
// EPIPE instead, and the signal it raised is taken off the thread's
// pending set. The blocked mask reaches no child: commands start with an
// empty mask.
void HoldBackPipeSignal() {
  thread_local bool held = false;
  if (held) return;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  held = true;
}

// Takes the SIGPIPE a failed write raised on this thread, if it is
// pending, so that none builds up for whoever unblocks it later.
void TakePipeSignal() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
}

}  // namespace

std::pair<std::size_t, int> WriteAll(int fd, std::string_view data) {
  HoldBackPipeSignal();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n;
    {
      const wendrel::concurrency::BlockingScope blocking;
      n = ::write(fd, data.data() + done, data.size() - done);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == EPIPE) TakePipeSignal();
      return {done, err};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

}  // namespace quillnest::exec
