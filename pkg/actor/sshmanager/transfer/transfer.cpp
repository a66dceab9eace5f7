// Archive export and import, downloads and uploads.
#include "pkg/actor/sshmanager/transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/archive/extract.h"
#include "pkg/archive/safe_name.h"
#include "pkg/archive/tar_writer.h"
#include "pkg/actor/sshmanager/remotefs/file_ops.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::sshmanager::transfer {

namespace zb = zarvo::base;

namespace {

// Names tried before giving up; only a name that is already taken leads to another try.
constexpr int kTempTries = 3;
constexpr std::uint32_t kDirMode = 0755;
constexpr std::uint32_t kFileMode = 0644;

// The cause goes to Wrapf along with the new text, so "stat source" over "no such file" reads
// "stat source: no such file".
zb::Error Wrap(std::string_view prefix, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", prefix, cause.Text());
}

// Expects a path without a trailing slash: "/srv/app" and "app" both give "app", while "/srv/app/"
// would give an empty name. The root has no last part and stays "/".
std::string BaseName(const std::string& cleaned) {
  if (cleaned == "/") return "/";
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// The temporary archive of one call: created exclusively with mode 0600,
// closed and removed when the call is done, however it ends.
class TempArchive {
 public:
  // The returned object owns both the descriptor and the name, so holding it for the length of the
  // call is all a caller must do to get the file removed.
  static zb::Result<std::unique_ptr<TempArchive>> Create(const Options& o) {
    std::string dir = o.temp_dir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) dir = "/tmp";
    }
    for (int i = 0; i < kTempTries; ++i) {
      const std::string path = TransferTempName(dir);
      // O_EXCL makes open fail with EEXIST if anything, even a symbolic link, already has the
      // name, so an existing file is never reused or truncated. O_CLOEXEC keeps the descriptor out
      // of programs this process starts.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The umask cannot widen 0600, but it may narrow it; make it exact.
        (void)::fchmod(fd, 0600);
        if (o.temp_watcher != nullptr) o.temp_watcher->TempCreated(path);
        return std::unique_ptr<TempArchive>(new TempArchive(fd, path));
      }
      // Errors such as a missing folder or no permission would recur with a new name, so they end
      // the loop at once.
      if (errno != EEXIST) return zb::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    return zb::Fail("sshmanager: could not create unique temp archive file");
  }
  ~TempArchive() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  // One write may take only part of the bytes. If 10 are offered and 4 are taken, the view shrinks
  // to the other 6 and the loop goes on; an interrupted write is simply repeated.
  zb::Status Append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return zb::Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Reads and writes share one file offset, which stands at the end after Append. Reading without
  // this step would find the end of the file at once and yield an empty archive.
  zb::Status Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return zb::Fail(fmt::format("seek {}: {}", path_, std::strerror(errno)));
    return {};
  }
  // A result of 0 means the end of the file, which is how ReadAll knows it is done. Fewer bytes
  // than the buffer holds is not an end.
  zb::Result<std::size_t> ReadSome(std::span<char> buf) {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return zb::Fail(fmt::format("read {}: {}", path_, std::strerror(errno)));
    }
  }
  zb::Result<std::string> ReadAll() {
    std::string out;
    std::array<char, 65536> buf{};
    for (;;) {
      zb::Result<std::size_t> n = ReadSome(buf);
      if (!n) return zb::Fail(n.error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

 private:
  TempArchive(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const int fd_;
  const std::string path_;
};

// The remote side's special files are refused where they are named; a
// mode the shell commands leave empty counts as a regular file.
zb::Status RefuseSpecial(const std::string& path, const remotefs::FileInfo& info) {
  // A folder passes whatever its mode says. For the rest the first character of an ls-style mode
  // decides: "-rw-r--r--" passes and "prw-r--r--", a pipe, is refused.
  if (!info.is_dir && !info.mode.empty() && info.mode[0] != '-') {
    return zb::Fail(fmt::format("unsupported file type for {} (mode {})", zb::Quote(path), zb::Quote(info.mode)));
  }
  return {};
}

// Walks depth first and writes each folder's entry before its contents, so an extractor meets a
// parent ahead of its children. Names in the archive grow from `name`, while remote access uses
// each entry's FullPath. The first error ends the walk, and the result counts the entries below
// `dir` without `dir` itself.
zb::Result<int> WriteRemoteDir(remotefs::RemoteFS& fs, const std::string& dir, const std::string& name,
                               archive::TarWriter& tw) {
  zb::Result<std::vector<domain::SshFileEntry>> entries = fs.List(dir);
  if (!entries) return zb::Fail(zb::Wrapf(entries.error(), "list {}: {}", zb::Quote(dir), entries.error().Text()));
  int count = 0;
  for (const domain::SshFileEntry& e : *entries) {
    // Following either of these would recurse into the same folder or its parent without end.
    if (e.Name == "." || e.Name == "..") continue;
    const std::string entry_name = name + "/" + e.Name;
    if (e.IsDir) {
      if (zb::Status st = archive::WriteEntry(tw, entry_name + "/", kDirMode, true, {}); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "write dir entry {}: {}", zb::Quote(entry_name), st.error().Text()));
      }
      zb::Result<int> sub = WriteRemoteDir(fs, e.FullPath, entry_name, tw);
      if (!sub) return sub;
      // The recursive count leaves out the subfolder's own entry, so one is added for it.
      count += *sub + 1;
      continue;
    }
    // Each file is held in memory whole while its entry is written, so the largest single file
    // sets the memory this walk needs.
    zb::Result<std::string> bytes = fs.Read(e.FullPath);
    if (!bytes) {
      return zb::Fail(zb::Wrapf(bytes.error(), "read remote file {}: {}", zb::Quote(e.FullPath), bytes.error().Text()));
    }
    if (zb::Status st = archive::WriteEntry(tw, entry_name, kFileMode, false, *bytes); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "write file entry {}: {}", zb::Quote(entry_name), st.error().Text()));
    }
    ++count;
  }
  return count;
}

// Entries are named from the path's last part, so unpacking gives one top-level item and reveals
// none of the remote parents. For "/srv/app" holding a.txt and d/deep.txt the entries are app/,
// app/a.txt, app/d/ and app/d/deep.txt: 3 from the walk plus 1 for the root.
zb::Result<int> ArchiveRemote(remotefs::RemoteFS& fs, const std::string& path, bool is_dir, archive::TarWriter& tw) {
  const std::string root = BaseName(path);
  if (!is_dir) {
    zb::Result<std::string> bytes = fs.Read(path);
    if (!bytes)
      return zb::Fail(zb::Wrapf(bytes.error(), "read remote file {}: {}", zb::Quote(path), bytes.error().Text()));
    if (zb::Status st = archive::WriteEntry(tw, root, kFileMode, false, *bytes); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "write file entry {}: {}", zb::Quote(root), st.error().Text()));
    }
    return 1;
  }
  if (zb::Status st = archive::WriteEntry(tw, root + "/", kDirMode, true, {}); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "write root dir entry {}: {}", zb::Quote(root), st.error().Text()));
  }
  zb::Result<int> sub = WriteRemoteDir(fs, path, root, tw);
  if (!sub) return sub;
  return *sub + 1;
}

// `size` counts the compressed archive's bytes before base64, which makes the text about a third
// longer.
struct Packed {
  std::string base64;
  std::int64_t size = 0;
  int entries = 0;
};

zb::Result<Packed> ArchiveToBase64(remotefs::RemoteFS& fs, const std::string& path, bool is_dir, const Options& o) {
  zb::Result<std::unique_ptr<TempArchive>> tmp = TempArchive::Create(o);
  if (!tmp) return zb::Fail(Wrap("create temp archive", tmp.error()));
  TempArchive& file = **tmp;
  // Starts out as success and keeps the first failure of the walk or the close.
  zb::Status first;
  int entries = 0;
  {
    // The writer hands its compressed output to the temporary file piece by piece. The inner block
    // ends the writer's life before the file is rewound, so nothing can be appended after that.
    archive::TarWriter tw([&](std::string_view bytes) { return file.Append(bytes); });
    zb::Result<int> walked = ArchiveRemote(fs, path, is_dir, tw);
    if (walked) {
      entries = *walked;
    } else {
      first = zb::Fail(walked.error());
    }
    // Close runs even after a failed walk, but its error is kept only if the walk succeeded;
    // otherwise the walk's error, the real cause, would be hidden. It must come before Rewind,
    // since finishing the archive can still write bytes.
    zb::Status closed = tw.Close();
    if (first && !closed) first = closed;
  }
  if (!first) return zb::Fail(Wrap("archive remote source", first.error()));
  if (zb::Status st = file.Rewind(); !st) return zb::Fail(Wrap("seek temp archive", st.error()));
  zb::Result<std::string> bytes = file.ReadAll();
  if (!bytes) return zb::Fail(Wrap("read temp archive", bytes.error()));
  const auto size = static_cast<std::int64_t>(bytes->size());
  // The limit applies to the finished, compressed archive, so a source tree may be larger. Exactly
  // 52428800 bytes still pass.
  if (size > kArchiveLimit)
    return zb::Fail(fmt::format("compressed archive size {} exceeds limit {}", size, kArchiveLimit));
  return Packed{zb::Base64Encode(*bytes), size, entries};
}

zb::Result<std::string> Decode(std::string_view content, std::string_view prefix) {
  zb::Result<std::string> bytes = remotefs::DecodeBase64Content(content);
  if (!bytes) return zb::Fail(Wrap(prefix, bytes.error()));
  return bytes;
}

// The returned function holds a reference to `fs`, so it must not outlive it. Here both adapters
// are used up within the extraction call they are passed to.
archive::MkdirFunc MkdirOn(remotefs::RemoteFS& fs) {
  return [&fs](const std::string& p) { return fs.Mkdir(p); };
}
archive::WriteFileFunc WriteOn(remotefs::RemoteFS& fs) {
  return [&fs](const std::string& p, std::string_view bytes) { return fs.Write(p, bytes); };
}

}  // namespace

// Each call draws a new UUID, which is what gives a retry in TempArchive::Create a different name
// to try.
std::string TransferTempName(const std::string& dir) {
  return (std::filesystem::path(dir) / fmt::format(".vadaduvaz-transfer-{}.tar.gz", zarvo::identity::NewUUID()))
      .string();
}

// An empty path, "." and "./" all clean to ".", so one comparison catches them. The cleaned form
// has no trailing slash, which BaseName relies on.
zb::Result<std::string> CleanRequiredPath(std::string_view path, std::string_view what) {
  std::string cleaned = util::CleanSlashPath(path);
  if (cleaned == ".") return zb::Fail(fmt::format("{} path is required", what));
  return cleaned;
}

zb::Result<domain::ArchiveExportResp> ArchiveExport(remotefs::RemoteFS& fs, std::string_view raw, const Options& o) {
  zb::Result<std::string> path = CleanRequiredPath(raw, "source");
  if (!path) return zb::Fail(path.error());
  zb::Result<remotefs::FileInfo> info = fs.Stat(*path);
  if (!info) return zb::Fail(Wrap("stat source", info.error()));
  // Must come before any read: opening a pipe with no writer, for one, would block instead of
  // failing.
  if (zb::Status st = RefuseSpecial(*path, *info); !st) return zb::Fail(st.error());
  zb::Result<Packed> packed = ArchiveToBase64(fs, *path, info->is_dir, o);
  if (!packed) return zb::Fail(packed.error());
  return domain::ArchiveExportResp{std::move(packed->base64), packed->size, packed->entries};
}

// The target is checked before the content is decoded, so a wrong path is reported even when the
// content is bad too. Unlike Upload, this never creates the target folder.
zb::Result<domain::ArchiveImportResp> ArchiveImport(remotefs::RemoteFS& fs, std::string_view raw,
                                                    std::string_view content, const Options& o) {
  zb::Result<std::string> path = CleanRequiredPath(raw, "target");
  if (!path) return zb::Fail(path.error());
  zb::Result<remotefs::FileInfo> info = fs.Stat(*path);
  if (!info) return zb::Fail(Wrap("stat target", info.error()));
  if (!info->is_dir) return zb::Fail(fmt::format("target path {} is not a directory", zb::Quote(*path)));
  zb::Result<std::string> bytes = Decode(content, "decode base64 archive");
  if (!bytes) return zb::Fail(bytes.error());
  const auto size = static_cast<std::int64_t>(bytes->size());
  // Checked on the decoded bytes and before a temporary file is made, so an archive over the limit
  // never reaches the disk.
  if (size > kArchiveLimit)
    return zb::Fail(fmt::format("compressed archive size {} exceeds limit {}", size, kArchiveLimit));
  zb::Result<std::unique_ptr<TempArchive>> tmp = TempArchive::Create(o);
  if (!tmp) return zb::Fail(Wrap("create temp archive", tmp.error()));
  TempArchive& file = **tmp;
  if (zb::Status st = file.Append(*bytes); !st) return zb::Fail(Wrap("write temp archive", st.error()));
  if (zb::Status st = file.Rewind(); !st) return zb::Fail(Wrap("seek temp archive", st.error()));
  bytes->clear();
  // The extractor pulls compressed bytes from the file and creates folders and files on the remote
  // side as it goes. Entries written before a failure stay there, and the caller then gets the
  // error without the counts.
  archive::ExtractResult r =
      archive::Extract([&](std::span<char> buf) { return file.ReadSome(buf); }, *path, MkdirOn(fs), WriteOn(fs));
  if (!r.status) return zb::Fail(r.status.error());
  return domain::ArchiveImportResp{static_cast<std::int32_t>(r.entries), r.bytes};
}

zb::Result<domain::SshDownloadResp> Download(remotefs::RemoteFS& fs, std::string_view raw, const Options& o) {
  zb::Result<std::string> path = CleanRequiredPath(raw, "source");
  if (!path) return zb::Fail(path.error());
  zb::Result<remotefs::FileInfo> info = fs.Stat(*path);
  if (!info) return zb::Fail(Wrap("stat source", info.error()));
  if (zb::Status st = RefuseSpecial(*path, *info); !st) return zb::Fail(st.error());
  domain::SshDownloadResp resp;
  resp.Name = BaseName(*path);
  // A folder is answered with a tar.gz and IsDirectory set, so the caller knows that Content must
  // be unpacked. A file is answered with its own bytes.
  if (info->is_dir) {
    // The tree or file is chosen again from a fresh look at the path.
    zb::Result<remotefs::FileInfo> again = fs.Stat(*path);
    if (!again) return zb::Fail(Wrap("stat source", again.error()));
    zb::Result<Packed> packed = ArchiveToBase64(fs, *path, again->is_dir, o);
    if (!packed) return zb::Fail(packed.error());
    resp.Content = std::move(packed->base64);
    resp.Size = packed->size;
    resp.IsDirectory = true;
    resp.NumEntries = packed->entries;
    return resp;
  }
  zb::Result<std::string> bytes = fs.Read(*path);
  if (!bytes) return zb::Fail(Wrap("read file", bytes.error()));
  const auto size = static_cast<std::int64_t>(bytes->size());
  // The size is known only once the file has been read, so the limit bounds the answer, not the
  // read.
  if (size > kFileLimit) return zb::Fail(fmt::format("file is {} bytes; download limit is {} bytes", size, kFileLimit));
  resp.Content = zb::Base64Encode(*bytes);
  resp.Size = size;
  return resp;
}

// Takes no Options because the archive is extracted straight from memory and needs no temporary
// file.
zb::Result<domain::SshUploadResp> Upload(remotefs::RemoteFS& fs, std::string_view raw, std::string_view content,
                                         bool is_archive) {
  zb::Result<std::string> path = CleanRequiredPath(raw, "target");
  if (!path) return zb::Fail(path.error());
  zb::Result<std::string> bytes = Decode(content, "decode base64 content");
  if (!bytes) return zb::Fail(bytes.error());
  if (!is_archive) {
    const std::string parent = archive::SlashDir(*path);
    // "." and "/" have no folder to create, so they skip the remote calls. Any failed Stat is
    // taken to mean that the parent is missing; if the trouble was something else, Mkdir or Write
    // reports it.
    if (parent != "." && parent != "/" && !parent.empty() && !fs.Stat(parent)) {
      if (zb::Status st = fs.Mkdir(parent); !st) return zb::Fail(Wrap("create parent directory", st.error()));
    }
    if (zb::Status st = fs.Write(*path, *bytes); !st) return zb::Fail(Wrap("write file", st.error()));
    // A raw file counts 0 entries, and the size is that of the decoded bytes, not of the base64
    // text.
    return domain::SshUploadResp{0, static_cast<std::int64_t>(bytes->size())};
  }
  const auto size = static_cast<std::int64_t>(bytes->size());
  if (size > kArchiveLimit)
    return zb::Fail(fmt::format("compressed archive size {} exceeds limit {}", size, kArchiveLimit));
  // An existing folder is kept and extracted into, an existing file is an error, and a path that
  // can't be looked up is created.
  if (zb::Result<remotefs::FileInfo> info = fs.Stat(*path); info) {
    if (!info->is_dir) return zb::Fail(fmt::format("target path {} exists and is not a directory", zb::Quote(*path)));
  } else if (zb::Status st = fs.Mkdir(*path); !st) {
    return zb::Fail(Wrap("create target directory", st.error()));
  }
  archive::ExtractResult r = archive::ExtractBytes(*bytes, *path, MkdirOn(fs), WriteOn(fs));
  if (!r.status) return zb::Fail(r.status.error());
  return domain::SshUploadResp{static_cast<std::int32_t>(r.entries), r.bytes};
}

}  // namespace quillnest::sshmanager::transfer
