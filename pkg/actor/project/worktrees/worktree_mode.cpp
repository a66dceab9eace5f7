// Worktree mode: an agent binds itself to an exclusive worktree of its own
// and later leaves it, discarding the worktree or merging its branch into
// the main repository's base branch or into a parent worktree.
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"
#include "zarvo/base/text.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// Gives the calling agent one worktree of its own and is idempotent while that worktree stays
// active: a repeat call returns the same record with false, and a fresh creation returns true. A
// binding whose record is gone or no longer active does not count, so the call goes on to create
// and bind a new one.
zb::Result<domain::ProjectWorktreeEnterResp> WorktreeLifecycle::HandleWorktreeEnter(
    const wa::PureContextPtr& ctx, const domain::ProjectWorktreeEnterReq& req) {
  const std::string caller = CallerID(ctx);
  if (caller.empty()) {
    return zb::Fail(zb::Error("project.worktree.enter: no caller (system/internal calls cannot self-bind a worktree)"));
  }
  WorktreeTables& t = *deps_.tables;
  if (const std::string bound = t.BoundWorktree(caller); !bound.empty()) {
    // The shared lock covers both the lookup and the copy of the record into the response, since
    // the iterator points into the shared table.
    std::shared_lock lk(t.worktree_parent_mu);
    auto it = t.worktrees.find(bound);
    if (it != t.worktrees.end() && it->second.Status == kWorktreeActive) {
      return domain::ProjectWorktreeEnterResp{it->second, false};
    }
  }
  auto fail = [](const zb::Error& e) { return zb::Fail(zb::Wrapf(e, "project.worktree.enter: {}", e.Text())); };
  if (!deps_.registry) return fail(zb::Error("no worktree cache"));
  zb::Result<std::string> root = deps_.root();
  if (!root) return fail(root.error());
  // Caller "a1" with short ID "9f3c" gives "a1-9f3c", so names from one agent differ between
  // enters.
  const std::string name = fmt::format("{}-{}", caller, git::ShortID());
  zb::Result<domain::ProjectWorktree> made = deps_.registry->Create(*root, t, name, req.BaseRef, "", "");
  if (!made) return fail(made.error());
  // Creation comes first because the binding needs the new ID. If binding fails, the worktree is
  // force-discarded so it isn't left without an owner, and the caller gets the bind error whatever
  // the discard returns.
  if (zb::Status st = t.Bind(caller, made->ID); !st) {
    (void)DiscardWorktreeByID(ctx, made->ID, true);
    return fail(st.error());
  }
  // A failed manifest write is only logged: the worktree already exists and is bound, so the enter
  // still succeeds.
  if (zb::Status st = deps_.registry->PersistManifest(t, made->ID); !st && deps_.log) {
    deps_.log->Error("project.worktree.enter: persist manifest", {"error", st.error().Text()});
  }
  NotifyBoundAgentStatus(ctx, caller);
  return domain::ProjectWorktreeEnterResp{*made, true};
}

// Ends the caller's binding after its worktree has been merged or discarded. Each error return
// comes before the unbind, so a failed exit leaves the agent bound and able to call again.
zb::Result<domain::ProjectWorktreeExitResp> WorktreeLifecycle::HandleWorktreeExit(
    const wa::PureContextPtr& ctx, const domain::ProjectWorktreeExitReq& req) {
  const std::string caller = CallerID(ctx);
  if (caller.empty()) return zb::Fail(zb::Error("project.worktree.exit: no caller"));
  WorktreeTables& t = *deps_.tables;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    // A non-empty parent marks a spawned worker, which is refused before any binding is looked up.
    if (auto it = t.agent_parent.find(caller); it != t.agent_parent.end() && !it->second.empty()) {
      return zb::Fail(
          zb::Errorf("project.worktree.exit: spawned worker (parent {}) cannot exit its worktree; "
                     "lifecycle is managed by the workflow owner",
                     it->second));
    }
  }
  const std::string bound = t.BoundWorktree(caller);
  // With nothing bound, exit succeeds with empty fields, so a second exit after a successful one
  // is harmless.
  if (bound.empty()) return domain::ProjectWorktreeExitResp{"", "", "completed"};
  bool known = false;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    known = t.worktrees.contains(bound);
  }
  // Shared success path; call it only once the git work is finished, because it drops the binding.
  auto done = [&](std::string mode) {
    t.Unbind(caller);
    NotifyBoundAgentStatus(ctx, caller);
    return domain::ProjectWorktreeExitResp{bound, std::move(mode), "completed"};
  };
  // The binding points to a record no longer in the table, so there is nothing to merge or
  // discard. It is just cleared, and the requested mode is echoed back without being checked.
  if (!known) return done(req.Mode);
  if (req.Mode == "merge") {
    if (!req.ParentWorktreeID.empty()) {
      // A parent ID takes precedence over BaseBranch, which is then ignored. An already removed
      // worktree counts as merged, so the exit can still unbind.
      if (zb::Status st = MergeChildIntoParent(bound, req.ParentWorktreeID);
          !st && !st.error().Is(ErrWorktreeAlreadyRemoved)) {
        return zb::Fail(zb::Wrapf(st.error(), "project.worktree.exit: merge to parent failed (worktree kept): {}",
                                  st.error().Text()));
      }
    } else if (zb::Result<std::string> r = MergeWorktreeIntoBase(ctx, bound, req.BaseBranch); !r) {
      return zb::Fail(
          zb::Wrapf(r.error(), "project.worktree.exit: merge failed (worktree kept): {}", r.error().Text()));
    }
    return done("merge");
  }
  if (req.Mode == "discard") {
    if (zb::Status st = DiscardWorktreeByID(ctx, bound, req.Force); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "project.worktree.exit: {}", st.error().Text()));
    }
    return done("discard");
  }
  return zb::Fail(zb::Errorf("project.worktree.exit: unknown mode {} (want discard|merge)", zb::Quote(req.Mode)));
}

}  // namespace quillnest::project
