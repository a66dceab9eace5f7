// One running program per data folder. Every start takes an exclusive lock
// on a file in the data folder before anything else reads or writes there,
// and keeps it for its whole run; the holder writes its process id and its
// gateway address into the file, so that a later start that finds the lock
// taken can say which copy holds the folder. A later start changes nothing
// on disk: it neither writes the file nor creates anything beside it.
//
// The lock is the kernel's (flock on an open file description), so it goes
// with the process however that ends, a kill included, and a file left by
// a dead copy is simply taken over.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::datalock {

inline constexpr std::string_view kLockFileName = "quillnest.lock";

// The refusal of a start that finds the folder held: the folder, the
// holder's process id and its gateway address.
inline constexpr std::string_view kFmtHeld =
    "another copy of the program (process {}, gateway {}) is running on the data folder {}; this one does not "
    "start: stop that copy first, or give this one a data folder of its own";
// What the refusal says of a holder whose file does not say it yet.
inline constexpr std::string_view kUnknownHolder = "unknown";
inline constexpr std::string_view kFmtLockFailed = "data folder lock {}: {}";

// The holder's process id and gateway address as its lock file gives them.
struct Holder {
  std::string pid;
  std::string gateway_addr;
};

class DataDirLock {
 public:
  // Takes the lock of `data_dir`, creating the folder (owner only) when it
  // does not exist yet, and writes this process's id and `gateway_addr`
  // into the lock file. When another process holds it, tries again for up
  // to `wait` (a copy asked to stop may still be saving), then fails with
  // kFmtHeld naming that process.
  static zarvo::base::Result<std::unique_ptr<DataDirLock>> Acquire(
      const std::string& data_dir, std::string_view gateway_addr,
      std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Gives the lock up; the file stays (removing it would race a start that
  // has just opened it).
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  DataDirLock() = default;

  std::string path_;
  int fd_ = -1;
};

// The holder a lock file's bytes name; kUnknownHolder for what they lack.
Holder ParseHolder(std::string_view bytes);

}  // namespace quillnest::datalock
