// The two searches: "filesystem.glob" (files by pattern, newest first) and
// "filesystem.grep" (lines by regular expression, in three output forms).
// Both walk in lexical order, never enter links to folders, pass the data
// folder over and stop when the actor does. The content search opens
// regular files only: a named pipe would block its open for ever, and
// devices and sockets hold no text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/filesystem/glob.h"
#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/util/path.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::int32_t kDefaultHeadLimit = 250;
constexpr std::int32_t kMaxHeadLimit = 1000;
constexpr std::int64_t kGrepSizeLimit = 2 * 1024 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr auto kReportTimeout = std::chrono::seconds(15);

// Folders the content search never enters (a search folder chosen by name
// is still searched).
bool GrepSkipped(std::string_view name) {
  return name == "node_modules" || name == ".git" || name == ".svn" || name == "__pycache__" || name == ".hg" ||
         name == "vendor";
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The bytes of a regular file of at most kGrepSizeLimit bytes; nullopt for
// anything else. The open does not wait on a pipe swapped in meanwhile.
std::optional<std::string> ReadRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepSizeLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The lines as a line scanner gives them: a final line without a break
// counts, "\r" before a break is dropped, and a line that does not fit in
// kMaxLine bytes with its break ends the file.
std::vector<std::string_view> ScanLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - start + (nl == std::string_view::npos ? 0 : 1) > kMaxLine) break;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string BaseName(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

struct Grep {
  const re2::RE2& re;
  // The expression in multi-line mode, tried once on a whole text without
  // carriage returns: where it finds nothing, no line matches. Null when
  // the pattern could tell a text from a line (\A, \z, flag groups).
  const re2::RE2* prefilter;
  const std::vector<GlobMatcher>* glob;  // null: no filter
  // The caller's roots, which a linked file must lie in to be read; null
  // when nothing bounds the caller.
  const std::vector<std::string>* bounds;
  bool invert;
  std::int32_t limit;
  std::vector<domain::FileSystemGrepMatch> matches;
  std::vector<std::pair<std::string, std::int32_t>> counts;  // files in search order
  bool truncated = false;
  bool glob_seen = false;

  void File(const std::string& abs, const std::string& rel) {
    if (glob && !MatchGrepGlob(*glob, rel, BaseName(abs))) return;
    glob_seen = true;
    if (bounds && IsLink(abs) && !WithinAny(abs, *bounds)) return;
    std::optional<std::string> text = ReadRegular(abs);
    if (!text) return;
    if (prefilter && !invert && text->find('\r') == std::string::npos && !re2::RE2::PartialMatch(*text, *prefilter)) {
      return;
    }
    std::int32_t count = 0;
    std::int32_t number = 0;
    std::string normalised;
    for (std::string_view raw : ScanLines(*text)) {
      ++number;
      std::string_view line = raw;
      if (raw.find('\r') != std::string_view::npos) {
        normalised = NormalizeLineEndings(raw);
        line = normalised;
      }
      if (re2::RE2::PartialMatch(line, re) == invert) continue;
      matches.push_back({rel, number, std::string(line)});
      ++count;
      if (static_cast<std::int32_t>(matches.size()) >= limit) {
        truncated = true;
        break;
      }
    }
    if (count > 0) counts.emplace_back(rel, count);
  }
};

// Every entry below `dir` in lexical order, depth first; skipped and link
// folders and the fence are not entered. False when the actor stopped.
bool Walk(const std::string& dir, const std::string& rel, const std::string& real, const std::string& fence,
          const wa::PureContextPtr& ctx, Grep& g) {
  if (ctx && ctx->Done().IsSet()) return false;
  const Folder folder(dir);
  if (!folder.ok()) return true;
  for (const Folder::Entry& e : folder.entries()) {
    if (g.truncated) return true;
    const std::string abs = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      if (GrepSkipped(e.name)) continue;
      const std::string child_real = real == "/" ? "/" + e.name : real + "/" + e.name;
      if (!fence.empty() && child_real == fence) continue;
      if (!Walk(abs, r, child_real, fence, ctx, g)) return false;
      continue;
    }
    g.File(abs, r);
  }
  return true;
}

// The context windows of each selected line, read again from its file;
// neighbouring windows are not merged.
std::vector<domain::FileSystemGrepMatch> ApplyContextBA(const std::vector<domain::FileSystemGrepMatch>& selected,
                                                        const std::string& dir, bool single_file, int before,
                                                        int after) {
  std::vector<domain::FileSystemGrepMatch> out;
  std::map<std::string, std::optional<std::string>> texts;
  for (const domain::FileSystemGrepMatch& m : selected) {
    const std::string path = single_file ? dir : dir + "/" + m.File;
    auto it = texts.find(path);
    if (it == texts.end()) it = texts.emplace(path, ReadRegular(path)).first;
    if (!it->second) {
      out.push_back(m);
      continue;
    }
    const std::vector<std::string_view> lines = ScanLines(*it->second);
    const std::int64_t from = std::max<std::int64_t>(1, m.Line - before), to = m.Line + after;
    for (std::int64_t n = from; n <= to && n <= static_cast<std::int64_t>(lines.size()); ++n) {
      out.push_back({m.File, static_cast<std::int32_t>(n), std::string(lines[static_cast<std::size_t>(n - 1)])});
    }
  }
  return out;
}

// Tells the diagnostics service of a search that found nothing, without
// waiting for its answer.
void ReportEmptyGrep(const wa::PureContextPtr& ctx, std::string_view pattern, std::string_view path) {
  if (!ctx) return;
  wa::RefPtr oracle = ctx->LookupService("oracle");
  if (!oracle) return;
  domain::OracleReportDiagnosticReq req;
  req.Severity = "info";
  req.Source = "filesystem";
  req.Message = fmt::format("grep {} in {}: no matches", zb::Quote(pattern), path);
  req.CallableID = std::string(kCallGrep);
  // The time limit ends the call on its own; cancelling it here would drop
  // the report before it is delivered.
  auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kReportTimeout);
  (void)cancel;
  zb::Result<wa::CallPtr> call = oracle->Invoke(deadline, "oracle.report_diagnostic", req);
  if (call && *call) (void)(*call)->Close();
}

}  // namespace

Result<domain::FileSystemGlobResp> Actor::Service::Glob(const wa::PureContextPtr& ctx,
                                                        const domain::FileSystemGlobReq& req) {
  if (req.Pattern.empty()) return zb::Fail(std::string(msg::kGlobPatternRequired));
  std::string path = req.Path, pattern = req.Pattern;
  if (path.empty()) {
    auto [folder, rest] = SplitPatternPath(pattern);
    if (!folder.empty()) {
      path = std::move(folder);
      pattern = std::move(rest);
    }
  }
  GlobSearch s;
  s.dir = ResolvePath(path);
  if (Status st = GuardDataFolder(kCallGlob, s.dir, path); !st) return zb::Fail(st.error());
  if (Status st = GuardRead(ctx, kCallGlob, s.dir, path, req.Confirm); !st) return zb::Fail(st.error());
  s.pattern = std::move(pattern);
  s.max_depth = req.Maxdepth;
  s.exclude = req.Exclude;
  s.fence = RealDataFolder();
  if (ctx) s.done = ctx->Done();
  zb::Result<std::vector<GlobHit>> found = DoublestarGlob(s);
  if (!found) return zb::Fail(Wrapped(msg::kGlobFailed, found.error()));
  // Newest first, equal times by path; entries that could not be examined
  // last, by path.
  std::sort(found->begin(), found->end(), [](const GlobHit& a, const GlobHit& b) {
    if (a.known != b.known) return a.known;
    if (a.known && (a.mtime.tv_sec != b.mtime.tv_sec || a.mtime.tv_nsec != b.mtime.tv_nsec)) {
      return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
    }
    return a.rel < b.rel;
  });
  domain::FileSystemGlobResp resp;
  resp.Files.reserve(found->size());
  for (GlobHit& h : *found) resp.Files.push_back(std::move(h.rel));
  resp.NumFiles = static_cast<std::int32_t>(resp.Files.size());
  return resp;
}

Result<domain::FileSystemGrepResp> Actor::Service::GrepFiles(const wa::PureContextPtr& ctx,
                                                             const domain::FileSystemGrepReq& req) {
  if (req.Pattern.empty()) return zb::Fail(std::string(msg::kGrepPatternRequired));
  std::string path = req.Path, glob_text = req.Glob;
  if (path.empty() && !glob_text.empty()) {
    auto [folder, rest] = SplitPatternPath(glob_text);
    if (!folder.empty()) {
      path = std::move(folder);
      glob_text = std::move(rest);
    }
  }
  const std::string search = ResolvePath(path);
  if (Status st = GuardDataFolder(kCallGrep, search, path); !st) return zb::Fail(st.error());
  // The roots bound what the search reads as well as where it starts: a
  // link to a file outside them is passed over.
  const std::optional<std::vector<std::string>> bounds = ReadBounds(ctx, req.Confirm);
  if (bounds && !WithinAny(search, *bounds)) {
    return zb::Fail(OutsideCallerRoots(kCallGrep, path.empty() ? search : path, *bounds));
  }
  const std::string mode = req.OutputMode.empty() ? std::string("files") : req.OutputMode;
  std::string expr;
  if (req.IgnoreCase) expr += "(?i)";
  if (req.Multiline) expr += "(?s)";
  expr += PreprocessPattern(req.Pattern, req.WordRegexp);
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  const re2::RE2 re(expr, opts);
  if (!re.ok()) return zb::Fail(Text(msg::kGrepBadPattern, re.error()));
  std::vector<GlobMatcher> matchers;
  if (!glob_text.empty()) {
    zb::Result<std::vector<GlobMatcher>> compiled = CompileGlobPatterns(glob_text);
    if (!compiled) return zb::Fail(Wrapped(msg::kGrepFailed, compiled.error()));
    matchers = std::move(*compiled);
  }
  std::unique_ptr<re2::RE2> prefilter;
  if (req.Pattern.find("(?") == std::string::npos && req.Pattern.find("\\A") == std::string::npos &&
      req.Pattern.find("\\z") == std::string::npos) {
    prefilter = std::make_unique<re2::RE2>("(?m)" + expr, opts);
    if (!prefilter->ok()) prefilter.reset();
  }
  std::int32_t limit = req.HeadLimit <= 0 ? kDefaultHeadLimit : std::min(req.HeadLimit, kMaxHeadLimit);
  struct stat st {};
  if (::stat(search.c_str(), &st) != 0) {
    return zb::Fail(Wrapped(msg::kGrepFailed, SysError("stat", search, errno)));
  }
  Grep g{re,
         prefilter.get(),
         glob_text.empty() ? nullptr : &matchers,
         bounds ? &*bounds : nullptr,
         req.InvertMatch,
         limit,
         {},
         {},
         false,
         false};
  const bool single = !S_ISDIR(st.st_mode);
  if (single) {
    g.File(search, ".");
  } else if (!Walk(search, "", RealLocation(search), RealDataFolder(), ctx, g)) {
    return zb::Fail(Text(msg::kGrepFailed, msg::kWalkCancelled));
  }
  if (!glob_text.empty() && !g.glob_seen) return zb::Fail(Text(msg::kGrepNoGlobMatch, zb::Quote(req.Glob)));
  if (g.matches.empty() && !req.InvertMatch) ReportEmptyGrep(ctx, req.Pattern, search);
  domain::FileSystemGrepResp resp;
  resp.OutputMode = mode;
  resp.Truncated = g.truncated;
  if (mode == "count") {
    for (auto& [file, count] : g.counts) resp.Counts.push_back({file, count});
    resp.NumMatches = static_cast<std::int32_t>(g.matches.size());
  } else if (mode == "files") {
    for (auto& [file, count] : g.counts) resp.Files.push_back(file);
    std::sort(resp.Files.begin(), resp.Files.end());
    resp.NumMatches = static_cast<std::int32_t>(g.matches.size());
  } else {
    const int before = req.Context > 0 ? req.Context : req.BeforeContext;
    const int after = req.Context > 0 ? req.Context : req.AfterContext;
    resp.Matches =
        before > 0 || after > 0 ? ApplyContextBA(g.matches, search, single, before, after) : std::move(g.matches);
    resp.NumMatches = static_cast<std::int32_t>(resp.Matches.size());
  }
  return resp;
}

}  // namespace quillnest::filesystem
