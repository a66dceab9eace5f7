// Whole-file writes that never leave a torn file, and the per-path locks
// that make writers of one path in this process take turns.
//
// WriteFileAtomic writes path + ".tmp" in the same folder, flushes it to
// stable storage, and renames it onto the path; on any failure the path
// keeps its previous content and the temporary file is removed. A rename
// that fails because another process holds the target open (a Windows
// sharing violation) is retried, five attempts in all, 100 ms of waiting.
//
// The locks act within one process only; they are kept for the life of the
// process, one per absolute path ever used.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::persist {

zarvo::base::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t permission);

// One file of a batch write; the bytes must outlive the call.
struct FileWrite {
  std::string path;
  std::string_view bytes;
};

// Writes several files, each one atomically as WriteFileAtomic does, but
// waits for stable storage once for the whole batch instead of once per file:
// every temporary file is written and its write-back started, then each is
// flushed (by then mostly done), then all are renamed. A thousand small files
// take a fraction of a second instead of several.
//
// All paths of the batch are locked for the whole call. A failure before the
// renames changes no file and removes every temporary file; a failed rename
// stops the batch there, leaving the files renamed before it in place (as a
// run of single saves would). A path given twice is written once, with the
// last bytes given for it.
zarvo::base::Status WriteFilesAtomic(std::span<const FileWrite> files, mode_t permission);

// The reader-writer lock of a file path (its absolute form, or the path as
// given when it cannot be made absolute). Never null. Everyone who asks for
// one path while another still holds its lock gets the same lock; keep it
// for as long as it is locked.
std::shared_ptr<std::shared_mutex> PathLock(const std::string& path);

namespace detail {

// The steps of the write that tests replace to reach failures a real disk
// rarely gives.
class AtomicWriteOps {
 public:
  virtual ~AtomicWriteOps() = default;
  virtual zarvo::base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};
// The real steps: rename(2) and a sleep of the calling thread. Stateless,
// shared by every caller.
AtomicWriteOps& RealAtomicWriteOps();

// WriteFileAtomic with its rename and sleep steps supplied.
zarvo::base::Status WriteFileAtomicWith(const std::string& path, std::string_view bytes, mode_t permission,
                                        AtomicWriteOps& ops);

// How many paths the lock table has an entry for, held or not yet swept.
std::size_t PathLockEntries();

}  // namespace detail
}  // namespace quillnest::persist
