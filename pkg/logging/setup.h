// The process's backend logging, opened in the order the process entry
// needs it: the store chosen by the logs backend setting, the ring refilled
// from the store's newest entries, the standard logger's capture, the live
// stream, the console store, and the retention clean-up at start and every
// 24 hours. The pieces are shared, for the services to be handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/logging/file_store.h"
#include "pkg/logging/log_store.h"
#include "pkg/logging/ring.h"
#include "pkg/logging/streamer.h"

namespace quillnest::logging {

inline constexpr std::chrono::hours kCleanupEvery{24};

struct BackendLoggingOptions {
  std::string data_dir;             // the settings' data folder
  std::string backend_logs;         // the logs backend setting; "leveldb" (or empty) selects the key-value store
  std::int64_t retention_days = 0;  // below 1 means 7
  bool mirror_to_stderr = false;    // development builds echo standard-logger lines
};

struct BackendLogging {
  std::shared_ptr<LogStore> store;
  std::shared_ptr<Ring> ring;
  std::shared_ptr<ConsoleStore> console;
  std::shared_ptr<LogStreamer> streamer;
  std::shared_ptr<void> cleanup;  // keeps the daily clean-up armed
};

// The retention of `days` days; below 1 means 7.
std::chrono::nanoseconds RetentionOf(std::int64_t days);

// Opens everything; a store that cannot be opened fails it.
Result<BackendLogging> OpenBackendLogging(const BackendLoggingOptions& options);

// Stops the daily clean-up, delivers what waits in the stream, lets the
// ring's store writes finish, gives the standard logger back its standard
// error output and closes both stores.
Status CloseBackendLogging(BackendLogging& logging);

}  // namespace quillnest::logging
