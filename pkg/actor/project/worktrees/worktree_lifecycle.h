// How a worktree ends: removal by id with the dirty check, asking the shell
// sessions and language servers that hold its folder to let go, dropping
// its record and bindings, the residual state of a folder that resisted
// removal after a merge with the sweep that retries it on every tick, the
// owner stamp on workflow map cards, and merging a finished worktree into a
// base branch of the main repository.
//
// Locks: the tables' `worktree_parent_mu` before `binding_mu`, each held
// only to copy or change records; `merge_mu_` serialises every merge of the
// project from the snapshot preflight to the restore and comes before both.
// No lock of the tables is held while git runs or another actor is called.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class WorktreeTables;
class WorktreeRegistry;

inline constexpr std::string_view kCallWorkflowStopMergeWorktree = "project.workflow_stop_merge_worktree";
inline constexpr std::string_view kOwnerWorktreeKey = "ownerWorktreeId";
inline constexpr std::string_view kCallWorktreeMergeToParent = "project.worktree_merge_to_parent";
inline constexpr std::string_view kCallWorktreeRebaseToParent = "project.worktree_rebase_to_parent";
inline constexpr std::string_view kCallWorktreeVerifyMergedToParent = "project.worktree_verify_merged_to_parent";
inline constexpr std::string_view kCallWorktreeDiscardByID = "project.worktree_discard_by_id";
inline constexpr std::string_view kCallWorktreeEnter = "project.worktree_enter";
inline constexpr std::string_view kCallWorktreeExit = "project.worktree_exit";

// A child merge's cause when the child's record or checkout is gone;
// callers test for it through the wrapping.
extern const zarvo::base::Error& ErrWorktreeAlreadyRemoved;  // "worktree already removed"

// Removes a linked worktree's folder and git's record of it.
using WorktreeRemover = std::function<zarvo::base::Status(const std::string& root, const std::string& folder)>;

class WorktreeLifecycle {
 public:
  struct Deps {
    std::function<zarvo::base::Result<std::string>()> root;  // the project's first root
    WorktreeTables* tables = nullptr;
    WorktreeRegistry* registry = nullptr;
    cards::FSCardStore* cards = nullptr;  // may be null: no map stamps then
    wendrel::actor::LoggerPtr log;        // may be null
    wendrel::actor::ClockPtr clock;       // may be null: the real clock
    WorktreeRemover remove;               // empty: git's own removal
  };
  explicit WorktreeLifecycle(Deps deps);

  zarvo::base::Status DiscardWorktreeByID(const wendrel::actor::PureContextPtr& ctx, const std::string& id, bool force);
  void NotifyWorktreeHolders(const wendrel::actor::PureContextPtr& ctx, std::string_view folder);
  bool IsGitWorkingTree(const std::string& folder);
  void PurgeWorktreeEntry(const std::string& id);
  void UnbindAllForWorktree(const wendrel::actor::PureContextPtr& ctx, const std::string& id);
  void MarkWorktreeResidual(const std::string& id);
  // Called last in every tick.
  void SweepResidualWorktrees();

  zarvo::base::Status StampMapOwnerWorktree(const wendrel::actor::PureContextPtr& ctx, const std::string& map_id,
                                            const std::string& worktree_id);
  void ClearMapOwnerWorktree(const std::string& map_id);
  std::string MapOwnerWorktreeID(const std::string& map_id);

  zarvo::base::Result<domain::ProjectWorkflowStopMergeWorktreeResp> HandleWorkflowStopMergeWorktree(
      const wendrel::actor::PureContextPtr& ctx, const domain::ProjectWorkflowStopMergeWorktreeReq& req);
  zarvo::base::Status RequireWorktreeContainsBase(const std::string& id, const std::string& base);
  zarvo::base::Status RebaseWorktreeToMain(const std::string& id, const std::string& base);
  // The residue path is set when the merge landed but the folder resisted.
  zarvo::base::Result<std::string> MergeWorktreeIntoBase(const wendrel::actor::PureContextPtr& ctx,
                                                         const std::string& id, const std::string& base);
  // Child worktrees (worktree_child.cpp). The merge holds the merge lock.
  zarvo::base::Status MergeChildIntoParent(const std::string& child_id, const std::string& parent_id);
  zarvo::base::Status RebaseToParent(const std::string& child_id, const std::string& parent_id);
  zarvo::base::Result<domain::ProjectWorktreeVerifyMergedResp> VerifyMergedToParent(const std::string& child_id,
                                                                                    const std::string& parent_id);

  // Worktree mode of the calling agent (worktree_mode.cpp).
  zarvo::base::Result<domain::ProjectWorktreeEnterResp> HandleWorktreeEnter(const wendrel::actor::PureContextPtr& ctx,
                                                                            const domain::ProjectWorktreeEnterReq& req);
  zarvo::base::Result<domain::ProjectWorktreeExitResp> HandleWorktreeExit(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::ProjectWorktreeExitReq& req);

  // Puts back user work a merge stopped midway left in snapshot refs; run
  // once at the project's start.
  void PreflightAtStart();

 private:
  zarvo::base::Result<std::string> ResolveBase(const std::string& root, const std::string& base);
  // The worktree of `id` (a copy taken under the tables' lock) and the
  // resolved base branch of the main checkout.
  struct WorktreeOnBase {
    domain::ProjectWorktree worktree;
    std::string base;
  };
  zarvo::base::Result<WorktreeOnBase> FindWorktreeOnBase(const std::string& id, const std::string& base);
  zarvo::base::Status Remove(const std::string& root, const std::string& folder);
  zarvo::base::Status DeleteState(const std::string& id);
  // Removes a child already contained in its parent: folder, branch, record
  // and state; the parent's record gets a fresh last-used time.
  zarvo::base::Status CleanupMergedChild(const std::string& child_id, const domain::ProjectWorktree& child,
                                         domain::ProjectWorktree parent);
  void SetMergeDriver();
  void NotifyBoundAgentStatus(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_id);
  wendrel::concurrency::Clock& Clock() const;

  const Deps deps_;
  std::mutex merge_mu_;  // one merge at a time, preflight to restore
};

}  // namespace quillnest::project
