// The ".gitignore" matcher.
#include "pkg/fileops/gitignore.h"

#include <fstream>
#include <sstream>

#include "pkg/util/path.h"

namespace quillnest::fileops {

namespace {

std::vector<std::string> SplitSlash(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Matches one class "[...]" at the start of `p` against `c`; returns the
// length of the class, or 0 when it is malformed.
std::size_t MatchClass(std::string_view p, char c, bool& matched) {
  std::size_t i = 1;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return 0;
    if (p[i] == ']' && !first) break;
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) return 0;
      lo = p[i];
    }
    ++i;
    char hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = p[i];
      if (hi == '\\') {
        if (++i >= p.size()) return 0;
        hi = p[i];
      }
      ++i;
      if (hi < lo) return 0;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  matched = hit != negate;
  return i + 1;
}

// Whether the segment is well formed, independent of any name.
bool WellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      ++i;
    } else if (p[i] == '[') {
      bool m = false;
      const std::size_t n = MatchClass(p.substr(i), 'a', m);
      if (n == 0) return false;
      i += n - 1;
    }
  }
  return true;
}

// Whether the pattern element at the start of `p` (not a star) matches `c`;
// `len` is set to the element's length.
bool MatchOne(std::string_view p, char c, std::size_t& len) {
  if (p.front() == '?') {
    len = 1;
    return true;
  }
  if (p.front() == '[') {
    bool m = false;
    len = MatchClass(p, c, m);
    return len != 0 && m;
  }
  if (p.front() == '\\' && p.size() > 1) {
    len = 2;
    return p[1] == c;
  }
  len = 1;
  return p.front() == c;
}

// Stars matched without trying every split: when the text after a star
// fails, only the last star takes one more character and the rest is tried
// again from there. Every other element takes exactly one character, so an
// earlier star gains nothing by taking more; the match takes at most
// pattern length times name length steps, whatever the stars.
bool MatchFrom(std::string_view p, std::string_view s) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t pi = 0, si = 0;
  std::size_t star_pi = kNone, star_si = 0;  // after the last star, and where its match ends
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      star_pi = pi;
      star_si = si;
      continue;
    }
    std::size_t len = 0;
    if (pi < p.size() && MatchOne(p.substr(pi), s[si], len)) {
      pi += len;
      ++si;
      continue;
    }
    if (star_pi == kNone) return false;
    pi = star_pi;
    si = ++star_si;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

std::optional<bool> MatchName(std::string_view pattern, std::string_view name) {
  if (!WellFormed(pattern)) return std::nullopt;
  return MatchFrom(pattern, name);
}

GitignorePattern::GitignorePattern(std::string_view line, std::vector<std::string> domain)
    : domain_(std::move(domain)) {
  std::string_view p = line;
  if (p.starts_with('!')) {
    inclusion_ = true;
    p.remove_prefix(1);
  }
  if (!p.ends_with("\\ ")) {
    while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
  }
  if (p.ends_with('/')) {
    dir_only_ = true;
    p.remove_suffix(1);
  }
  glob_ = p.find('/') != std::string_view::npos;
  segments_ = SplitSlash(p);
}

GitignorePattern::Result GitignorePattern::Match(const std::vector<std::string>& path, bool is_dir) const {
  if (path.size() <= domain_.size()) return Result::kNoMatch;
  for (std::size_t i = 0; i < domain_.size(); ++i) {
    if (path[i] != domain_[i]) return Result::kNoMatch;
  }
  const bool hit = glob_ ? GlobMatch(path, domain_.size(), is_dir) : SimpleNameMatch(path, domain_.size(), is_dir);
  if (!hit) return Result::kNoMatch;
  return inclusion_ ? Result::kInclude : Result::kExclude;
}

bool GitignorePattern::SimpleNameMatch(const std::vector<std::string>& path, std::size_t from, bool is_dir) const {
  for (std::size_t i = from; i < path.size(); ++i) {
    std::optional<bool> m = MatchName(segments_.front(), path[i]);
    if (!m) return false;
    if (!*m) continue;
    // A folder-only pattern matches the last component only when it is a
    // folder; an earlier component is a folder by construction.
    if (dir_only_ && !is_dir && i == path.size() - 1) return false;
    return true;
  }
  return false;
}

bool GitignorePattern::GlobMatch(const std::vector<std::string>& path, std::size_t from, bool is_dir) const {
  bool matched = false;
  bool can_traverse = false;
  std::size_t at = from;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const std::string& seg = segments_[i];
    if (seg.empty()) {
      can_traverse = false;
      continue;
    }
    if (seg == "**") {
      if (i == segments_.size() - 1) break;
      can_traverse = true;
      continue;
    }
    if (seg.find("**") != std::string::npos) return false;
    if (at >= path.size()) return false;
    if (can_traverse) {
      can_traverse = false;
      while (at < path.size()) {
        std::optional<bool> m = MatchName(seg, path[at]);
        ++at;
        if (!m) return false;
        if (*m) {
          matched = true;
          break;
        }
        if (at >= path.size()) matched = false;
      }
    } else {
      std::optional<bool> m = MatchName(seg, path[at]);
      if (!m || !*m) return false;
      matched = true;
      ++at;
    }
  }
  if (matched && dir_only_ && !is_dir && at >= path.size()) matched = false;
  return matched;
}

GitignoreList ParseGitignore(std::string_view text, const std::vector<std::string>& domain) {
  GitignoreList out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string line(TrimBlanks(text.substr(start, lf - start)));
    start = lf + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (!line.starts_with('!') && line.ends_with("/**")) line += "/*";
    out.emplace_back(line, domain);
  }
  return out;
}

GitignoreList LoadGitignorePatterns(const std::string& folder, const std::string& walk_root) {
  std::ifstream in(folder + "/.gitignore", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  std::vector<std::string> domain;
  const std::string f = util::CleanSlashPath(folder);
  const std::string r = util::CleanSlashPath(walk_root);
  if (f != r && f.starts_with(r == "/" ? r : r + "/")) {
    domain = SplitSlash(f.substr(r == "/" ? 1 : r.size() + 1));
  }
  return ParseGitignore(text.str(), domain);
}

bool IsGitignored(const GitignoreList& list, std::string_view rel_path, bool is_dir) {
  if (list.empty()) return false;
  const std::vector<std::string> path = SplitSlash(rel_path);
  for (std::size_t i = list.size(); i-- > 0;) {
    GitignorePattern::Result r = list[i].Match(path, is_dir);
    if (r != GitignorePattern::Result::kNoMatch) return r == GitignorePattern::Result::kExclude;
  }
  return false;
}

}  // namespace quillnest::fileops
