// Getting the main repository's folder ready for a worktree merge and
// putting it back afterwards. Its uncommitted changes are of two kinds, told
// apart by path: the runtime state the system writes into the meta folder,
// committed on the branch checked out, and the user's own work, set aside in
// a snapshot commit under "refs/quillnest/snapshot/<worktree id>", taken out
// of the folder while the merge runs and put back as uncommitted changes.
//
// Everything here runs while the project's merge lock is held, so at most
// one snapshot is taken or restored at a time; no actor state is touched.
// Restores never fail: they log and keep the ref, and the system never
// deletes a ref that still holds work it could not put back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

inline constexpr std::string_view kSnapshotRefPrefix = "refs/quillnest/snapshot/";
inline constexpr std::string_view kSnapshotMessage = "quillnest: snapshot user changes before worktree merge";
inline constexpr std::string_view kReconcileMessage = "quillnest: reconcile runtime state before worktree merge";
// The identity of the commits the system makes itself: runtime state,
// snapshots, and the merges and rebases of worktrees.
inline constexpr std::string_view kRuntimeAuthorName = "Quillnest";
inline constexpr std::string_view kRuntimeAuthorEmail = "quillnest@localhost";

// The runtime-state pathspecs, in the order they are handled.
const std::vector<std::string>& RuntimeStatePaths();

// Whether a path relative to the repository root (either separator) is
// runtime state: the knowledge-base folder and everything below it, the
// graphs file and the knowledge-base state file.
bool IsRuntimeStateRel(std::string_view rel);

// One "status -z --porcelain" entry: its two letters and its paths (a
// rename's or copy's source second).
struct StatusEntry {
  char index = ' ';
  char worktree = ' ';
  std::vector<std::string> paths;
};
std::vector<StatusEntry> ParseStatusZ(std::string_view out);

// The main folder's uncommitted changes sorted for a snapshot: runtime
// state (untracked included), the user's tracked changes (untracked user
// files stay out), each path once, in git's order.
struct MainRepoChanges {
  std::vector<std::string> runtime;
  std::vector<std::string> user;
};
MainRepoChanges SortChanges(const std::vector<StatusEntry>& entries);

struct SnapshotResult {
  std::string ref;          // empty when nothing was set aside
  std::string orig_branch;  // "HEAD" when detached, empty when unreadable
};

// The git work of the merge preparation and restore in one repository.
class MetaStateGit {
 public:
  // `log` may be null: nothing is logged then.
  MetaStateGit(wendrel::concurrency::Clock& clock, std::shared_ptr<wendrel::actor::Logger> log)
      : clock_(clock), log_(std::move(log)) {}

  // Reads the whole status of `root` ("check main repo state before merge").
  zarvo::base::Result<std::vector<StatusEntry>> Status(const std::string& root);

  // Commits the current content of the given runtime paths under the fixed
  // identity, unsigned and without hooks; "nothing to commit" is success.
  zarvo::base::Status CommitRuntimePaths(const std::string& repo, const std::vector<std::string>& paths,
                                         std::string_view message);
  // Sets the user's tracked changes aside under the snapshot ref of
  // `snapshot_id`, resets them, and commits the runtime state. On a failure
  // after the ref was written the result still carries the ref (in `out`).
  zarvo::base::Status EnsureMainRepoMergeable(const std::string& root, std::string_view snapshot_id,
                                              SnapshotResult& out);
  // Puts the given paths back to HEAD (tracked ones checked out, new ones
  // removed from index and folder).
  zarvo::base::Status ResetSnapshotPaths(const std::string& repo, const std::vector<std::string>& paths);
  // Restores a snapshot's paths as unstaged changes; true when the ref is
  // gone afterwards. A path the merge changed, or one with uncommitted
  // changes now, is skipped and the ref is kept.
  bool RestoreWorkflowSnapshot(const std::string& root, const std::string& ref);
  // Back on `orig_branch` (unless empty or detached), then the restore.
  void RestoreAndPop(const std::string& root, const std::string& orig_branch, const std::string& ref);
  // Restores the snapshots an interrupted merge left behind.
  void PreflightOrphanWorkflowSnapshots(const std::string& root);
  // After a merge commit in a worktree, keeps its pre-merge runtime state.
  zarvo::base::Status RestoreRuntimeState(const std::string& folder, std::string_view label);

  // Runs git in `folder`; failures read "git <args>: <first line>".
  zarvo::base::Result<std::string> Git(const std::string& folder, const std::vector<std::string>& args);
  // The same for a command that commits (a merge, a rebase, a snapshot):
  // the system is its author and committer, so it needs no identity in the
  // repository's, the user's or the machine's config and changes none of
  // them. A rebase keeps the authors of the commits it moves.
  zarvo::base::Result<std::string> GitAsSystem(const std::string& folder, const std::vector<std::string>& args);

 private:
  // Runs git in `folder` with the given variables set in its environment
  // (each "NAME=value", over any of the same name); returns standard output.
  zarvo::base::Result<std::string> GitWithEnv(const std::string& folder, const std::vector<std::string>& set,
                                              const std::vector<std::string>& args);
  // The same with another index file.
  zarvo::base::Result<std::string> GitWithIndex(const std::string& folder, const std::string& index_file,
                                                const std::vector<std::string>& args);
  // The snapshot tree of the user paths, built in a copy of the index so
  // that the real one and the working tree stay as they are.
  zarvo::base::Result<std::string> SnapshotTree(const std::string& root, const std::vector<std::string>& user);

  wendrel::concurrency::Clock& clock_;
  std::shared_ptr<wendrel::actor::Logger> log_;
};

}  // namespace quillnest::project
