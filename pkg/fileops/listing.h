// Folder listing and text reading of the project's file calls, with the
// ignore layers they share: the skip set of folder names, the ".gitignore"
// files of the walked folders and the binary-file test. The only state is
// the line totals a caller may keep (LineCounts); the caller resolves and
// guards the paths first.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A window of a text file's lines. Only the window is read: a file's line
// total is counted once and kept while the file is unchanged, and the
// window's first line is found from whichever end of the file is nearer,
// so the last lines of a large file cost about what they hold.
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

// What tells one version of a file from another: the same path with the
// same identity, size and change times is taken to hold the same lines.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The line totals of the larger files read, by path, each with the stamp it
// was counted at; safe from any thread. Bounded: past kLineCountsKept
// entries one is dropped for each one kept.
class LineCounts {
 public:
  std::optional<std::int64_t> Find(const std::string& path, const FileStamp& stamp) const;
  void Keep(const std::string& path, const FileStamp& stamp, std::int64_t total);

 private:
  struct Entry {
    FileStamp stamp;
    std::int64_t total = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};
inline constexpr std::size_t kLineCountsKept = 512;
// Files smaller than this are counted again on each read: cheap, and they
// would crowd out the files the counts are kept for.
inline constexpr std::int64_t kLineCountFrom = 1 << 20;

// `keep` decides which lines of the window remain (the filter); null keeps
// all. `counts`, when given, keeps and reuses the file's line total. Read
// failures are unprefixed.
zarvo::base::Result<ReadResult> ReadLines(const std::string& path, const ReadWindow& window,
                                          const std::function<bool(std::string_view)>& keep,
                                          LineCounts* counts = nullptr);

}  // namespace quillnest::fileops
