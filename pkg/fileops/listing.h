// Folder listing and text reading of the project's file calls, with the
// ignore layers they share: the skip set of folder names, the ".gitignore"
// files of the walked folders and the binary-file test. No state: the
// caller resolves and guards the paths first.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::fileops {

// Names skipped by every walk unless the call bypasses the ignore layers.
const std::set<std::string, std::less<>>& DefaultSkipSet();

// The skip set of a call: nullopt (nothing skipped by name) with
// `no_ignore`, else the default names plus the comma-separated `exclude`
// names, each trimmed, blanks dropped.
using SkipSet = std::optional<std::set<std::string, std::less<>>>;
SkipSet BuildSkipSet(std::string_view exclude, bool no_ignore);
bool Skipped(const SkipSet& skip, std::string_view name);

// One folder entry, classified without following links: a link (also one
// to a folder) is not a folder.
struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  bool info = false;  // whether size and mtime could be read
  std::int64_t size = 0;
  std::timespec mtime{};
};

// The folder's entries in byte order of their names.
zarvo::base::Result<std::vector<Entry>> ReadDirSorted(const std::string& dir);

// The same entries typed from the folder itself, without size or time: a
// stat only where the file system records no type. The glob and grep walks
// need names and kinds only, and a stat per entry was most of a glob's time.
zarvo::base::Result<std::vector<Entry>> ReadDirTypes(const std::string& dir);

// A NUL among the first 512 bytes; a file that cannot be opened is text.
bool IsBinaryFile(const std::string& path);

// The lines a line scanner delivers (a final line without LF counts); the
// count stops at a line longer than 65536 bytes; 0 when it cannot be opened.
std::int64_t CountFileLines(const std::string& path);

struct ListOptions {
  int depth = 0;  // 0 flat, -1 whole tree, N levels of subfolders
  bool all = false;
  bool detail = false;
  bool no_ignore = false;
  SkipSet skip;
  // Folders (cleaned absolute paths) never shown nor entered.
  std::vector<std::string> fenced;
  // Tested as the walk goes; true ends it with "walk cancelled".
  std::function<bool()> cancelled;
};

inline constexpr std::size_t kListCap = 5000;
inline constexpr std::string_view kWalkCancelled = "walk cancelled";

// The listing text of `dir`: "(empty directory)" when nothing is left, a
// depth listing capped at kListCap entries with its truncation line.
// Failures are unprefixed (the caller adds its call's prefix).
zarvo::base::Result<std::string> ListDir(const std::string& dir, const ListOptions& options);

// One listing line: the shown path, "/" for a folder, and with detail the
// local modification time and, for a file, " Size:N".
std::string ListEntryLine(const Entry& e, std::string_view shown, bool detail);

// A window of a text file's lines, read as a stream: only the window (for a
// tail, the last lines) is kept while every line is counted.
struct ReadWindow {
  std::int32_t offset = 0;
  std::int32_t limit = 0;
  std::int32_t tail = 0;
};
struct ReadResult {
  std::string content;
  std::int64_t total_lines = 0;
  std::int64_t start_line = 1;
  std::int64_t num_lines = 0;
  bool truncated = false;
};
inline constexpr std::int32_t kDefaultLineLimit = 2000;
inline constexpr std::int32_t kMaxLineLimit = 10000;
// `keep` decides which lines of the window remain (the filter); null keeps
// all. Read failures are unprefixed.
zarvo::base::Result<ReadResult> ReadLines(const std::string& path, const ReadWindow& window,
                                          const std::function<bool(std::string_view)>& keep);

}  // namespace quillnest::fileops
