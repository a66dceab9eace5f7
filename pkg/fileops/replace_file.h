// Replacing a user's file whole without ever leaving it torn, and the
// per-path locks that keep the changing calls of one path in sequence.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::fileops {

// Writes `bytes` to a new file beside `path` (a staged name of kKindWrite,
// see own_temp.h, created exclusively, so no file of the user's is ever
// touched),
// gives it exactly the permission bits `mode`, flushes it to stable storage
// and renames it onto `path`. On failure `path` keeps what it held and the
// temporary file is gone. `path` must not be a link: the link would be
// replaced, not its target.
zarvo::base::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// An open descriptor, closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The folder `dir` (an absolute path) opened from "/" one element at a time,
// never through a link: the folder reached is the one the path names, even
// when an element is swapped for a link meanwhile. Missing folders are made
// with `mode` when `make` is set. An element that is a link fails with
// kErrPlaceChanged, and so does "..".
zarvo::base::Result<OwnedFd> OpenFolderNoFollow(const std::string& dir, bool make, mode_t mode);
// "a link stands where a folder was checked".
extern const zarvo::base::Error& kErrPlaceChanged;

// ReplaceFile for the entry `name` of the open folder `dir_fd`; `shown` is
// the path errors name.
zarvo::base::Status ReplaceFileAt(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode,
                                  const std::string& shown);

// Whether `name` (one path element) is a temporary name that writes made
// before they named their writer: "." + the file's name + "." + sixteen
// lowercase hex digits + ".tmp". Nothing makes these now; the sweep at
// start removes those left untouched for kReplaceTempStaleAfter.
bool IsReplaceTempName(std::string_view name);

// A write touched its temporary file from its creation to its last byte and
// renamed it right after syncing; no write lasted this long after its last
// byte.
inline constexpr std::chrono::hours kReplaceTempStaleAfter{1};

// One lock per path text, held by one caller at a time. A path's entry is
// made by its first caller and dropped when its last holder lets it go and
// no one waits for it, so a long-running program that writes many files
// keeps entries only for those being changed now. The map's own lock is
// held only while an entry is found, made or dropped, never while a path's
// lock is waited for.
class FileLockMap {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // holding or waiting; guarded by the map's mu_
  };
  using Map = std::map<std::string, Entry, std::less<>>;

 public:
  // Holds one path's lock until destroyed, assigned over or unlocked.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : map_(other.map_), it_(other.it_) { other.map_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Lets the lock go; nothing when none is held.
    void unlock();
    bool owns_lock() const { return map_ != nullptr; }

   private:
    friend class FileLockMap;
    Guard(FileLockMap* map, Map::iterator it) : map_(map), it_(it) {}
    FileLockMap* map_ = nullptr;  // null: holds nothing
    Map::iterator it_;
  };

  // Waits for the path's lock and holds it.
  [[nodiscard]] Guard Lock(std::string_view path);
  // How many paths have an entry now: those held or waited for.
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  Map locks_;  // guarded by mu_; an entry's node never moves while it has users
};

}  // namespace quillnest::fileops
