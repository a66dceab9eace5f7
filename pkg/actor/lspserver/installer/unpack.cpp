// Unpacking over libarchive (gzip, tar, ZIP). libarchive only decodes;
// every decision about names, types, counts and sizes is made here.
#include "pkg/actor/lspserver/installer/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "pkg/actor/lspserver/installer/errors.h"
#include "pkg/archive/safe_name.h"
#include "zarvo/base/text.h"

namespace quillnest::lspserver::installer {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Turns a downloaded artifact into files under a target folder, for raw, gzip, tar.gz and ZIP
// assets. Unpack picks the routine by the asset's kind. The tar and ZIP routines pull entries from
// libarchive one at a time and hand them to Place, which settles the path and calls back to write
// the data. Extracted data goes through WriteFile, which enforces the extraction limit on the
// bytes that really come out. StripState lives for one archive and carries the top folder name
// from entry to entry.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Large enough to act as no limit, yet far enough below the 64-bit maximum that the "+ 1" in
// WriteFile cannot overflow.
constexpr std::int64_t kNoLimit = std::int64_t{1} << 62;

zb::Error UnpackErrno(int err) { return zb::Error(std::strerror(err)); }

// Holds the calling thread in a UTF-8 character locale while libarchive
// decodes names, whatever the process's locale is: under "C" a non-ASCII
// name in a pax header cannot be converted.
class ScopedUtf8Locale {
 public:
  // uselocale changes the calling thread only. The locale object is made once and shared by later
  // calls. If it cannot be made, previous_ stays null, the thread's locale is left alone and the
  // destructor does nothing.
  ScopedUtf8Locale() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~ScopedUtf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct Reader {
  // Owned here so that the many early returns in the unpacking routines free the handle, which
  // also closes the artifact.
  struct archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

zb::Error ArchiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return zb::Error(msg != nullptr ? msg : "unknown archive error");
}

std::string EntryName(struct archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  // The plain call gives null when the name cannot be converted to the current locale, so the
  // UTF-8 form is tried next.
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  return name != nullptr ? name : "";
}

// A reader over the current entry's data.
ReadFn EntryData(struct archive* a) {
  // The function reads whichever entry the handle stands on, so it has to be used up before the
  // next header is read. It returns 0 at the end of the entry's data.
  return [a](char* buf, std::size_t n) -> Result<std::size_t> {
    const la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return zb::Fail(ArchiveError(a));
    return static_cast<std::size_t>(got);
  };
}

// Drops the setuid, setgid and sticky bits, and treats a mode of zero as not given: 04755 becomes
// 0755, and 0 becomes 0644.
unsigned FileMode(unsigned perm) {
  perm &= 0777;
  return perm == 0 ? 0644 : perm;
}

// Go's gzip.NewReader checks the ten header bytes; the same causes.
Status CheckArtifact(const std::string& artifact, std::int64_t artifact_limit) {
  const int fd = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const zb::Error cause = UnpackErrno(errno);
    return zb::Fail(zb::Wrapf(cause, kFmtOpenArtifact, cause.Text()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before close, which may overwrite errno.
    const zb::Error cause = UnpackErrno(errno);
    ::close(fd);
    return zb::Fail(zb::Wrapf(cause, kFmtStatArtifact, cause.Text()));
  }
  // The limit is inclusive, and it is checked before any byte is decompressed.
  if (st.st_size > artifact_limit) {
    ::close(fd);
    return zb::Fail(zb::Errorf(kFmtArtifactSize, static_cast<std::int64_t>(st.st_size), artifact_limit));
  }
  unsigned char head[10];
  std::size_t have = 0;
  // read may return fewer bytes than asked for, so the loop goes on until ten bytes are in, the
  // file ends or a read fails.
  while (have < sizeof head) {
    const ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::optional<zb::Error> cause;
  // An empty file and one cut off within the ten bytes get different causes. The last case tests
  // the two gzip magic bytes and the deflate method, 8.
  if (have == 0) {
    cause = zb::kEOF;
  } else if (have < sizeof head) {
    cause = zb::Error("unexpected EOF");
  } else if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8) {
    cause = zb::Error("gzip: invalid header");
  }
  if (cause) return zb::Fail(zb::Wrapf(*cause, kFmtGzipHeader, cause->Text()));
  return {};
}

Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zb::Fail(zb::Error(ec.message()));
  return {};
}

// Places one archive entry: name checks, stripping, containment, then the
// folder or the file. `write` writes a file entry's data to its path.
Status Place(const std::string& target, StripState& strip, const std::string& stored, bool is_dir,
             const std::function<Status(const std::string& path)>& write) {
  // The name is cleaned before stripping, so StripState sees the cleaned form, and containment is
  // tested on the final path. The error texts quote the stored name, as it appears in the archive.
  Result<std::string> cleaned = archive::SafeName(stored);
  if (!cleaned) return zb::Fail(cleaned.error());
  Result<std::string> name = strip.Apply(*cleaned);
  if (!name) return zb::Fail(name.error());
  // This is the target folder itself, or the top folder after stripping, so there is nothing to
  // create.
  if (*name == "." || name->empty()) return {};
  const std::string path = (fs::path(target) / *name).string();
  if (!WithinDir(target, path)) return zb::Fail(zb::Errorf(kFmtEscapes, zb::Quote(stored)));
  if (is_dir) {
    if (Status st = MakeDirs(path); !st)
      return zb::Fail(zb::Wrapf(st.error(), kFmtMkdir, zb::Quote(path), st.error().Text()));
    ::chmod(path.c_str(), 0755);
    return {};
  }
  // An archive may list a file without listing its folders, or list them later.
  if (Status st = MakeDirs(fs::path(path).parent_path()); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kFmtMkdirParent, zb::Quote(path), st.error().Text()));
  }
  return write(path);
}

// The tar type byte behind a libarchive file type, for the refusal text.
int TarTypeByte(mode_t type) {
  switch (type) {
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

Status UnpackTarGz(const std::string& artifact, const std::string& target, bool strip_on, std::int64_t artifact_limit,
                   std::int64_t extract_limit, std::int64_t entry_limit) {
  if (Status st = CheckArtifact(artifact, artifact_limit); !st) return st;
  ScopedUtf8Locale utf8;
  Reader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  // Lets a gzip stream that holds zero bytes count as an archive without entries instead of an
  // unknown format.
  archive_read_support_format_empty(r.a);
  if (archive_read_open_filename(r.a, artifact.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const zb::Error cause = ArchiveError(r.a);
    return zb::Fail(zb::Wrapf(cause, kFmtReadTarEntry, cause.Text()));
  }
  StripState strip(strip_on);
  std::int64_t count = 0;
  std::int64_t written = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) {
      const zb::Error cause = ArchiveError(r.a);
      return zb::Fail(zb::Wrapf(cause, kFmtReadTarEntry, cause.Text()));
    }
    const std::string stored = EntryName(e);
    const mode_t type = archive_entry_filetype(e);
    // A hard link can carry the regular file type, so the link name is tested as well as the type.
    // One link entry fails the whole unpacking.
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) {
      return zb::Fail(zb::Errorf(kFmtLinkRejected, zb::Quote(stored)));
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      return zb::Fail(zb::Errorf(kFmtUnsupportedType, TarTypeByte(type), zb::Quote(stored)));
    }
    // Folders count too, and so do entries that Place then skips. With a limit of 2, the third
    // entry fails before it is placed.
    if (++count > entry_limit) return zb::Fail(zb::Errorf(kFmtMaxEntries, entry_limit));
    const unsigned perm = FileMode(archive_entry_perm(e));
    Status st = Place(target, strip, stored, type == AE_IFDIR, [&](const std::string& path) -> Status {
      Result<std::int64_t> n = WriteFile(path, EntryData(r.a), perm, written, extract_limit);
      if (!n) return zb::Fail(n.error());
      // The running total of bytes written is the next entry's starting point, so the limit covers
      // the archive as a whole and not each file.
      written += *n;
      return {};
    });
    if (!st) return st;
  }
}

Status Unzip(const std::string& artifact, const std::string& target, bool strip_on, std::int64_t extract_limit,
             std::int64_t entry_limit) {
  ScopedUtf8Locale utf8;
  // The central directory's entry count, before anything is written.
  {
    // This pass reads headers only. The block closes its reader, and the second pass opens the
    // artifact afresh from the start.
    Reader count_pass;
    archive_read_support_format_zip_seekable(count_pass.a);
    if (archive_read_open_filename(count_pass.a, artifact.c_str(), 64 * 1024) != ARCHIVE_OK) {
      const zb::Error cause = ArchiveError(count_pass.a);
      return zb::Fail(zb::Wrapf(cause, kFmtOpenZip, cause.Text()));
    }
    std::int64_t entries = 0;
    for (;;) {
      struct archive_entry* e = nullptr;
      const int rc = archive_read_next_header(count_pass.a, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        const zb::Error cause = ArchiveError(count_pass.a);
        return zb::Fail(zb::Wrapf(cause, kFmtOpenZip, cause.Text()));
      }
      ++entries;
    }
    if (entries > entry_limit) return zb::Fail(zb::Errorf(kFmtZipEntries, entries, entry_limit));
  }
  Reader r;
  archive_read_support_format_zip_seekable(r.a);
  if (archive_read_open_filename(r.a, artifact.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const zb::Error cause = ArchiveError(r.a);
    return zb::Fail(zb::Wrapf(cause, kFmtOpenZip, cause.Text()));
  }
  StripState strip(strip_on);
  std::int64_t declared = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) {
      const zb::Error cause = ArchiveError(r.a);
      return zb::Fail(zb::Wrapf(cause, kFmtOpenZip, cause.Text()));
    }
    const std::string stored = EntryName(e);
    const mode_t type = archive_entry_filetype(e);
    const bool is_dir = type == AE_IFDIR;
    if (type == AE_IFLNK || (!is_dir && type != AE_IFREG)) {
      return zb::Fail(zb::Errorf(kFmtNonRegularZip, zb::Quote(stored)));
    }
    // WriteFile gets the total declared by the earlier entries, so an entry that unpacks to more
    // than it declares is still stopped. With a limit of 100 and entries declaring 60 and 30, the
    // second starts at 60 and may write at most 40 bytes.
    const std::int64_t before = declared;
    declared += archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared > extract_limit) return zb::Fail(zb::Errorf(kFmtDeclaredTotal, declared, extract_limit));
    const unsigned perm = FileMode(archive_entry_perm(e));
    Status st = Place(target, strip, stored, is_dir, [&](const std::string& path) -> Status {
      Result<std::int64_t> n = WriteFile(path, EntryData(r.a), perm, before, extract_limit);
      if (!n) return zb::Fail(n.error());
      return {};
    });
    if (!st) return st;
  }
}

// No folder is created here, unlike in Place, so the target must already exist.
Status UnpackGzip(const std::string& artifact, const std::string& name, const std::string& target,
                  std::int64_t artifact_limit, std::int64_t extract_limit) {
  if (Status st = CheckArtifact(artifact, artifact_limit); !st) return st;
  Result<std::string> safe = archive::SafeName(name);
  if (!safe) return zb::Fail(zb::Wrapf(safe.error(), kFmtGzipName, safe.error().Text()));
  const std::string dest = (fs::path(target) / name).string();
  if (!WithinDir(target, dest)) return zb::Fail(zb::Errorf(kFmtGzipEscapes, zb::Quote(name)));
  Reader r;
  archive_read_support_filter_gzip(r.a);
  // The raw format presents the whole decompressed stream as one entry, so a single header is read
  // and there is no loop.
  archive_read_support_format_raw(r.a);
  if (archive_read_open_filename(r.a, artifact.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const zb::Error cause = ArchiveError(r.a);
    return zb::Fail(zb::Wrapf(cause, kFmtGzipHeader, cause.Text()));
  }
  struct archive_entry* e = nullptr;
  if (archive_read_next_header(r.a, &e) < ARCHIVE_WARN) {
    const zb::Error cause = ArchiveError(r.a);
    return zb::Fail(zb::Wrapf(cause, kFmtGzipHeader, cause.Text()));
  }
  // The gzip format stores no permissions, so the file is always made executable.
  Result<std::int64_t> n = WriteFile(dest, EntryData(r.a), 0755, 0, extract_limit);
  if (!n) return zb::Fail(n.error());
  return {};
}

Status InstallRaw(const std::string& artifact, const std::string& name, const std::string& target) {
  Result<std::string> safe = archive::SafeName(name);
  if (!safe) return zb::Fail(zb::Wrapf(safe.error(), kFmtRawName, safe.error().Text()));
  const std::string dest = (fs::path(target) / name).string();
  if (!WithinDir(target, dest)) return zb::Fail(zb::Errorf(kFmtRawEscapes, zb::Quote(name)));
  // The rename costs no copying but cannot cross file systems. When it fails, for whatever reason,
  // the bytes are copied instead and the artifact is removed, so it is gone from its old place
  // either way.
  if (std::rename(artifact.c_str(), dest.c_str()) != 0) {
    const int fd = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const zb::Error cause = UnpackErrno(errno);
      return zb::Fail(zb::Wrapf(cause, kFmtOpenArtifact, cause.Text()));
    }
    ReadFn source = [fd](char* buf, std::size_t n) -> Result<std::size_t> {
      for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return zb::Fail(UnpackErrno(errno));
      }
    };
    Result<std::int64_t> copied = WriteFile(dest, source, 0755, 0, kNoLimit);
    ::unlink(artifact.c_str());
    ::close(fd);
    if (!copied) return zb::Fail(copied.error());
  }
  // A renamed file keeps the mode it was downloaded with, so the executable bits are set here. A
  // refusal for lack of permission is tolerated.
  if (::chmod(dest.c_str(), 0755) != 0 && errno != EPERM && errno != EACCES) {
    const zb::Error cause = UnpackErrno(errno);
    return zb::Fail(zb::Wrapf(cause, kFmtChmod, zb::Quote(dest), cause.Text()));
  }
  return {};
}

}  // namespace

// The first entry fixes the top folder, and a later entry under another one is an error. With
// "package" as the top, "package/lib/a" becomes "lib/a", and "package" alone becomes ".", which
// Place skips. With stripping off, names pass through unchanged.
Result<std::string> StripState::Apply(const std::string& name) {
  if (!on_) return name;
  const std::size_t slash = name.find('/');
  const std::string head = name.substr(0, slash);
  const std::string rest = slash == std::string::npos ? std::string() : name.substr(slash + 1);
  if (top_.empty()) top_ = head;
  if (head != top_) return zb::Fail(zb::Errorf(kFmtNoSingleTop, zb::Quote(head), zb::Quote(top_)));
  return rest.empty() ? std::string(".") : rest;
}

// Returns the bytes written by this call, without `before`, which is what earlier entries have
// used of the same limit. On failure the partly written file is removed; files from earlier calls
// stay.
Result<std::int64_t> WriteFile(const std::string& path, const ReadFn& source, unsigned perm, std::int64_t before,
                               std::int64_t limit) {
  // An existing file is emptied and rewritten. A new one is private to the owner until the final
  // mode is set at the end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const zb::Error cause = UnpackErrno(errno);
    return zb::Fail(zb::Wrapf(cause, kFmtCreateFile, zb::Quote(path), cause.Text()));
  }
  auto fail = [&](zb::Error e) -> Result<std::int64_t> {
    ::close(fd);
    ::unlink(path.c_str());
    return zb::Fail(std::move(e));
  };
  std::int64_t written = 0;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    // Never ask for more than one byte past what the limit leaves.
    const std::int64_t room = limit - before - written + 1;
    if (room <= 0) return fail(zb::Errorf(kFmtExtractLimit, limit));
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), room));
    Result<std::size_t> got = source(buf.data(), want);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (before + written + static_cast<std::int64_t>(*got) > limit) return fail(zb::Errorf(kFmtExtractLimit, limit));
    for (std::size_t done = 0; done < *got;) {
      const ssize_t w = ::write(fd, buf.data() + done, *got - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(UnpackErrno(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    written += static_cast<std::int64_t>(*got);
  }
  // close can report a write error that was held back until now. The fail helper is not used,
  // since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const zb::Error cause = UnpackErrno(errno);
    ::unlink(path.c_str());
    return zb::Fail(cause);
  }
  // Set by chmod rather than at creation, so the umask does not cut it down.
  if (::chmod(path.c_str(), perm) != 0 && errno != EPERM && errno != EACCES) {
    const zb::Error cause = UnpackErrno(errno);
    ::unlink(path.c_str());
    return zb::Fail(zb::Wrapf(cause, kFmtChmod, zb::Quote(path), cause.Text()));
  }
  return written;
}

// Compares the paths as text, without looking at the disk, so symlinks are not followed. For
// folder "/t", "/t/a/../b" gives "b" and is inside, while "/t/../x" gives "../x" and is not. The
// folder itself counts as inside, and so does a name such as "..x". An empty result means no
// relative path exists, as between an absolute and a relative path.
bool WithinDir(const std::string& folder, const std::string& path) {
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  if (rel.empty()) return false;
  const std::string s = rel.string();
  return !(s == ".." || s.starts_with("../"));
}

// Takes the last path segment, without trailing slashes or a query: "a/b/tool?v=2" and "a/b/tool/"
// both give "tool". An empty input gives ".", and one made only of slashes gives "/".
std::string RawDestName(std::string_view url) {
  std::string_view s = url;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return ".";
  if (s == "/") return "/";
  const std::size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (const std::size_t q = last.find('?'); q != std::string_view::npos) last = last.substr(0, q);
  return std::string(last);
}

Status Unpack(const std::string& artifact, const std::string& target, std::int64_t artifact_limit,
              std::int64_t extract_limit, std::int64_t entry_limit, const Asset& asset) {
  if (asset.Kind == kKindRaw) {
    // Only a raw asset falls back to a name taken from its URL; a gzip asset's InstallName is
    // passed on as it is.
    return InstallRaw(artifact, asset.InstallName.empty() ? RawDestName(asset.URL) : asset.InstallName, target);
  }
  if (asset.Kind == kKindZip) return Unzip(artifact, target, asset.StripTopLevel, extract_limit, entry_limit);
  if (asset.Kind == kKindGzip) return UnpackGzip(artifact, asset.InstallName, target, artifact_limit, extract_limit);
  if (asset.Kind == kKindTarGz) {
    return UnpackTarGz(artifact, target, asset.StripTopLevel, artifact_limit, extract_limit, entry_limit);
  }
  return zb::Fail(zb::Errorf(kFmtUnsupportedKind, zb::Quote(asset.Kind)));
}

}  // namespace quillnest::lspserver::installer
