// What the shell makes of a command's output and outcome before callers see
// it: valid UTF-8, head and tail of long texts kept within fixed budgets,
// a text for each well-known exit code, and the working folder checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zarvo/base/error.h"

namespace quillnest::exec {

// Budgets of the final texts of a command, in bytes.
inline constexpr std::size_t kStdoutLimit = 30000;
inline constexpr std::size_t kStderrLimit = 10000;

// The text unchanged when it is valid UTF-8, else with every run of
// invalid bytes replaced by one U+FFFD.
std::string SanitizeUTF8(std::string_view text);

// A text of at most `limit` bytes unchanged (false); otherwise its head
// (ending before the last character start at or before limit/2 - 1), the
// note "\n... [N bytes truncated] ...\n" and its tail (from the first
// character start at or after length - limit/2), and true.
std::pair<std::string, bool> TruncateHeadTail(std::string_view text, std::size_t limit);

// Collects a stream of text keeping only what TruncateHeadTail(all, limit)
// shows: the first `limit` bytes, the last `limit` bytes and the count.
// Memory stays bounded however much streams through.
class HeadTailCapture {
 public:
  explicit HeadTailCapture(std::size_t limit) : limit_(limit) {}
  void Append(std::string_view text);
  std::uint64_t Size() const { return total_; }
  bool Empty() const { return total_ == 0; }
  // TruncateHeadTail of everything appended, with `limit`.
  std::pair<std::string, bool> Final() const;

 private:
  std::size_t limit_;
  std::string head_;  // the first limit_ bytes
  std::string tail_;  // the last bytes, between limit_ and 2 * limit_ of them
  std::uint64_t total_ = 0;
};

// "success", "general error", ... for the codes a shell gives meaning to;
// "fatal signal N" above 128; empty for any other code.
std::string InterpretExitCode(int code);

// The folder a command runs in: an empty `dir` stays empty; a folder is
// itself; a file gives its parent folder and the warning
// "[quillnest diagnostic: Dir %q is a file; ran in parent %q]". Errors:
// "dir %q does not exist", "dir %q: <reason>", "dir %q is a file and
// parent %q does not exist" (or ": <reason>", or " is not a directory").
struct ShellDir {
  std::string dir;
  std::string warning;
};
zarvo::base::Result<ShellDir> ResolveShellDir(const std::string& dir);

// A time limit as the messages print it: "30s", "1m30s", "1.5s", "2h0m0s".
std::string FormatDuration(std::int64_t ms);

}  // namespace quillnest::exec
