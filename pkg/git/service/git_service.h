// The workspace's git service: the 28 "workspace.git_*" calls the git panel
// uses on any mounted project or active worktree, and the short-lived cache
// of their status answers.
//
// Every call is stateless and runs beside the others; git's own index lock
// decides between two writers on one folder. The calls that change a
// repository refuse callers acting as an agent: an agent changes its
// repository through the project's own git calls, which know its worktree
// binding, and never through a path that ignores it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/git/service/git_routing.h"
#include "wendrel/actor/handler.h"

namespace quillnest::git::service {

using zarvo::base::Result;
using zarvo::base::Status;

// How long a status answer is served again, and when an old one goes.
inline constexpr std::chrono::seconds kGitStatusFresh{5};
inline constexpr std::chrono::seconds kGitStatusKeep{20};

// The fields of the log, tag, branch and stash lists are separated by NUL
// in git's output: a subject or name may itself hold any printable mark.
std::vector<domain::GitCommitInfo> ParseGitLog(std::string_view out);
zarvo::base::Result<domain::GitCommitInfo> ParseGitShowMetadata(std::string_view out);
std::vector<domain::GitShowFile> ParseGitNameStatusZ(std::string_view out);
std::vector<domain::GitBranchInfo> ParseGitBranches(std::string_view out, bool remote);
std::vector<domain::GitStashInfo> ParseGitStashList(std::string_view out);
std::vector<domain::GitTagInfo> ParseGitTagList(std::string_view out);

class GitService {
 public:
  using Handlers = std::map<std::string, wendrel::actor::Handler, std::less<>>;

  explicit GitService(GitMountSource mounts) : mounts_(std::move(mounts)) {}

  // Adds the 28 handlers under their call ids.
  void AddHandlers(Handlers& h);

  // The status of a request's folder, served from the cache while fresh.
  Result<domain::WorkspaceGitStatusResp> GitStatus(const wendrel::actor::PureContextPtr& ctx,
                                                   const domain::WorkspaceGitStatusReq& req);

 private:
  Result<std::string> Root(const wendrel::actor::PureContextPtr& ctx, std::string_view project_id,
                           std::string_view worktree_id) const {
    return GitRootFor(ctx, mounts_, project_id, worktree_id);
  }
  Result<domain::WorkspaceGitStatusResp> ComputeStatus(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::WorkspaceGitStatusReq& req);

  const GitMountSource mounts_;
  struct CacheEntry {
    wendrel::concurrency::MonoTime taken;
    domain::WorkspaceGitStatusResp resp;
  };
  std::map<std::string, CacheEntry> status_cache_;  // guarded by status_cache_mu_
  std::mutex status_cache_mu_;
};

}  // namespace quillnest::git::service
