// The worktrees wing of the project actor: the worktree registry's calls
// and the binding reports, copying main-folder files into a worktree, the
// merge of a finished worktree into the base branch, and the workflow
// owners' worktrees. It owns the worktree lifecycle, which the tick and the
// workflow updater use too.
#pragma once

#include <memory>
#include <vector>

#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/project_part3.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

class Core;
class ReviewWing;
class WorktreeLifecycle;

class WorktreesWing {
 public:
  WorktreesWing(Core& core, ReviewWing& review);
  ~WorktreesWing();
  WorktreesWing(const WorktreesWing&) = delete;
  WorktreesWing& operator=(const WorktreesWing&) = delete;

  // Makes the lifecycle when the worktree cache is the real one; called by
  // the actor's OnInit once the worktrees are loaded.
  void Init();
  // Removal, the residual sweep, map stamps and merges into the base branch;
  // null when the worktree cache is not the real one.
  WorktreeLifecycle* Lifecycle() const { return lifecycle_.get(); }

  // The rows of the registry, copy and merge calls.
  void AppendHandlers(std::vector<Registration>& out);
  // Workflow owner worktrees, the clean check and the release of a deleted
  // agent's binding (worktree_owner.cpp); after the review wing's rows,
  // whose changesets they use.
  void AppendOwnerHandlers(std::vector<Registration>& out);

 private:
  // The worktree registry's calls and the binding reports (worktree_calls.cpp).
  void AppendWorktreeHandlers(std::vector<Registration>& out);
  // Copying main-folder files into the caller's worktree (worktree_copy.cpp).
  void AppendWorktreeCopyHandlers(std::vector<Registration>& out);
  // Merging a finished worktree into the base branch (worktree_lifecycle.cpp).
  void AppendLifecycleHandlers(std::vector<Registration>& out);
  zarvo::base::Result<domain::ProjectWorktreeCopyResp> WorktreeCopy(const wendrel::actor::PureContextPtr& ctx,
                                                                    const domain::ProjectWorktreeCopyReq& req);

  Core& core_;
  ReviewWing& review_;
  std::unique_ptr<WorktreeLifecycle> lifecycle_;  // set once, by Init
};

}  // namespace quillnest::project
