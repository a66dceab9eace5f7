/*
 * Keeps documents as JSON files and append streams as plain files in one folder tree, and finds
 * them again by walking that tree. A name is validated, then cleaned and joined to the base
 * folder, before a store operation touches the disk. Both kinds of save share one template that
 * makes the parent folders, obtains the bytes and writes them atomically. Loading reads under a
 * shared per-path lock, decodes after releasing it, and renames a file it cannot decode. Listing,
 * migration and the sweep of temporary files pass their own visitor to the same sorted walk.
 */
#include "pkg/persist/fs_persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/errors.h"
#include "pkg/persist/name.h"
#include "pkg/persist/read_file.h"
#include "pkg/persist/sys_error.h"
#include "pkg/persist/unsaved.h"

namespace quillnest::persist {

namespace fs = std::filesystem;
using zarvo::base::Fail;
using zarvo::base::Wrapf;

namespace {

// Stores hold accounts, password hashes and sealed keys: only the owner may
// read them or list their folders.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::string_view kDocExt = ".json";
// List looks for this mark anywhere in a file's name, so a document named "c.corrupt-x" can be
// saved and loaded but is not listed.
constexpr std::string_view kCorruptMark = ".corrupt-";

// Passes the code's number on as an errno value, which holds because std::filesystem reports
// system call failures by errno on POSIX.
Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return SysError(op, path, ec.value());
}

// Creates `dir` and its missing ancestors with permission 700 (less the
// umask). Folders that exist keep their permissions; when the folder is
// already there this costs one stat.
Status MkdirAll(const std::string& dir) {
  // Ends the recursion for a relative path: the parent of "a" is the empty path, which stands for
  // the current folder and needs no mkdir.
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as that folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  // Ancestors come first, since mkdir makes one level only. With just "s" present, "s/a/b"
  // recurses to "s", then makes "s/a" and "s/a/b" on the way back.
  if (Status parent = MkdirAll(fs::path(dir).parent_path().string()); !parent) return parent;
  // Another thread or process may make the folder between the stat and this call, so EEXIST is no
  // failure.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return {};
}

std::string ParentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Status WalkTree(const std::string& root, const std::function<Status(const std::string& rel, bool is_dir)>& visit) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Fail(FsError("lstat", root, ec));
  }
  // A root that is a plain file or a symbolic link gives an empty walk, just as a missing one
  // does.
  if (!fs::is_directory(st)) return {};
  // Depth-first, each folder's entries sorted by name.
  std::function<Status(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                        const std::string& rel) -> Status {
    // The folder is read to its end before the first visit, so a visitor may remove entries, as
    // SweepAtomicTemps does, without disturbing the iteration.
    std::vector<std::pair<std::string, bool>> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) return Fail(FsError("open", dir.string(), ec));
    // A failed increment turns the iterator into the end iterator and leaves the cause in `ec`,
    // which is why the check stands after the loop. A successful one clears `ec`, so a failed type
    // test does not end the walk: that entry just counts as no folder.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A link to a folder is reported as a non-folder and not entered, so links cannot lead the
      // walk round in a circle or out of the tree.
      bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
      entries.emplace_back(it->path().filename().string(), is_dir);
    }
    if (ec) return Fail(FsError("readdir", dir.string(), ec));
    // Names are unique within a folder, so the flag does not affect the order. Folder "1" precedes
    // file "1.json", so what lies below a document is met before the document itself.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      if (Status s = visit(child_rel, is_dir); !s) return s;
      if (is_dir) {
        if (Status s = walk(dir / name, child_rel); !s) return s;
      }
    }
    return {};
  };
  return walk(fs::path(root), "");
}

std::shared_ptr<FSPersist> NewFSPersist(std::string folder) { return std::make_shared<FSPersist>(std::move(folder)); }

// Expects a name that has passed ValidateName or ValidatePrefix; the callers here check first, so
// a refused name does not become a path.
std::string FSPersist::PathOf(std::string_view name) const { return JoinPath(BaseDir, CleanName(name)); }

template <class EncodeFn>
Status FSPersist::SaveWith(std::string_view name, EncodeFn encode) {
  if (Status st = ValidateName(name); !st) return st;
  const std::string path = PathOf(name) + std::string(kDocExt);
  if (Status st = MkdirAll(ParentOf(path)); !st) {
    Status failed = Fail(Wrapf(st.error(), msg::kMkdir, st.error()));
    NoteDataFolderWrite(failed);
    return failed;
  }
  auto bytes = encode();
  // An encoding failure says nothing about the disk, so it is not passed to NoteDataFolderWrite,
  // unlike failures to make the folder or write the file.
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kEncode, bytes.error()));
  // Whether the folder took the write: a full or read-only disk is shown
  // on the page until a save goes through again.
  Status written = WriteFileAtomic(path, *bytes, kFileMode);
  NoteDataFolderWrite(written);
  return written;
}

Status FSPersist::Save(std::string_view name, ConstValueRef value) {
  return SaveWith(name, [&]() -> Result<std::string> { return Encode(value); });
}

// The bytes are written as given, without a check, so the caller must pass a valid encoding of the
// document. The view has to stay valid only until this call returns.
Status FSPersist::SaveEncoded(std::string_view name, std::string_view bytes) {
  return SaveWith(name, [&]() -> Result<std::string_view> { return bytes; });
}

Status FSPersist::Load(std::string_view name, ValueRef target) {
  if (Status st = ValidateName(name); !st) return st;
  const std::string path = PathOf(name) + std::string(kDocExt);
  Result<std::string> data;
  {
    // Loads of one file may run side by side; the lock covers the read alone and is released
    // before decoding.
    const auto path_lock = PathLock(path);
    std::shared_lock lock(*path_lock);
    data = ReadWholeFile(path);
  }
  if (!data) {
    // The not-found value goes back unwrapped so that callers can compare it with SameAs; other
    // read failures carry their cause and a message.
    if (IsNotExist(data.error())) return Fail(ErrStateNotExist);
    return Fail(Wrapf(data.error(), msg::kRead, data.error()));
  }
  Status decoded = Decode(*data, target);
  if (decoded) return {};
  // Move the undecodable bytes aside so the owner starts afresh (the next
  // Load answers not-found) and the bytes stay for inspection.
  const Error& cause = decoded.error();
  // The stamp is added after the extension, "doc.json" becoming "doc.json.corrupt-<stamp>". The
  // backup stays in the same folder, so the rename does not cross file systems, and its name no
  // longer ends in ".json".
  const std::string backup = path + std::string(kCorruptMark) + BackupStamp();
  bool moved;
  {
    const auto path_lock = PathLock(path);
    std::unique_lock lock(*path_lock);
    moved = ::rename(path.c_str(), backup.c_str()) == 0;
  }
  // The message names the backup only if the rename worked. Otherwise the file is still in place,
  // and the next Load meets the same bytes.
  if (moved) return Fail(Wrapf(cause, msg::kDecodeBackedUp, cause, backup));
  return Fail(Wrapf(cause, msg::kDecode, cause));
}

Status FSPersist::Delete(std::string_view name) {
  if (Status st = ValidateName(name); !st) return st;
  const std::string base = PathOf(name);
  const std::string file = base + std::string(kDocExt);
  // A missing file is no failure, so deleting a name that was never saved succeeds, and a Delete
  // that failed at the cascade can be repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    Error e = SysError("remove", file, errno);
    return Fail(Wrapf(e, msg::kDelete, e));
  }
  // The folder of the documents below the name, or its append stream.
  std::error_code ec;
  // remove_all takes a folder with its contents or a single file, so one call covers both uses of
  // the path without the extension.
  fs::remove_all(base, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Error e = FsError("removeall", base, ec);
    return Fail(Wrapf(e, msg::kDeleteCascade, e));
  }
  return {};
}

Result<std::vector<std::string>> FSPersist::List(std::string_view prefix) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  const std::string root = prefix.empty() ? BaseDir : PathOf(prefix);
  // Names are relative to BaseDir: the prefix's cleaned form leads them.
  const std::string lead = prefix.empty() ? "" : CleanName(prefix);
  std::vector<std::string> names;
  Status st = WalkTree(root.empty() ? "." : root, [&](const std::string& rel, bool is_dir) -> Status {
    if (is_dir) return {};
    // Only the last path component is tested, so the mark in a folder's name does not hide the
    // documents inside it.
    std::string_view file = rel;
    if (std::size_t slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
    // The extension test drops append streams, temporary files and backups made by Load; the mark
    // test also drops names that end in ".json" but contain the mark.
    if (!EndsWith(file, kDocExt) || file.find(kCorruptMark) != std::string_view::npos) return {};
    std::string full = lead.empty() ? rel : lead + "/" + rel;
    full.resize(full.size() - kDocExt.size());
    names.push_back(std::move(full));
    return {};
  });
  if (!st) return Fail(Wrapf(st.error(), msg::kList, st.error()));
  return names;
}

Status FSPersist::Append(std::string_view name, std::string_view data) {
  if (Status st = ValidateName(name); !st) return st;
  const std::string path = PathOf(name);
  if (Status st = MkdirAll(ParentOf(path)); !st) return Fail(Wrapf(st.error(), msg::kAppendMkdir, st.error()));
  const auto path_lock = PathLock(path);
  // Held from open to close, so the bytes of two appends in this process do not mix even if one
  // takes several writes. O_APPEND puts each write at the file's current end.
  std::unique_lock lock(*path_lock);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    Error e = SysError("open", path, errno);
    return Fail(Wrapf(e, msg::kAppendOpen, e));
  }
  if (Status st = WriteAll(fd, data, path); !st) {
    ::close(fd);
    return Fail(Wrapf(st.error(), msg::kAppendWrite, st.error()));
  }
  ::close(fd);  // a failure to close is not reported: the bytes are written
  return {};
}

Status MigrateFSLegacyLayout(const std::string& folder) {
  struct Legacy {
    std::string file;
    std::string rel;
  };
  // Files are gathered first and moved afterwards, so the tree does not change under the walk, and
  // a walk that fails has moved nothing.
  std::vector<Legacy> found;
  Status walked = WalkTree(folder, [&](const std::string& rel, bool is_dir) -> Status {
    if (is_dir) return {};
    std::size_t slash = rel.rfind('/');
    std::string_view file =
        slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    // A state.json directly in the folder has no document name: left alone.
    if (file != "state.json" || slash == std::string::npos) return {};
    std::error_code ec;
    std::string abs = JoinPath(folder, rel);
    // A symbolic link named state.json is left where it is.
    if (!fs::is_regular_file(fs::symlink_status(abs, ec))) return {};
    found.push_back(Legacy{abs, rel.substr(0, slash)});
    return {};
  });
  if (!walked) return Fail(Wrapf(walked.error(), msg::kMigrate, walked.error()));
  // The walk's order carries over: "workspace/child/state.json" moves to "workspace/child.json"
  // before "workspace/state.json" moves to "workspace.json". A failure stops here with earlier
  // moves kept, and a later run picks up the files that remain.
  for (const Legacy& l : found) {
    const std::string target = JoinPath(folder, l.rel) + std::string(kDocExt);
    if (Status st = MkdirAll(ParentOf(target)); !st) {
      return Fail(Wrapf(st.error(), msg::kMigrateOne, l.rel, st.error()));
    }
    std::error_code ec;
    // The target is checked without following links, so even a dangling link there counts as an
    // existing document and is not replaced by the rename.
    if (!fs::exists(fs::symlink_status(target, ec))) {
      if (::rename(l.file.c_str(), target.c_str()) != 0) {
        Error e = SysError("rename", l.file, errno);
        return Fail(Wrapf(e, msg::kMigrateOne, l.rel, e));
      }
    } else if (::unlink(l.file.c_str()) != 0 && errno != ENOENT) {
      Error e = SysError("remove", l.file, errno);
      return Fail(Wrapf(e, msg::kMigrateOne, l.rel, e));
    }
    ::rmdir(JoinPath(folder, l.rel).c_str());  // only succeeds when empty; otherwise it stays
  }
  return {};
}

Result<std::size_t> SweepAtomicTemps(const std::string& folder) {
  constexpr std::string_view kTemp = ".tmp";
  std::size_t removed = 0;
  Status walked = WalkTree(folder, [&](const std::string& rel, bool is_dir) -> Status {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole of `rel` is the
    // name.
    const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
    // The size test spares a file called just ".tmp", since nothing stands before the extension;
    // "a.tmp" passes.
    if (is_dir || name.size() <= kTemp.size() || !name.ends_with(kTemp)) return {};
    const std::string path = (fs::path(folder) / rel).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // A file that cannot be removed is left uncounted and does not end the sweep; only a failure
    // of the walk itself is returned.
    if (::unlink(path.c_str()) == 0) ++removed;
    return {};
  });
  if (!walked) return Fail(walked.error());
  return removed;
}

}  // namespace quillnest::persist
