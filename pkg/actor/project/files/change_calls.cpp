// The file calls that change files: whole-file writes, exact-text edits
// with a line diff, and the two-phase remove. Each resolves its path for the
// caller (resolve.cpp) and holds the path's lock for the whole call, so a
// write, an edit and a remove of one path never overlap.
//
// Writes and edits replace the target whole through a temporary sibling
// (files/replace_file.h), keeping its permission bits, so a crash or a full
// disk never leaves a torn file. A final link is followed only when its
// target passes the resolution's containment check again, and then the
// target is replaced, not the link. The folders of the checked place are
// opened one by one without following links (fileops::OpenFolderNoFollow),
// so the file written is the file checked.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/edit_match.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/fileops/search.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/policy/roles.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kEditSizeLimit = 134217728;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kRmPreviewCap = 20;

zb::Error SysErr(std::string_view op, const std::string& path, int err) {
  return zb::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string PathBase(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path as the file system reaches it, its final element not followed:
// the parent resolved through its links.
std::string PhysicalEntry(const std::string& path) {
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(ParentDir(path), ec);
  if (ec) return path;
  return CleanPath(parent.string() + "/" + PathBase(path));
}

std::string Physical(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? CleanPath(path) : CleanPath(p.string());
}

std::function<bool()> CancelSignal(const wa::PureContextPtr& ctx) {
  if (!ctx) return {};
  return [done = ctx->Done()] { return done.IsSet(); };
}

// The names in the open folder `fd`, "." and ".." left out, in byte order.
zb::Result<std::vector<std::string>> NamesAt(int fd) {
  const int own = ::dup(fd);
  if (own < 0) return zb::Fail(zb::Errorf("read folder: {}", std::strerror(errno)));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    ::close(own);
    return zb::Fail(zb::Errorf("read folder: {}", std::strerror(err)));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the folder `name` below the open folder `parent`, reaching every
// element relative to the folder that holds it and following no link, so
// that a link swapped in anywhere below is met as a link, never entered.
// Lists the files (paths relative to the tree, folders left out) in lexical
// order; with `remove`, removes each as it goes and then the folder itself.
zb::Status WalkTreeAt(const std::function<bool()>& cancelled, int parent, const std::string& name,
                      const std::string& rel, bool remove, std::vector<std::string>& files) {
  fileops::OwnedFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return zb::Fail(zb::Errorf("open {}: {}", rel.empty() ? name : rel, std::strerror(errno)));
  zb::Result<std::vector<std::string>> names = NamesAt(fd.get());
  if (!names) return zb::Fail(names.error());
  for (const std::string& n : *names) {
    if (cancelled && cancelled()) return zb::Fail(wendrel::concurrency::kCanceled);
    const std::string child = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::fstatat(fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return zb::Fail(zb::Errorf("stat {}: {}", child, std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      if (zb::Status walked = WalkTreeAt(cancelled, fd.get(), n, child, remove, files); !walked) return walked;
      continue;
    }
    files.push_back(child);
    if (remove && ::unlinkat(fd.get(), n.c_str(), 0) != 0) {
      return zb::Fail(zb::Errorf("remove {}: {}", child, std::strerror(errno)));
    }
  }
  if (remove && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    return zb::Fail(zb::Errorf("remove {}: {}", rel.empty() ? name : rel, std::strerror(errno)));
  }
  return {};
}

// The files of the folder `name` below the open folder `parent` (paths
// relative to it, folders left out), in lexical order; then the tree is
// gone. A walk that fails or is cancelled deletes nothing; a removal that
// fails part way names what stopped it.
std::pair<std::vector<std::string>, zb::Status> RmDirRecursiveAt(const std::function<bool()>& cancelled, int parent,
                                                                 const std::string& name) {
  std::vector<std::string> listed;
  if (zb::Status st = WalkTreeAt(cancelled, parent, name, "", false, listed); !st) return {std::move(listed), st};
  std::vector<std::string> removed;
  zb::Status st = WalkTreeAt({}, parent, name, "", true, removed);
  return {std::move(listed), std::move(st)};
}

// What a remove without confirmation shows: a file's base name, or up to
// kRmPreviewCap files of a folder and its direct subfolders, in name order.
std::vector<std::string> PreviewRm(const std::function<bool()>& cancelled, const std::string& path, bool is_dir) {
  if (!is_dir) return {PathBase(path)};
  std::vector<std::string> out;
  fileops::WalkOptions o;
  o.no_ignore = true;
  o.cancelled = cancelled;
  fileops::WalkDir(path, 0, 1, o,
                   [&](const std::string&, const std::string& rel, bool dir) {
                     if (!dir) out.push_back(rel);
                     return out.size() < kRmPreviewCap;
                   },
                   path, {});
  return out;
}

}  // namespace

Status FilesWing::GuardGenerated(std::string_view caller_id, const std::string& path, std::string_view format) {
  const std::vector<domain::RootDirEntry> roots = core_.EffectiveRoots(caller_id);
  if (roots.empty()) return {};
  std::error_code ec;
  const fs::path root = fs::absolute(roots.front().Path, ec);
  if (ec) return {};
  const fs::path rel = fs::path(path).lexically_relative(root.lexically_normal());
  if (rel.empty()) return {};
  if (!core_.IsProtected(caller_id, root.string(), rel.string())) return {};
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(format), PathBase(path))));
}

Result<std::string> FilesWing::FollowFinalLink(std::string_view caller_id, const std::string& path, bool confirm) {
  std::string p = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return zb::Fail(SysErr("readlink", p, errno));
    std::string target(buf, static_cast<std::size_t>(n));
    // Joined to the link's folder as the system reaches it, so ".." in the
    // target means what it means to the system.
    if (!target.starts_with('/')) target = Physical(ParentDir(p)) + "/" + target;
    Result<std::string> again = core_.ResolveAbsolutePathConfirmFor(caller_id, Physical(target), confirm);
    if (!again) return again;
    p = CleanPath(*again);
  }
  return zb::Fail(zb::Error(fmt::format(msg::kLinkLoop, path)));
}

Result<std::string> FilesWing::PlaceOfWrite(std::string_view caller_id, const std::string& path, bool confirm) {
  const std::string place = PhysicalEntry(path);
  if (place == path) return place;
  if (Status st = core_.GuardDataFolder(place); !st) return zb::Fail(st.error());
  if (Status st = core_.GuardFencedPath(place); !st) return zb::Fail(st.error());
  std::vector<std::string> bases;
  if (Binding b = core_.tables_.Classify(caller_id); b.cls == BindingClass::kBoundActive) {
    bases.push_back(b.path);
  } else if (confirm) {
    return place;
  } else {
    Result<ConfigCard> card = core_.ConfigSnapshot();
    if (!card) return zb::Fail(card.error());
    for (const domain::RootDirEntry& r : card->Roots) {
      if (!r.Path.empty()) bases.push_back(r.Path);
    }
  }
  for (const std::string& base : bases) {
    std::error_code ec;
    const fs::path abs = fs::absolute(base, ec);
    if (!ec && AtOrBelow(place, Physical(abs.string()))) return place;
  }
  return zb::Fail(core_.OutsideCallerRoots(caller_id, path));
}

Status FilesWing::GuardRemoval(std::string_view caller_id, const std::string& path) {
  const zb::Error refused(fmt::format(msg::kRmProtected, path));
  if (PathBase(path) == ".git") return zb::Fail(refused);
  std::vector<std::string> kept = {core_.MetaDir()};
  Result<ConfigCard> card = core_.ConfigSnapshot();
  if (!card) return zb::Fail(card.error());
  for (const domain::RootDirEntry& r : card->Roots) {
    if (!r.Path.empty()) kept.push_back(r.Path);
  }
  if (Binding b = core_.tables_.Classify(caller_id); b.cls == BindingClass::kBoundActive) kept.push_back(b.path);
  // Removing a folder that holds one of them removes it as well.
  const std::string target = PhysicalEntry(path);
  for (const std::string& k : kept) {
    std::error_code ec;
    const fs::path abs = fs::absolute(k, ec);
    if (ec) continue;
    if (AtOrBelow(Physical(abs.string()), target)) return zb::Fail(refused);
  }
  return {};
}

Result<domain::FileSystemWriteResp> FilesWing::FileWrite(const wa::PureContextPtr& ctx,
                                                         const domain::FileSystemWriteReq& req) {
  if (req.Path.empty()) return zb::Fail(zb::Error(std::string(msg::kWritePathRequired)));
  const std::string caller = CallerID(ctx);
  if (Status st = core_.tables_.DenyUnboundSpawnChild(kCallWrite, caller); !st) return zb::Fail(st.error());
  if (ctx) {
    const wendrel::id::Identity who = ctx->Identity();
    if (!who.IsZero()) {
      if (Status st = policy::RequireAgentOrHuman(who.Role.Text()); !st) return zb::Fail(st.error());
    }
  }
  // Past the roots only on a mark that stands: an account's own never
  // widens its reach.
  const bool confirmed = ConfirmStands(ctx, req.Confirm);
  Result<std::string> resolved = core_.ResolveAbsolutePathConfirmFor(caller, req.Path, confirmed);
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  if (Status st = core_.GuardRootPresent(caller, path); !st) return zb::Fail(st.error());
  auto lock = file_locks_->Lock(path);
  if (Status st = GuardGenerated(caller, path, msg::kWriteGenerated); !st) return zb::Fail(st.error());
  Result<std::string> real = FollowFinalLink(caller, path, confirmed);
  if (!real) return zb::Fail(real.error());
  fileops::FileLockMap::Guard real_lock;
  if (*real != path) {
    real_lock = file_locks_->Lock(*real);
    if (Status st = GuardGenerated(caller, *real, msg::kWriteGenerated); !st) return zb::Fail(st.error());
  }
  Result<std::string> place = PlaceOfWrite(caller, *real, confirmed);
  if (!place) return zb::Fail(place.error());
  if (core_.options_.before_write) core_.options_.before_write(*place);
  Result<fileops::OwnedFd> dir = fileops::OpenFolderNoFollow(ParentDir(*place), true, kDirMode);
  if (!dir) {
    return zb::Fail(
        WrapError(dir.error().Is(fileops::kErrPlaceChanged) ? msg::kWriteFailed : msg::kWriteMkdir, dir.error()));
  }
  const std::string name = PathBase(*place);
  domain::FileSystemWriteResp resp;
  mode_t mode = kFileMode;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return zb::Fail(zb::Error(fmt::format(msg::kWriteIsDirectory, req.Path)));
    mode = st.st_mode & 07777;
    resp.Warning = fmt::format(msg::kWriteOverwritten, req.Path);
  }
  if (Status wrote = fileops::ReplaceFileAt(dir->get(), name, req.Content, mode, *real); !wrote) {
    return zb::Fail(WrapError(msg::kWriteFailed, wrote.error()));
  }
  return resp;
}

Result<domain::FileSystemEditResp> FilesWing::FileEdit(const wa::PureContextPtr& ctx,
                                                       const domain::FileSystemEditReq& req) {
  if (req.Path.empty()) return zb::Fail(zb::Error(std::string(msg::kEditPathRequired)));
  const std::string caller = CallerID(ctx);
  if (Status st = core_.tables_.DenyUnboundSpawnChild(kCallEdit, caller); !st) return zb::Fail(st.error());
  const bool confirmed = ConfirmStands(ctx, req.Confirm);
  Result<std::string> resolved = core_.ResolveAbsolutePathConfirmFor(caller, req.Path, confirmed);
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  if (Status st = core_.GuardRootPresent(caller, path); !st) return zb::Fail(st.error());
  auto lock = file_locks_->Lock(path);
  if (Status st = GuardGenerated(caller, path, msg::kEditGenerated); !st) return zb::Fail(st.error());
  const fileops::EditRequest edit{.path = req.Path,
                                  .old_string = req.OldString,
                                  .new_string = req.NewString,
                                  .replace_all = req.ReplaceAll,
                                  .overwrite = req.Overwrite};
  if (Status st = fileops::CheckEditRequest(edit); !st) return zb::Fail(st.error());
  Result<std::string> real = FollowFinalLink(caller, path, confirmed);
  if (!real) return zb::Fail(real.error());
  fileops::FileLockMap::Guard real_lock;
  if (*real != path) {
    real_lock = file_locks_->Lock(*real);
    if (Status st = GuardGenerated(caller, *real, msg::kEditGenerated); !st) return zb::Fail(st.error());
  }

  Result<std::string> place = PlaceOfWrite(caller, *real, confirmed);
  if (!place) return zb::Fail(place.error());
  if (core_.options_.before_write) core_.options_.before_write(*place);
  Result<fileops::OwnedFd> dir = fileops::OpenFolderNoFollow(ParentDir(*place), false, kDirMode);
  if (!dir) {
    if (dir.error().Is(fileops::kErrPlaceChanged)) return zb::Fail(WrapError(msg::kEditFailed, dir.error()));
    // A missing folder, or a file where one is named: nothing to edit.
    return zb::Fail(zb::Error(fmt::format(msg::kEditNotFound, req.Path)));
  }
  const std::string name = PathBase(*place);

  // The size is known before anything is read.
  const int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return zb::Fail(zb::Error(fmt::format(msg::kEditNotFound, req.Path)));
    return zb::Fail(WrapError(msg::kEditFailed, SysErr("open", *real, err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return zb::Fail(WrapError(msg::kEditFailed, SysErr("stat", *real, errno)));
  if (S_ISDIR(st.st_mode)) return zb::Fail(WrapError(msg::kEditFailed, SysErr("read", *real, EISDIR)));
  auto too_large = [&](std::int64_t size) {
    return zb::Fail(zb::Error(fmt::format(msg::kEditTooLarge, size, kEditSizeLimit / (1024 * 1024))));
  };
  if (st.st_size > kEditSizeLimit) return too_large(st.st_size);
  // Room for the new text and for the read that finds the end: a one-place
  // edit then changes these bytes where they lie, with no second copy of the
  // file. The bytes are read straight into the string, never zeroed first.
  constexpr std::size_t kReadStep = 65536;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(st.st_size) + kReadStep + req.NewString.size());
  bool at_end = false;
  int read_err = 0;
  auto read_more = [&](std::size_t want) {
    const std::size_t had = raw.size();
    raw.resize_and_overwrite(had + want, [&](char* p, std::size_t) {
      std::size_t got = had;
      while (got < had + want) {
        const ssize_t n = ::read(fd, p + got, had + want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_err = errno;
        if (n <= 0) {
          at_end = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
  };
  read_more(static_cast<std::size_t>(st.st_size));
  // The file may have grown since it was measured.
  while (!at_end && read_err == 0) {
    if (raw.size() > static_cast<std::size_t>(kEditSizeLimit)) return too_large(static_cast<std::int64_t>(raw.size()));
    read_more(kReadStep);
  }
  if (read_err != 0) return zb::Fail(WrapError(msg::kEditFailed, SysErr("read", *real, read_err)));
  if (raw.size() > static_cast<std::size_t>(kEditSizeLimit)) return too_large(static_cast<std::int64_t>(raw.size()));

  Result<fileops::EditOutcome> out = fileops::ApplyEdit(std::move(raw), edit);
  if (!out) return zb::Fail(out.error());
  if (Status wrote = fileops::ReplaceFileAt(dir->get(), name, out->content, st.st_mode & 07777, *real); !wrote) {
    return zb::Fail(WrapError(msg::kEditWrite, wrote.error()));
  }
  domain::FileSystemEditResp resp;
  resp.Replacements = out->replacements;
  resp.Additions = out->additions;
  resp.Deletions = out->deletions;
  resp.Hunks = std::move(out->hunks);
  return resp;
}

Result<domain::FileSystemRmResp> FilesWing::FileRm(const wa::PureContextPtr& ctx, const domain::FileSystemRmReq& req) {
  if (req.Path.empty()) return zb::Fail(zb::Error(std::string(msg::kRmPathRequired)));
  const std::string caller = CallerID(ctx);
  if (Status st = core_.tables_.DenyUnboundSpawnChild(kCallRm, caller); !st) return zb::Fail(st.error());
  // "Confirm" here is two answers: past the roots, one that stands; for
  // the removal itself (no preview), any caller's.
  Result<std::string> resolved = core_.ResolveAbsolutePathConfirmFor(caller, req.Path, ConfirmStands(ctx, req.Confirm));
  if (!resolved) return zb::Fail(resolved.error());
  const std::string path = CleanPath(*resolved);
  if (Status st = core_.GuardRootPresent(caller, path); !st) return zb::Fail(st.error());
  auto lock = file_locks_->Lock(path);
  if (Status st = GuardRemoval(caller, path); !st) return zb::Fail(st.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return zb::Fail(zb::Error(fmt::format(msg::kRmNotFound, req.Path)));
    return zb::Fail(WrapError(msg::kRmFailed, SysErr("stat", path, err)));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir && !req.Recursive) return zb::Fail(zb::Error(fmt::format(msg::kRmIsDirectory, req.Path)));
  domain::FileSystemRmResp resp;
  if (!req.Confirm && !req.Force) {
    resp.Removed = PreviewRm(CancelSignal(ctx), path, is_dir);
    resp.Count = static_cast<std::int32_t>(resp.Removed.size());
    resp.Preview = true;
    return resp;
  }
  if (core_.options_.before_write) core_.options_.before_write(path);
  // The removal goes through the folder that was checked, opened without
  // following a link on the way: a link swapped in for one of its folders
  // since the check is refused rather than followed out of the roots.
  Result<fileops::OwnedFd> dir = fileops::OpenFolderNoFollow(ParentDir(path), false, kDirMode);
  if (!dir) return zb::Fail(WrapError(msg::kRmFailed, dir.error()));
  const std::string name = PathBase(path);
  struct stat lst {};
  if (::fstatat(dir->get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return zb::Fail(zb::Error(fmt::format(msg::kRmNotFound, req.Path)));
    return zb::Fail(WrapError(msg::kRmFailed, SysErr("stat", path, err)));
  }
  if (S_ISDIR(lst.st_mode)) {
    auto [removed, status] = RmDirRecursiveAt(CancelSignal(ctx), dir->get(), name);
    if (!status) return zb::Fail(WrapError(msg::kRmFailed, status.error()));
    resp.Removed = std::move(removed);
  } else {
    // A link goes, never what it points to; a link to a folder lists nothing.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      return zb::Fail(WrapError(msg::kRmFailed, SysErr("remove", path, errno)));
    }
    if (!is_dir) resp.Removed = {PathBase(path)};
  }
  resp.Count = static_cast<std::int32_t>(resp.Removed.size());
  return resp;
}

void FilesWing::AppendChangeHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  out.push_back(
      {kCallWrite,
       [this](const PureContextPtr& c, domain::FileSystemWriteReq r) { return FileWrite(c, r); },
       {wa::WithDescription("Create or overwrite a file within a configured root."),
        wa::WithParams({{"path",
                         "Path of the file to write. Relative paths resolve against the first root; absolute paths "
                         "must be inside a configured root unless confirm=true."},
                        {"content", "Content to write"},
                        {"confirm", "Must be true when the path resolves outside all configured roots."}})}});
  out.push_back(
      {kCallEdit,
       [this](const PureContextPtr& c, domain::FileSystemEditReq r) { return FileEdit(c, r); },
       {wa::WithDescription(
            "Edit an existing file by replacing exact old_string text with new_string. By default, old_string must "
            "be non-empty, differ from new_string, and occur exactly once; use replace_all=true only when every "
            "occurrence should change. If old_string is not found, re-read the file and use the exact current text. "
            "To replace the whole file content, set overwrite=true and pass the full content as new_string. To "
            "create a file that does not exist yet, use project.write. Errors carry the project.edit prefix; "
            "successful edits return replacement counts and hunks."),
        wa::WithParams(
            {{"path",
              "Path of the file to edit. Relative paths resolve against the first root; absolute paths must be "
              "inside a configured root unless confirm=true."},
             {"old_string", "Exact text to replace. Ignored when overwrite=true."},
             {"new_string", "Replacement text. When overwrite=true, this becomes the entire new file content."},
             {"replace_all", "If true, replace every occurrence. Default false. Ignored when overwrite=true."},
             {"overwrite", "If true, replace the entire file content with new_string. Default false."},
             {"confirm", "Must be true when the path resolves outside all configured roots."}})}});
  out.push_back({kCallRm,
                 [this](const PureContextPtr& c, domain::FileSystemRmReq r) { return FileRm(c, r); },
                 {wa::WithDescription(
                     "Remove a file or directory. Two-phase by default: without Confirm/Force it returns a Preview of "
                     "what would be removed; the actual delete happens only with Confirm=true (or Force). Directories "
                     "additionally require Recursive=true. Irreversible.")}});
}

}  // namespace quillnest::project
