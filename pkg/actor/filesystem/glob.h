// The filesystem service's glob language: pattern lists split at commas
// outside braces, brace expansion, negation with a leading "!", escapes and
// "**" for any number of folders, compiled to anchored RE2 expressions; the
// file search by pattern over a folder, and the file filter of the content
// search. No state.
#pragma once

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
};

// Splits at commas outside braces that are not escaped; a backslash keeps
// the character after it. Always at least one piece.
std::vector<std::string> SplitAlternatives(std::string_view text);
// Every pattern one piece stands for, escapes resolved at the end; fails
// with "unmatched '{' in glob pattern %q".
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

struct GlobSearch {
  std::string dir;      // the search folder, cleaned
  std::string pattern;  // a pattern list
  int max_depth = 0;    // 0 or less: no limit
  std::string exclude;  // a pattern list of folders not entered and files dropped
  std::string fence;    // a real folder location never entered; empty: none
  wendrel::concurrency::Signal done = wendrel::concurrency::Signal::Never();
};
// Relative paths ("/" form) below the folder that match, in walk order.
zarvo::base::Result<std::vector<std::string>> DoublestarGlob(const GlobSearch& search);

}  // namespace quillnest::filesystem
