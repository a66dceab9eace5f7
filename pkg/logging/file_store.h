// The day-file stores of the logs folder: FileStore keeps backend log
// entries in "backend", ConsoleStore the web page's console messages in
// "console", both as JSON Lines day files (day_files.h). Reads flush first
// and then read the files without the lock, so a line a writer is still
// appending does not decode and is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/day_files.h"
#include "pkg/logging/log_store.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::logging {

class LogStreamer;

inline constexpr std::string_view kBackendDir = "backend";
inline constexpr std::string_view kConsoleDir = "console";
// Backend QueryBefore reads at most this much of the end of each file.
inline constexpr std::int64_t kQueryBeforeWindow = 16 * 1024 * 1024;
// Tail reads at most n times this much of the end of each file.
inline constexpr std::int64_t kTailBytesPerEntry = 2048;

class FileStore final : public LogStore {
 public:
  // Creates "<logs_dir>/backend"; limits of 0 or less take 64 MiB, 1 s and
  // 256 entries. No file is opened until the first Write.
  static Result<std::shared_ptr<FileStore>> Open(const std::string& logs_dir, std::int64_t max_size = 0,
                                                 std::chrono::nanoseconds flush_interval = {}, int flush_threshold = 0);

  // Appends the entry to the file of its UTC day (today's when its
  // Timestamp does not read as a time; the entry keeps its text).
  Status Write(const LogEntry& entry) override;
  Status Flush();
  Result<std::vector<LogEntry>> Tail(int n) override;
  Result<std::vector<LogEntry>> QueryBefore(std::string_view cursor, int n) override;
  Status Cleanup(std::chrono::nanoseconds retention) override;
  Status Close() override;

  const std::string& Dir() const { return writer_.Dir(); }

  FileStore(std::string dir, std::int64_t max_size, std::chrono::nanoseconds flush_interval, int flush_threshold);

 private:
  DayFileWriter writer_;
};

// One message of the web page's console.
struct ConsoleEntry {
  std::string Level;
  std::string Message;
  std::int64_t Time = 0;  // milliseconds since the Unix epoch, UTC
  std::string Location;

  friend bool operator==(const ConsoleEntry&, const ConsoleEntry&) = default;
};

ZARVO_RECORD(ConsoleEntry, "logging", ZARVO_FIELD(Level, "Level", R"(json:"level")"),
             ZARVO_FIELD(Message, "Message", R"(json:"message")"), ZARVO_FIELD(Time, "Time", R"(json:"time")"),
             ZARVO_FIELD(Location, "Location", R"(json:"location,omitempty")"));

class ConsoleStore {
 public:
  // Creates "<logs_dir>/console"; limits fixed at 64 MiB, 1 s, 256 entries.
  static Result<std::shared_ptr<ConsoleStore>> Open(const std::string& logs_dir);

  // Appends the message to the file of its UTC day, then offers it to the
  // attached stream as a "console" entry (Caller = Location, no fields).
  Status Write(const ConsoleEntry& entry);
  void SetStreamer(std::shared_ptr<LogStreamer> streamer);
  Status Flush();
  Result<std::vector<ConsoleEntry>> Tail(int n);
  // The newest n messages whose Time is before the cursor, an RFC 3339 time
  // (a time without zone is read as UTC).
  Result<std::vector<ConsoleEntry>> QueryBefore(std::string_view cursor, int n);
  Status Cleanup(std::chrono::nanoseconds retention);
  Status Close();

  const std::string& Dir() const { return writer_.Dir(); }

  explicit ConsoleStore(std::string dir);

 private:
  DayFileWriter writer_;
  std::mutex mu_;  // guards streamer_
  std::shared_ptr<LogStreamer> streamer_;
};

// Milliseconds since the epoch as UTC RFC 3339 text with as many fractional
// digits as needed: 1500 gives "1970-01-01T00:00:01.5Z".
std::string FormatConsoleTimestamp(std::int64_t ms);

// Reads a console cursor: RFC 3339 with a zone, or without one as UTC.
Result<zarvo::base::Time> ParseBeforeCursor(std::string_view text);

}  // namespace quillnest::logging
