// The git operations the worktree code shares: the runner with a limit and
// readable failures, adding, listing and removing linked worktrees,
// deleting their branches, reading a folder's branch, HEAD and changes,
// ancestry, and the checks that keep removal and new checkouts safe. Plain
// functions of folders and texts; none touches the project's tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::git {

// One worktree as "worktree list --porcelain" prints it.
struct WorktreeEntry {
  std::string Path;
  std::string HEAD;    // empty when git printed none
  std::string Branch;  // short name; empty when detached or bare
  friend bool operator==(const WorktreeEntry&, const WorktreeEntry&) = default;
};

struct GitRunResult {
  std::string output;  // combined output, untrimmed, also on failure
  zarvo::base::Status status;
};

// Runs git in `folder` under `limit` on `clock`; `cancel` (may be null) ends
// it early as an ordinary failure. Failures read "git <args>: <first line>"
// or, at the limit, "git <args>: timed out after <limit> (...)".
GitRunResult GitRunWithTimeout(wendrel::concurrency::Duration limit, const wendrel::concurrency::ContextPtr& cancel,
                               const std::string& folder, const std::vector<std::string>& args,
                               wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

// Go's rendering of a duration: 2m0s, 1h0m0s, 1.5s.
std::string FormatDuration(wendrel::concurrency::Duration d);

// The trimmed text's first line.
std::string FirstLine(std::string_view text);

// Reads "worktree list --porcelain -z": attribute lines each ended by a NUL,
// an empty one after each worktree. Only that form keeps a path whole,
// whatever bytes it holds (a line break, a trailing carriage return).
std::vector<WorktreeEntry> ParseWorktreePorcelain(std::string_view out);

// "main" when the repository has it, else "master", else an error.
zarvo::base::Result<std::string> DefaultBranch(const std::string& repo,
                                               wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

// A new branch at `start` ("HEAD" when empty), checked out into `folder`.
// A branch or start point that git would read as an option is refused.
zarvo::base::Status GitWorktreeAdd(const std::string& repo, const std::string& branch, const std::string& folder,
                                   const std::string& start,
                                   wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// Removes a worktree's folder, then prunes git's record of it. The folder is
// deleted only when git lists it as a linked worktree of `repo` or it lies
// inside `base_dir` (the system's own worktree folder; may be empty).
zarvo::base::Status GitWorktreeRemove(const std::string& repo, const std::string& folder,
                                      const std::string& base_dir = {},
                                      wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
zarvo::base::Status GitBranchDelete(const std::string& repo, const std::string& branch,
                                    wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// Deletes the branch unless it is empty or the default branch; never fails.
void DeleteWorktreeBranchRef(const std::string& repo, const std::string& branch,
                             wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
zarvo::base::Result<std::vector<WorktreeEntry>> GitWorktreeList(
    const std::string& repo, wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
zarvo::base::Result<std::string> GitBranchShowCurrent(
    const std::string& folder, wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
zarvo::base::Result<std::string> GitRevParseHead(
    const std::string& folder, wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
zarvo::base::Result<bool> GitIsAncestor(const std::string& repo, const std::string& ancestor,
                                        const std::string& descendant,
                                        wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// Untracked files count, ignored ones do not.
zarvo::base::Result<bool> GitWorktreeHasUncommitted(
    const std::string& folder, wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// At most `limit` changed paths, in git's order (a rename's new name).
zarvo::base::Result<std::vector<std::string>> GitDirtyFiles(
    const std::string& folder, std::size_t limit,
    wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

// Deletes a worktree folder; refuses relative paths, "/", the repository
// root and any folder holding it.
zarvo::base::Status SafeRemoveWorktreeDir(const std::string& repo_root, const std::string& folder,
                                          wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// Deletes a tree without following links.
zarvo::base::Status SafeDeleteTree(const std::string& path);
// The first symbolic link or device found walking `folder` in name order.
zarvo::base::Status DetectSymlinkInWalk(const std::string& folder);

// Eight lowercase hexadecimal digits of a new random UUID.
std::string ShortID();

// The path cleaned lexically with "/" as separator.
std::string CleanPath(std::string_view path);

}  // namespace quillnest::git
