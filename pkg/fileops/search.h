// The glob language and the ignore-aware walks of "project.glob", and the
// file collection and per-file search of "project.grep". No state; the
// caller resolves and guards the search folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/fileops/gitignore.h"
#include "pkg/fileops/listing.h"
#include "zarvo/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quillnest::fileops {

struct WalkOptions {
  SkipSet skip;
  bool no_ignore = false;
  std::vector<std::string> fenced;  // folders never shown nor entered
  std::function<bool()> cancelled;
};

// Pattern text to patterns: braces expanded ({a,b}.txt is a.txt,b.txt; no
// nesting), split at ",", trimmed, empty pieces dropped. A text whose
// expansion passes kMaxBraceExpansions patterns, kMaxBraceSteps steps or
// kMaxBraceBytes of text is refused.
inline constexpr std::size_t kMaxBraceExpansions = 1024;
inline constexpr std::size_t kMaxBraceSteps = 8 * kMaxBraceExpansions;
inline constexpr std::size_t kMaxBraceBytes = 1 << 20;
zarvo::base::Result<std::vector<std::string>> SplitPatterns(std::string_view text);
zarvo::base::Result<std::string> ExpandBraces(std::string_view text);
// A leading literal folder and the rest; the folder is empty when none.
struct PatternPath {
  std::string folder;
  std::string rest;
};
PatternPath SplitPatternPath(std::string_view pattern);
// Holds one of |+\()$^ or a counted repetition such as {2,5} or {2,}.
bool IsRegexPattern(std::string_view pattern);
bool PatternContainsParentRef(std::string_view pattern);

// Walks `dir` depth-first in name order, showing each entry's absolute path,
// its path below `root` and whether it is a folder; a false answer ends the
// whole walk. Skipped and link folders are neither shown nor entered;
// ignored entries are left out; a folder is entered when `max_depth` is -1
// or `depth` is below it. False when the walk was ended.
using WalkVisitor = std::function<bool(const std::string& abs, const std::string& rel, bool is_dir)>;
bool WalkDir(const std::string& dir, int depth, int max_depth, const WalkOptions& o, const WalkVisitor& visit,
             const std::string& root, const GitignoreList& inherited);

inline constexpr std::size_t kGlobWalkCap = 5000;
inline constexpr std::size_t kGlobReplyCap = 10000;
inline constexpr std::int64_t kSearchSizeLimit = 2 * 1024 * 1024;

// One pattern's matches below `search` (paths relative to it, "/"), whether
// the walk hit its cap, and the cancellation error.
struct GlobResult {
  std::vector<std::string> paths;
  bool truncated = false;
  std::optional<zarvo::base::Error> error;
};
GlobResult GlobPattern(const std::string& search, const std::string& pattern, int max_depth, const WalkOptions& o);

// Whether some glob is "*", matches the base name, or (holding "/" or "**")
// matches the relative path segment by segment.
bool MatchAnyPattern(std::string_view rel, std::string_view base, const std::vector<std::string>& globs);
bool MatchGlobPattern(std::string_view glob, std::string_view path);

// The POSIX bracket classes rewritten for RE2, then "(?s:...)" with
// `multiline` and "(?:\b...\b)" with `word`.
std::string PreprocessPattern(std::string_view pattern, bool word, bool multiline);

struct GrepOptions {
  std::string mode;  // "files", "count", anything else is content
  bool multiline = false;
  int context = 0;
  int before = 0;
  int after = 0;
  bool invert = false;
  // The expression in multi-line mode ("(?m)" in front), tried once on the
  // whole text before the lines: without a match there, no line matches.
  // Only for line mode without inversion; null skips it.
  const re2::RE2* prefilter = nullptr;
};
struct GrepHit {
  std::int64_t line = 0;
  std::string content;
};
struct GrepFileResult {
  bool searched = false;  // a text file within the size limit
  std::int64_t hits = 0;
  std::vector<GrepHit> matches;  // content mode
  // Content mode: how many matches stand after each hit (with its context).
  std::vector<std::size_t> hit_ends;
};
GrepFileResult GrepFile(const std::string& path, const re2::RE2& re, std::int64_t budget, const GrepOptions& o);
// Lowers a result searched with a larger budget to what a search with
// `budget` (at least 1) finds: no more hits, and the matches up to the last
// hit kept. A line-mode count is never cut, as the budget does not stop it.
void CutToBudget(GrepFileResult& r, std::int64_t budget, const GrepOptions& o);

// A folder's (or one file's) search with the four workers of a grep call.
// One walk task puts candidate files (globs as in MatchAnyPattern; `depth`
// bounds the walk only for the single glob "*", none when 0 or below) on a
// queue of 100; the workers search them with the budget left. The results
// are taken in walk order, so a reply never depends on which worker ended
// first and the head limit is spent exactly as a one-by-one search spends
// it; once it is spent, or `o.cancelled` holds, the walk stops and later
// files are dropped. A single file is shown by its base name.
inline constexpr int kGrepWorkers = 4;
inline constexpr std::size_t kGrepQueueCap = 100;
// Paths handed to a worker at a time (the queue holds kGrepQueueCap /
// kGrepBatch batches).
inline constexpr std::size_t kGrepBatch = 20;
struct GrepTreeFile {
  std::string file;  // relative to the search folder, "/"
  GrepFileResult result;
};
struct GrepTreeResult {
  // Files in walk order that were searched and hold a hit (in mode "count"
  // every file searched), each cut to the budget it had.
  std::vector<GrepTreeFile> files;
  std::int64_t total = 0;  // hits over all files
  bool truncated = false;  // the hits reached the head limit
};
GrepTreeResult GrepTree(const std::string& search, const std::vector<std::string>& globs, int depth,
                        const WalkOptions& o, const re2::RE2& re, std::int64_t head, const GrepOptions& g);

}  // namespace quillnest::fileops
