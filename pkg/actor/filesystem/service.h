// The filesystem actor's state and handlers, shared by its sources: the
// allowed roots and the path rules every call uses (roots.cpp), who a call
// is for and what it reaches (callers.cpp), listing (list.cpp), reads and
// writes (read_write.cpp), the exact-text edit (edit.cpp), the two searches
// (search.cpp, glob.cpp) and the two-phase removal (rm.cpp). Not for other
// modules.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/filesystem/filesystem.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/domain/gen/filesystem.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"

namespace quillnest::filesystem {

using zarvo::base::Result;
using zarvo::base::Status;

// "<what> <path>: <system error text>", as the platform reports a failure.
zarvo::base::Error SysError(std::string_view what, std::string_view path, int err);
// `format` with the cause's text put in, keeping the cause reachable.
zarvo::base::Error Wrapped(std::string_view format, const zarvo::base::Error& cause);

// The path's location on disk: the links of its longest existing prefix
// followed, the rest cleaned.
std::string RealLocation(const std::string& path);

// An error whose text is `format` filled with `args`.
template <class... Args>
zarvo::base::Error Text(std::string_view format, Args&&... args) {
  return zarvo::base::Error(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// A file's whole content.
Result<std::string> ReadWholeFile(const std::string& path);
// Makes `dir` and its missing parents with the permission bits 0755.
Status MakeDirs(const std::string& dir);

struct Actor::Service {
  explicit Service(Options o) : options(std::move(o)) {}

  const Options options;
  wendrel::actor::LoggerPtr log;  // set in OnStart, before any call

  // Roots ----------------------------------------------------------------
  mutable std::shared_mutex mu;
  // Replaced whole, never changed in place, so a reader may keep a copied
  // reference after letting the lock go.
  std::shared_ptr<const std::vector<std::string>> allowed_roots =
      std::make_shared<const std::vector<std::string>>();  // guarded by mu
  std::string default_root;                                // guarded by mu

  fileops::FileLockMap file_locks;

  std::string DefaultRoot() const;
  std::shared_ptr<const std::vector<std::string>> AllowedRoots() const;
  void SetAllowedRoots(std::vector<std::string> roots);
  void SyncRootsFromWorkspace(const wendrel::actor::ContextPtr& ctx);

  // The path to open for a request path, cleaned: the default root for an
  // empty path, relative paths under it, absolute paths as they are.
  std::string ResolvePath(std::string_view path) const;
  // As ResolvePath for reading: a relative path lands on the first root
  // (the default one first) under which it exists.
  std::string ResolvePathSearch(std::string_view path) const;
  // The refusal of the call `call` when `path` lies in the program's data
  // folder outside the open parts; `shown` is the request's path.
  Status GuardDataFolder(std::string_view call, const std::string& path, std::string_view shown) const;
  // The data folder's real location, which walks pass over; empty when
  // there is none.
  std::string RealDataFolder() const;
  // The refusal of a caller that may change nothing, then resolve (a path
  // left relative for want of a root is refused rather than taken against
  // the process's working folder), the data-folder fence and the caller's
  // reach (GuardChangeReach); the cleaned path to work on.
  Result<std::string> ResolveChanging(const wendrel::actor::PureContextPtr& ctx, std::string_view call,
                                      std::string_view path, bool confirm, bool search);

  // Callers (callers.cpp) --------------------------------------------------
  // The roots that bound the caller: an agent's own (its bound worktree, or
  // its project's roots), an account's the allowed roots, an unknown role's
  // none. Empty when they cannot be learnt: every path is then outside.
  std::vector<std::string> CallerRoots(const wendrel::actor::PureContextPtr& ctx) const;
  // The roots a read by the caller must stay in; nullopt when nothing
  // bounds it (an administrator, the program's own calls, a confirmation
  // that stands).
  std::optional<std::vector<std::string>> ReadBounds(const wendrel::actor::PureContextPtr& ctx, bool confirm) const;
  // The refusal of a read of `path` (resolved) outside ReadBounds; `shown`
  // is the request's path.
  Status GuardRead(const wendrel::actor::PureContextPtr& ctx, std::string_view call, const std::string& path,
                   std::string_view shown, bool confirm) const;
  // The refusal of a changing call to a caller that may change no file: a
  // viewer and every role not known here.
  Status RefuseReadOnlyCaller(const wendrel::actor::PureContextPtr& ctx, std::string_view call) const;
  // The refusal of a change of `path` (resolved) outside the caller's
  // reach: nothing bounds the program's own calls; an administrator is
  // asked to confirm outside the allowed roots once roots are known; any
  // other caller stays in CallerRoots unless its confirmation stands.
  Status GuardChangeReach(const wendrel::actor::PureContextPtr& ctx, std::string_view call, const std::string& path,
                          std::string_view shown, bool confirm) const;
  zarvo::base::Error OutsideCallerRoots(std::string_view call, std::string_view shown,
                                        const std::vector<std::string>& roots) const;

  // For a plug-in caller (role pluginreach::kPluginCallerRole): `path`
  // resolved against the plug-in's folders (a relative or empty one against
  // the first), refused unless its real location lies in one of them and
  // outside the whole data folder. nullopt for every other caller, whom the
  // call's own rules serve.
  std::optional<Result<std::string>> ResolvePluginPath(const wendrel::actor::PureContextPtr& ctx, std::string_view call,
                                                       std::string_view path) const;
  // Refuses a plug-in caller on a call that is not open to plug-ins.
  Status RefusePluginCaller(const wendrel::actor::PureContextPtr& ctx, std::string_view call) const;

  // Handlers ---------------------------------------------------------------
  Result<std::string> List(const wendrel::actor::PureContextPtr& ctx, const domain::FileSystemListReq& req);
  Result<domain::FileEntryListResp> ListJSON(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::FileSystemListReq& req);
  Result<domain::FileSystemReadResp> Read(const wendrel::actor::PureContextPtr& ctx,
                                          const domain::FileSystemReadReq& req);
  Result<domain::FileSystemReadBase64Resp> ReadBase64(const wendrel::actor::PureContextPtr& ctx,
                                                      const domain::FileSystemReadBase64Req& req);
  Result<domain::FileSystemReadChunkResp> ReadChunk(const wendrel::actor::PureContextPtr& ctx,
                                                    const domain::FileSystemReadChunkReq& req);
  Status Write(const wendrel::actor::PureContextPtr& ctx, const domain::FileSystemWriteReq& req);
  Result<domain::FileSystemWriteResp> WriteBase64(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::FileSystemWriteBase64Req& req);
  Result<domain::FileSystemEditResp> Edit(const wendrel::actor::PureContextPtr& ctx,
                                          const domain::FileSystemEditReq& req);
  Result<domain::FileSystemGlobResp> Glob(const wendrel::actor::PureContextPtr& ctx,
                                          const domain::FileSystemGlobReq& req);
  Result<domain::FileSystemGrepResp> GrepFiles(const wendrel::actor::PureContextPtr& ctx,
                                               const domain::FileSystemGrepReq& req);
  Result<domain::FileSystemRmResp> Rm(const wendrel::actor::PureContextPtr& ctx, const domain::FileSystemRmReq& req);
  domain::FileSystemRootsResp Roots() const;
};

// Whether `path` lies at or under one of `roots`, decided on disk.
bool WithinAny(const std::string& path, const std::vector<std::string>& roots);

// The line diff of an edit: hunks that are never merged, with added and
// removed line counts.
struct Hunks {
  std::vector<domain::FileSystemEditHunk> hunks;
  std::int32_t additions = 0;
  std::int32_t deletions = 0;
};
Hunks BuildHunks(std::string_view old_text, std::string_view new_text);

}  // namespace quillnest::filesystem
