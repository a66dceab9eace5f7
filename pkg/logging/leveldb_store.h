// The key-value log store: backend log entries as documents of the store
// "logs" on the embedded key-value backend, one document per entry named so
// that names sort by day and then by arrival, and one marker per day that
// holds entries:
//
//   "log/e/" + D + "/" + S   the entry's JSON (S: the entry's number within
//                            day D, from 1, at least eight digits)
//   "log/m/" + D             {}: day D holds entries
//   "log/migrated"           true: the day files have been imported
//
// Entries are saved in batches (at most 256, or what arrived within about a
// second, saved by the Write that crosses either limit) with their day
// markers. On open the store imports once the backend day files found in
// "<data>/logs/backend", so that switching the logs backend keeps the
// history.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/log_store.h"

namespace quillnest::persist {
class Persist;
}

namespace quillnest::logging {

inline constexpr std::string_view kLogStorePrefix = "logs";
inline constexpr std::string_view kEntryPrefix = "log/e/";
inline constexpr std::string_view kDayMarkerPrefix = "log/m/";
inline constexpr std::string_view kMigratedFlag = "log/migrated";
inline constexpr int kLogFlushThreshold = 256;
inline constexpr std::chrono::seconds kLogFlushInterval{1};

// "log/e/<day>/<seq, eight digits at least>".
std::string EntryName(std::string_view day, std::int64_t seq);

class LevelDBLogStore final : public LogStore {
 public:
  // Opens the store in <data_dir>/leveldb/logs ("logging: open leveldb: ..."
  // when it cannot be opened), then imports the day files of
  // <data_dir>/logs/backend unless that was done before; an import failure
  // is printed to standard error and retried at the next open.
  static Result<std::shared_ptr<LevelDBLogStore>> Open(const std::string& data_dir);
  // Over an already open document store; `jsonl_dir` holds the day files to
  // import. Returns the import's outcome beside the store.
  static std::pair<std::shared_ptr<LevelDBLogStore>, Status> OpenOn(std::shared_ptr<persist::Persist> db,
                                                                    std::string jsonl_dir);

  Status Write(const LogEntry& entry) override;
  Status Flush();
  Result<std::vector<LogEntry>> Tail(int n) override;
  Result<std::vector<LogEntry>> QueryBefore(std::string_view cursor, int n) override;
  // Deletes the days before the UTC date of now minus `retention`.
  Status Cleanup(std::chrono::nanoseconds retention) override;
  // Saves what is pending and closes the document store; later Writes fail
  // with "logging: store closed". A second Close does nothing.
  Status Close() override;

  // The store's Cleanup with `now` given (for tests).
  Status CleanupAt(std::chrono::nanoseconds retention, const zarvo::base::Time& now);

  LevelDBLogStore(std::shared_ptr<persist::Persist> db, std::string jsonl_dir);
  ~LevelDBLogStore() override;

 private:
  Status FlushLocked();
  std::int64_t LastSeqForDateLocked(std::string_view day);
  Status Migrate();
  Status MigrateFile(const std::string& path, std::map<std::string, std::int64_t>& counters);

  const std::shared_ptr<persist::Persist> db_;
  const std::string jsonl_dir_;

  std::mutex mu_;                                          // guards the fields below
  std::vector<std::pair<std::string, LogEntry>> pending_;  // accepted, not yet saved, in order
  std::string current_date_;
  std::int64_t current_seq_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
  bool closed_ = false;
};

}  // namespace quillnest::logging
