// The fixed texts of the logging subsystem, in one place. Formats take their
// values in the order the comment names them; tests refer to these names.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "zarvo/base/error.h"

namespace quillnest::logging::msg {

// Day-file stores.
inline constexpr std::string_view kMkdir = "logging: mkdir {}: {}";                // folder, cause
inline constexpr std::string_view kOpen = "logging: open {}: {}";                  // path, cause
inline constexpr std::string_view kStat = "logging: stat {}: {}";                  // path, cause
inline constexpr std::string_view kCutTornLine = "logging: cut torn line {}: {}";  // path, cause
inline constexpr std::string_view kReadDir = "logging: read dir {}: {}";           // folder, cause
inline constexpr std::string_view kMarshalEntry = "logging: marshal entry: {}";
inline constexpr std::string_view kMarshalConsoleEntry = "logging: marshal console entry: {}";
inline constexpr std::string_view kWriteEntry = "logging: write entry: {}";
inline constexpr std::string_view kWriteConsoleEntry = "logging: write console entry: {}";
inline constexpr std::string_view kCloseForRotate = "logging: close for rotate: {}";
inline constexpr std::string_view kRotateRename = "logging: rotate rename: {}";
inline constexpr std::string_view kParseBefore = "logging: parse before {}: not a timestamp";  // quoted cursor

// Key-value log store.
inline constexpr std::string_view kOpenLevelDB = "logging: open leveldb: {}";
inline constexpr std::string_view kMigrationWarning = "logging: leveldb migration warning: {}\n";
inline constexpr std::string_view kStoreClosed = "logging: store closed";
inline constexpr std::string_view kFlush = "logging: flush: {}";
inline constexpr std::string_view kNoPrefixScanner = "logging: backend does not support PrefixScanner";
inline constexpr std::string_view kTailScan = "logging: tail scan: {}";
inline constexpr std::string_view kListDays = "logging: list days: {}";
inline constexpr std::string_view kQueryBeforeScan = "logging: query before scan: {}";
inline constexpr std::string_view kListDaysForCleanup = "logging: list days for cleanup: {}";
inline constexpr std::string_view kCheckMigrated = "logging: check migrated flag: {}";
inline constexpr std::string_view kStatJSONLDir = "logging: stat jsonl dir: {}";
inline constexpr std::string_view kReadJSONLDir = "logging: read jsonl dir: {}";
inline constexpr std::string_view kMigrate = "logging: migrate {}: {}";                  // base name, cause
inline constexpr std::string_view kWriteDayMarker = "logging: write day marker {}: {}";  // day, cause
inline constexpr std::string_view kFlushBatch = "flush batch: {}";
inline constexpr std::string_view kScan = "scan: {}";
inline constexpr std::string_view kFlushRemaining = "flush remaining: {}";

}  // namespace quillnest::logging::msg

namespace quillnest::logging {

// One of the texts above, its "{}" filled with the cause's text, wrapping the
// cause so that callers can still recognise it.
inline zarvo::base::Error Wrapped(std::string_view format, const zarvo::base::Error& cause) {
  return zarvo::base::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}
// The same for a text with a first value before the cause.
inline zarvo::base::Error Wrapped(std::string_view format, std::string_view what, const zarvo::base::Error& cause) {
  return zarvo::base::Error::Wrap(fmt::format(fmt::runtime(format), what, cause.Text()), cause);
}

}  // namespace quillnest::logging
