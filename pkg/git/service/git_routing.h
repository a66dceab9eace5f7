// How a workspace git call finds its folder and runs git there: the mount
// and worktree lookups behind a request's project and worktree ids, the
// four command runners with their limits and failure texts, the repository
// check and the parser of git's NUL-separated porcelain status.
//
// Every run is "git -C <folder> <args...>" with standard input at its end,
// killed with its process group when its own deadline passes. The deadline
// starts from a fresh context, not the caller's: a caller that gives up
// does not leave a half-written index behind, only the limit stops git.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/workspace_part2.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::git::service {

// The three fields of a mounted project the git calls read, copied under
// the mount list's read lock.
struct GitMount {
  std::string Name;
  std::string Path;
  std::string ActorID;
};
using GitMountSource = std::function<std::vector<GitMount>()>;

inline constexpr std::chrono::seconds kGitCallTimeout{120};
inline constexpr std::chrono::seconds kWorktreeLookupTimeout{15};
inline constexpr std::string_view kCallProjectWorktreeGet = "project.worktree_get";

// The mount a request names: the first whose actor id equals `project_id`,
// else the first whose name equals it ignoring letter case; an empty id
// takes the first mount. An id that names no mount fails "project %q not
// found" rather than falling back to another repository.
zarvo::base::Result<GitMount> FindGitMount(const std::vector<GitMount>& mounts, std::string_view project_id);

// The folder of a request: the project's, or with a worktree id the
// worktree's as its project actor reports it (only an active one).
zarvo::base::Result<std::string> GitRootFor(const wendrel::actor::PureContextPtr& ctx, const GitMountSource& mounts,
                                            std::string_view project_id, std::string_view worktree_id);
zarvo::base::Result<std::string> WorktreeRootFor(const wendrel::actor::PureContextPtr& ctx,
                                                 const GitMountSource& mounts, std::string_view project_id,
                                                 std::string_view worktree_id);

// The runners. Output is standard output and error together, as written.
struct GitRun {
  std::string output;
  zarvo::base::Status status;
};
// Untrimmed output; at the deadline the trimmed output and "git <args>:
// timed out after <limit> (...)"; other failures git's process error.
GitRun GitCLIRawWithTimeout(wendrel::concurrency::Duration limit, const std::string& folder,
                            const std::vector<std::string>& args, wendrel::concurrency::Clock& clock);
// The same output trimmed.
GitRun GitCLIWithTimeout(wendrel::concurrency::Duration limit, const std::string& folder,
                         const std::vector<std::string>& args, wendrel::concurrency::Clock& clock);
// The trimmed output whatever git's outcome (its own error text on failure).
std::string GitCLIOut(const std::string& folder, const std::vector<std::string>& args,
                      wendrel::concurrency::Clock& clock);
// Untrimmed output; failures read "git <args>: <first line of output>" or
// "git <args>: timed out after <limit>".
GitRun GitCLIRun(const std::string& folder, const std::vector<std::string>& args, wendrel::concurrency::Clock& clock);

// Whether git finds a repository at or above `folder`.
bool GitRepoAt(const std::string& folder, wendrel::concurrency::Clock& clock);

// The entries of "status -z --porcelain" output, a rename's new path kept.
std::vector<domain::GitFileStatus> ParseGitPorcelainZ(std::string_view out);

}  // namespace quillnest::git::service
