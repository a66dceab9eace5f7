// The backend and console day-file stores.
#include "pkg/logging/file_store.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/logging/errors.h"
#include "pkg/logging/streamer.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::logging {
namespace {

using zarvo::base::Error;
using zarvo::base::Fail;

template <class T>
bool Decode(std::string_view line, T& out) {
  return zarvo::transport::UnmarshalJSON(line, out).has_value();
}

// Walks the store's files from the newest, taking from each the lines
// `read` gives (file order) newest first while `keep` accepts them, until n
// are held; unreadable files are skipped. Returns them oldest first.
template <class T, class Read, class Keep>
std::vector<T> CollectNewest(const std::vector<std::string>& files, int n, Read read, Keep keep) {
  std::vector<T> newest_first;
  for (auto f = files.rbegin(); f != files.rend() && newest_first.size() < static_cast<std::size_t>(n); ++f) {
    auto lines = read(*f);
    if (!lines) continue;
    for (auto l = lines->rbegin(); l != lines->rend() && newest_first.size() < static_cast<std::size_t>(n); ++l) {
      T value;
      if (!Decode(*l, value) || !keep(value)) continue;
      newest_first.push_back(std::move(value));
    }
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace

// FileStore -------------------------------------------------------------------

FileStore::FileStore(std::string dir, std::int64_t max_size, std::chrono::nanoseconds flush_interval,
                     int flush_threshold)
    : writer_(std::move(dir), max_size, flush_interval, flush_threshold) {}

Result<std::shared_ptr<FileStore>> FileStore::Open(const std::string& logs_dir, std::int64_t max_size,
                                                   std::chrono::nanoseconds flush_interval, int flush_threshold) {
  auto dir = MakeStoreDir(logs_dir, kBackendDir);
  if (!dir) return Fail(dir.error());
  return std::make_shared<FileStore>(std::move(*dir), max_size, flush_interval, flush_threshold);
}

Status FileStore::Write(const LogEntry& entry) {
  auto line = zarvo::transport::MarshalJSON(entry);
  if (!line) return Fail(Wrapped(msg::kMarshalEntry, line.error()));
  line->push_back('\n');
  return writer_.Write(DayOf(entry.Timestamp, zarvo::base::Time::Now()), *line, msg::kWriteEntry);
}

Status FileStore::Flush() { return writer_.Flush(); }

Status FileStore::Close() { return writer_.Close(); }

Status FileStore::Cleanup(std::chrono::nanoseconds retention) { return CleanupDayFiles(Dir(), retention); }

Result<std::vector<LogEntry>> FileStore::Tail(int n) {
  if (n <= 0) return std::vector<LogEntry>{};
  (void)writer_.Flush();
  auto files = ListDayFiles(Dir());
  if (!files) return Fail(files.error());
  const std::int64_t window = static_cast<std::int64_t>(n) * kTailBytesPerEntry;
  return CollectNewest<LogEntry>(
      *files, n, [&](const std::string& path) { return TailLines(path, n, window); },
      [](const LogEntry&) { return true; });
}

Result<std::vector<LogEntry>> FileStore::QueryBefore(std::string_view cursor, int n) {
  if (n <= 0) return std::vector<LogEntry>{};
  (void)writer_.Flush();
  auto files = ListDayFiles(Dir());
  if (!files) return Fail(files.error());
  return CollectNewest<LogEntry>(
      *files, n, [](const std::string& path) { return LastLines(path, kQueryBeforeWindow); },
      [&](const LogEntry& e) { return e.Timestamp < cursor; });
}

// ConsoleStore ----------------------------------------------------------------

ConsoleStore::ConsoleStore(std::string dir) : writer_(std::move(dir), 0, {}, 0) {}

Result<std::shared_ptr<ConsoleStore>> ConsoleStore::Open(const std::string& logs_dir) {
  auto dir = MakeStoreDir(logs_dir, kConsoleDir);
  if (!dir) return Fail(dir.error());
  return std::make_shared<ConsoleStore>(std::move(*dir));
}

Status ConsoleStore::Write(const ConsoleEntry& entry) {
  auto line = zarvo::transport::MarshalJSON(entry);
  if (!line) return Fail(Wrapped(msg::kMarshalConsoleEntry, line.error()));
  line->push_back('\n');
  const std::string day = UTCDate(zarvo::base::Time::UnixMilli(entry.Time));
  if (auto st = writer_.Write(day, *line, msg::kWriteConsoleEntry); !st) return st;
  std::shared_ptr<LogStreamer> streamer;
  {
    std::lock_guard lk(mu_);
    streamer = streamer_;
  }
  if (streamer) {
    LogEntry e;
    e.Timestamp = FormatConsoleTimestamp(entry.Time);
    e.Level = entry.Level;
    e.Caller = entry.Location;
    e.Message = entry.Message;
    streamer->Push(kSourceConsole, std::move(e));
  }
  return {};
}

void ConsoleStore::SetStreamer(std::shared_ptr<LogStreamer> streamer) {
  std::lock_guard lk(mu_);
  streamer_ = std::move(streamer);
}

Status ConsoleStore::Flush() { return writer_.Flush(); }

Status ConsoleStore::Close() { return writer_.Close(); }

Status ConsoleStore::Cleanup(std::chrono::nanoseconds retention) { return CleanupDayFiles(Dir(), retention); }

Result<std::vector<ConsoleEntry>> ConsoleStore::Tail(int n) {
  if (n <= 0) return std::vector<ConsoleEntry>{};
  (void)writer_.Flush();
  auto files = ListDayFiles(Dir());
  if (!files) return Fail(files.error());
  const std::int64_t window = static_cast<std::int64_t>(n) * kTailBytesPerEntry;
  return CollectNewest<ConsoleEntry>(
      *files, n, [&](const std::string& path) { return TailLines(path, n, window); },
      [](const ConsoleEntry&) { return true; });
}

Result<std::vector<ConsoleEntry>> ConsoleStore::QueryBefore(std::string_view cursor, int n) {
  if (n <= 0) return std::vector<ConsoleEntry>{};
  auto before = ParseBeforeCursor(cursor);
  if (!before) return Fail(before.error());
  const std::int64_t cursor_ms = before->UnixMilli();
  (void)writer_.Flush();
  auto files = ListDayFiles(Dir());
  if (!files) return Fail(files.error());
  // Each file is scanned backwards from a window of n × 2048 bytes, doubled
  // while too few older messages are found and the file is not yet covered.
  auto scan = [&](const std::string& path) -> Result<std::vector<std::string>> {
    const std::int64_t size = FileSize(path);
    if (size < 0) return Fail(Error("stat " + path));
    std::int64_t window = std::min<std::int64_t>(size, static_cast<std::int64_t>(n) * kTailBytesPerEntry);
    for (;;) {
      auto lines = LastLines(path, window);
      if (!lines) return lines;
      std::size_t older = 0;
      for (const std::string& l : *lines) {
        ConsoleEntry e;
        if (Decode(l, e) && e.Time < cursor_ms) ++older;
      }
      if (older >= static_cast<std::size_t>(n) || window >= size) return lines;
      window = std::min(size, window * 2);
    }
  };
  return CollectNewest<ConsoleEntry>(*files, n, scan, [&](const ConsoleEntry& e) { return e.Time < cursor_ms; });
}

std::string FormatConsoleTimestamp(std::int64_t ms) {
  return zarvo::base::Time::UnixMilli(ms).UTC().FormatRFC3339Nano();
}

Result<zarvo::base::Time> ParseBeforeCursor(std::string_view text) {
  if (auto t = zarvo::base::Time::ParseRFC3339(text)) return *t;
  // Without a zone: the same form read as UTC. A text that already carries
  // a zone (or is not a time) does not read with a second one added.
  if (auto t = zarvo::base::Time::ParseRFC3339(std::string(text) + "Z")) return *t;
  return Fail(Error(fmt::format(fmt::runtime(msg::kParseBefore), zarvo::base::Quote(text))));
}

}  // namespace quillnest::logging
