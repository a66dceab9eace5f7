// The file calls that only look: listing, line reads, base64 reads and byte
// chunks. Each resolves its path for the caller first (resolve.cpp) and
// carries the worktree note when a bound caller reads outside its worktree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/listing.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Applies only to a FileRead that asks for the whole file; a read with an offset, limit or tail
// passes whatever the file's size.
constexpr std::int64_t kReadSizeGuard = 10 * 1024 * 1024;
// Counted in raw bytes and inclusive: a file of exactly 16777216 bytes is still served, one of
// 16777217 is refused.
constexpr std::int64_t kBase64Cap = 16 * 1024 * 1024;
// The most raw bytes one chunk call returns. A longer request is shortened, not refused, so
// callers must advance by the Length they get back and not by the one they asked for.
constexpr std::int32_t kChunkCap = 512 * 1024;

std::string Caller(const wa::PureContextPtr& ctx) { return CallerID(ctx); }

// Takes the error number by value, so the caller's errno is read before the formatting here can
// disturb it.
zb::Error Errno(std::string_view what, const std::string& path, int err) {
  return zb::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Without a context the result is an empty function, which must be tested before it is called.
// Otherwise the lambda keeps its own copy of the done token and holds no reference to ctx.
std::function<bool()> CancelledBy(const wa::PureContextPtr& ctx) {
  if (!ctx) return {};
  return [done = ctx->Done()] { return done.IsSet(); };
}

// Closes the descriptor on every return path and tolerates the -1 of a failed open. Don't copy
// one: each copy would close the same descriptor.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> FilesWing::FileList(const wa::PureContextPtr& ctx, const domain::FileSystemListReq& req) {
  const std::string caller = Caller(ctx);
  // Confirm is not taken at face value: ConfirmStands weighs it against who is calling, so an
  // agent's confirmed path outside the roots resolves while a viewer's is still refused.
  // ProgramCaller widens the reach of the program's own services to the active worktrees.
  Result<std::string> dir =
      core_.ResolveBrowsePathFor(caller, req.Path, ConfirmStands(ctx, req.Confirm), ProgramCaller(ctx));
  if (!dir) return zb::Fail(dir.error());
  // Judged on the resolved folder, not on the path as asked, so a link that leads out of the
  // worktree is noticed too.
  const std::string note = core_.WorktreeReadNote(caller, *dir);
  fileops::ListOptions o;
  o.depth = req.Depth;
  o.all = req.All;
  o.detail = req.Detail;
  o.no_ignore = req.NoIgnore;
  o.skip = fileops::BuildSkipSet(req.Exclude, req.NoIgnore);
  // Keeps a walk that starts above a closed folder, such as the data folder, from showing or
  // entering it; resolving the start path alone would not cover what lies below.
  o.fenced = core_.FencedBelow(*dir);
  o.cancelled = CancelledBy(ctx);
  Result<std::string> text = fileops::ListDir(*dir, o);
  if (!text) return zb::Fail(WrapError(msg::kListFailed, text.error()));
  // The reply is a bare string with no field for the note, so it follows the listing after a blank
  // line.
  if (!note.empty()) *text += "\n\n" + note;
  return text;
}

Result<domain::FileSystemReadResp> FilesWing::FileRead(const wa::PureContextPtr& ctx,
                                                       const domain::FileSystemReadReq& req) {
  const std::string caller = Caller(ctx);
  Result<std::string> resolved =
      core_.ResolveBrowsePathFor(caller, req.Path, ConfirmStands(ctx, req.Confirm), ProgramCaller(ctx));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  // Comes before the window is looked at, so offset, limit or tail don't get a binary file
  // through.
  if (fileops::IsBinaryFile(path)) return zb::Fail(zb::Error(std::string(msg::kReadBinary)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR means a parent in the path is a plain file, which to the caller is just as much "not
    // found". The message repeats the path as asked, not the resolved one.
    if (err == ENOENT || err == ENOTDIR) return zb::Fail(zb::Error(fmt::format(msg::kReadNotFound, req.Path)));
    return zb::Fail(WrapError(msg::kReadFailed, Errno("stat", path, err)));
  }
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  // A filter alone doesn't lift the guard, since it still scans the whole file. A 12 MiB file is
  // refused when no window is given, but served with Limit = 100 or Tail = 1.
  if (size > kReadSizeGuard && req.Offset <= 0 && req.Limit <= 0 && req.Tail <= 0) {
    return zb::Fail(zb::Error(fmt::format(msg::kReadTooLarge, size / (1024 * 1024), kReadSizeGuard / (1024 * 1024),
                                          fileops::CountFileLines(path))));
  }
  std::unique_ptr<re2::RE2> filter;
  if (!req.Filter.empty()) {
    re2::RE2::Options opts;
    // The pattern is the caller's input; a bad one is reported in the reply below, so RE2 need not
    // log it as well.
    opts.set_log_errors(false);
    filter = std::make_unique<re2::RE2>(req.Filter, opts);
    if (!filter->ok()) {
      return zb::Fail(zb::Error(fmt::format(msg::kReadBadFilter, filter->error())));
    }
  }
  std::function<bool(std::string_view)> keep;
  // Matches anywhere in the line unless the pattern anchors itself. The lambda refers to filter,
  // which therefore has to live until ReadLines returns; with no filter, keep stays empty.
  if (filter) keep = [&](std::string_view line) { return re2::RE2::PartialMatch(line, *filter); };
  Result<fileops::ReadResult> r = fileops::ReadLines(
      path, fileops::ReadWindow{.offset = req.Offset, .limit = req.Limit, .tail = req.Tail}, keep, line_counts_.get());
  if (!r) return zb::Fail(WrapError(msg::kReadFailed, r.error()));
  domain::FileSystemReadResp resp;
  resp.Content = std::move(r->content);
  resp.TotalLines = static_cast<std::int32_t>(r->total_lines);
  resp.StartLine = static_cast<std::int32_t>(r->start_line);
  resp.NumLines = static_cast<std::int32_t>(r->num_lines);
  resp.Truncated = r->truncated;
  resp.Note = core_.WorktreeReadNote(caller, path);
  return resp;
}

Result<domain::FileSystemReadBase64Resp> FilesWing::FileReadBase64(const wa::PureContextPtr& ctx,
                                                                   const domain::FileSystemReadBase64Req& req) {
  const std::string caller = Caller(ctx);
  Result<std::string> resolved =
      core_.ResolveBrowsePathFor(caller, req.Path, ConfirmStands(ctx, req.Confirm), ProgramCaller(ctx));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zb::Fail(WrapError(msg::kBase64Failed, Errno("stat", path, errno)));
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  // Checked before the read, so an oversized file is never loaded. At the cap the reply already
  // holds 22369624 base64 characters.
  if (size > kBase64Cap) return zb::Fail(zb::Error(fmt::format(msg::kBase64TooLarge, size, kBase64Cap)));
  Result<std::optional<std::string>> bytes = ReadOptionalFile(path);
  if (!bytes) return zb::Fail(WrapError(msg::kBase64Failed, bytes.error()));
  // An empty optional means the file was not there to read although stat had just found it; it is
  // reported as a missing file.
  if (!*bytes) return zb::Fail(WrapError(msg::kBase64Failed, Errno("open", path, ENOENT)));
  return domain::FileSystemReadBase64Resp{zb::Base64Encode(**bytes), core_.WorktreeReadNote(caller, path)};
}

Result<domain::FileSystemReadChunkResp> FilesWing::FileReadChunk(const wa::PureContextPtr& ctx,
                                                                 const domain::FileSystemReadChunkReq& req) {
  // Both arguments are checked before the path is resolved, so a caller with a stale worktree
  // binding who sends length 0 hears about the length first.
  if (req.Length <= 0) return zb::Fail(zb::Error(fmt::format(msg::kChunkLength, req.Length)));
  if (req.Offset < 0) return zb::Fail(zb::Error(fmt::format(msg::kChunkOffset, req.Offset)));
  const std::string caller = Caller(ctx);
  Result<std::string> resolved =
      core_.ResolveBrowsePathFor(caller, req.Path, ConfirmStands(ctx, req.Confirm), ProgramCaller(ctx));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return zb::Fail(WrapError(msg::kChunkFailed, Errno("open", path, errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return zb::Fail(WrapError(msg::kChunkStat, Errno("stat", path, errno)));
  domain::FileSystemReadChunkResp resp;
  resp.Offset = req.Offset;
  resp.Total = static_cast<std::int64_t>(st.st_size);
  resp.Note = core_.WorktreeReadNote(caller, path);
  // Reading at or past the end is no error: offset 600 of a 600-byte file gives Length 0, empty
  // Data and Total 600, which tells a paging caller to stop.
  if (req.Offset >= resp.Total) return resp;
  // Above zero thanks to the checks before it. For a 16 MiB file, offset 10 and length 1000000, it
  // is the least of 16777206, 1000000 and 524288, so 524288.
  const std::int64_t want = std::min<std::int64_t>(resp.Total - req.Offset, std::min(req.Length, kChunkCap));
  std::string data(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  // pread may deliver less than asked, so each round continues behind the bytes already held.
  while (got < data.size()) {
    const ssize_t n =
        ::pread(f.fd, data.data() + got, data.size() - got, static_cast<off_t>(req.Offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(WrapError(msg::kChunkRead, Errno("read", path, errno)));
    }
    // The file shrank after fstat; without this stop the loop would never end.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes left over from a short read, which would otherwise be encoded as file
  // content.
  data.resize(got);
  // Counts raw bytes, not base64 characters, so Offset + Length is where the next chunk starts.
  resp.Length = static_cast<std::int32_t>(got);
  resp.Data = zb::Base64Encode(data);
  return resp;
}

}  // namespace quillnest::project

namespace quillnest::project {

// The handlers capture this, so the wing must outlive the registrations it adds to out.
void FilesWing::AppendFileHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  out.push_back(
      {kCallList,
       [this](const PureContextPtr& c, domain::FileSystemListReq r) { return FileList(c, r); },
       {wa::WithDescription(
            "List directory contents as plain text (one entry per line, directories end with /). Depth controls how "
            "many levels to descend: 0 or omit for current directory only, 1 for one level, 2 for two levels, -1 for "
            "full recursion. Skips node_modules, .git, vendor, dist, build. Hidden entries (names starting with '.') "
            "are omitted by default. With detail=true each line appends mtime (YYYY-MM-DD HH:MM:SS \u00b1HH:MM) and, "
            "for files, Size:N."),
        wa::WithParams(
            {{"path", "Directory to list. Relative paths resolve against the project root."},
             {"depth",
              "Levels to descend: 0/omit=current dir only, 1=one level, 2=two levels, -1=full recursion (capped at "
              "5000 entries)."},
             {"exclude", "Comma-separated directory names to additionally skip; bypassed when no_ignore=true."},
             {"no_ignore",
              "If true, bypass ALL ignore layers (.gitignore, default skip dirs like node_modules/.git/build/vendor, "
              "and exclude). Default false."},
             {"all", "If true, include hidden entries whose names start with '.'. Default false."},
             {"detail",
              "If true, each line carries mtime (YYYY-MM-DD HH:MM:SS \u00b1HH:MM) and Size:N for files (parse the "
              "fixed tail right-anchored; names may contain spaces). Default false."}})}});
  out.push_back(
      {kCallRead,
       [this](const PureContextPtr& c, domain::FileSystemReadReq r) { return FileRead(c, r); },
       {wa::WithDescription("Read a file with optional line offset/limit, tail (last N lines), and an in-file regex "
                            "filter. Prefer it over shell cat; use offset/limit or tail for large files."),
        wa::WithParams(
            {{"path", "File path to read."},
             {"offset",
              "Line number to start reading from (1-based, matching StartLine in the response). Omit or use 1 to read "
              "from the beginning. For pagination, set offset = previous StartLine + NumLines."},
             {"limit", "Maximum number of lines to read."},
             {"tail", "Read the last N lines instead of from the start."},
             {"filter", "Regular expression to filter lines. Only matching lines are returned."}})}});
  out.push_back({kCallReadBase64,
                 [this](const PureContextPtr& c, domain::FileSystemReadBase64Req r) { return FileReadBase64(c, r); },
                 {}});
  out.push_back({kCallReadChunk,
                 [this](const PureContextPtr& c, domain::FileSystemReadChunkReq r) { return FileReadChunk(c, r); },
                 {}});
}

}  // namespace quillnest::project
