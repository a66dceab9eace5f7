// ZIP archives in memory: a deterministic writer and a reader.
//
// The writer makes the same bytes from the same entries every time: each
// entry is a file compressed with raw deflate (zlib), with no modification
// time, no extra field, no comment and no file attributes, and no folder
// entries are ever written. Names are "/"-separated and marked UTF-8 when
// they are not plain ASCII.
//
// The reader takes an archive's bytes, lists its central directory in
// order and inflates one entry at a time, checking the declared size and
// CRC-32; stored and deflated entries are read, ZIP64 archives are not.
// It checks no names: a caller that writes entries to disk checks each
// target path itself.
//
// Neither type is safe for concurrent use; both are cheap to make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::archive {

class ZipWriter {
 public:
  // Appends one file entry. Fails on an empty name, a name ending in "/"
  // or an entry too large for a plain (non-ZIP64) archive.
  zarvo::base::Status Add(std::string_view name, std::string_view bytes);
  // The archive: the entries in the order added, then the central
  // directory. The writer may be finished more than once.
  zarvo::base::Result<std::string> Finish() const;

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };
  std::string body_;  // local headers and data so far
  std::vector<Entry> entries_;
};

struct ZipEntry {
  std::string Name;
  uint16_t Method = 0;  // 0 stored, 8 deflated
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;
  uint32_t ExternalAttrs = 0;  // as stored; 0 when the writer kept none
  uint16_t CreatorOS = 0;      // high byte of "version made by" (3: Unix)
  uint64_t LocalOffset = 0;

  // True for a name ending in "/" (a folder entry).
  bool IsDir() const { return !Name.empty() && Name.back() == '/'; }
  // Unix permission bits stored for the entry; 0 when none were stored.
  uint32_t UnixMode() const { return CreatorOS == 3 ? (ExternalAttrs >> 16) & 07777 : 0; }
};

class ZipReader {
 public:
  // Reads the central directory of `bytes`, which must outlive the reader.
  static zarvo::base::Result<ZipReader> Open(std::string_view bytes);

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // The entry's content, inflated and checked against its size and CRC.
  // An entry larger than `max_size` bytes is refused before inflating.
  zarvo::base::Result<std::string> Read(const ZipEntry& entry, uint64_t max_size = 1ull << 30) const;

 private:
  std::string_view bytes_;
  std::vector<ZipEntry> entries_;
};

}  // namespace quillnest::archive
