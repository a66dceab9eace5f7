// Reading a whole file into memory, with the system's reason on failure.
#pragma once

#include <string>

#include "zarvo/base/error.h"

namespace quillnest::persist {

// The bytes of the file at `path`. A failure is SysError("open" or "read",
// path, errno) (sys_error.h), so callers can tell a missing file apart.
zarvo::base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quillnest::persist
