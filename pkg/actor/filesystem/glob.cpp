// The glob language and the file search by pattern. One plain pattern goes
// to the system's glob(3), which reads only the folders the pattern names;
// anything else walks the tree on a few jobs at once, never entering links
// to folders, and tests each relative path against the compiled expressions.
#include "pkg/actor/filesystem/glob.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/filesystem/fanout/folder_fan_out.h"
#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace pf = fileops;

namespace {

// The jobs a search by pattern reads folders on: past four, a walk of a
// large tree gains little (the folder reads contend in the file system).
constexpr std::size_t kGlobJobs = 4;

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The first unescaped '{' at or after `from`; npos when none.
std::size_t FindOpen(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '{') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t FindClose(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The expansion with escapes kept; `whole` names the piece in the error.
// The leftmost group is replaced by each of its alternatives in turn and
// the result expanded again, depth first, on a stack of pending texts
// rather than the call stack, so that deep nesting costs no stack. Every
// text taken from the stack is one step; past kMaxBraceSteps, or past
// kMaxBraceExpansions results, the piece is refused.
//
// Each step costs the length of its text, so a piece is first read once:
// every group is expanded at least once on the way, so a piece of
// kMaxBraceSteps groups or more can only be refused, and is refused before
// a deep nest costs thousands of steps over its whole length. A '{' left
// open is refused there too, as the walk would when it reached it.
zb::Status ExpandRaw(std::string_view whole, std::vector<std::string>& out) {
  auto too_many = [&] {
    return zb::Fail(
        zb::Errorf("glob pattern {} expands to more than {} patterns", zb::Quote(whole), kMaxBraceExpansions));
  };
  std::size_t open_groups = 0, groups = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '\\') {
      ++i;
    } else if (whole[i] == '{') {
      ++open_groups;
    } else if (whole[i] == '}' && open_groups > 0) {
      --open_groups;
      ++groups;
    }
  }
  if (open_groups > 0) return zb::Fail(zb::Errorf("unmatched '{{' in glob pattern {}", zb::Quote(whole)));
  if (groups >= kMaxBraceSteps) return too_many();
  std::vector<std::string> pending{std::string(whole)};
  std::size_t steps = 0;
  while (!pending.empty()) {
    if (++steps > kMaxBraceSteps) return too_many();
    std::string s = std::move(pending.back());
    pending.pop_back();
    const std::size_t open = FindOpen(s, 0);
    if (open == std::string::npos) {
      if (out.size() == kMaxBraceExpansions) return too_many();
      out.push_back(std::move(s));
      continue;
    }
    const std::size_t close = FindClose(s, open);
    if (close == std::string::npos) {
      return zb::Fail(zb::Errorf("unmatched '{{' in glob pattern {}", zb::Quote(whole)));
    }
    const std::string_view text = s;
    const std::string_view prefix = text.substr(0, open), suffix = text.substr(close + 1);
    std::vector<std::string> alts = SplitAlternatives(text.substr(open + 1, close - open - 1));
    // Pushed last to first, so that the first alternative comes out first.
    for (auto alt = alts.rbegin(); alt != alts.rend(); ++alt) {
      std::string next;
      next.reserve(prefix.size() + alt->size() + suffix.size());
      next.append(prefix).append(*alt).append(suffix);
      pending.push_back(std::move(next));
    }
  }
  return {};
}

std::size_t Separators(std::string_view rel) {
  return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

bool Matches(const GlobMatcher& g, std::string_view path) {
  return path.ends_with(g.suffix) && re2::RE2::FullMatch(path, *g.re);
}

bool AnyMatches(const std::vector<GlobMatcher>& m, std::string_view rel) {
  return std::any_of(m.begin(), m.end(), [&](const GlobMatcher& g) { return Matches(g, rel); });
}

// Glob metacharacters of a literal folder escaped for glob(3).
std::string EscapeForGlob(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string JoinRel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }
std::string JoinAbs(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

Folder::Folder(const std::string& path) : dir_(::opendir(path.c_str())) {
  if (dir_ == nullptr) return;
  while (dirent* e = ::readdir(dir_)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.is_dir = Stat(entry.name, st, false) && S_ISDIR(st.st_mode);
    }
    entries_.push_back(std::move(entry));
  }
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

Folder::~Folder() {
  if (dir_ != nullptr) ::closedir(dir_);
}

bool Folder::Stat(const std::string& name, struct stat& st, bool follow) const {
  return ::fstatat(::dirfd(dir_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> SplitAlternatives(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      cur += c;
      cur += text[++i];
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(std::move(cur));
  return out;
}

zb::Result<std::vector<std::string>> ExpandBraces(std::string_view piece) {
  std::vector<std::string> raw;
  if (zb::Status st = ExpandRaw(piece, raw); !st) return zb::Fail(st.error());
  for (std::string& r : raw) r = UnescapeGlobChars(r);
  return raw;
}

std::string UnescapeGlobChars(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == ',' || n == '{' || n == '}' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string GlobToRegex(std::string_view p) {
  std::string out = "^";
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      if (i + 2 < p.size() && p[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 2;
      } else {
        out += ".*";
        ++i;
      }
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '/' || IsWordByte(c) || static_cast<unsigned char>(c) >= 0x80) {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out + "$";
}

zb::Result<std::vector<GlobMatcher>> CompileGlobPatterns(std::string_view list) {
  std::vector<GlobMatcher> out;
  for (const std::string& piece : SplitAlternatives(list)) {
    const std::string_view trimmed = zb::TrimSpace(piece);
    if (trimmed.empty()) continue;
    zb::Result<std::vector<std::string>> expanded = ExpandBraces(trimmed);
    if (!expanded) return zb::Fail(expanded.error());
    for (std::string& p : *expanded) {
      GlobMatcher m;
      if (p.starts_with('!')) {
        m.negate = true;
        p.erase(0, 1);
      }
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(GlobToRegex(p), opts);
      if (!re->ok()) return zb::Fail(zb::Errorf("invalid glob pattern {}: {}", zb::Quote(p), re->error()));
      m.re = std::move(re);
      // After the last "/" too: "**/" may stand for no folder at all.
      const std::size_t wild = p.find_last_of("*?/");
      m.suffix = wild == std::string::npos ? p : p.substr(wild + 1);
      m.text = std::move(p);
      out.push_back(std::move(m));
    }
  }
  return out;
}

bool MatchGlob(const std::vector<GlobMatcher>& matchers, std::string_view rel) {
  bool any = false;
  for (const GlobMatcher& m : matchers) {
    const bool hit = Matches(m, rel);
    if (m.negate && hit) return false;
    if (!m.negate && hit) any = true;
  }
  return any;
}

bool MatchGrepGlob(const std::vector<GlobMatcher>& matchers, std::string_view rel, std::string_view base) {
  bool any = false;
  for (const GlobMatcher& m : matchers) {
    const bool by_path = m.text.find('/') != std::string::npos || m.text.find("**") != std::string::npos;
    const bool hit = Matches(m, by_path ? rel : base);
    if (m.negate && hit) return false;
    if (!m.negate && hit) any = true;
  }
  return any;
}

std::pair<std::string, std::string> SplitPatternPath(std::string_view pattern) {
  std::string_view p = zb::TrimSpace(pattern);
  if (p.empty()) return {};
  if (p.size() >= 2 && p.front() == '(' && p.back() == ')') {
    p = p.substr(1, p.size() - 2);
    if (p.find_first_of("*?[") == std::string_view::npos) return {std::string(p), std::string()};
  }
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {std::string(), std::string(p)};
  if (p.substr(0, slash).find_first_of("*?[") != std::string_view::npos) return {std::string(), std::string(p)};
  return {std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}

zb::Result<std::vector<GlobHit>> DoublestarGlob(const GlobSearch& s) {
  zb::Result<std::vector<GlobMatcher>> matchers = CompileGlobPatterns(s.pattern);
  if (!matchers) return zb::Fail(matchers.error());
  std::vector<GlobHit> out;
  if (matchers->empty()) return out;
  std::vector<GlobMatcher> excludes;
  if (!s.exclude.empty()) {
    zb::Result<std::vector<GlobMatcher>> ex = CompileGlobPatterns(s.exclude);
    if (!ex) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format("invalid exclude pattern {}: {}", zb::Quote(s.exclude), ex.error().Text()), ex.error()));
    }
    excludes = std::move(*ex);
  }
  const GlobMatcher& first = matchers->front();
  if (matchers->size() == 1 && !first.negate && first.text.find("**") == std::string::npos) {
    // glob(3) with hidden names matched by wildcards; "." and ".." are no
    // results.
    const std::string prefix = s.dir == "/" ? std::string("/") : s.dir + "/";
    glob_t g{};
    const int rc = ::glob((EscapeForGlob(prefix) + first.text).c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      ::globfree(&g);
      return zb::Fail(zb::Errorf("glob: {}", rc == GLOB_NOSPACE ? "out of memory" : "read error"));
    }
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string path = g.gl_pathv[i];
      if (!path.starts_with(prefix)) continue;
      const std::string rel = util::NormalizePath(path.substr(prefix.size()));
      const std::size_t slash = rel.rfind('/');
      const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
      if (base == "." || base == "..") continue;
      if (!s.fence.empty() && RealLocation(path) == s.fence) continue;
      if (AnyMatches(excludes, rel)) continue;
      GlobHit hit{rel};
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        hit.known = true;
        hit.mtime = st.st_mtim;
      }
      out.push_back(std::move(hit));
    }
    ::globfree(&g);
    return out;
  }
  // Each job keeps its own hits; the caller orders them.
  std::vector<std::vector<GlobHit>> hits(kGlobJobs);
  std::vector<std::size_t> seen(kGlobJobs, 0);
  std::atomic<bool> cancelled{false};
  const bool complete =
      FanOutFolders(WalkFolder{s.dir, ""}, kGlobJobs,
                    [&](std::size_t job, const WalkFolder& item, std::vector<WalkFolder>& children) {
                      const Folder folder(item.abs);
                      if (!folder.ok()) return true;
                      for (const Folder::Entry& e : folder.entries()) {
                        if (++seen[job] % kListCancelEvery == 0 && s.done.IsSet()) {
                          cancelled.store(true);
                          return false;
                        }
                        std::string rel = JoinRel(item.rel, e.name);
                        const bool deep = s.max_depth > 0 && Separators(rel) >= static_cast<std::size_t>(s.max_depth);
                        if (e.is_dir) {
                          if (deep || AnyMatches(excludes, rel)) continue;
                          std::string abs = JoinAbs(item.abs, e.name);
                          if (!s.fence.empty() && RealLocation(abs) == s.fence) continue;
                          children.push_back({std::move(abs), std::move(rel)});
                          continue;
                        }
                        if (deep || !MatchGlob(*matchers, rel) || AnyMatches(excludes, rel)) continue;
                        GlobHit hit{std::move(rel)};
                        struct stat st {};
                        if (folder.Stat(e.name, st, true)) {
                          hit.known = true;
                          hit.mtime = st.st_mtim;
                        }
                        hits[job].push_back(std::move(hit));
                      }
                      return true;
                    });
  if (!complete && cancelled.load()) return zb::Fail(zb::Error(std::string(msg::kWalkCancelled)));
  for (std::vector<GlobHit>& h : hits) std::move(h.begin(), h.end(), std::back_inserter(out));
  return out;
}

}  // namespace quillnest::filesystem
