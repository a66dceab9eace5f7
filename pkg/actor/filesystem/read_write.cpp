// Reads (text windows, base64 of small files, byte chunks) and writes (new
// text files, bytes). A new text file is created exclusively, so neither an
// existing file nor a link at the path is ever written through; a byte
// write replaces the file through a temporary sibling and a rename, so a
// reader never sees it torn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/fileops/listing.h"
#include "zarvo/base/text.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;
namespace pf = fileops;

namespace {

// Serves the file reads and writes of the service. Each method turns the requested path into a
// checked one before it does its own work on the disk, and wraps failures in the message of its
// call. The two writers take a lock on the resolved path and keep it until they return, so their
// checks, folder creation and write run as one step among callers that lock the same path. Fd
// closes its descriptor on whichever return is taken.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "/a/b.txt" gives "/a"; a bare name gives "", which MakeDirs accepts as nothing to create.
std::string ParentDir(const std::string& path) { return fs::path(path).parent_path().string(); }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding; line breaks are skipped. The error names
// the input byte where decoding failed.
zb::Result<std::string> DecodeBase64(std::string_view text) {
  // Offsets in the error index this copy, after line breaks are dropped: in "QU\nI!" the '!' is
  // reported as byte 3.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // bad == clean.size() means that no fault has been found so far.
  std::size_t bad = clean.size();
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (!IsBase64Char(clean[i]) && clean[i] != '=') {
      bad = i;
      break;
    }
  }
  // With legal characters but an incomplete last group, point at the start of that group: length
  // 10 gives 10 - 2 = 8.
  if (bad == clean.size() && clean.size() % 4 != 0) bad = clean.size() - clean.size() % 4;
  if (bad == clean.size()) {
    if (std::optional<std::string> out = zb::Base64Decode(clean)) return std::move(*out);
    // Characters and length passed, yet the decoder refused, so the first '=' is the best position
    // to name: 2 in a refused "AB=C".
    bad = clean.find('=');
    if (bad == std::string::npos) bad = clean.size();
  }
  return zb::Fail(Text(msg::kWriteB64Invalid, fmt::format(fmt::runtime(msg::kBase64Illegal), bad)));
}

// The write target: a final link is followed to the file it names (whose
// real location the root and data-folder checks already judged), so the
// link stays a link.
std::string WriteTarget(const std::string& path) {
  // lstat, because stat would follow the link and S_ISLNK could never hold.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return RealLocation(path);
  return path;
}

// The permission bits a replaced file keeps; 0644 for a new one.
mode_t KeptMode(const std::string& path) {
  // stat follows links, and the mask drops the file type but keeps setuid, setgid and sticky:
  // 0100755 becomes 0755.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

}  // namespace

// Loads the whole file, splits it into lines, picks a window of 1-based line numbers and only then
// applies the filter inside that window.
Result<domain::FileSystemReadResp> Actor::Service::Read(const wa::PureContextPtr& ctx,
                                                        const domain::FileSystemReadReq& req) {
  std::string path;
  // An empty optional means the caller is no plug-in and takes the ordinary guards below;
  // otherwise it holds the confined path or the refusal, and Confirm plays no part.
  if (std::optional<Result<std::string>> confined = ResolvePluginPath(ctx, kCallRead, req.Path)) {
    if (!*confined) return zb::Fail(confined->error());
    path = std::move(**confined);
  } else {
    path = ResolvePathSearch(req.Path);
    if (Status st = GuardDataFolder(kCallRead, path, req.Path); !st) return zb::Fail(st.error());
    if (Status st = GuardRead(ctx, kCallRead, path, req.Path, req.Confirm); !st) return zb::Fail(st.error());
  }
  if (pf::IsBinaryFile(path)) return zb::Fail(zb::Error(std::string(msg::kReadBinary)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return zb::Fail(Text(msg::kReadNotFound, req.Path));
    return zb::Fail(Wrapped(msg::kReadFailed, SysError("stat", path, err)));
  }
  const auto size = static_cast<std::int64_t>(st.st_size);
  // Only a request without Offset, Limit or Tail is held to this size; setting one of them lets a
  // larger file through, though it is still loaded whole.
  if (size > kReadSizeGuard && req.Offset <= 0 && req.Limit <= 0 && req.Tail <= 0) {
    return zb::Fail(
        Text(msg::kReadTooLarge, size / (1024 * 1024), kReadSizeGuard / (1024 * 1024), pf::CountFileLines(path)));
  }
  zb::Result<std::string> raw = ReadWholeFile(path);
  if (!raw) return zb::Fail(Wrapped(msg::kReadFailed, raw.error()));
  const std::string text = NormalizeLineEndings(*raw);
  raw->clear();
  // These are views into text, so text must stay alive and unchanged while lines is in use.
  std::vector<std::string_view> lines;
  // The <= yields one more, empty element after a final newline, dropped below: "a\nb\n" splits
  // into "a", "b", "" and counts 2 lines; an empty file counts 0.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text.data() + start, nl - start);
    start = nl + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const auto total = static_cast<std::int64_t>(lines.size());
  std::int64_t start = 1;
  if (req.Tail > 0) {
    // Tail takes precedence over Offset. With 10 lines, Tail 3 starts at 8, and Tail 20 is raised
    // to 1.
    start = std::max<std::int64_t>(1, total - req.Tail + 1);
  } else if (req.Offset > 0) {
    start = req.Offset;
  }
  // A start past the end becomes total + 1, so the loop runs zero times: 5 lines and Offset 9 give
  // start 6, end 5 and an empty, successful answer.
  if (start > total) start = total + 1;
  const std::int64_t window = std::min<std::int64_t>(req.Limit > 0 ? req.Limit : kDefaultReadLines, kMaxReadLines);
  const std::int64_t end = std::min(total, start - 1 + window);
  std::unique_ptr<re2::RE2> filter;
  if (!req.Filter.empty()) {
    re2::RE2::Options opts;
    // A bad pattern comes from the request and is returned as an error, so RE2 need not log it
    // too.
    opts.set_log_errors(false);
    filter = std::make_unique<re2::RE2>(req.Filter, opts);
    if (!filter->ok()) return zb::Fail(Text(msg::kReadBadFilter, filter->error()));
  }
  domain::FileSystemReadResp resp;
  std::int32_t kept = 0;
  for (std::int64_t i = start; i <= end; ++i) {
    const std::string_view line = lines[static_cast<std::size_t>(i - 1)];
    // The match is unanchored. A skipped line still uses up its place in the window, so NumLines
    // can be smaller than Limit while matches remain further down.
    if (filter && !re2::RE2::PartialMatch(line, *filter)) continue;
    resp.Content.append(line);
    resp.Content += '\n';
    ++kept;
  }
  resp.TotalLines = static_cast<std::int32_t>(total);
  resp.StartLine = static_cast<std::int32_t>(start);
  resp.NumLines = kept;
  // Tells only of lines after the window; lines before start or dropped by the filter don't set
  // it.
  resp.Truncated = end < total;
  return resp;
}

Result<domain::FileSystemReadBase64Resp> Actor::Service::ReadBase64(const wa::PureContextPtr& ctx,
                                                                    const domain::FileSystemReadBase64Req& req) {
  const std::string path = ResolvePathSearch(req.Path);
  if (Status st = GuardDataFolder(kCallReadBase64, path, req.Path); !st) return zb::Fail(st.error());
  if (Status st = GuardRead(ctx, kCallReadBase64, path, req.Path, req.Confirm); !st) return zb::Fail(st.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zb::Fail(Wrapped(msg::kBase64Failed, SysError("stat", path, errno)));
  const auto size = static_cast<std::int64_t>(st.st_size);
  // Checked before the file is loaded; the encoded answer is about a third larger than the bytes,
  // 4 characters for 3.
  if (size > kBase64Cap) return zb::Fail(Text(msg::kBase64TooLarge, size, kBase64Cap));
  zb::Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes) return zb::Fail(Wrapped(msg::kBase64Failed, bytes.error()));
  domain::FileSystemReadBase64Resp resp;
  resp.Content = zb::Base64Encode(*bytes);
  return resp;
}

Result<domain::FileSystemReadChunkResp> Actor::Service::ReadChunk(const wa::PureContextPtr& ctx,
                                                                  const domain::FileSystemReadChunkReq& req) {
  if (req.Length <= 0) return zb::Fail(Text(msg::kChunkLength, req.Length));
  if (req.Offset < 0) return zb::Fail(Text(msg::kChunkOffset, req.Offset));
  const std::string path = ResolvePathSearch(req.Path);
  if (Status st = GuardDataFolder(kCallReadChunk, path, req.Path); !st) return zb::Fail(st.error());
  if (Status st = GuardRead(ctx, kCallReadChunk, path, req.Path, req.Confirm); !st) return zb::Fail(st.error());
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return zb::Fail(Wrapped(msg::kChunkFailed, SysError("open", path, errno)));
  struct stat st {};
  // fstat on the open descriptor, so the size and the bytes belong to the same file even if the
  // path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return zb::Fail(Wrapped(msg::kChunkStat, SysError("stat", path, errno)));
  domain::FileSystemReadChunkResp resp;
  resp.Offset = req.Offset;
  resp.Total = static_cast<std::int64_t>(st.st_size);
  // Reading at or past the end is no error: the caller gets Total and no data, which lets it stop
  // a chunk loop.
  if (req.Offset >= resp.Total) return resp;
  // For Total 100, Offset 90 and Length 50 at most 10 bytes are wanted; kChunkCap may lower that
  // further.
  const std::int64_t want = std::min<std::int64_t>(resp.Total - req.Offset, std::min(req.Length, kChunkCap));
  std::string data(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  // pread may return less than asked, so it is repeated from the byte reached.
  while (got < data.size()) {
    const ssize_t n =
        ::pread(f.fd, data.data() + got, data.size() - got, static_cast<off_t>(req.Offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(Wrapped(msg::kChunkRead, SysError("read", path, errno)));
    }
    // The file became shorter after fstat; the resize below cuts the unread zero bytes off.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  // Counts raw bytes, not the base64 characters in Data.
  resp.Length = static_cast<std::int32_t>(got);
  resp.Data = zb::Base64Encode(data);
  return resp;
}

Status Actor::Service::Write(const wa::PureContextPtr& ctx, const domain::FileSystemWriteReq& req) {
  if (req.Path.empty()) return zb::Fail(std::string(msg::kWritePathRequired));
  // A plug-in's write stays in its folders whatever Confirm says.
  std::optional<Result<std::string>> confined = ResolvePluginPath(ctx, kCallWrite, req.Path);
  // ResolveChanging runs only for callers that aren't plug-ins. With false, a relative name goes
  // under the default root instead of being searched for in the others.
  Result<std::string> path =
      confined ? std::move(*confined) : ResolveChanging(ctx, kCallWrite, req.Path, req.Confirm, false);
  if (!path) return zb::Fail(path.error());
  auto lock = file_locks.Lock(*path);
  struct stat st {};
  // lstat also finds a dangling link. Testing before MakeDirs means a refused write leaves no new
  // folders.
  if (::lstat(path->c_str(), &st) == 0) return zb::Fail(Text(msg::kWriteExists, req.Path));
  if (Status s = MakeDirs(ParentDir(*path)); !s) return zb::Fail(Wrapped(msg::kWriteMkdir, s.error()));
  // O_EXCL: an existing file, or a link put there meanwhile, is never
  // opened.
  Fd f{::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (f.fd < 0) {
    // The name appeared between the lstat above and this open; the answer is the same as for the
    // earlier test.
    if (errno == EEXIST) return zb::Fail(Text(msg::kWriteExists, req.Path));
    return zb::Fail(Wrapped(msg::kWriteFailed, SysError("open", *path, errno)));
  }
  const std::string content = NormalizeLineEndings(req.Content);
  std::size_t done = 0;
  // write may take only part of the data. Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because unlink may change errno. The partial file is removed, or a retry would be
      // refused as already existing.
      const int err = errno;
      ::unlink(path->c_str());
      return zb::Fail(Wrapped(msg::kWriteFailed, SysError("write", *path, err)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<domain::FileSystemWriteResp> Actor::Service::WriteBase64(const wa::PureContextPtr& ctx,
                                                                const domain::FileSystemWriteBase64Req& req) {
  if (req.Path.empty()) return zb::Fail(std::string(msg::kWriteB64PathRequired));
  // Decoded before the path is touched, so bad content creates no folders and changes no file.
  zb::Result<std::string> bytes = DecodeBase64(req.Content);
  if (!bytes) return zb::Fail(bytes.error());
  // With true, a relative name that exists under one of the roots resolves to that file, so it is
  // the one replaced.
  Result<std::string> path = ResolveChanging(ctx, kCallWriteBase64, req.Path, req.Confirm, true);
  if (!path) return zb::Fail(path.error());
  auto lock = file_locks.Lock(*path);
  if (Status s = MakeDirs(ParentDir(*path)); !s) return zb::Fail(Wrapped(msg::kWriteB64Mkdir, s.error()));
  // The mode is read from the target, the same path that is replaced.
  const std::string target = WriteTarget(*path);
  if (Status s = fileops::ReplaceFile(target, *bytes, KeptMode(target)); !s) {
    return zb::Fail(Wrapped(msg::kWriteB64Failed, s.error()));
  }
  return domain::FileSystemWriteResp{};
}

}  // namespace quillnest::filesystem
