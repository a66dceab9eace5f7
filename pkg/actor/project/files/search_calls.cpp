// The file calls that search: "project.glob" over names (or contents, for
// a regular-expression pattern) and "project.grep" over contents. Both
// resolve their folder for the caller (resolve.cpp), honour the ignore
// layers and stop their walks once their caps are spent.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/search.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/util/path.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::int32_t kDefaultHeadLimit = 250;
constexpr std::int32_t kMaxHeadLimit = 1000;

// Gives the walk a way to ask whether the call has been called off. Without a context the returned
// function is empty, which differs from one that returns false: calling an empty std::function
// throws. The closure holds its own `done` object and keeps no reference to `ctx`.
std::function<bool()> SearchCancelledBy(const wa::PureContextPtr& ctx) {
  if (!ctx) return {};
  return [done = ctx->Done()] { return done.IsSet(); };
}

}  // namespace

// Collects the hits of the including patterns in one set, takes away those of the patterns that
// start with "!", then orders and caps what is left. Walks run relative to the resolved folder, so
// a folder split off the pattern has to be put back in front of each hit.
Result<domain::FileSystemGlobResp> FilesWing::FileGlob(const wa::PureContextPtr& ctx,
                                                       const domain::FileSystemGlobReq& req) {
  std::string path = req.Path;
  std::string text = req.Pattern;
  std::string prefix;
  // A regular expression is normally kept whole, as its slashes and dots need not be path text.
  // One wholly in parentheses is still handed to the splitter.
  const bool wrapped = text.size() >= 2 && text.front() == '(' && text.back() == ')';
  if (path.empty() && !text.empty() && (!fileops::IsRegexPattern(text) || wrapped)) {
    fileops::PatternPath split = fileops::SplitPatternPath(text);
    // A folder that climbs stays in the pattern, which then finds nothing.
    if (fileops::PatternContainsParentRef(split.folder)) split = {"", text};
    text = split.rest;
    if (!split.folder.empty()) {
      path = split.folder;
      prefix = util::NormalizePath(split.folder) + "/";
    }
  }
  const std::string caller = CallerID(ctx);
  // This comes after the split so that a folder written inside the pattern is resolved for the
  // caller just like one given as the path.
  Result<std::string> resolved = core_.ResolveBrowsePathFor(caller, path, ConfirmStands(ctx, req.Confirm));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string search = CleanPath(*resolved);
  const std::string note = core_.WorktreeReadNote(caller, search);
  fileops::WalkOptions o;
  o.skip = fileops::BuildSkipSet(req.Exclude, req.NoIgnore);
  o.no_ignore = req.NoIgnore;
  o.fenced = core_.FencedBelow(search);
  o.cancelled = SearchCancelledBy(ctx);

  std::vector<std::string> include, exclude;
  const std::string norm_path = util::NormalizePath(path);
  Result<std::vector<std::string>> pieces = fileops::SplitPatterns(text);
  if (!pieces) return zb::Fail(pieces.error());
  for (std::string& piece : *pieces) {
    if (!piece.starts_with('!')) {
      include.push_back(std::move(piece));
      continue;
    }
    std::string ex = util::NormalizePath(piece.substr(1));
    if (!path.empty() && (ex + "/").starts_with(norm_path + "/")) {
      ex = ex.size() > norm_path.size() ? ex.substr(norm_path.size() + 1) : std::string();
    }
    exclude.push_back(std::move(ex));
  }
  // A request holding only exclusions needs something to subtract from, so it starts from "*".
  if (include.empty()) include.push_back("*");

  // The set drops a file matched by several patterns and leaves the names sorted, which is the
  // reply's order unless another is asked for.
  std::set<std::string> found;
  bool truncated = false;
  for (const std::string& pattern : include) {
    fileops::GlobResult r = fileops::GlobPattern(search, pattern, req.Maxdepth, o);
    if (r.error) return zb::Fail(WrapError(msg::kGlobFailed, *r.error));
    for (const std::string& p : r.paths) found.insert(prefix + p);
    // A walk that was cut short ends the loop, so the remaining including patterns are not run.
    if (r.truncated) {
      truncated = true;
      break;
    }
  }
  if (!truncated) {
    for (const std::string& pattern : exclude) {
      if (pattern.empty()) continue;
      fileops::GlobResult r = fileops::GlobPattern(search, pattern, req.Maxdepth, o);
      if (r.error) return zb::Fail(WrapError(msg::kGlobFailed, *r.error));
      // The key must carry the same prefix as at insertion, or nothing would be erased.
      for (const std::string& p : r.paths) found.erase(prefix + p);
    }
  }
  std::vector<std::string> out(found.begin(), found.end());
  // Only this exact value changes the order; other values leave the files sorted by name.
  if (req.OrderBy == "-modified") {
    std::vector<std::pair<std::int64_t, std::string>> timed;
    timed.reserve(out.size());
    for (std::string& p : out) {
      // `search` already ends in the folder the prefix names, so the prefix comes off before the
      // two are joined; otherwise "pkg/a.go" would be looked up as pkg/pkg/a.go.
      std::string rel = p.starts_with(prefix) ? p.substr(prefix.size()) : p;
      struct stat st {};
      // A file whose stat fails, for instance one removed since the walk, stays in the reply with
      // time -1 and so sorts behind files dated 1970 or later.
      std::int64_t when = -1;
      if (::stat((search + "/" + rel).c_str(), &st) == 0) {
        when = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      }
      timed.emplace_back(when, std::move(p));
    }
    // Newest first; being stable, the sort keeps files with equal times in name order.
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out.clear();
    for (auto& [when, p] : timed) out.push_back(std::move(p));
  }
  domain::FileSystemGlobResp resp;
  // The cap follows the sort, so with "-modified" the newest of the files found are the ones kept.
  // NumFiles is taken after the cut and counts what is returned, not what was found.
  if (out.size() > fileops::kGlobReplyCap) {
    out.resize(fileops::kGlobReplyCap);
    truncated = true;
  }
  resp.NumFiles = static_cast<std::int32_t>(out.size());
  resp.Files = std::move(out);
  resp.Truncated = truncated;
  resp.Note = note;
  return resp;
}

// Compiles the pattern, lets GrepTree search the files the globs select, and then shapes its
// result into one of three lists: counts, file names or matching lines. Only the list that fits
// the output mode is filled.
Result<domain::FileSystemGrepResp> FilesWing::FileGrep(const wa::PureContextPtr& ctx,
                                                       const domain::FileSystemGrepReq& req) {
  std::string path = req.Path;
  std::string glob_text = req.Glob;
  if (path.empty() && !glob_text.empty()) {
    fileops::PatternPath split = fileops::SplitPatternPath(glob_text);
    if (fileops::PatternContainsParentRef(split.folder)) split = {"", glob_text};
    if (!split.folder.empty()) path = split.folder;
    glob_text = split.rest;
  }
  const std::string caller = CallerID(ctx);
  Result<std::string> resolved = core_.ResolveBrowsePathFor(caller, path, ConfirmStands(ctx, req.Confirm));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string search = CleanPath(*resolved);
  const std::string note = core_.WorktreeReadNote(caller, search);
  fileops::WalkOptions o;
  o.skip = fileops::BuildSkipSet(req.Exclude, req.NoIgnore);
  o.no_ignore = req.NoIgnore;
  o.fenced = core_.FencedBelow(search);
  o.cancelled = SearchCancelledBy(ctx);

  std::string expr = fileops::PreprocessPattern(req.Pattern, req.WordRegexp, req.Multiline);
  // Placed at the very front, the flag covers the whole expression: "(?i)foo|bar" ignores case in
  // both alternatives.
  if (req.IgnoreCase) expr = "(?i)" + expr;
  re2::RE2::Options re_opts;
  // A bad pattern is the caller's mistake and is returned as this call's error, so RE2 need not
  // log it too.
  re_opts.set_log_errors(false);
  const re2::RE2 re(expr, re_opts);
  if (!re.ok()) return zb::Fail(zb::Error(fmt::format(msg::kGrepBadPattern, re.error())));

  std::unique_ptr<re2::RE2> prefilter;
  // With (?m), ^ and $ also match at line breaks, so the expression can be tried on many lines at
  // once: "^b" then matches in "a\nb". An inverted search gets no prefilter, because there lines
  // without a match are the hits. If this form does not compile, the search goes on without it.
  if (!req.Multiline && !req.InvertMatch) {
    prefilter = std::make_unique<re2::RE2>("(?m)" + expr, re_opts);
    if (!prefilter->ok()) prefilter.reset();
  }
  // Zero or a negative limit means the default: 0 gives 250, 40 stays 40 and 5000 becomes 1000.
  const std::int32_t head = req.HeadLimit > 0 ? std::min(req.HeadLimit, kMaxHeadLimit) : kDefaultHeadLimit;
  // Any text other than "count" or "files" takes the last branch below and returns matching lines.
  const std::string mode = req.OutputMode.empty() ? std::string("files") : req.OutputMode;
  Result<std::vector<std::string>> split_globs = fileops::SplitPatterns(glob_text);
  if (!split_globs) return zb::Fail(split_globs.error());
  std::vector<std::string> globs = std::move(*split_globs);
  if (globs.empty()) globs.push_back("*");
  // The options borrow the prefilter as a raw pointer, so its owner must live until GrepTree
  // returns.
  const fileops::GrepOptions g{.mode = mode,
                               .multiline = req.Multiline,
                               .context = req.Context,
                               .before = req.BeforeContext,
                               .after = req.AfterContext,
                               .invert = req.InvertMatch,
                               .prefilter = prefilter.get()};

  fileops::GrepTreeResult found = fileops::GrepTree(search, globs, req.Depth, o, re, head, g);
  domain::FileSystemGrepResp resp;
  for (fileops::GrepTreeFile& f : found.files) {
    fileops::GrepFileResult& r = f.result;
    if (mode == "count") {
      // A line-by-line count lists every file GrepTree returned, zeros included; a multiline count
      // lists only files with a hit.
      if (!req.Multiline || r.hits > 0) {
        resp.Counts.push_back(domain::FileSystemGrepCount{f.file, static_cast<std::int32_t>(r.hits)});
      }
    } else if (mode == "files") {
      if (r.hits > 0) resp.Files.push_back(f.file);
    } else {
      for (fileops::GrepHit& h : r.matches) {
        // The line's text is moved out, so `found` must not be read for its contents after this
        // loop.
        resp.Matches.push_back(
            domain::FileSystemGrepMatch{f.file, static_cast<std::int32_t>(h.line), std::move(h.content)});
      }
    }
  }
  const std::int64_t total = found.total;
  resp.Truncated = found.truncated;

  if (mode == "count") {
    // In this mode the limit only sets the flag; the list of counts is not shortened.
    if (total > head) resp.Truncated = true;
  } else if (mode == "files") {
    // Here the limit applies to the number of files, while in the last branch it applies to
    // matching lines.
    if (resp.Files.size() > static_cast<std::size_t>(head)) {
      resp.Files.resize(static_cast<std::size_t>(head));
      resp.Truncated = true;
    }
  } else if (resp.Matches.size() > static_cast<std::size_t>(head)) {
    resp.Matches.resize(static_cast<std::size_t>(head));
    resp.Truncated = true;
  }
  // Taken from GrepTree's total rather than the length of a list: a total of 300 with a limit of
  // 250 reports 250. Taking the minimum in 64 bits first keeps the narrowing cast in range.
  resp.NumMatches = static_cast<std::int32_t>(std::min<std::int64_t>(total, head));
  resp.OutputMode = mode;
  resp.Note = note;
  return resp;
}

void FilesWing::AppendSearchHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  // Built once and copied into both rows, so the two calls describe these parameters alike.
  const wa::ParamDesc no_ignore{
      "no_ignore",
      "If true, bypass ALL ignore layers (.gitignore, default skip dirs like node_modules/.git/build/vendor, and "
      "exclude). Default false."};
  const wa::ParamDesc exclude{"exclude",
                              "Comma-separated directory names to additionally skip; bypassed when no_ignore=true."};
  out.push_back(
      {kCallGlob,
       [this](const PureContextPtr& c, domain::FileSystemGlobReq r) { return FileGlob(c, r); },
       {wa::WithDescription("Find files by glob pattern (e.g. **/*.go). Skips node_modules, .git, vendor, dist, build "
                            "and .gitignored entries by default. Set no_ignore=true to bypass all ignore layers."),
        wa::WithParams({{"pattern",
                         "Glob pattern, optionally prefixed with a literal path (e.g. pkg/**/*.go). Regex patterns "
                         "supported when they contain |+\\()$^."},
                        {"path", "Root directory to search; relative to project root. Empty = project root."},
                        {"maxdepth", "Maximum directory depth to descend."},
                        no_ignore,
                        exclude})}});
  out.push_back(
      {kCallGrep,
       [this](const PureContextPtr& c, domain::FileSystemGrepReq r) { return FileGrep(c, r); },
       {wa::WithDescription(
            "Search file contents with a regular expression (RE2 syntax: Perl-style classes and repetitions, no "
            "back-references or look-around). Returns matching file paths by default; use output_mode=content for "
            "lines or output_mode=count for per-file counts. An empty result is a successful search with no "
            "matches. Errors are prefixed with project.grep; invalid pattern means the regex could not be compiled. "
            "Skips node_modules, .git, vendor, dist, build and .gitignored entries by default; set no_ignore=true to "
            "bypass all ignore layers."),
        wa::WithParams({{"pattern", "Regex pattern to search for."},
                        {"path", "Root directory to search; relative to project root. Empty = project root."},
                        {"output_mode", "files | content | count. Default files."},
                        {"glob", "Glob filter for which files to search (e.g. *.go)."},
                        no_ignore,
                        exclude})}});
}

}  // namespace quillnest::project
