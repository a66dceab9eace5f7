// The export's packing of files and folder trees.
#include "pkg/fileops/archive_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "pkg/fileops/listing.h"
#include "pkg/archive/tar_writer.h"
#include "pkg/util/path.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;

namespace {

// Caps the copy buffer, so memory use does not grow with file size; smaller files get a buffer of
// their own size.
constexpr std::size_t kCopyChunk = 1 << 20;

zb::Error PackErrno(std::string_view op, const std::string& path, int err) {
  return zb::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The cause is both formatted into the text and kept as the wrapped error.
zb::Error PackWrap(std::string_view format, const std::string& what, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), what, cause.Text()), cause);
}

// Backslashes made "/", cleaned.
std::string TarName(std::string_view name) {
  std::string n(name);
  // Replacing comes before cleaning, so that "a\..\b" is resolved as a path and becomes "b".
  std::replace(n.begin(), n.end(), '\\', '/');
  return util::CleanSlashPath(n);
}

std::string LastOf(const std::string& path) {
  const std::string cleaned = util::CleanSlashPath(path);
  const std::size_t slash = cleaned.rfind('/');
  // "docs/img/" cleans to "docs/img" and gives "img". The root is returned whole, since cutting
  // after its slash would leave nothing.
  return slash == std::string::npos || cleaned == "/" ? cleaned : cleaned.substr(slash + 1);
}

zb::Status PackFile(archive::TarWriter& tw, const std::string& path, const std::string& name, const struct stat& st,
                    std::int64_t& total) {
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  // The running total is checked before the header is written, so a file that passes the limit
  // adds nothing to the archive. Reaching the limit exactly is allowed.
  if (size > 0) {
    total += size;
    if (total > kArchiveMaxUncompressed) {
      return zb::Fail(zb::Error(fmt::format(kExportBytes, kArchiveMaxUncompressed)));
    }
  }
  // The mask keeps the permission bits and drops the file type, setuid, setgid and sticky bits.
  if (zb::Status h = tw.WriteHeader(name, st.st_mode & 0777, false, size, st.st_mtim.tv_sec); !h) {
    return zb::Fail(PackWrap(kExportHeader, name, h.error()));
  }
  // An empty file is complete with its header and is never opened.
  if (size == 0) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(PackWrap(kExportOpen, path, PackErrno("open", path, errno)));
  // The header promised `size` bytes: exactly those are copied, and a file
  // that shrank meanwhile fails.
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(size, kCopyChunk)), '\0');
  std::int64_t left = size;
  zb::Status copied;
  // Failures are kept in `copied` rather than returned, so that every way out of the loop reaches
  // the close.
  while (left > 0 && copied) {
    // Bounding by `left` keeps a file that grew from writing more than its header declared.
    const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = zb::Fail(PackErrno("read", path, errno));
    } else if (n == 0) {
      copied = zb::Fail(zb::Error("unexpected EOF"));
    } else {
      copied = tw.WriteData(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      left -= n;
    }
  }
  ::close(fd);
  if (!copied) return zb::Fail(PackWrap(kExportCopy, path, copied.error()));
  return {};
}

}  // namespace

// Walks the tree depth first, each folder's header ahead of its contents, and returns the number
// of entries counted. `total` belongs to the caller and carries the byte limit across calls.
zb::Result<std::int64_t> PackDirToTar(archive::TarWriter& tw, const std::string& dir, const std::string& prefix,
                                      std::int64_t& total) {
  std::int64_t count = 0;
  // `abs` is the path on disk and `rel` the path below `dir`, empty only for `dir` itself. A
  // std::function lets the lambda call itself.
  std::function<zb::Status(const std::string&, const std::string&)> visit = [&](const std::string& abs,
                                                                                const std::string& rel) -> zb::Status {
    struct stat st {};
    // lstat shows links as links, so those below the root are skipped uncounted and cannot lead
    // the walk outside or into a cycle.
    if (::lstat(abs.c_str(), &st) != 0) return zb::Fail(PackWrap(kExportStat, abs, PackErrno("lstat", abs, errno)));
    if (S_ISLNK(st.st_mode)) {
      if (!rel.empty()) return {};
      // The exported folder itself may be named through a link.
      if (::stat(abs.c_str(), &st) != 0) return zb::Fail(PackWrap(kExportStat, abs, PackErrno("stat", abs, errno)));
    }
    // Counted before the type is known: the root folder and special files count too, though the
    // latter are not written.
    if (++count > kArchiveMaxEntries) return zb::Fail(zb::Error(fmt::format(kExportEntries, kArchiveMaxEntries)));
    // Prefix "docs" and rel "img/b.png" give "docs/img/b.png".
    const std::string name = TarName(rel.empty() ? prefix : prefix + "/" + rel);
    if (S_ISDIR(st.st_mode)) {
      // The slash is added here because cleaning strips a trailing one.
      if (zb::Status h = tw.WriteHeader(name + "/", st.st_mode & 0777, true, 0, st.st_mtim.tv_sec); !h) {
        return zb::Fail(PackWrap(kExportDirHeader, name, h.error()));
      }
      // An unreadable folder ends the export with the walk's own error.
      zb::Result<std::vector<Entry>> entries = ReadDirSorted(abs);
      if (!entries) return zb::Fail(entries.error());
      for (const Entry& e : *entries) {
        if (zb::Status down = visit(abs + "/" + e.name, rel.empty() ? e.name : rel + "/" + e.name); !down) return down;
      }
      return {};
    }
    // Sockets, pipes and devices are passed over without an error.
    if (!S_ISREG(st.st_mode)) return {};
    return PackFile(tw, abs, name, st, total);
  };
  if (zb::Status st = visit(dir, ""); !st) return zb::Fail(st.error());
  return count;
}

zb::Status WriteSingleFileEntry(archive::TarWriter& tw, const std::string& path, const struct stat& info,
                                std::int64_t& total) {
  // The size and mode come from the caller's `info`; the entry keeps only the last part of the
  // path.
  return PackFile(tw, path, TarName(LastOf(path)), info, total);
}

}  // namespace quillnest::fileops
