// Replacing a user's file whole without ever leaving it torn, and the
// per-path locks that keep the changing calls of one path in sequence.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::project::files {

// Writes `bytes` to a new file beside `path` (a hidden name with a random
// part, created exclusively, so no file of the user's is ever touched),
// gives it exactly the permission bits `mode`, flushes it to stable storage
// and renames it onto `path`. On failure `path` keeps what it held and the
// temporary file is gone. `path` must not be a link: the link would be
// replaced, not its target.
zarvo::base::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// One lock per path text, made on first use and kept for the life of the
// map. The map's own lock is held only while a path's lock is found.
class FileLockMap {
 public:
  std::unique_lock<std::mutex> Lock(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;  // guarded by mu_
};

}  // namespace quillnest::project::files
