// Descriptors read by one task that another may stop at any moment: the
// output pipes of commands and the pseudo-terminal and pipes of terminal
// sessions. Stopping wakes the reader through an event descriptor instead
// of closing the descriptor under it, whose number could otherwise be
// reused by another open while the reader still holds it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quillnest::exec {

// Owns one descriptor; closes it when the last holder lets go.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
using FdPtr = std::shared_ptr<OwnedFd>;

// A one-way "stop" that any number of readers wait on beside their data.
class StopFd {
 public:
  StopFd();
  ~StopFd();
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  // Wakes every reader, now and later. Safe from any thread, repeatedly.
  void Raise();
  bool Valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The next piece of at most `max` bytes from `fd`, waiting (as a blocking
// wait of the runner) for data or the stop; nullopt at the end of the
// stream, on a read error or once stopped.
std::optional<std::string> ReadPiece(int fd, const StopFd& stop, std::size_t max);

// Writes all of `data`; the count written and errno on failure (0 on
// success). A reader that has gone is EPIPE, not a signal: from its first
// call on, the calling thread keeps SIGPIPE blocked.
std::pair<std::size_t, int> WriteAll(int fd, std::string_view data);

}  // namespace quillnest::exec
