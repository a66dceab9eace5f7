// Byte streams over pipe descriptors, for the frame session: a buffered
// reader of the child's output and a writer of its input. The descriptors
// are shared: whoever still reads or writes keeps the number from being
// reused by another open.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/actor/pluginhost/transport/frames.h"
#include "pkg/exec/stream_fd.h"

namespace quillnest::pluginhost::transport {

// Reads through a buffer of `buffer` bytes; a read blocks as a runtime
// wait. One reader at a time.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(exec::FdPtr fd, std::size_t buffer = 4096);
  zarvo::base::Status ReadFull(char* out, std::size_t n) override;
  int PollFd() const override { return fd_->get(); }
  bool Buffered() const override { return pos_ < end_; }

 private:
  exec::FdPtr fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Writes each piece whole; a reader that has gone is an error, not a
// signal.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(exec::FdPtr fd) : fd_(std::move(fd)) {}
  zarvo::base::Status Write(std::string_view data) override;

 private:
  exec::FdPtr fd_;
};

// A pipe's two ends, each closed on exec.
struct Pipe {
  exec::FdPtr read;
  exec::FdPtr write;
};
zarvo::base::Result<Pipe> MakePipe();
// Asks the kernel for a pipe buffer of `bytes`, so that a large frame
// crosses in a few writes and wake-ups instead of one per 64 KiB; where the
// system refuses, the pipe keeps its size and works as before.
void WidenPipe(const Pipe& pipe, std::size_t bytes);

}  // namespace quillnest::pluginhost::transport
