// What keeps backend log entries beyond the ring: the day-file store or the
// key-value log store. Every list these operations return is oldest first.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "pkg/logging/entry.h"
#include "zarvo/base/error.h"

namespace quillnest::logging {

using zarvo::base::Result;
using zarvo::base::Status;

// Pages backwards through stored backend entries. Safe from any thread.
class BackendLogSource {
 public:
  virtual ~BackendLogSource() = default;
  // The newest n entries whose Timestamp sorts below `cursor` byte by byte;
  // none for n <= 0.
  virtual Result<std::vector<LogEntry>> QueryBefore(std::string_view cursor, int n) = 0;
  // The newest n entries; none for n <= 0.
  virtual Result<std::vector<LogEntry>> Tail(int n) = 0;
};

// A store the ring hands every entry to. Write is called from the ring's
// writer lane, one entry at a time; the reads from any thread.
class LogStore : public BackendLogSource {
 public:
  // Removes what is older than `retention`.
  virtual Status Cleanup(std::chrono::nanoseconds retention) = 0;
  // Saves what is buffered and lets the files go.
  virtual Status Close() = 0;
  virtual Status Write(const LogEntry& entry) = 0;
};

}  // namespace quillnest::logging
