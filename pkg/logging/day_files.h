// The JSON Lines day files both day-file stores write and read: one live file
// per UTC day ("2024-05-01.jsonl"), renamed to the first free numbered name
// ("2024-05-01.001.jsonl", gaps filled first) when it reaches the size limit,
// written through a 4096-byte buffer that is flushed at most once per
// `flush_threshold` lines or per `flush_interval` of activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::logging {

using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::int64_t kDayFileMaxSize = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds kDayFileFlushInterval{1};
inline constexpr int kDayFileFlushThreshold = 256;
inline constexpr std::size_t kDayFileBufferSize = 4096;

// The writing side of one store folder. Write, Flush and Close are
// serialised by one lock, which also decides the order of lines in a file.
class DayFileWriter {
 public:
  // Limits of 0 or less take the defaults above. The folder must exist.
  DayFileWriter(std::string dir, std::int64_t max_size, std::chrono::nanoseconds flush_interval, int flush_threshold);
  ~DayFileWriter();
  DayFileWriter(const DayFileWriter&) = delete;
  DayFileWriter& operator=(const DayFileWriter&) = delete;

  // Appends `line` (ending in a line feed) to the live file of `day`,
  // rotating it once it holds max_size bytes. A failed buffered write is
  // reported with `write_format` ("...: {}").
  Status Write(std::string_view day, std::string_view line, std::string_view write_format);
  Status Flush();
  // Flushes and closes the open file; a later Write opens it again.
  Status Close();

  const std::string& Dir() const { return dir_; }
  std::int64_t MaxSize() const { return max_size_; }

 private:
  Status OpenDayLocked(std::string_view day);
  Status FlushLocked();
  Status CloseCurrentLocked();
  Status RotateLocked(std::string_view day);
  void ResetLocked();
  Status WriteBufferLocked(std::string_view bytes);
  // After a failed write: cuts the file back to its last whole line, drops
  // the unwritten lines and answers `failed`.
  Status DropAfterFailedWriteLocked(Status failed);

  const std::string dir_;
  const std::int64_t max_size_;
  const std::chrono::nanoseconds flush_interval_;
  const int flush_threshold_;

  std::mutex mu_;             // guards every field below
  std::string current_date_;  // day of the open file; empty when none is open
  int fd_ = -1;
  std::string buffer_;             // bytes not yet written to fd_
  std::int64_t current_size_ = 0;  // file size at open plus every line since
  int pending_ = 0;                // lines since the last flush
  std::chrono::steady_clock::time_point last_flush_;
};

// Creates the store folder `name` in `logs_dir` with its parents (0755);
// failure: "logging: mkdir <folder>: <cause>". Returns the folder.
Result<std::string> MakeStoreDir(const std::string& logs_dir, std::string_view name);

// The store folder's ".jsonl" files (not folders), full paths, sorted as
// text: by day, and within a day the numbered files before the live one.
Result<std::vector<std::string>> ListDayFiles(const std::string& dir);

// The first "<dir>/<day>.<NNN>.jsonl" (NNN from 001 up) that does not exist.
std::string NextRotatedName(const std::string& dir, std::string_view day);

// The lines within the last `window` bytes of the file (the whole file for
// window <= 0 or beyond its size), in file order: a line cut by the window's
// start is dropped, empty lines are skipped.
Result<std::vector<std::string>> LastLines(const std::string& path, std::int64_t window);

// Up to n of those lines, the last ones, in file order.
Result<std::vector<std::string>> TailLines(const std::string& path, int n, std::int64_t window);

// Removes the files whose modification time is older than `retention`;
// failures on single files are ignored.
Status CleanupDayFiles(const std::string& dir, std::chrono::nanoseconds retention);

// The size of a file, or -1.
std::int64_t FileSize(const std::string& path);

}  // namespace quillnest::logging
