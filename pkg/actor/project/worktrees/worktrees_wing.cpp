// The worktrees wing's construction, its lifecycle and its rows.
#include "pkg/actor/project/worktrees/worktrees_wing.h"

#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"

namespace quillnest::project {

// Ties the worktree calls to the project core: Init builds the lifecycle from the core's tables,
// store and options, and AppendHandlers adds three groups of rows to the caller's list.
WorktreesWing::WorktreesWing(Core& core, ReviewWing& review) : core_(core), review_(review) {}

// Defined here because unique_ptr needs the complete WorktreeLifecycle type to delete it.
WorktreesWing::~WorktreesWing() = default;

void WorktreesWing::Init() {
  // A cache of another type, or none, leaves lifecycle_ null.
  if (auto* registry = dynamic_cast<WorktreeRegistry*>(core_.options_.worktrees.get())) {
    lifecycle_ = std::make_unique<WorktreeLifecycle>(
        WorktreeLifecycle::Deps{[this] { return core_.RootPath(); }, &core_.tables_, registry, core_.store_.get(),
                                core_.logger_, core_.clock_, core_.options_.remove_worktree});
  }
}

void WorktreesWing::AppendHandlers(std::vector<Registration>& out) {
  AppendWorktreeHandlers(out);
  AppendWorktreeCopyHandlers(out);
  AppendLifecycleHandlers(out);
}

}  // namespace quillnest::project
