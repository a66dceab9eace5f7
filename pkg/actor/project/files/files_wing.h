// The files wing of the project actor: reading, listing and searching the
// caller's files, the calls that change them (write, edit, rm, the archive
// transfer), the generated-file lists, one command run in the caller's
// folder, and the file watcher with its call.
//
// Concurrency: the calls are stateless and may run beside each other; the
// watcher and its on-demand watches are guarded by file_watcher_mu_, and
// write, edit and rm take the lock of the path they change from file_locks_.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/domain/gen/shell.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "zarvo/base/error.h"

namespace quillnest::fileops {
class DirWatcher;
class FileLockMap;
class LineCounts;
struct WatchEvent;
}  // namespace quillnest::fileops

namespace quillnest::project {

class Core;

class FilesWing {
 public:
  explicit FilesWing(Core& core);
  ~FilesWing();
  FilesWing(const FilesWing&) = delete;
  FilesWing& operator=(const FilesWing&) = delete;

  // The rows of every call of the wing.
  void AppendHandlers(std::vector<Registration>& out);
  // The watcher of the roots; the shell starts it right after the row of
  // the watch call and stops it when the actor stops.
  zarvo::base::Status StartFileWatcher(const wendrel::actor::ContextPtr& ctx);
  void StopFileWatcher();

 private:
  template <typename T>
  using Result = zarvo::base::Result<T>;
  using Status = zarvo::base::Status;

  // The rows of the file calls (file_calls.cpp).
  void AppendFileHandlers(std::vector<Registration>& out);
  // The rows of the searching calls (search_calls.cpp).
  void AppendSearchHandlers(std::vector<Registration>& out);
  // The rows of the calls that change files (change_calls.cpp,
  // archive_calls.cpp).
  void AppendChangeHandlers(std::vector<Registration>& out);
  void AppendArchiveHandlers(std::vector<Registration>& out);
  // The file watcher's call (watch.cpp).
  void AppendWatchHandlers(std::vector<Registration>& out);
  // The generated-file lists (write_guard.cpp).
  void AppendWriteGuardHandlers(std::vector<Registration>& out);
  // Running one command in the caller's folder (shellexec.cpp).
  void AppendShellExecHandlers(std::vector<Registration>& out);

  void OnWatchEvent(const wendrel::actor::ContextPtr& ctx, const fileops::WatchEvent& e);
  // True when the change of `changed` (an absolute path) at `now` is past
  // its folder's limit for the window and is told by the folder's event at
  // the window's end, which the first such change arms.
  bool HoldInBurst(const wendrel::actor::ContextPtr& ctx, const std::string& changed, std::int64_t now);
  Status WatchFile(const wendrel::actor::PureContextPtr& ctx, const domain::ProjectWatchFileReq& req);
  static bool IsIgnoredWatchPath(const std::string& path);
  // A root itself, or (without `root_only`) a path in a root's meta folder.
  bool IsRootOrMetaWatchPath(const std::string& path, bool root_only);
  std::string ProjectEventPath(const std::string& path);

  // File reading (file_calls.cpp).
  Result<std::string> FileList(const wendrel::actor::PureContextPtr& ctx, const domain::FileSystemListReq& req);
  Result<domain::FileSystemReadResp> FileRead(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemReadReq& req);
  Result<domain::FileSystemReadBase64Resp> FileReadBase64(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::FileSystemReadBase64Req& req);
  Result<domain::FileSystemReadChunkResp> FileReadChunk(const wendrel::actor::PureContextPtr& ctx,
                                                        const domain::FileSystemReadChunkReq& req);
  // Changing files (change_calls.cpp).
  Result<domain::FileSystemWriteResp> FileWrite(const wendrel::actor::PureContextPtr& ctx,
                                                const domain::FileSystemWriteReq& req);
  Result<domain::FileSystemEditResp> FileEdit(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemEditReq& req);
  Result<domain::FileSystemRmResp> FileRm(const wendrel::actor::PureContextPtr& ctx,
                                          const domain::FileSystemRmReq& req);
  // The generated-file guard of write and edit: the refusal `format` (with
  // the base name put in) when `path` is protected for the caller.
  Status GuardGenerated(std::string_view caller_id, const std::string& path, std::string_view format);
  // The path a final link leads to once its target passes the resolution's
  // containment check again; the path itself when it is no link.
  Result<std::string> FollowFinalLink(std::string_view caller_id, const std::string& path, bool confirm);
  // The place a write or an edit lands: `path` with its existing folders
  // resolved through their links, checked again against the caller's reach
  // (the roots, its worktree, anywhere when `confirm`), so that a link put
  // in before this is seen. The write then walks to it without following
  // any link, so a link put in after is refused.
  Result<std::string> PlaceOfWrite(std::string_view caller_id, const std::string& path, bool confirm);
  // Roots, the caller's worktree, the meta folder and ".git" entries are
  // never removed.
  Status GuardRemoval(std::string_view caller_id, const std::string& path);
  // The archive transfer (archive_calls.cpp).
  Result<domain::ArchiveExportResp> ArchiveExport(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::ArchiveExportReq& req);
  Result<domain::ArchiveImportResp> ArchiveImport(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::ArchiveImportReq& req);
  // Searching (search_calls.cpp).
  Result<domain::FileSystemGlobResp> FileGlob(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemGlobReq& req);
  Result<domain::FileSystemGrepResp> FileGrep(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemGrepReq& req);
  Result<domain::SetProtectedFilesResp> SetProtectedFiles(const domain::SetProtectedFilesReq& req);
  Status ShellExec(const wendrel::actor::PureContextPtr& ctx, const domain::ShellExecReq& req,
                   const wendrel::actor::EmitterPtr& out);

  Core& core_;
  // One lock per resolved path for write, edit and rm; set once.
  std::unique_ptr<fileops::FileLockMap> file_locks_;
  // The line totals of the large files read, so that a read of a window
  // near a file's end does not count the whole file again; set once, its
  // own lock inside.
  std::unique_ptr<fileops::LineCounts> line_counts_;

  std::mutex file_watcher_mu_;
  std::shared_ptr<fileops::DirWatcher> file_watcher_;    // guarded by file_watcher_mu_
  std::map<std::string, int> dyn_watch_refs_;            // folder -> on-demand watches; file_watcher_mu_
  std::map<std::string, std::int64_t> last_file_event_;  // event path -> last emission (ns); file_watcher_mu_
  // Changes counted per folder in the current debounce window, so that a
  // burst (a checkout, a build writing a thousand files) is told as one
  // "folder" event past its first few; shared with the timer that tells it.
  struct FolderBurst {
    std::int64_t start = 0;  // the window's first change (ns)
    int count = 0;           // changes in the window
    bool held = false;       // the window's "folder" event is due at its end
  };
  struct FolderBursts {
    std::mutex mu;
    std::map<std::string, FolderBurst> by_folder;  // absolute folder -> its window; guarded by mu
  };
  std::shared_ptr<FolderBursts> bursts_ = std::make_shared<FolderBursts>();  // set once
};

}  // namespace quillnest::project
