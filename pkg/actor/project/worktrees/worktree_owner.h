// Workflow owner worktrees and the end of an agent's worktree binding.
//
// Activating a workflow over a map card gives the workflow a worktree of its
// own, named and branched "wf-" + the map card's id, bound to the owner
// agent and stamped on the card, or takes up the one an earlier activation
// left (stamped, bound to the owner, or found by name), after clearing the
// records and branch an earlier owner worktree left dangling. The workflow
// asks whether its owner's worktree is clean before it tears down. Deleting
// an agent drops its binding, parent link and review state and removes its
// worktree when no other agent works in it, or leaves a workflow owner
// worktree stale for a later activation.
//
// Work that exists nowhere else is never destroyed: a removal first commits
// the worktree's uncommitted changes on its branch, and a branch is deleted
// only when the default branch (for a leftover owner branch, the main
// repository's HEAD) already contains its head; otherwise it stays, or is
// renamed out of the way, and a warning names it.
//
// Locks: the tables' `worktree_parent_mu` before `binding_mu`, each held only
// to copy or change records; none is held while git runs, a file is written
// or a card is read or saved.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/worktrees/worktree_lifecycle.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

class ReviewChangesets;
class WorktreeRegistry;
class WorktreeTables;

inline constexpr std::string_view kCallWorkflowCreateWorktree = "project.workflow_create_worktree";
inline constexpr std::string_view kCallWorkflowWorktreeCleanCheck = "project.workflow_worktree_clean_check";
inline constexpr std::string_view kCallWorktreeReleaseBinding = "project.worktree_release_binding";
inline constexpr std::string_view kOwnerWorktreePrefix = "wf-";
// At most this many changed paths are named by the clean check.
inline constexpr std::size_t kCleanCheckDirtyLimit = 10;
// The message of the commit that keeps a removed worktree's unsaved work.
inline constexpr std::string_view kReleaseSaveMessage = "quillnest: save uncommitted work before removing worktree";

class OwnerWorktrees {
 public:
  struct Deps {
    std::function<zarvo::base::Result<std::string>()> root;  // the project's first root
    std::function<bool()> no_git;                            // empty: never in no-git mode
    WorktreeTables* tables = nullptr;
    WorktreeRegistry* registry = nullptr;
    WorktreeLifecycle* lifecycle = nullptr;    // removal by id and the map stamps
    std::shared_ptr<ReviewChangesets> review;  // the agents' review state
    wendrel::actor::LoggerPtr log;             // may be null
    wendrel::actor::ClockPtr clock;            // may be null: the real clock
    WorktreeRemover remove;                    // empty: git's own removal
  };
  explicit OwnerWorktrees(Deps deps) : deps_(std::move(deps)) {}

  // The owner worktree's id; empty (and nothing made) when the project has
  // no usable repository or is in no-git mode.
  zarvo::base::Result<std::string> HandleWorkflowCreateWorktree(const wendrel::actor::PureContextPtr& ctx,
                                                                const std::string& map_id, const std::string& agent_id,
                                                                const std::string& base_ref);
  // An active or stale root record of the map, or named `name`; empty when
  // none.
  std::string FindMapOwnerWorktree(const std::string& map_id, const std::string& name);
  // (id, true) when the worktree was taken up; (empty, false) when there was
  // nothing to take up (no record, or its folder is gone).
  zarvo::base::Result<std::pair<std::string, bool>> ReattachOwnerWorktree(const wendrel::actor::PureContextPtr& ctx,
                                                                          const std::string& map_id,
                                                                          const std::string& agent_id,
                                                                          const std::string& worktree_id);
  // Drops records of `name` whose folder is gone and clears a leftover
  // branch of that name that no worktree has checked out.
  void CleanupDanglingOwnerWorktree(const wendrel::actor::PureContextPtr& ctx, const std::string& name);

  struct CleanCheck {
    bool clean = true;
    std::vector<std::string> dirty;
  };
  // Clean without an active worktree; a failure to look is an error, never
  // a clean answer.
  zarvo::base::Result<CleanCheck> HandleWorkflowWorktreeCleanCheck(const std::string& agent_id);

  // Fails only when the main repository cannot be read for a removal.
  zarvo::base::Status ReleaseWorktreeBinding(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_id,
                                             bool force);

 private:
  // Commits what the folder holds uncommitted, removes it, and deletes its
  // branch when the default branch contains it. False when the folder
  // resisted (nothing else is changed then).
  bool RemoveKeepingWork(const std::string& root, const domain::ProjectWorktree& w);
  void PersistManifest(std::string_view id, std::string_view message);
  wendrel::concurrency::Clock& Clock() const;

  const Deps deps_;
};

}  // namespace quillnest::project
