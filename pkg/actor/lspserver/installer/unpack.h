// Unpacking a verified download into a target folder by its asset's kind:
// a raw program, one gzip-compressed file, a ZIP or a tar.gz archive.
//
// What an unpacking guarantees, whatever the file holds: every entry name
// passes archive::SafeName and every path written lies inside the target;
// links and special entries end it; a ZIP with more entries than allowed,
// or declaring more bytes than allowed, is refused before the entry that
// crosses; no file written ever grows past the extract limit (bytes are
// counted while they are copied, so a decompression bomb stops at the limit
// plus one byte). What was written before a failure stays (the caller
// discards the whole target); a file that failed is deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/actor/lspserver/installer/manifest.h"

namespace quillnest::lspserver::installer {

// Fills up to `n` bytes at `buffer`; 0 means the end.
using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t n)>;

Status Unpack(const std::string& artifact, const std::string& target, std::int64_t artifact_limit,
              std::int64_t extract_limit, std::int64_t entry_limit, const Asset& asset);

// Writes everything `source` delivers into `path` (created or truncated),
// then sets `perm`. Fails once `before` plus the bytes copied exceeds
// `limit`, having read at most one byte past it; the file is then deleted.
// The bytes written on success.
Result<std::int64_t> WriteFile(const std::string& path, const ReadFn& source, unsigned perm, std::int64_t before,
                               std::int64_t limit);

// Whether `path` lies inside `folder`, lexically.
bool WithinDir(const std::string& folder, const std::string& path);

// The last element of a URL, trailing slashes ignored, cut before its
// first "?"; "." for an empty text and "/" for slashes only.
std::string RawDestName(std::string_view url);

// Drops the one top-level folder that every entry of an archive shares.
class StripState {
 public:
  explicit StripState(bool on) : on_(on) {}
  // The name under the target ("." for the top folder itself), or an error
  // when the entry lies under another top-level name. `name` is already
  // cleaned by SafeName.
  Result<std::string> Apply(const std::string& name);

 private:
  bool on_;
  std::string top_;
};

}  // namespace quillnest::lspserver::installer
