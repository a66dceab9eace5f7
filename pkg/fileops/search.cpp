// The glob language, the walks and the per-file search.
#include "pkg/fileops/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#include "zarvo/base/text.h"

#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

// A walk asks whether it was cancelled while its path count is a multiple of this, zero included.
// So a walk that has found nothing asks at every entry or frame, and one that finds many asks
// about once per 500 paths.
constexpr std::size_t kSearchCancelStep = 500;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Returns one piece more than there are separators, empty pieces included: "a//b" gives "a", "",
// "b", and an empty text gives one empty piece. Callers that want no piece for an empty text must
// test for it first.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// A folder that already ends in a slash gets no second one, so entries of "/" come out as "/etc"
// rather than "//etc". This matters because Fenced compares whole path texts.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string RelJoin(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

bool HasWild(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// MatchName can also give no answer; that counts as no match here, so callers see a plain yes or
// no.
bool SegmentMatch(std::string_view seg, std::string_view name) {
  std::optional<bool> m = MatchName(seg, name);
  return m && *m;
}

bool Fenced(const WalkOptions& o, const std::string& abs) {
  return std::find(o.fenced.begin(), o.fenced.end(), abs) != o.fenced.end();
}

// Works on a copy, so patterns loaded for one folder reach what lies below it but not its
// siblings. The folder's own patterns go after the inherited ones, which keeps the list ordered
// from the outer folder to the inner.
GitignoreList WithOwn(const GitignoreList& inherited, const std::string& dir, const std::string& root, bool no_ignore) {
  GitignoreList out = inherited;
  if (no_ignore) return out;
  GitignoreList own = LoadGitignorePatterns(dir, root);
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// Everything below `dir`.
bool CollectAll(const std::string& dir, const std::string& rel, int max_depth, int depth, const WalkOptions& o,
                const std::string& root, const GitignoreList& inherited, GlobResult& out) {
  // Zero means no limit. The entries of a folder at depth max_depth are still listed: with
  // max_depth 1 a walk from depth 0 lists the folder's entries and those of its direct subfolders.
  if (max_depth > 0 && max_depth < depth) return true;
  zb::Result<std::vector<Entry>> entries = ReadDirTypes(dir);
  // A folder that cannot be read is passed over and the walk goes on. False is kept for a walk
  // that must end altogether, by cancellation or at the cap, and each level hands it up at once.
  if (!entries) return true;
  const GitignoreList patterns = WithOwn(inherited, dir, root, o.no_ignore);
  for (const Entry& e : *entries) {
    if (out.paths.size() % kSearchCancelStep == 0 && o.cancelled && o.cancelled()) {
      out.error = zb::Error(std::string(kWalkCancelled));
      return false;
    }
    const std::string child_rel = RelJoin(rel, e.name);
    if (!o.no_ignore && IsGitignored(patterns, child_rel, e.is_dir)) continue;
    const std::string abs = JoinPath(dir, e.name);
    if (e.is_dir) {
      if (Skipped(o.skip, e.name) || Fenced(o, abs)) continue;
      // A folder goes into the results before anything below it, and counts towards the cap just
      // as a file does.
      out.paths.push_back(child_rel);
      if (out.paths.size() >= kGlobWalkCap) {
        out.truncated = true;
        return false;
      }
      if (!(max_depth != 0 && depth >= max_depth)) {
        if (!CollectAll(abs, child_rel, max_depth, depth + 1, o, root, patterns, out)) return false;
      }
      continue;
    }
    out.paths.push_back(child_rel);
    if (out.paths.size() >= kGlobWalkCap) {
      out.truncated = true;
      return false;
    }
  }
  return true;
}

// Walks with its own stack of frames, each a folder plus the index of the pattern element its
// entries must match next. A frame's patterns already include that folder's own ignore file, so
// entries can be tested without loading it again.
GlobResult WalkGlob(const std::string& search, const std::vector<std::string>& segs, int max_depth,
                    const WalkOptions& o) {
  struct Frame {
    std::string dir;
    std::string rel;
    int depth;
    std::size_t idx;
    GitignoreList patterns;
  };
  GlobResult out;
  std::vector<Frame> stack;
  stack.push_back({search, "", 0, 0, o.no_ignore ? GitignoreList{} : LoadGitignorePatterns(search, search)});
  while (!stack.empty()) {
    if (out.paths.size() % kSearchCancelStep == 0 && o.cancelled && o.cancelled()) {
      out.error = zb::Error(std::string(kWalkCancelled));
      return out;
    }
    Frame f = std::move(stack.back());
    // Popped before the frame is used, since the pushes below may reallocate the stack; f owns its
    // data by then.
    stack.pop_back();
    if (f.idx >= segs.size()) continue;
    const std::string& seg = segs[f.idx];
    const bool last = f.idx + 1 == segs.size();
    if (seg == "**") {
      if (last) {
        // A closing "**" takes everything below the folder, so the recursive collector finishes
        // this frame and nothing is pushed for it.
        if (!CollectAll(f.dir, f.rel, max_depth, f.depth, o, search, f.patterns, out)) return out;
        continue;
      }
      stack.push_back({f.dir, f.rel, f.depth, f.idx + 1, f.patterns});
      if (max_depth != 0 && f.depth >= max_depth) continue;
      zb::Result<std::vector<Entry>> entries = ReadDirTypes(f.dir);
      if (!entries) continue;
      std::vector<Frame> next;
      for (const Entry& e : *entries) {
        // Links to folders are not entered here, so a link pointing back up the tree cannot make
        // "**" go round for ever.
        if (!e.is_dir || e.is_link || Skipped(o.skip, e.name)) continue;
        const std::string abs = JoinPath(f.dir, e.name);
        const std::string rel = RelJoin(f.rel, e.name);
        if (Fenced(o, abs)) continue;
        if (!o.no_ignore && IsGitignored(f.patterns, rel, true)) continue;
        // The index stays on "**", so the subfolder may in turn be matched by it and pass it on to
        // its own subfolders.
        next.push_back({abs, rel, f.depth + 1, f.idx, WithOwn(f.patterns, abs, search, o.no_ignore)});
      }
      // Pushed in reverse, because the stack gives back the last one first; the folders are then
      // walked in the order ReadDirTypes listed them.
      for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
      continue;
    }
    zb::Result<std::vector<Entry>> entries = ReadDirTypes(f.dir);
    if (!entries) continue;
    std::vector<Frame> next;
    for (const Entry& e : *entries) {
      if (!SegmentMatch(seg, e.name)) continue;
      const std::string abs = JoinPath(f.dir, e.name);
      const std::string rel = RelJoin(f.rel, e.name);
      // At the last element files and folders both count as results. At an earlier one a file
      // cannot lead any further, so only folders go on, with the index moved to the next element.
      if (last) {
        if (e.is_dir && (Skipped(o.skip, e.name) || Fenced(o, abs))) continue;
        if (!o.no_ignore && IsGitignored(f.patterns, rel, e.is_dir)) continue;
        out.paths.push_back(rel);
        if (out.paths.size() >= kGlobWalkCap) {
          out.truncated = true;
          return out;
        }
      } else if (e.is_dir) {
        if (Skipped(o.skip, e.name) || e.is_link || Fenced(o, abs)) continue;
        if (max_depth == 0 || f.depth < max_depth) {
          next.push_back({abs, rel, f.depth + 1, f.idx + 1, WithOwn(f.patterns, abs, search, o.no_ignore)});
        }
      }
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

// The file's bytes when it is a readable text file within the size limit.
// Only regular files: opening a named pipe waits for a writer for ever, and
// devices and sockets hold no text. The open does not wait either, in case
// a pipe took the file's place after the test.
std::optional<std::string> ReadSearchable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSearchSizeLimit) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Tested again on the open descriptor, as another file may have taken the name since the first
  // test. This also refreshes st, so the buffer below is sized by the file really opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSearchSizeLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string s(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return less than was asked for, so it is repeated until the buffer is full. A file
  // that shrank meanwhile, or a failing read, ends the loop and keeps what was read; bytes added
  // past the tested size are ignored.
  while (got < s.size()) {
    const ssize_t n = ::read(fd, s.data() + got, s.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  s.resize(got);
  // A zero byte anywhere marks the file as binary, and it is left out of the search.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

// A pattern taken for a regular expression is matched against the contents of files, not their
// names. The paths of files with at least one match are returned, relative to the search folder.
GlobResult ContentGlob(const std::string& search, const re2::RE2& re, int max_depth, const WalkOptions& o) {
  GlobResult out;
  // The two depth scales differ: here 0 means no limit, whereas WalkDir takes -1 for that and
  // reads 0 as the folder's own entries alone.
  const int limit = max_depth == 0 ? -1 : max_depth;
  WalkDir(
      search, 0, limit, o,
      [&](const std::string& abs, const std::string& rel, bool is_dir) {
        if (is_dir) return true;
        std::optional<std::string> text = ReadSearchable(abs);
        if (!text || !re2::RE2::PartialMatch(*text, re)) return true;
        out.paths.push_back(rel);
        if (out.paths.size() >= kGlobWalkCap) {
          out.truncated = true;
          return false;
        }
        return true;
      },
      search, o.no_ignore ? GitignoreList{} : LoadGitignorePatterns(search, search));
  return out;
}

// "**" stands for any number of path elements and every other element for
// exactly one, so as with stars in a name only the last "**" is ever
// extended when what follows it fails: at most glob length times path
// length element matches.
bool MatchGlobParts(const std::vector<std::string>& glob, const std::vector<std::string>& path) {
  constexpr std::size_t kNone = std::string::npos;
  std::size_t gi = 0, pi = 0;
  std::size_t star_gi = kNone, star_pi = 0;  // after the last "**", and where its match ends
  while (pi < path.size()) {
    if (gi < glob.size() && glob[gi] == "**") {
      while (gi < glob.size() && glob[gi] == "**") ++gi;
      if (gi == glob.size()) return true;
      star_gi = gi;
      star_pi = pi;
      continue;
    }
    if (gi < glob.size() && SegmentMatch(glob[gi], path[pi])) {
      ++gi;
      ++pi;
      continue;
    }
    if (star_gi == kNone) return false;
    gi = star_gi;
    pi = ++star_pi;
  }
  while (gi < glob.size() && glob[gi] == "**") ++gi;
  return gi == glob.size();
}

}  // namespace

// The leftmost group (from the first "{" to the first "}" after it) is
// replaced by each of its alternatives in turn and the result expanded again,
// depth first, on a list of pending texts rather than the call stack. Every
// text taken from the list is one step; a pattern that takes more steps, more
// results or more text than the limits is refused, so hostile input can
// neither exhaust the stack nor grow without bound.
zb::Result<std::string> ExpandBraces(std::string_view text) {
  auto too_many = [&] {
    // The refusal names the start of the pattern only: the whole may be large.
    const std::string_view shown = text.substr(0, 200);
    return zb::Fail(zb::Errorf("glob pattern {}{} stands for too many patterns (at most {}, {} KiB in all)",
                               zb::Quote(shown), shown.size() < text.size() ? "..." : "", kMaxBraceExpansions,
                               kMaxBraceBytes / 1024));
  };
  std::vector<std::string> pending{std::string(text)};
  std::string out;
  std::size_t steps = 0, results = 0;
  while (!pending.empty()) {
    // Each expansion removes at least one "{" from the text, so every chain ends, but the number
    // of texts can multiply with each group. The step limit bounds the work even before any result
    // is finished.
    if (++steps > kMaxBraceSteps) return too_many();
    std::string s = std::move(pending.back());
    pending.pop_back();
    const std::size_t open = s.find('{');
    const std::size_t close = open == std::string::npos ? open : s.find('}', open);
    // No "{" at all, or one with no "}" after it: the text has nothing left to expand and is a
    // result as it stands. An unclosed brace stays in it literally.
    if (close == std::string::npos) {
      // The added one is room for the joining comma. It is counted for the first result too, which
      // has none, so the joined text stays within the limit.
      if (++results > kMaxBraceExpansions || out.size() + s.size() + 1 > kMaxBraceBytes) return too_many();
      if (!out.empty()) out += ',';
      out += s;
      continue;
    }
    const std::string_view v = s;
    const std::string_view head = v.substr(0, open), tail = v.substr(close + 1);
    const std::vector<std::string> alts = Split(v.substr(open + 1, close - open - 1), ',');
    // Pushed last to first, so that the first alternative comes out first.
    for (auto alt = alts.rbegin(); alt != alts.rend(); ++alt) {
      std::string next;
      next.reserve(head.size() + alt->size() + tail.size());
      next.append(head).append(*alt).append(tail);
      pending.push_back(std::move(next));
    }
  }
  return out;
}

// Braces are expanded before the split, so commas inside a group do not cut a pattern in two. The
// text around a group is repeated with each alternative: "*.{c,h},x" gives "*.c", "x", "*.h", "x".
// Duplicates are kept; blank pieces are dropped.
zb::Result<std::vector<std::string>> SplitPatterns(std::string_view text) {
  zb::Result<std::string> expanded = ExpandBraces(text);
  if (!expanded) return zb::Fail(expanded.error());
  std::vector<std::string> out;
  for (const std::string& piece : Split(*expanded, ',')) {
    std::string_view t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

PatternPath SplitPatternPath(std::string_view pattern) {
  std::string_view p = TrimSpace(pattern);
  if (p.empty()) return {};
  if (p.size() >= 2 && p.front() == '(' && p.back() == ')') {
    std::string_view inside = p.substr(1, p.size() - 2);
    if (!HasWild(inside)) return {std::string(inside), ""};
    p = inside;
  }
  if (const std::size_t at = p.rfind("/**/"); at != std::string_view::npos && !HasWild(p.substr(0, at))) {
    return {std::string(p.substr(0, at)), std::string(p.substr(at + 1))};
  }
  // A slash at the very start is no split point, so "/etc" stays whole as a pattern, while
  // "src/main.cpp" becomes "src" and "main.cpp".
  if (const std::size_t at = p.rfind('/'); at != std::string_view::npos && at > 0 && !HasWild(p.substr(0, at))) {
    return {std::string(p.substr(0, at)), std::string(p.substr(at + 1))};
  }
  return {"", std::string(p)};
}

// Characters shared with globs, such as "*", "?", "[" and ".", do not count, so "*.cpp" stays a
// glob. A counted repeat such as "a{2,5}" counts as a regular expression, while "{cpp,h}" does
// not.
bool IsRegexPattern(std::string_view pattern) {
  if (pattern.find_first_of("|+\\()$^") != std::string_view::npos) return true;
  static const re2::LazyRE2 kCounted = {R"(\{\d+[,\}]\d*\})"};
  return re2::RE2::PartialMatch(pattern, *kCounted);
}

// Only a whole element ".." counts, with either kind of slash around it; a name such as "a..b"
// passes.
bool PatternContainsParentRef(std::string_view pattern) {
  std::string p(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const std::string& seg : Split(p, '/')) {
    if (seg == "..") return true;
  }
  return false;
}

// Returns false when the walk was stopped, by the visitor or by cancellation, and each level
// passes that up. A folder that cannot be read returns true, so its siblings are still walked.
bool WalkDir(const std::string& dir, int depth, int max_depth, const WalkOptions& o, const WalkVisitor& visit,
             const std::string& root, const GitignoreList& inherited) {
  zb::Result<std::vector<Entry>> entries = ReadDirTypes(dir);
  if (!entries) return true;
  const GitignoreList patterns = WithOwn(inherited, dir, root, o.no_ignore);
  // The part of dir below root, without the slash between them: "/src/a/b" under "/src" gives
  // "a/b". The root "/" is its own separator, so nothing more is skipped there. This relies on dir
  // being root itself or a path that begins with it.
  const std::string base_rel = dir.size() > root.size() ? dir.substr(root.size() + (root == "/" ? 0 : 1)) : "";
  for (const Entry& e : *entries) {
    if (o.cancelled && o.cancelled()) return false;
    const std::string rel = RelJoin(base_rel, e.name);
    if (!o.no_ignore && IsGitignored(patterns, rel, e.is_dir)) continue;
    const std::string abs = JoinPath(dir, e.name);
    if (e.is_dir) {
      if (Skipped(o.skip, e.name) || e.is_link || Fenced(o, abs)) continue;
      // The visitor sees a folder before its contents, and is told of it even when the depth limit
      // keeps the walk from entering it.
      if (!visit(abs, rel, true)) return false;
      if (max_depth == -1 || depth < max_depth) {
        if (!WalkDir(abs, depth + 1, max_depth, o, visit, root, patterns)) return false;
      }
      continue;
    }
    if (!visit(abs, rel, false)) return false;
  }
  return true;
}

// Tries the readings of a pattern in turn: a regular expression for contents, a glob over paths,
// the literal path of an entry, and last a part of a name. The order matters, as a text such as
// "^a*" would otherwise be taken for a glob.
GlobResult GlobPattern(const std::string& search, const std::string& pattern, int max_depth, const WalkOptions& o) {
  if (IsRegexPattern(pattern)) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re2::RE2 re(pattern, opts);
    // An expression that does not compile yields an empty result with no error set, the same as
    // one that matches nothing.
    if (!re.ok()) return {};
    return ContentGlob(search, re, max_depth, o);
  }
  if (PatternContainsParentRef(pattern)) return {};
  if (HasWild(pattern)) {
    std::string p = pattern;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.find('/') == std::string::npos && !p.starts_with("**")) p = "**/" + p;
    return WalkGlob(search, Split(p, '/'), max_depth, o);
  }
  struct stat st {};
  const std::string abs = JoinPath(search, pattern);
  // lstat does not follow a link at the end of the path, so a link whose target is gone still
  // counts as found.
  if (::lstat(abs.c_str(), &st) == 0) {
    if (!o.no_ignore && IsGitignored(LoadGitignorePatterns(search, search), pattern, S_ISDIR(st.st_mode))) return {};
    GlobResult r;
    r.paths.push_back(pattern);
    return r;
  }
  if (pattern.find('/') == std::string::npos && pattern.find('\\') == std::string::npos) {
    // Nothing has exactly this name, so it is taken as part of one: "read" finds
    // "docs/readme.txt". A text with a slash is a path and gets no such second try.
    return WalkGlob(search, {"**", "*" + pattern + "*"}, max_depth, o);
  }
  return {};
}

bool MatchGlobPattern(std::string_view glob, std::string_view path) {
  std::string g(glob), p(path);
  std::replace(g.begin(), g.end(), '\\', '/');
  std::replace(p.begin(), p.end(), '\\', '/');
  // Split would turn an empty text into one empty element. With no elements instead, an empty glob
  // matches just the empty path, and "**" matches it too.
  const std::vector<std::string> gs = g.empty() ? std::vector<std::string>{} : Split(g, '/');
  const std::vector<std::string> ps = p.empty() ? std::vector<std::string>{} : Split(p, '/');
  return MatchGlobParts(gs, ps);
}

bool MatchAnyPattern(std::string_view rel, std::string_view base, const std::vector<std::string>& globs) {
  for (const std::string& g : globs) {
    if (g == "*" || SegmentMatch(g, base)) return true;
    if ((g.find('/') != std::string::npos || g.find("**") != std::string::npos) && MatchGlobPattern(g, rel)) {
      return true;
    }
  }
  return false;
}

// Rewrites a class standing alone in its brackets into a plain set: "[[:digit:]]+" becomes
// "[0-9]+" and "[[:^digit:]]" becomes "[^0-9]". Everything else is copied byte by byte, including
// a class name that is not in the table.
std::string PreprocessPattern(std::string_view pattern, bool word, bool multiline) {
  static const std::pair<std::string_view, std::string_view> kClasses[] = {
      {"alnum", "a-zA-Z0-9"},        {"alpha", "a-zA-Z"},
      {"ascii", "\\x00-\\x7F"},      {"blank", "\\t "},
      {"cntrl", "\\x00-\\x1F\\x7F"}, {"digit", "0-9"},
      {"graph", "\\x21-\\x7E"},      {"lower", "a-z"},
      {"print", "\\x20-\\x7E"},      {"punct", "!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~"},
      {"space", " \\t\\n\\r\\f\\v"}, {"upper", "A-Z"},
      {"word", "a-zA-Z0-9_"},        {"xdigit", "0-9a-fA-F"},
  };
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern.substr(i).starts_with("[[:")) {
      std::size_t j = i + 3;
      const bool negate = j < pattern.size() && pattern[j] == '^';
      if (negate) ++j;
      const std::size_t name_start = j;
      while (j < pattern.size() && pattern[j] >= 'a' && pattern[j] <= 'z') ++j;
      if (j > name_start && pattern.substr(j).starts_with(":]]")) {
        const std::string_view name = pattern.substr(name_start, j - name_start);
        for (const auto& [n, set] : kClasses) {
          if (n != name) continue;
          out += negate ? "[^" : "[";
          out += set;
          out += "]";
          // j stands at the end of the name, so this skips the closing ":]]". The test after the
          // loop uses the same value to tell a replaced class from an unknown name, for which i
          // has not moved.
          i = j + 3;
          break;
        }
        if (i == j + 3) continue;
      }
    }
    out += pattern[i++];
  }
  // The s flag lets "." match a line feed, so one match can span lines.
  if (multiline) out = "(?s:" + out + ")";
  if (word) out = "(?:\\b" + out + "\\b)";
  return out;
}

GrepFileResult GrepFile(const std::string& path, const re2::RE2& re, std::int64_t budget, const GrepOptions& o) {
  GrepFileResult r;
  // Returns with searched still false, which GrepTree treats as a file that adds nothing. A file
  // that was read but had no hits has searched set instead; the difference matters in count mode,
  // where such files are listed.
  if (budget <= 0) return r;
  std::optional<std::string> text = ReadSearchable(path);
  if (!text) return r;
  r.searched = true;
  const std::string_view all = *text;
  if (o.multiline) {
    re2::StringPiece input(all.data(), all.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    while (r.hits < budget && pos <= all.size() && re.Match(input, pos, all.size(), re2::RE2::UNANCHORED, &m, 1)) {
      ++r.hits;
      const std::size_t start = static_cast<std::size_t>(m.data() - all.data());
      if (o.mode != "files" && o.mode != "count") {
        // The line number is one more than the line feeds before the match, so a match spanning
        // several lines is reported under its first.
        r.matches.push_back({1 + std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(start), '\n'),
                             std::string(m.data(), m.size())});
        r.hit_ends.push_back(r.matches.size());
      }
      // Moves on by at least one byte, or an empty match, such as "x*" gives on "abc", would be
      // found at the same place for ever.
      pos = start + std::max<std::size_t>(m.size(), 1);
    }
    return r;
  }
  // One test over the whole text spares the split into lines. The prefilter must match whenever
  // some line would, or hits are lost. It cannot serve an inverted search, where lines that do not
  // match are the hits.
  if (o.prefilter != nullptr && !o.invert &&
      !re2::RE2::PartialMatch(re2::StringPiece(all.data(), all.size()), *o.prefilter)) {
    return r;  // counted as searched, with no hits
  }
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A line feed ends a line rather than starting one, so "a\nb\n" gives two lines and "a\n\nb"
  // three.
  while (start < all.size()) {
    std::size_t lf = all.find('\n', start);
    if (lf == std::string_view::npos) lf = all.size();
    lines.push_back(all.substr(start, lf - start));
    start = lf + 1;
  }
  int before = o.before, after = o.after;
  // The general context counts only when neither side was given; a set before or after leaves the
  // other side at zero.
  if (before == 0 && after == 0 && o.context > 0) before = after = o.context;
  std::int64_t reported = 0;  // lines before this one are reported
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool match = re2::RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), re);
    if (match == o.invert) continue;
    ++r.hits;
    if (o.mode == "count") continue;
    if (o.mode == "files") {
      r.hits = 1;
      return r;
    }
    // Starts after what was already reported, so overlapping contexts do not repeat lines. With
    // one line on each side and hits at indexes 2 and 3, the first hit adds indexes 1 to 3 and the
    // second only 4.
    const std::int64_t from = std::max<std::int64_t>(reported, static_cast<std::int64_t>(i) - before);
    const std::int64_t to =
        std::min<std::int64_t>(static_cast<std::int64_t>(lines.size()) - 1, static_cast<std::int64_t>(i) + after);
    for (std::int64_t k = std::max<std::int64_t>(from, 0); k <= to; ++k) {
      r.matches.push_back({k + 1, std::string(lines[static_cast<std::size_t>(k)])});
    }
    reported = std::max(reported, to + 1);
    // Remembers how many lines were out when this hit was done, so CutToBudget can drop later hits
    // together with their context. A hit whose lines were all reported already records the same
    // size again.
    r.hit_ends.push_back(r.matches.size());
    if (r.hits >= budget) break;
  }
  return r;
}

// Shortens a result to its first hits. With hit_ends 3 and 4 and a budget of 1, the first three
// lines stay. A line-by-line count is left whole, as it carries no lines and may run past the
// budget. In files mode hit_ends is empty, so just the hit number changes.
void CutToBudget(GrepFileResult& r, std::int64_t budget, const GrepOptions& o) {
  if (budget < 1 || r.hits <= budget || (!o.multiline && o.mode == "count")) return;
  r.hits = budget;
  if (static_cast<std::size_t>(budget) <= r.hit_ends.size()) {
    r.matches.resize(r.hit_ends[static_cast<std::size_t>(budget) - 1]);
    r.hit_ends.resize(static_cast<std::size_t>(budget));
  }
}

namespace {

struct GrepCandidate {
  std::uint64_t seq = 0;  // place in the walk
  std::string abs;
  std::string shown;
};

// Gathers the workers' results, which end in any order, and takes them in
// walk order, each cut to the budget left when its turn comes.
class GrepCollector {
 public:
  // Keeps a reference to the options, which must outlive the collector.
  GrepCollector(std::int64_t head, const GrepOptions& g) : head_(head), g_(g) {}

  // What a file may be searched with now: its budget at its turn is never
  // larger, as the total only grows. Read without the lock.
  std::int64_t Budget() const { return head_ - total_.load(std::memory_order_acquire); }
  bool Spent() const { return spent_.load(std::memory_order_acquire); }

  // Results of files by their place in the walk, nullopt for a file that
  // adds nothing. True once the head limit is spent.
  using Done = std::vector<std::pair<std::uint64_t, std::optional<GrepTreeFile>>>;
  bool Put(Done& done) {
    std::lock_guard<std::mutex> lk(mu_);
    if (Spent()) return true;
    for (auto& [seq, file] : done) pending_.emplace(seq, std::move(file));
    done.clear();
    // Results are taken only while the next place in the walk is present. If 0 and 2 have arrived,
    // 2 waits until 1 does, even when 1 turns out to add nothing.
    while (!pending_.empty() && pending_.begin()->first == next_) {
      auto node = pending_.extract(pending_.begin());
      ++next_;
      if (!node.mapped()) continue;
      GrepTreeFile& f = *node.mapped();
      // The worker searched with the budget of an earlier moment, and files before this one may
      // have used some of it since. The cut uses what is left at this file's turn.
      CutToBudget(f.result, head_ - out_.total, g_);
      out_.total += f.result.hits;
      total_.store(out_.total, std::memory_order_release);
      out_.files.push_back(std::move(f));
      if (out_.total >= head_) {
        // Set as soon as the limit is reached, even exactly, without finding out whether more hits
        // would have followed.
        out_.truncated = true;
        spent_.store(true, std::memory_order_release);
        pending_.clear();
        return true;
      }
    }
    return false;
  }

  // Once every task has ended.
  GrepTreeResult Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::move(out_);
  }

 private:
  const std::int64_t head_;
  const GrepOptions& g_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::optional<GrepTreeFile>> pending_;  // guarded by mu_: ended before their turn
  std::uint64_t next_ = 0;                                        // guarded by mu_: the next turn
  GrepTreeResult out_;                                            // guarded by mu_
  std::atomic<std::int64_t> total_{0};                            // out_.total, written under mu_
  std::atomic<bool> spent_{false};
};

// Runs `f` when the scope ends, normally or by a throw.
template <class F>
struct AtExit {
  // Runs inside a destructor, so it must not throw: an exception leaving it would end the program.
  F f;
  ~AtExit() { f(); }
};
// Deduces F from the initialiser, as a lambda's type has no name to write there.
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

GrepTreeResult GrepTree(const std::string& search, const std::vector<std::string>& globs, int depth,
                        const WalkOptions& o, const re2::RE2& re, std::int64_t head, const GrepOptions& g) {
  // Candidates travel in batches: one hand-over per file woke a waiting
  // worker per file, and the wake-ups cost more than searching a small
  // file. The queue still holds at most kGrepQueueCap paths.
  using Batch = std::vector<GrepCandidate>;
  wc::BoundedQueue<Batch> queue(kGrepQueueCap / kGrepBatch);
  GrepCollector collector(head, g);
  wc::WaitGroup running;
  // All tasks are counted before the first one starts, so Wait cannot return while some are still
  // to be launched.
  running.Add(1 + kGrepWorkers);
  const auto cancelled = [&o] { return o.cancelled && o.cancelled(); };

  wc::Go([&] {
    const AtExit done{[&] {
      queue.Close();
      running.Done();
    }};
    std::uint64_t seq = 0;
    Batch batch;
    const auto flush = [&] {
      if (batch.empty()) return true;
      Batch full;
      full.reserve(kGrepBatch);
      // The swap also hands the reserved room to batch, so the next one fills without growing step
      // by step.
      full.swap(batch);
      return !collector.Spent() && queue.Push(std::move(full));
    };
    const auto send = [&](const std::string& abs, const std::string& shown) {
      if (collector.Spent()) return false;
      // Numbers are given only to files that are sent, so they run without gaps. The collector
      // depends on this: a number it never hears of would hold back every later result.
      batch.push_back(GrepCandidate{seq++, abs, shown});
      return batch.size() < kGrepBatch || flush();
    };
    struct stat st {};
    if (::stat(search.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      const std::size_t slash = search.rfind('/');
      const std::string base = slash == std::string::npos ? search : search.substr(slash + 1);
      // A search path that is itself a file is matched and shown by its bare name.
      if (MatchAnyPattern(base, base, globs)) (void)send(search, base);
      (void)flush();
      return;
    }
    // The depth given applies only when the sole glob is "*"; with other globs the whole tree is
    // walked.
    const int max_depth = globs.size() == 1 && globs.front() == "*" && depth > 0 ? depth : -1;
    const bool walked = WalkDir(
        search, 0, max_depth, o,
        [&](const std::string& abs, const std::string& rel, bool is_dir) {
          if (is_dir) return true;
          const std::size_t slash = rel.rfind('/');
          const std::string_view base =
              slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
          return !MatchAnyPattern(rel, base, globs) || send(abs, rel);
        },
        search, o.no_ignore ? GitignoreList{} : LoadGitignorePatterns(search, search));
    // Sends the last, partly filled batch. After a stopped walk it is dropped, as nobody wants
    // more files.
    if (walked) (void)flush();
  });

  for (int w = 0; w < kGrepWorkers; ++w) {
    wc::Go([&] {
      // A worker that ends early (cancelled, or by a throw) closes the queue,
      // so the walk never waits on workers that are gone.
      const AtExit done{[&] {
        queue.Close();
        running.Done();
      }};
      // Files that add nothing are told to the collector together, at the
      // batch's end or with the next file that adds something: one lock
      // per batch where nothing is found, as the head limit waits only on
      // the files that hold hits.
      GrepCollector::Done found;
      while (std::optional<Batch> batch = queue.Pop()) {
        for (GrepCandidate& c : *batch) {
          if (cancelled()) return;
          if (collector.Spent()) break;  // drained: the walk has been told to stop
          const std::int64_t budget = collector.Budget();
          // The total has reached the limit though the flag may not be set yet. Leaving this
          // number unreported holds up nothing, as no later turn will be taken.
          if (budget < 1) continue;
          GrepFileResult r = GrepFile(c.abs, re, budget, g);
          if (!r.searched || (r.hits == 0 && g.mode != "count")) {
            // The file still has to be reported, or the collector would wait for its turn. In
            // count mode a searched file without hits takes the other path and is listed with
            // zero.
            found.emplace_back(c.seq, std::nullopt);
            continue;
          }
          found.emplace_back(c.seq, GrepTreeFile{std::move(c.shown), std::move(r)});
          if (collector.Put(found)) break;
        }
        if (!found.empty() && !collector.Spent()) (void)collector.Put(found);
        // Put returns early, leaving the list as it was, once the limit is spent, so it is emptied
        // here before the next batch.
        found.clear();
        if (collector.Spent()) queue.Close();
      }
    });
  }
  // The tasks hold references to this function's locals and arguments, so it must not return
  // before the last one is done. After a cancelled search the result holds the files whose turn
  // had come by then.
  running.Wait();
  return collector.Take();
}

}  // namespace quillnest::fileops
