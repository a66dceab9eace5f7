// Pipe descriptors as the frame session's byte streams.
#include "pkg/actor/pluginhost/transport/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::pluginhost::transport {

namespace zb = zarvo::base;

FdReader::FdReader(exec::FdPtr fd, std::size_t buffer) : fd_(std::move(fd)), buf_(buffer, '\0') {}

zb::Status FdReader::ReadFull(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (pos_ < end_) {
      const std::size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
      continue;
    }
    ssize_t r;
    {
      const wendrel::concurrency::BlockingScope blocking;
      // A large remainder goes straight to the caller's buffer: a body is
      // read once into its own storage, not through the small buffer.
      if (n - got >= buf_.size()) {
        r = ::read(fd_->get(), out + got, n - got);
      } else {
        r = ::read(fd_->get(), buf_.data(), buf_.size());
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(zb::Errorf("read: {}", std::strerror(errno)));
    }
    if (r == 0) return zb::Fail(got == 0 ? zb::kEOF : kErrUnexpectedEOF);
    if (n - got >= buf_.size()) {
      got += static_cast<std::size_t>(r);
    } else {
      pos_ = 0;
      end_ = static_cast<std::size_t>(r);
    }
  }
  return {};
}

zb::Status FdWriter::Write(std::string_view data) {
  const auto [written, err] = exec::WriteAll(fd_->get(), data);
  if (err != 0) return zb::Fail(zb::Errorf("write: {}", std::strerror(err)));
  (void)written;
  return {};
}

zb::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return zb::Fail(zb::Error(std::strerror(errno)));
  return Pipe{std::make_shared<exec::OwnedFd>(fds[0]), std::make_shared<exec::OwnedFd>(fds[1])};
}

void WidenPipe(const Pipe& pipe, std::size_t bytes) {
  const int want = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
  // Best effort: past the system's limits the pipe keeps its size.
  (void)::fcntl(pipe.write->get(), F_SETPIPE_SZ, want);
}

}  // namespace quillnest::pluginhost::transport
