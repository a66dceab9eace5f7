// The crash log folder: crash logs ("crash-" anything ".log") lie directly in
// the logs folder under the data folder until the diagnostics service has
// turned them into diagnostics; then they move into "crash-replayed" beside
// them, where they are kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::diagcrash {

inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kReplayedFolder = "crash-replayed";
inline constexpr std::string_view kCrashPrefix = "crash-";
inline constexpr std::string_view kCrashSuffix = ".log";

// Error prefixes; each wraps its cause.
inline constexpr std::string_view kErrReadLogsDir = "diagcrash: read logs dir: ";
inline constexpr std::string_view kErrStatCrashFile = "diagcrash: stat crash file: ";
inline constexpr std::string_view kErrMkdirReplayed = "diagcrash: mkdir replayed: ";
inline constexpr std::string_view kErrRenameCrashFile = "diagcrash: rename crash file: ";

// The configured data folder, resolved as the settings resolve it, joined
// with "logs".
std::string LogsDir();

// The crash logs lying directly in `logs_dir`, full paths in name order;
// subfolders are never looked into. A missing folder has none.
zarvo::base::Result<std::vector<std::string>> Pending(std::string_view logs_dir);
inline zarvo::base::Result<std::vector<std::string>> Pending() { return Pending(LogsDir()); }

// Moves the crash log at `path` into "crash-replayed" beside it. A file of
// that name already there is kept: this one gets the first free name
// "<stem>-<n>.log" (n from 1). An empty path, or a file that is gone,
// succeeds doing nothing.
zarvo::base::Status MarkReplayed(std::string_view path);

// A crash log's header (its first line, trimmed) and body (the whole text).
struct CrashBody {
  std::string header;
  std::string body;
};
CrashBody SplitCrashBody(std::string text);

}  // namespace quillnest::diagcrash
