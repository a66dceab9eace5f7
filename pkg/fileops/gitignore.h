// A matcher of ".gitignore" patterns: each pattern carries the folder it was
// read from (its domain, as path components below the start of a walk) and
// is matched against a path's components with a folder flag. Patterns are
// tried from the last to the first, the first that matches decides, "!"
// re-includes, a trailing "/" matches folders only, a pattern with an inner
// "/" is anchored at its domain and "**" spans any number of components; a
// path below a matched folder is matched as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::fileops {

// One name against one pattern segment: "*" any run of characters, "?" one
// character, "[...]" a class with ranges and "^" for negation, "\" escapes
// the next character. Nullopt when the segment is malformed.
std::optional<bool> MatchName(std::string_view pattern, std::string_view name);

class GitignorePattern {
 public:
  // `line` is one pattern as written (already trimmed, no comment).
  GitignorePattern(std::string_view line, std::vector<std::string> domain);

  enum class Result { kNoMatch, kExclude, kInclude };
  Result Match(const std::vector<std::string>& path, bool is_dir) const;

 private:
  bool SimpleNameMatch(const std::vector<std::string>& path, std::size_t from, bool is_dir) const;
  bool GlobMatch(const std::vector<std::string>& path, std::size_t from, bool is_dir) const;

  std::vector<std::string> domain_;
  std::vector<std::string> segments_;
  bool inclusion_ = false;
  bool dir_only_ = false;
  bool glob_ = false;
};

// The patterns in force for one folder of a walk: those of the folders above
// it, then its own.
using GitignoreList = std::vector<GitignorePattern>;

// The patterns of `folder`'s own ".gitignore", with the folder's path below
// `walk_root` as their domain. A missing or unreadable file gives none. A
// line that is not negated and ends in "/**" is read as ending in "/**/*"
// (the folder's contents, not the folder).
GitignoreList LoadGitignorePatterns(const std::string& folder, const std::string& walk_root);

// The patterns of a ".gitignore" text with `domain`.
GitignoreList ParseGitignore(std::string_view text, const std::vector<std::string>& domain);

// Whether `rel_path` (below the walk root, "/"-separated) is ignored.
bool IsGitignored(const GitignoreList& list, std::string_view rel_path, bool is_dir);

}  // namespace quillnest::fileops
