// The filesystem service's tables and the small text rules built on them.
#include "pkg/actor/filesystem/vars/vars.h"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "zarvo/base/text.h"

namespace quillnest::filesystem {

namespace {

// Bracket bodies in RE2's escape syntax, one row per POSIX class name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kBracketClasses{{
    {"alnum", "a-zA-Z0-9"},
    {"alpha", "a-zA-Z"},
    {"ascii", "\\x00-\\x7F"},
    {"blank", "\t "},
    {"cntrl", "\\x00-\\x1F\\x7F"},
    {"digit", "0-9"},
    {"graph", "\\x21-\\x7E"},
    {"lower", "a-z"},
    {"print", "\\x20-\\x7E"},
    {"punct", "!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~"},
    {"space", " \\t\\n\\r\\f\\v"},
    {"upper", "A-Z"},
    {"word", "a-zA-Z0-9_"},
    {"xdigit", "0-9a-fA-F"},
}};

// Matches only a bracket expression holding a single class and nothing else: "[[:alpha:]_]" is not
// found and reaches RE2 as written. The object is built once and never freed, so the reference
// stays valid until the process ends.
const re2::RE2& ClassReference() {
  static const re2::RE2* const re = new re2::RE2(R"(\[\[:([\^]?)([a-z]+):\]\])");
  return *re;
}

}  // namespace

// The content search does not use this set: GrepSkipped in search.cpp has its own list, without
// "dist" and "build".
const std::set<std::string, std::less<>>& DefaultSkipNames() {
  static const auto* const names = new std::set<std::string, std::less<>>{
      "node_modules", ".git", ".svn", "__pycache__", ".hg", "vendor", "dist", "build"};
  return *names;
}

// Works on a copy of the shared defaults, so `exclude` can add names but never take one away.
std::set<std::string, std::less<>> BuildSkipSet(std::string_view exclude) {
  std::set<std::string, std::less<>> out = DefaultSkipNames();
  std::size_t start = 0;
  // The last piece sets `start` to size() + 1, which ends the loop; for "a," the pass at start ==
  // size() sees an empty piece and drops it.
  while (start <= exclude.size()) {
    std::size_t comma = exclude.find(',', start);
    if (comma == std::string_view::npos) comma = exclude.size();
    const std::string_view piece = zarvo::base::TrimSpace(exclude.substr(start, comma - start));
    if (!piece.empty()) out.emplace(piece);
    start = comma + 1;
  }
  return out;
}

std::string NormalizeLineEndings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // The LF of a pair is skipped, so "a\r\nb\rc" gives "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string PreprocessPattern(std::string_view pattern, bool word) {
  std::string out;
  out.reserve(pattern.size());
  re2::StringPiece input(pattern.data(), pattern.size());
  re2::StringPiece negate, name;
  const char* copied = pattern.data();
  while (re2::RE2::FindAndConsume(&input, ClassReference(), &negate, &name)) {
    // FindAndConsume leaves `input` just past the match: "[[:", the
    // optional "^", the name and ":]]" are the bytes before it.
    const std::size_t len = 3 + negate.size() + name.size() + 3;
    // For "x[[:^digit:]]" `len` is 3 + 1 + 5 + 3 = 12 and `input` stands at offset 13, so the
    // match begins at 1 and the result is "x[^0-9]".
    const char* match_begin = input.data() - len;
    out.append(copied, match_begin);
    std::string_view body;
    for (const auto& [cls, b] : kBracketClasses) {
      if (cls == std::string_view(name.data(), name.size())) body = b;
    }
    // No table row has an empty body, so empty means the name was not found.
    if (body.empty()) {
      out.append(match_begin, len);
    } else {
      out += negate.empty() ? "[" : "[^";
      out += body;
      out += ']';
    }
    copied = input.data();
  }
  // Adds the text after the last match, or the whole pattern when there was none.
  out.append(copied, pattern.data() + pattern.size());
  if (word) out = "(?:\\b" + out + "\\b)";
  return out;
}

}  // namespace quillnest::filesystem
