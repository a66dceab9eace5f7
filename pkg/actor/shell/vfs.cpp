// The sandboxed view over the real file system and the nine built-in
// commands.
#include "pkg/actor/shell/vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/exec/output.h"
#include "pkg/util/path.h"

namespace quillnest::shell {

namespace zb = zarvo::base;

namespace {

// Given to folders a command creates itself: by mkdir, as missing parents of a written file, or
// while copying when the source's own mode can't be read. The process's umask still takes bits
// away.
constexpr std::uint32_t kDirPerm = 0755;
constexpr std::uint32_t kFilePerm = 0644;

// The platform's message as the file tools print it: "open /a/b: no such
// file or directory".
zb::Error PathError(std::string_view op, std::string_view path, int err) {
  // The text is copied into a string of its own because strerror may reuse its buffer on a later
  // call, and because its first letter is changed next.
  std::string reason = std::strerror(err);
  // The cast keeps tolower defined: a negative char, such as a byte of a non-ASCII message, is not
  // a valid argument for it.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return zb::Errorf("{} {}: {}", op, path, reason);
}

// Closes a descriptor however the operation leaves.
struct FdCloser {
  // One closer per descriptor: a copy of this struct would close the same number a second time.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Works from the leaf upwards by recursion: for /r/a/b with only /r present, the calls for b and a
// find nothing, the call for /r returns success, then a and b are made on the way back. Expects a
// path that is already resolved, since nothing here checks it against the root.
zb::Status MkdirAllReal(const std::string& path, std::uint32_t perm) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder. When stat fails for
  // whatever reason the code goes on, and mkdir below supplies the error that is reported.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return zb::Fail(PathError("mkdir", path, ENOTDIR));
  }
  const std::size_t slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the file system's root, which needs no creating and
  // ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (zb::Status st_parent = MkdirAllReal(path.substr(0, slash), perm); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved first, because the stat in the next check may overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else: still success when it is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return zb::Fail(PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace

VFS::~VFS() = default;

RealVFS NewRealVFS(std::string_view folder, std::optional<std::vector<std::string>> reach,
                   std::vector<std::string> hidden) {
  std::error_code ec;
  // The process's folder is read once, here. A later change of the working directory does not move
  // a view that already exists.
  std::filesystem::path p = folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(folder);
  if (!p.is_absolute()) p = std::filesystem::absolute(p, ec);
  return RealVFS(util::CleanSlashPath(p.string()), std::move(reach), std::move(hidden));
}

// Every operation below calls this first and works only on the path it returns. With root /srv/w,
// "/etc" becomes /srv/w/etc, while "../x" becomes /srv/x and is refused. The check runs on the
// cleaned text, so "a/../../w/b" ends inside again and is accepted.
zb::Result<std::string> RealVFS::Resolve(std::string_view path) const {
  const std::string cleaned = util::CleanSlashPath(root_ + "/" + std::string(path));
  // The added slash keeps a sibling with the same beginning out: /srv/w2 starts with /srv/w but
  // not with /srv/w/. A root that already ends in a slash, such as "/", must not get a second one,
  // or nothing would match.
  const bool inside =
      cleaned == root_ || (root_.ends_with('/') ? cleaned.starts_with(root_) : cleaned.starts_with(root_ + "/"));
  if (!inside) return zb::Fail(std::string(kErrPathEscapes) + std::string(path));
  // Without `reach_` neither list is looked at, `hidden_` included. A list that is given but empty
  // reaches nothing, so every path is refused. Empty strings in either list are skipped and
  // neither grant nor hide anything.
  if (reach_) {
    const bool reached = std::any_of(reach_->begin(), reach_->end(),
                                     [&](const std::string& r) { return !r.empty() && util::PathWithin(cleaned, r); });
    const bool hidden = std::any_of(hidden_.begin(), hidden_.end(),
                                    [&](const std::string& h) { return !h.empty() && util::PathWithin(cleaned, h); });
    if (!reached || hidden) return zb::Fail(std::string(kErrPathEscapes) + std::string(path));
  }
  return cleaned;
}

zb::Status RealVFS::MkdirAll(std::string_view path, std::uint32_t perm) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  return MkdirAllReal(*real, perm);
}

zb::Result<std::vector<DirEntry>> RealVFS::ReadDir(std::string_view path) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  DIR* dir = ::opendir(real->c_str());
  if (dir == nullptr) return zb::Fail(PathError("open", *real, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The type is that of the entry itself, so a link to a folder is not reported as a folder.
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the type out of the listing. lstat rather than stat is asked then,
    // so that links are treated the same way as above.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((*real + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  // Taken before closedir, which can change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return zb::Fail(PathError("readdirent", *real, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

zb::Result<std::string> RealVFS::ReadFile(std::string_view path) {
  std::string out;
  // A read that fails halfway returns only the error; the pieces gathered so far are dropped.
  if (zb::Status st = StreamFile(path, [&](std::string_view piece) { out.append(piece); }); !st) {
    return zb::Fail(st.error());
  }
  return out;
}

// The sink may already have received pieces when an error is returned, so a caller must be ready
// to discard them. Each piece points into a buffer that the next read overwrites: the sink has to
// copy what it wants to keep.
zb::Status RealVFS::StreamFile(std::string_view path, const std::function<void(std::string_view)>& sink) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(PathError("open", *real, errno));
  FdCloser closer{fd};
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data came; the read is simply repeated.
      if (errno == EINTR) continue;
      return zb::Fail(PathError("read", *real, errno));
    }
    if (n == 0) return {};
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

zb::Status RealVFS::Remove(std::string_view path) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  // Tries the path as a file, then as a folder, without asking for its type first. For a folder
  // that still has entries, unlink fails and rmdir's "directory not empty" is reported; for a file
  // that may not be deleted, rmdir says ENOTDIR and unlink's reason is kept.
  if (::unlink(real->c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(real->c_str()) == 0) return {};
  // The folder's own reason counts unless it is no folder at all.
  if (errno != ENOTDIR) err = errno;
  return zb::Fail(PathError("remove", *real, err));
}

zb::Status RealVFS::RemoveAll(std::string_view path) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  std::error_code ec;
  // Links met on the way are removed themselves, their targets left alone. The error names
  // "unlinkat" whichever step failed.
  std::filesystem::remove_all(*real, ec);
  if (ec) return zb::Fail(PathError("unlinkat", *real, ec.value()));
  return {};
}

zb::Result<FileInfo> RealVFS::Stat(std::string_view path) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return zb::Fail(PathError("stat", *real, errno));
  // Only the permission bits are kept; set-id and sticky bits are dropped, so copies made with
  // this mode don't carry them.
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 0777),
                  static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

zb::Status RealVFS::WriteFile(std::string_view path, std::string_view data, std::uint32_t perm) {
  zb::Result<std::string> real = Resolve(path);
  if (!real) return zb::Fail(real.error());
  const std::size_t slash = real->find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (zb::Status st = MkdirAllReal(real->substr(0, slash), kDirPerm); !st) return st;
  }
  // An existing file keeps its mode, as `perm` counts only on creation. The old content is gone as
  // soon as this succeeds, so a write failing later leaves a shortened file.
  const int fd = ::open(real->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return zb::Fail(PathError("open", *real, errno));
  FdCloser closer{fd};
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(PathError("write", *real, errno));
    }
    // write may accept fewer bytes than offered; the loop goes on with the rest. Empty data skips
    // the loop and leaves an empty file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

BuiltinResult Ok(std::string out = {}) { return {std::move(out), {}, 0}; }

// The format string is checked against the arguments at compile time, so it must be a constant.
// Standard output stays empty, which is how a failing command drops what it had gathered.
template <class... Args>
BuiltinResult Failed(fmt::format_string<Args...> f, Args&&... args) {
  return {{}, fmt::format(f, std::forward<Args>(args)...), 1};
}

// Joining {"f", "a", "b"} from 1 gives "a b"; a start at or past the end gives an empty string.
std::string Join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// Lists one folder only, the last operand: "ls a b" lists b. After "--" just the next word counts,
// even if it starts with a dash, and a closing "--" leaves the folder chosen so far.
BuiltinResult CmdLs(VFS& fs, const std::vector<std::string>& args) {
  std::string dir = ".";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      if (i + 1 < args.size()) dir = args[i + 1];
      break;
    }
    if (!args[i].empty() && args[i].front() == '-') continue;  // every option is ignored
    dir = args[i];
  }
  zb::Result<std::vector<DirEntry>> entries = fs.ReadDir(dir);
  // The error is passed on without a command prefix, unlike in the other commands.
  if (!entries) return {{}, entries.error().Text(), 1};
  std::string out;
  for (const DirEntry& e : *entries) out += e.name + (e.is_dir ? "/\n" : "\n");
  return Ok(std::move(out));
}

BuiltinResult CmdCat(VFS& fs, const std::vector<std::string>& args) {
  if (args.empty()) return Failed("cat: missing file argument");
  // Files of any size: only what the final text shows is kept.
  exec::HeadTailCapture out(exec::kStdoutLimit);
  for (const std::string& a : args) {
    // All files share one capture, so the limit applies to their joined text and not to each file.
    zb::Status st = fs.StreamFile(a, [&](std::string_view piece) { out.Append(piece); });
    if (!st) return Failed("cat: {}: {}", a, st.error().Text());
  }
  auto [text, cut] = out.Final();
  BuiltinResult r = Ok(std::move(text));
  r.out_cut = cut;
  return r;
}

BuiltinResult CmdMkdir(VFS& fs, const std::vector<std::string>& args) {
  if (args.empty()) return Failed("mkdir: missing directory argument");
  for (const std::string& a : args) {
    if (zb::Status st = fs.MkdirAll(a, kDirPerm); !st) return Failed("mkdir: {}: {}", a, st.error().Text());
  }
  return Ok();
}

// Options may stand before, between or after operands, as nothing is removed until all words are
// read: "rm a -r" recurses into a. A lone "-" is an operand.
BuiltinResult CmdRm(VFS& fs, const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  bool recursive = false;
  bool options_ended = false;
  for (const std::string& a : args) {
    if (!options_ended && a == "--") {
      options_ended = true;
    } else if (!options_ended && a.size() > 1 && a.front() == '-') {
      // Only a lower-case r recurses: -f forces nothing, -R is ignored.
      recursive = recursive || a.find('r', 1) != std::string::npos;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.empty()) return Failed("rm: missing operand");
  for (const std::string& op : operands) {
    // The choice also decides how a missing path ends: success with recursion, failure without.
    zb::Status st = recursive ? fs.RemoveAll(op) : fs.Remove(op);
    if (!st) return Failed("rm: {}: {}", op, st.error().Text());
  }
  return Ok();
}

// Copies the entries of `src` into `dst`, which the caller must have created. Existing files there
// are overwritten and other entries stay, so copying onto a folder merges the two.
zb::Status CopyDir(VFS& fs, const std::string& src, const std::string& dst) {
  zb::Result<std::vector<DirEntry>> entries = fs.ReadDir(src);
  if (!entries) return zb::Fail(entries.error());
  for (const DirEntry& e : *entries) {
    const std::string from = src + "/" + e.name;
    const std::string to = dst + "/" + e.name;
    zb::Result<FileInfo> info = fs.Stat(from);
    // Decided by the listing, not by `info`, which follows links: the recursion therefore never
    // descends through a link to a folder. A link to a file is copied as a plain file with the
    // target's content.
    if (e.is_dir) {
      if (zb::Status st = fs.MkdirAll(to, info ? info->perm : kDirPerm); !st) return st;
      if (zb::Status st = CopyDir(fs, from, to); !st) return st;
    } else {
      zb::Result<std::string> content = fs.ReadFile(from);
      if (!content) return zb::Fail(content.error());
      if (zb::Status st = fs.WriteFile(to, *content, info ? info->perm : kFilePerm); !st) return st;
    }
  }
  return {};
}

// Whether `dst` names the source itself or a place inside the source
// folder: the destination or one of its folders above it, up to the root,
// is the source's file. Copying there would loop or, for a move, delete
// what was just copied.
bool IntoItself(VFS& fs, const FileInfo& src, const std::string& dst) {
  // For "a/b/c" the loop looks at a/b/c, a/b, a and "."; for "/a/b" at /a/b, /a and "/". Both last
  // steps name the view's root, where the walk ends.
  std::string path = util::CleanSlashPath(dst);
  // A destination outside the view is refused by the copy itself.
  if (path == ".." || path.starts_with("../")) return false;
  for (;;) {
    zb::Result<FileInfo> info = fs.Stat(path);
    // Device and inode are compared instead of names, so a destination reached through a link or
    // another hard link is recognised too. Parts that don't exist yet fail Stat and are passed
    // over, as an ancestor may still match.
    if (info && info->dev == src.dev && info->ino == src.ino) return true;
    if (path == "/" || path == ".") return false;
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
}

// A constant so that it can serve as a checked format string; the first field is the command's
// name, shared by cp and mv.
constexpr std::string_view kIntoItself = "{}: {}: destination {} is the source or inside it";

BuiltinResult CmdCp(VFS& fs, const std::vector<std::string>& args) {
  if (args.size() < 2) return Failed("cp: missing source or destination");
  const std::string& src = args[0];
  const std::string& dst = args[1];
  zb::Result<FileInfo> info = fs.Stat(src);
  if (!info) return Failed("cp: {}: {}", src, info.error().Text());
  // Must come before MkdirAll, which would otherwise create the destination inside the source and
  // have it listed as part of it.
  if (IntoItself(fs, *info, dst)) return Failed(kIntoItself, "cp", src, dst);
  // The destination is taken literally, also when it is an existing folder: "cp a d" puts the
  // entries of a directly into d, not into d/a as mv would.
  if (info->is_dir) {
    if (zb::Status st = fs.MkdirAll(dst, info->perm); !st) return Failed("cp: {}: {}", dst, st.error().Text());
    if (zb::Status st = CopyDir(fs, src, dst); !st) return Failed("cp: {}", st.error().Text());
    return Ok();
  }
  zb::Result<std::string> content = fs.ReadFile(src);
  if (!content) return Failed("cp: {}: {}", src, content.error().Text());
  if (zb::Status st = fs.WriteFile(dst, *content, info->perm); !st) return Failed("cp: {}: {}", dst, st.error().Text());
  return Ok();
}

// A move is a copy followed by removal of the source, not a rename. The source goes only after
// everything was written; if the copy stops early, the source is intact and the partial copy
// remains.
BuiltinResult CmdMv(VFS& fs, const std::vector<std::string>& args) {
  if (args.size() < 2) return Failed("mv: missing source or destination");
  const std::string& src = args[0];
  std::string dst = args[1];
  zb::Result<FileInfo> info = fs.Stat(src);
  if (!info) return Failed("mv: {}: {}", src, info.error().Text());
  if (zb::Result<FileInfo> target = fs.Stat(dst); target && target->is_dir) {
    std::string base = util::CleanSlashPath(src);
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
    // With an existing folder d, "mv x/f d" therefore writes d/f.
    base = base.substr(base.find_last_of('/') + 1);
    dst += "/" + base;
  }
  // Tested after the folder's name was extended, so that "mv a/f a" is seen as a/f onto itself and
  // refused instead of being written and then deleted.
  if (IntoItself(fs, *info, dst)) return Failed(kIntoItself, "mv", src, dst);
  if (info->is_dir) {
    if (zb::Status st = fs.MkdirAll(dst, info->perm); !st) return Failed("mv: {}: {}", dst, st.error().Text());
    if (zb::Status st = CopyDir(fs, src, dst); !st) return Failed("mv: {}", st.error().Text());
    if (zb::Status st = fs.RemoveAll(src); !st) return Failed("mv: remove {}: {}", src, st.error().Text());
    return Ok();
  }
  zb::Result<std::string> content = fs.ReadFile(src);
  if (!content) return Failed("mv: {}: {}", src, content.error().Text());
  if (zb::Status st = fs.WriteFile(dst, *content, info->perm); !st) return Failed("mv: {}: {}", dst, st.error().Text());
  if (zb::Status st = fs.Remove(src); !st) return Failed("mv: remove {}: {}", src, st.error().Text());
  return Ok();
}

BuiltinResult CmdPwd(VFS& fs, const std::vector<std::string>&) { return Ok(util::NormalizePath(fs.Root())); }

// No option is interpreted, and without arguments a single line break is printed.
BuiltinResult CmdEcho(VFS&, const std::vector<std::string>& args) { return Ok(Join(args, 0) + "\n"); }

// Replaces the file's content with the remaining words joined by single spaces: "write f a b"
// stores "a b" with no line break at the end. Missing parent folders are created by WriteFile.
BuiltinResult CmdWrite(VFS& fs, const std::vector<std::string>& args) {
  if (args.size() < 2) return Failed("write: missing file or content");
  if (zb::Status st = fs.WriteFile(args[0], Join(args, 1), kFilePerm); !st) {
    return Failed("write: {}: {}", args[0], st.error().Text());
  }
  return Ok();
}

}  // namespace

const std::map<std::string, BuiltinCommand, std::less<>>& BuiltinCommands() {
  // Built on the first call, which the language makes safe across threads, and never destroyed, so
  // the reference stays usable while the program shuts down. std::less<> lets callers look up a
  // string_view without building a string.
  static const auto* const table = new std::map<std::string, BuiltinCommand, std::less<>>{
      {"ls", CmdLs}, {"cat", CmdCat}, {"mkdir", CmdMkdir}, {"rm", CmdRm},       {"cp", CmdCp},
      {"mv", CmdMv}, {"pwd", CmdPwd}, {"echo", CmdEcho},   {"write", CmdWrite},
  };
  return *table;
}

}  // namespace quillnest::shell
