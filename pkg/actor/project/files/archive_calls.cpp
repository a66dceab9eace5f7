// The archive transfer: "project.archive_export" packs a file or a folder
// tree into a gzip-compressed tar stream carried as base64, and
// "project.archive_import" unpacks one into a folder of the project without
// ever changing or deleting anything that exists (a safe merge). Both keep
// the compressed bytes in a temporary file of the system's temporary folder
// that has no name from the moment it is made, so nothing of it outlives
// the call, not even a kill.
//
// An import lands whole or not at all: it is extracted into a staged folder
// inside the target (a name of the program's own, with its writer, see
// fileops/own_temp.h), checked entry by entry against what the target holds,
// then recorded, marked as moving in with one rename and moved in. A kill
// while it is extracted leaves the target as it was, and the next start
// removes the staged folder; a kill while it moves in is taken back by the
// next start, entry by entry from the record, since its caller was never
// told it landed and will try it again.
//
// The import creates every folder and file relative to an open handle of
// its parent and never through a link: an entry whose way down meets a link
// fails, so no archive can write outside its target, even one racing with
// someone who plants a link.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/archive_entry.h"
#include "pkg/fileops/archive_pack.h"
#include "pkg/fileops/own_temp.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/archive/tar_writer.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxCompressed = fileops::kArchiveMaxCompressed;
constexpr std::int64_t kMaxUncompressed = fileops::kArchiveMaxUncompressed;
constexpr std::int64_t kMaxArchiveEntries = fileops::kArchiveMaxEntries;
constexpr int kTempAttempts = 3;
constexpr std::size_t kCopyChunk = 1 << 20;

zb::Error SysError(std::string_view op, const std::string& path, int err) {
  return zb::Errorf("{} {}: {}", op, path, std::strerror(err));
}

zb::Error Wrapped(std::string_view format, const zb::Error& cause) { return WrapError(format, cause); }

template <class... Args>
zb::Error Text(fmt::format_string<Args...> f, Args&&... args) {
  return zb::Error(fmt::format(f, std::forward<Args>(args)...));
}

// An open temporary file without a name (removed as soon as it is made),
// closed with its owner; `path` is only what errors name.
class TransferTemp {
 public:
  TransferTemp(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TransferTemp(TransferTemp&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  TransferTemp& operator=(TransferTemp&&) = delete;
  ~TransferTemp() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

fs::path TransferTempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir;
}

std::string TransferTempName() {
  return (TransferTempDir() / fmt::format("{}{}{}", msg::kTempPrefix, zarvo::identity::NewUUID(), msg::kTempSuffix))
      .string();
}

zb::Result<TransferTemp> NewTransferTempFile() {
  // A file made without a name has none to leave behind at any moment.
  const std::string dir = TransferTempDir().string();
  if (const int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600); fd >= 0) {
    return TransferTemp(fd, dir);
  }
  // A file system without unnamed files: the name goes right after the
  // create.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = TransferTempName();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Only the descriptor is used: without its name the file goes with
      // the process, however it ends.
      ::unlink(name.c_str());
      return TransferTemp(fd, std::move(name));
    }
    if (errno != EEXIST) return zb::Fail(SysError("open", name, errno));
  }
  return zb::Fail(zb::Error(std::string(msg::kTempNotUnique)));
}

zb::Status WriteAllTo(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string LastElement(const std::string& path) {
  const std::string cleaned = CleanPath(path);
  if (cleaned == "/") return "/";
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// Go's base64 error: the offset of the first byte that cannot be part of
// padded standard base64.
std::size_t IllegalBase64Offset(std::string_view text) {
  auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || alphabet(c)) continue;
    if (c != '=') return i;
    break;
  }
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] != '=' && text[j] != '\r' && text[j] != '\n') return j;
  }
  return text.size();
}

// The type byte a tar header gives the entry, as far as it can be told.
int TypeByte(struct archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> SplitSlash(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Why the way down to an entry failed.
enum class DownFailure { kNone, kLink, kOther };
struct Down {
  Fd dir;
  DownFailure failure = DownFailure::kNone;
  zb::Error error{""};
};

// Opens the folders `parts` below `base`, one handle at a time and never
// through a link, making the missing ones with `mode`.
Down OpenDown(int base, const std::vector<std::string>& parts, std::size_t count, mode_t mode,
              const std::string& target) {
  Down d;
  d.dir = Fd(::dup(base));
  std::string reached = target;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    reached += "/" + part;
    struct stat st {};
    if (::fstatat(d.dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return {Fd(), DownFailure::kOther, SysError("stat", reached, errno)};
      if (::mkdirat(d.dir.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
        return {Fd(), DownFailure::kOther, SysError("mkdir", reached, errno)};
      }
    } else if (S_ISLNK(st.st_mode)) {
      return {Fd(), DownFailure::kLink, zb::Error("")};
    } else if (!S_ISDIR(st.st_mode)) {
      return {Fd(), DownFailure::kOther, SysError("mkdir", reached, ENOTDIR)};
    }
    const int next = ::openat(d.dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) return {Fd(), DownFailure::kLink, zb::Error("")};
      return {Fd(), DownFailure::kOther, SysError("open", reached, err)};
    }
    d.dir = Fd(next);
  }
  return d;
}

// Checks the way down through the folders `parts` below `base`, making
// nothing: those that exist are folders, reached without a link. Answers
// the last folder reached; its handle is closed (-1) when a part does not
// exist, as then nothing below it can clash.
Down LookDown(int base, const std::vector<std::string>& parts, std::size_t count, const std::string& target) {
  Down d;
  d.dir = Fd(::dup(base));
  std::string reached = target;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    reached += "/" + part;
    struct stat st {};
    if (::fstatat(d.dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return {Fd(), DownFailure::kOther, SysError("stat", reached, errno)};
      return {Fd(), DownFailure::kNone, zb::Error("")};
    }
    if (S_ISLNK(st.st_mode)) return {Fd(), DownFailure::kLink, zb::Error("")};
    if (!S_ISDIR(st.st_mode)) return {Fd(), DownFailure::kOther, SysError("mkdir", reached, ENOTDIR)};
    const int next = ::openat(d.dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) return {Fd(), DownFailure::kLink, zb::Error("")};
      return {Fd(), DownFailure::kOther, SysError("open", reached, err)};
    }
    d.dir = Fd(next);
  }
  return d;
}

// The staged folder an import is extracted into (its folder
// fileops::kStagedTree), inside its target. It is removed with its owner,
// with whatever was not moved into place.
class ImportStage {
 public:
  ImportStage(int target_fd, std::string target) : target_fd_(target_fd), target_(std::move(target)) {}
  ImportStage(const ImportStage&) = delete;
  ImportStage& operator=(const ImportStage&) = delete;
  ~ImportStage() {
    if (name_.empty()) return;
    std::error_code ec;
    fs::remove_all(fs::path(target_) / name_, ec);
  }

  zb::Status Make() {
    const std::string name = fileops::NewOwnTempName(fileops::kKindImport);
    if (::mkdirat(target_fd_, name.c_str(), 0700) != 0) return zb::Fail(SysError("mkdir", target_ + "/" + name, errno));
    name_ = name;
    const Fd stage(::openat(target_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (stage.fd < 0) return zb::Fail(SysError("open", target_ + "/" + name, errno));
    const std::string tree(fileops::kStagedTree);
    if (::mkdirat(stage.fd, tree.c_str(), 0700) != 0) {
      return zb::Fail(SysError("mkdir", target_ + "/" + name + "/" + tree, errno));
    }
    dir_ = Fd(::openat(stage.fd, tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_.fd < 0) return zb::Fail(SysError("open", target_ + "/" + name + "/" + tree, errno));
    return {};
  }
  int fd() const { return dir_.fd; }

  // Moves every entry into the target, never over anything, whole or not
  // at all: on a clash with an entry made meanwhile (in `clashes`) or a
  // failure, nothing of the import is left in the target.
  zb::Status Land(std::vector<std::string>& clashes) {
    return fileops::LandImport(target_fd_, target_, name_, clashes);
  }

 private:
  const int target_fd_;
  const std::string target_;
  std::string name_;  // empty until made
  Fd dir_;
};

}  // namespace

Result<domain::ArchiveExportResp> FilesWing::ArchiveExport(const wa::PureContextPtr& ctx,
                                                           const domain::ArchiveExportReq& req) {
  const std::string caller = CallerID(ctx);
  Result<std::string> resolved = core_.ResolveBrowsePathFor(caller, req.Path, ConfirmStands(ctx, req.Confirm));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zb::Fail(Wrapped(msg::kExportFailed, SysError("stat", path, errno)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return zb::Fail(Text(msg::kExportNotRegular, req.Path));
  }
  zb::Result<TransferTemp> tmp = NewTransferTempFile();
  if (!tmp) return zb::Fail(tmp.error());
  const int fd = tmp->fd();
  const std::string tmp_path = tmp->path();
  archive::TarWriter tw([fd, tmp_path](std::string_view bytes) { return WriteAllTo(fd, bytes, tmp_path); },
                        archive::TarWriter::Compression::kGzip);
  std::int64_t total = 0;
  std::int64_t count = 1;
  zb::Status packed;
  if (S_ISDIR(st.st_mode)) {
    zb::Result<std::int64_t> n = fileops::PackDirToTar(tw, path, LastElement(path), total);
    if (n)
      count = *n;
    else
      packed = zb::Fail(n.error());
  } else {
    packed = fileops::WriteSingleFileEntry(tw, path, st, total);
  }
  if (!packed) {
    (void)tw.Close();
    return zb::Fail(packed.error());
  }
  // The writer's close ends the tar stream and the compressor at once.
  if (zb::Status closed = tw.Close(); !closed) return zb::Fail(Wrapped(msg::kExportCloseTar, closed.error()));
  struct stat tst {};
  if (::fstat(fd, &tst) != 0) return zb::Fail(Wrapped(msg::kExportStatTemp, SysError("stat", tmp_path, errno)));
  const std::int64_t size = static_cast<std::int64_t>(tst.st_size);
  if (size > kMaxCompressed) return zb::Fail(Text(msg::kExportCompressed, size, kMaxCompressed));
  if (::lseek(fd, 0, SEEK_SET) != 0) return zb::Fail(Wrapped(msg::kExportSeekTemp, SysError("seek", tmp_path, errno)));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zb::Fail(Wrapped(msg::kExportReadTemp, SysError("read", tmp_path, errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  domain::ArchiveExportResp resp;
  resp.Content = zb::Base64Encode(bytes);
  resp.Size = static_cast<std::int64_t>(bytes.size());
  resp.NumEntries = static_cast<std::int32_t>(count);
  return resp;
}

Result<domain::ArchiveImportResp> FilesWing::ArchiveImport(const wa::PureContextPtr& ctx,
                                                           const domain::ArchiveImportReq& req) {
  const std::string caller = CallerID(ctx);
  Result<std::string> resolved = core_.ResolveAbsolutePathConfirmFor(caller, req.Path, false);
  if (!resolved) return zb::Fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return zb::Fail(Wrapped(msg::kImportFailed, SysError("stat", *resolved, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return zb::Fail(Text(msg::kImportNotDir, req.Path));
  std::optional<std::string> decoded = zb::Base64Decode(req.Content);
  if (!decoded) {
    return zb::Fail(Wrapped(msg::kImportBase64, Text(msg::kBase64Illegal, IllegalBase64Offset(req.Content))));
  }
  const std::int64_t compressed = static_cast<std::int64_t>(decoded->size());
  if (compressed > kMaxCompressed) return zb::Fail(Text(msg::kImportCompressed, compressed, kMaxCompressed));
  zb::Result<TransferTemp> tmp = NewTransferTempFile();
  if (!tmp) return zb::Fail(tmp.error());
  if (zb::Status w = WriteAllTo(tmp->fd(), *decoded, tmp->path()); !w) {
    return zb::Fail(Wrapped(msg::kImportWriteTemp, w.error()));
  }
  if (::lseek(tmp->fd(), 0, SEEK_SET) != 0) {
    return zb::Fail(Wrapped(msg::kImportSeekTemp, SysError("seek", tmp->path(), errno)));
  }
  // The gzip header is checked here: the reader would take other bytes as
  // an uncompressed stream.
  if (decoded->empty()) return zb::Fail(Wrapped(msg::kImportOpenGzip, zb::Error(std::string(msg::kGzipEOF))));
  if (decoded->size() < 10) {
    return zb::Fail(Wrapped(msg::kImportOpenGzip, zb::Error(std::string(msg::kGzipUnexpectedEOF))));
  }
  if ((*decoded)[0] != '\x1f' || (*decoded)[1] != '\x8b' || (*decoded)[2] != '\x08') {
    return zb::Fail(Wrapped(msg::kImportOpenGzip, zb::Error(std::string(msg::kGzipInvalidHeader))));
  }
  decoded.reset();

  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), tmp->fd(), 65536) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return zb::Fail(Wrapped(msg::kImportOpenGzip, zb::Error(why != nullptr ? why : "unreadable archive")));
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(*resolved, ec);
  if (ec) return zb::Fail(Wrapped(msg::kImportResolveTarget, zb::Error(ec.message())));
  const std::string target = CleanPath(abs.string());
  const Fd target_dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target_dir.fd < 0) return zb::Fail(Wrapped(msg::kImportResolveTarget, SysError("open", target, errno)));
  ImportStage stage(target_dir.fd, target);
  if (zb::Status made = stage.Make(); !made) return zb::Fail(Wrapped(msg::kImportFailed, made.error()));

  std::set<std::string, std::less<>> seen;
  std::int64_t count = 0;
  std::int64_t total = 0;
  const std::string zeros(kCopyChunk, '\0');
  while (true) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return zb::Fail(Wrapped(msg::kImportReadEntry, zb::Error(why != nullptr ? why : "unreadable entry")));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    const std::string quoted = zb::Quote(name);
    zb::Result<std::string> cleaned = fileops::SanitizeArchiveEntry(name);
    if (!cleaned) return zb::Fail(Wrapped(msg::kImportFailed, cleaned.error()));
    if (cleaned->empty()) continue;
    const int type = TypeByte(e);
    if (type != '0' && type != '5') return zb::Fail(Text(msg::kImportType, quoted, type));
    if (!seen.insert(*cleaned).second) return zb::Fail(Text(msg::kImportDuplicate, quoted));
    if (++count > kMaxArchiveEntries) return zb::Fail(Text(msg::kImportEntries, kMaxArchiveEntries));
    const std::string dest = CleanPath(target + "/" + *cleaned);
    if (dest != target && !dest.starts_with(target == "/" ? "/" : target + "/")) {
      return zb::Fail(Text(msg::kImportEscapes, quoted));
    }
    // No entry plants a hook or a card: a repository's own files and the
    // metadata folder are never written by an archive.
    if (Status fenced = core_.GuardFencedPath(dest); !fenced) {
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportFenced, quoted, fenced.error().Text()), fenced.error()));
    }
    const std::vector<std::string> parts = SplitSlash(*cleaned);
    const std::string& last = parts.back();
    const mode_t perm = archive_entry_perm(e) & 0777;
    // Each entry is checked against what the target holds, then made in
    // the staged folder.
    Down there = LookDown(target_dir.fd, parts, parts.size() - 1, target);
    if (there.failure == DownFailure::kLink) return zb::Fail(Text(msg::kImportEscapes, quoted));
    struct stat lst {};
    const bool exists = there.failure == DownFailure::kNone && there.dir.fd >= 0 &&
                        ::fstatat(there.dir.fd, last.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    if (type == '5') {
      const mode_t mode = perm != 0 ? perm : 0755;
      if (there.failure == DownFailure::kOther) {
        return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportMkdir, quoted, there.error.Text()), there.error));
      }
      if (exists && !S_ISDIR(lst.st_mode)) return zb::Fail(Text(msg::kImportDirOverFile, quoted));
      Down down = OpenDown(stage.fd(), parts, parts.size() - 1, mode, target);
      if (down.failure == DownFailure::kLink) return zb::Fail(Text(msg::kImportEscapes, quoted));
      if (down.failure == DownFailure::kOther) {
        return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportMkdir, quoted, down.error.Text()), down.error));
      }
      if (::fstatat(down.dir.fd, last.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(lst.st_mode)) return zb::Fail(Text(msg::kImportDirOverFile, quoted));
        continue;  // an existing folder is merged into
      }
      if (::mkdirat(down.dir.fd, last.c_str(), mode) != 0 && errno != EEXIST) {
        const zb::Error cause = SysError("mkdir", dest, errno);
        return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportMkdir, quoted, cause.Text()), cause));
      }
      continue;
    }
    if (there.failure == DownFailure::kOther) {
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportMkdirParent, quoted, there.error.Text()), there.error));
    }
    if (exists) {
      if (S_ISDIR(lst.st_mode)) return zb::Fail(Text(msg::kImportFileOverDir, quoted));
      return zb::Fail(Text(msg::kImportExists, quoted));
    }
    Down down = OpenDown(stage.fd(), parts, parts.size() - 1, 0755, target);
    if (down.failure == DownFailure::kLink) return zb::Fail(Text(msg::kImportEscapes, quoted));
    if (down.failure == DownFailure::kOther) {
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportMkdirParent, quoted, down.error.Text()), down.error));
    }
    if (::fstatat(down.dir.fd, last.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(lst.st_mode)) return zb::Fail(Text(msg::kImportFileOverDir, quoted));
      return zb::Fail(Text(msg::kImportExists, quoted));
    }
    const std::int64_t declared = archive_entry_size(e);
    if (declared > 0) {
      total += declared;
      if (total > kMaxUncompressed) return zb::Fail(Text(msg::kImportBytes, kMaxUncompressed));
    }
    // An imported file is never executable: its mode is the archive's,
    // without the execute bits.
    Fd out(::openat(down.dir.fd, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    (perm != 0 ? perm : 0644) & 0666));
    if (out.fd < 0) {
      const zb::Error cause = SysError("open", dest, errno);
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportCreate, quoted, cause.Text()), cause));
    }
    // The data comes as blocks at offsets: a sparse entry's map may place
    // them far past its declared size, and the holes between are written
    // as zeros. So the limit is checked against where each block ends,
    // before anything of it is written.
    const std::int64_t before = total - std::max<std::int64_t>(declared, 0);
    auto write_failed = [&](const zb::Error& cause) {
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportWrite, quoted, cause.Text()), cause));
    };
    std::int64_t written = 0;
    while (true) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(a.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK) {
        const char* why = archive_error_string(a.get());
        return write_failed(zb::Error(why != nullptr ? why : "unreadable entry data"));
      }
      if (offset < written) return write_failed(zb::Error(std::string(msg::kImportBlockOrder)));
      if (offset > kMaxUncompressed - before || static_cast<std::int64_t>(size) > kMaxUncompressed - before - offset) {
        return zb::Fail(Text(msg::kImportBytes, kMaxUncompressed));
      }
      for (std::int64_t hole = offset - written; hole > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(hole, std::ssize(zeros)));
        if (zb::Status w = WriteAllTo(out.fd, std::string_view(zeros.data(), n), dest); !w) {
          return write_failed(w.error());
        }
        hole -= static_cast<std::int64_t>(n);
      }
      if (zb::Status w = WriteAllTo(out.fd, std::string_view(static_cast<const char*>(block), size), dest); !w) {
        return write_failed(w.error());
      }
      written = offset + static_cast<std::int64_t>(size);
    }
    // A sparse entry whose map ends in a hole stops short of its declared
    // size; the file is extended to it (already counted against the limit),
    // so what is imported is as long as what was packed.
    if (declared > written) {
      if (::ftruncate(out.fd, declared) != 0) return write_failed(SysError("truncate", dest, errno));
      written = declared;
    }
    const int closed = ::close(std::exchange(out.fd, -1));
    if (closed != 0) {
      const zb::Error cause = SysError("close", dest, errno);
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kImportClose, quoted, cause.Text()), cause));
    }
    total = before + written;
  }
  std::vector<std::string> clashes;
  if (zb::Status landed = stage.Land(clashes); !landed) return zb::Fail(Wrapped(msg::kImportFailed, landed.error()));
  // Only an entry made in the target while the import ran can clash here;
  // it is kept, and nothing of the import is in place.
  if (!clashes.empty()) return zb::Fail(Text(msg::kImportExists, zb::Quote(clashes.front())));
  domain::ArchiveImportResp resp;
  resp.NumEntries = static_cast<std::int32_t>(count);
  resp.BytesWritten = total;
  return resp;
}

void FilesWing::AppendArchiveHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  out.push_back(
      {kCallArchiveExport,
       [this](const PureContextPtr& c, domain::ArchiveExportReq r) { return ArchiveExport(c, r); },
       {wa::WithDescription(
            "Pack a source path into a base64 tar.gz archive. A regular file yields exactly one entry named by the "
            "file's base name; a directory is packed recursively under its base name. Only regular files and "
            "directories are carried; symlinks and other special files are skipped. The archive is capped at 50 MiB "
            "compressed, 500 MiB uncompressed and 10000 entries."),
        wa::WithParams({{"path",
                         "Source regular file or directory to archive. Relative paths resolve against the project "
                         "root."}})}});
  out.push_back(
      {kCallArchiveImport,
       [this](const PureContextPtr& c, domain::ArchiveImportReq r) { return ArchiveImport(c, r); },
       {wa::WithDescription(
            "Safely extract a base64 tar.gz archive into a target directory. Rejects symlinks, hard links, absolute "
            "paths, parent-directory traversal, duplicate entries and conflicts with existing regular files (a safe "
            "merge). The archive is capped at 50 MiB compressed, 500 MiB uncompressed and 10000 entries. The target "
            "path resolves within the project root scope."),
        wa::WithParams({{"path", "Target directory to extract into. Relative paths resolve against the project root."},
                        {"content", "Base64-encoded tar.gz archive bytes."}})}});
}

}  // namespace quillnest::project
