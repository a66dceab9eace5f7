// The process's standard logger, for plain messages of code that holds no
// structured logger, and its capture into the ring.
//
// Each Print is one write of the message and a line feed to the logger's
// output (standard error until redirected). Writes are serialised, so a
// message is never interleaved with another; the caller waits while the
// output takes the message, which after CaptureStdlib is an in-memory append
// to the ring and a non-blocking stream enqueue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillnest::logging {

class Ring;

// Where the standard logger's bytes go; called with one whole write.
using Writer = std::function<void(std::string_view bytes)>;

// Longest piece of a standard-logger write that becomes one ring entry.
inline constexpr std::size_t kCaptureChunk = 4096;

class StdLogger {
 public:
  StdLogger();
  // Writes `message` plus a line feed (none added when it already ends with
  // one) as one write.
  void Print(std::string_view message);
  // Replaces the output; nullptr restores standard error.
  void SetOutput(Writer output);

 private:
  std::mutex mu_;  // guards output_ and keeps each write whole
  Writer output_;
};

// The process-wide standard logger; it lives until the process ends.
StdLogger& StandardLogger();

// Redirects `logger` (the process's standard logger by default) into `ring`:
// every write is cut into pieces of at most 4096 bytes; each piece loses one
// trailing line feed, is skipped when nothing remains, goes to every mirror
// with a line feed, and is appended to the ring as an "info" entry without
// caller, stamped with the local time. A message with inner line feeds thus
// stays one entry, a longer one becomes one entry per 4096 bytes.
void CaptureStdlib(std::shared_ptr<Ring> ring, std::vector<Writer> mirrors);
void CaptureStdlib(StdLogger& logger, std::shared_ptr<Ring> ring, std::vector<Writer> mirrors);

// The writer that sends bytes to standard error, and one that drops them.
Writer StderrWriter();
Writer DiscardWriter();

}  // namespace quillnest::logging
