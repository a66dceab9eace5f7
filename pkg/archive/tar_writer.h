// Writing folder archives: a tar stream in the POSIX pax interchange format
// (plain ustar headers, with a pax extended header only for a value the
// ustar fields cannot hold, such as a long or non-ASCII name), optionally
// gzip-compressed, sent piece by piece to a sink the caller owns.
//
// Entries carry only a name, permission bits, a type, a size and a
// modification time (the epoch unless the caller gives one); owner and group
// are 0 without names, so the same tree with the same times always packs to
// the same tar bytes.
//
// A TarWriter is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::archive {

// Takes the next piece of the written archive; an error ends the writing.
using Sink = std::function<zarvo::base::Status(std::string_view bytes)>;

class TarWriter {
 public:
  enum class Compression { kNone, kGzip };

  explicit TarWriter(Sink sink, Compression compression = Compression::kGzip);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Writes an entry header; a file's `size` bytes must follow through
  // WriteData before the next header. `mtime` is in whole seconds since the
  // epoch.
  zarvo::base::Status WriteHeader(std::string_view name, uint32_t mode, bool is_dir, int64_t size, int64_t mtime = 0);
  zarvo::base::Status WriteData(std::string_view bytes);
  // Writes the end marker and flushes the compressor. Further writes fail.
  zarvo::base::Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Adds one entry: for a folder (a "/" is added to the name when missing)
// only its header; for a file its header with the size of `bytes`, then the
// bytes. Returns the writer's error, if any.
zarvo::base::Status WriteEntry(TarWriter& writer, std::string_view name, uint32_t mode, bool is_dir,
                               std::string_view bytes);

}  // namespace quillnest::archive
