// The extraction with its limits as parameters, so tests can reach the
// edges of the limits without building half-gigabyte archives. Production
// code calls Extract, which passes the fixed limits.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/archive/extract.h"

namespace quillnest::archive::internal {

struct Limits {
  int64_t max_entries = kMaxEntries;
  int64_t max_total_bytes = kMaxTotalBytes;
};

ExtractResult ExtractWithLimits(const ReadFunc& read, std::string_view target, const MkdirFunc& mkdir,
                                const WriteFileFunc& write_file, const Limits& limits);

}  // namespace quillnest::archive::internal
