// Safe extraction of gzip-compressed tar archives from untrusted sources.
//
// The archive code never touches a file system itself: the caller hands in
// the operation that creates a folder and the one that writes a file, so
// the same extraction serves the local disk and a remote file system.
//
// What an extraction guarantees, whatever the archive holds:
// - every entry name passes SafeName, and every path handed to the two
//   operations lies inside the target folder (lexically, "/" rules);
// - links, devices and every other special entry end the extraction;
// - at most 10,000 entries and 524,288,000 bytes of file contents are read,
//   and one file's content never takes more memory than what remains of
//   that budget plus one byte.
// Every failure ends the extraction at once; what was written before it
// stays, and the returned counts say how far it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::archive {

inline constexpr int64_t kMaxEntries = 10000;
inline constexpr int64_t kMaxTotalBytes = 524288000;      // 500 MiB
inline constexpr int64_t kMaxCompressedBytes = 52428800;  // 50 MiB, ExtractBytes only

// Fills `buffer` with the next bytes of the compressed archive and returns
// how many it wrote; 0 means the end.
using ReadFunc = std::function<zarvo::base::Result<std::size_t>(std::span<char> buffer)>;
// Creates a folder and any missing parents; an existing folder is no error.
using MkdirFunc = std::function<zarvo::base::Status(const std::string& path)>;
// Creates or replaces a file with the given bytes.
using WriteFileFunc = std::function<zarvo::base::Status(const std::string& path, std::string_view bytes)>;

struct ExtractResult {
  int64_t entries = 0;  // folders and files extracted
  int64_t bytes = 0;    // file content read, including a file refused over the limit
  zarvo::base::Status status;
};

// Extracts the archive `read` delivers into `target` ("/"-separated).
ExtractResult Extract(const ReadFunc& read, std::string_view target, const MkdirFunc& mkdir,
                      const WriteFileFunc& write_file);

// Extract over an archive held in memory; one longer than
// kMaxCompressedBytes is refused before anything is read or created.
ExtractResult ExtractBytes(std::string_view archive, std::string_view target, const MkdirFunc& mkdir,
                           const WriteFileFunc& write_file);

}  // namespace quillnest::archive
