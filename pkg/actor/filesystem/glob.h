// The filesystem service's glob language: pattern lists split at commas
// outside braces, brace expansion, negation with a leading "!", escapes and
// "**" for any number of folders, compiled to anchored RE2 expressions; the
// file search by pattern over a folder, and the file filter of the content
// search. No state.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quillnest::filesystem {

struct GlobMatcher {
  std::shared_ptr<const re2::RE2> re;
  bool negate = false;
  std::string text;  // after brace expansion, without its "!"
  // The literal end every match has (the text after the last wildcard or
  // "/"): a cheap test before the expression.
  std::string suffix;
};

// Splits at commas outside braces that are not escaped; a backslash keeps
// the character after it. Always at least one piece.
std::vector<std::string> SplitAlternatives(std::string_view text);
// How many patterns one piece may stand for, and how many texts its
// expansion may go through (each group replaced by one alternative is one),
// so that a short pattern cannot stand for millions.
inline constexpr std::size_t kMaxBraceExpansions = 1024;
inline constexpr std::size_t kMaxBraceSteps = 8 * kMaxBraceExpansions;

// Every pattern one piece stands for, escapes resolved at the end; fails
// with "unmatched '{' in glob pattern %q", and with "glob pattern %q
// expands to more than 1024 patterns" past either limit.
zarvo::base::Result<std::vector<std::string>> ExpandBraces(std::string_view piece);
// "\," "\{" "\}" "\\" become the second character; other backslashes stay.
std::string UnescapeGlobChars(std::string_view text);
// "^...$": "**/" any folders, "**" anything, "*" a run within one element,
// "?" one character; everything else literal ("[" too).
std::string GlobToRegex(std::string_view pattern);
zarvo::base::Result<std::vector<GlobMatcher>> CompileGlobPatterns(std::string_view list);

// No negated pattern matches and some other one does.
bool MatchGlob(const std::vector<GlobMatcher>& matchers, std::string_view rel);
// As MatchGlob, a pattern without "/" and "**" tested on the base name.
bool MatchGrepGlob(const std::vector<GlobMatcher>& matchers, std::string_view rel, std::string_view base);

// A leading literal folder of a pattern and the rest; the folder is empty
// when the pattern has none.
std::pair<std::string, std::string> SplitPatternPath(std::string_view pattern);

// One folder read for a walk: its entries in byte order of names, each
// classified by the type the folder reports (a link, also one to a folder,
// is no folder), and the open folder for looking entries up by name.
class Folder {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  explicit Folder(const std::string& path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool ok() const { return dir_ != nullptr; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry's status, through a final link when `follow`.
  bool Stat(const std::string& name, struct stat& st, bool follow) const;

 private:
  DIR* dir_ = nullptr;
  std::vector<Entry> entries_;
};

// A file found by pattern and its modification time, when it could be
// examined.
struct GlobHit {
  std::string rel;
  bool known = false;
  std::timespec mtime{};
};

struct GlobSearch {
  std::string dir;      // the search folder, cleaned
  std::string pattern;  // a pattern list
  int max_depth = 0;    // 0 or less: no limit
  std::string exclude;  // a pattern list of folders not entered and files dropped
  std::string fence;    // a real folder location never entered; empty: none
  wendrel::concurrency::Signal done = wendrel::concurrency::Signal::Never();
};
// The files below the folder whose relative paths ("/" form) match, in no
// particular order.
zarvo::base::Result<std::vector<GlobHit>> DoublestarGlob(const GlobSearch& search);

}  // namespace quillnest::filesystem
