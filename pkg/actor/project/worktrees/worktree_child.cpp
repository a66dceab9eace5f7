// Child worktrees of a workflow: merging a child into its parent worktree
// (the parent keeping its own runtime state), rebasing a child onto its
// parent, and the lineage check that cleans up a child already contained.
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/worktrees/metastate_commit.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;

// Allocated once and never deleted, so the reference stays valid even while other static objects
// are destroyed at exit. It is wrapped as the cause of errors, which lets a caller tell "already
// gone" from a real failure.
const zb::Error& ErrWorktreeAlreadyRemoved = *new zb::Error("worktree already removed");

namespace {

constexpr std::string_view kVerifyPrefix = "project.worktree_verify_merged_to_parent: ";

// `format` needs two placeholders, the quoted id and then the text of the shared error: "child
// worktree {} not found: {}" ends in "worktree already removed". As the format is a run-time
// value, a mismatch is not found when compiling.
zb::Error ChildGone(std::string_view format, const std::string& id) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), zb::Quote(id), ErrWorktreeAlreadyRemoved.Text()),
                         ErrWorktreeAlreadyRemoved);
}

// `format` needs one placeholder, filled with the cause's text; the cause itself is kept in the
// chain as well.
zb::Error ChildWrap(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

}  // namespace

// Defines a merge driver "ours" whose command `true` succeeds without touching the file, so paths
// with the attribute merge=ours keep the current side's content when both sides changed them.
// Linked worktrees share the repository's config, so setting it at the root also serves a merge
// run in the parent's checkout. Failure is ignored, both for the root and for git.
void WorktreeLifecycle::SetMergeDriver() {
  zb::Result<std::string> root = deps_.root();
  if (!root) return;
  (void)git::GitRunWithTimeout(git::kGitTimeout, nullptr, *root, {"config", "merge.ours.driver", "true"}, Clock());
}

// Callers must have established that the parent's HEAD contains the child's commits, since the
// checkout and the branch are both deleted here. The steps run from git to tables to files, and a
// checkout that cannot be removed ends the call before the branch or any record is touched.
// `parent` is a copy, so its new time reaches the table only below.
zb::Status WorktreeLifecycle::CleanupMergedChild(const std::string& child_id, const domain::ProjectWorktree& child,
                                                 domain::ProjectWorktree parent) {
  zb::Result<std::string> root = deps_.root();
  if (!root) return zb::Fail(ChildWrap("mergeChildIntoParent: root path: {}", root.error()));
  if (zb::Status st = Remove(*root, child.Path); !st) {
    return zb::Fail(ChildWrap("mergeChildIntoParent: remove child worktree: {}", st.error()));
  }
  // Follows the removal of the checkout, because git does not let `git branch` delete a branch
  // that a worktree still has checked out.
  git::DeleteWorktreeBranchRef(*root, child.Branch, Clock());
  parent.LastUsedAt = WorktreeTime(Clock().Now());
  {
    // One exclusive lock covers both changes, so no reader sees the child gone and the parent not
    // yet updated. It is released before the manifests are written.
    std::unique_lock lk(deps_.tables->worktree_parent_mu);
    deps_.tables->worktrees.erase(child_id);
    deps_.tables->worktrees[parent.ID] = parent;
  }
  if (zb::Status st = DeleteState(child_id); !st) {
    return zb::Fail(ChildWrap("mergeChildIntoParent: delete child manifest: {}", st.error()));
  }
  // Without a registry the parent's new time lives in the table alone.
  if (deps_.registry) {
    if (zb::Status st = deps_.registry->PersistManifest(*deps_.tables, parent.ID); !st) {
      return zb::Fail(ChildWrap("mergeChildIntoParent: persist parent manifest: {}", st.error()));
    }
  }
  return {};
}

zb::Status WorktreeLifecycle::MergeChildIntoParent(const std::string& child_id, const std::string& parent_id) {
  // Held for the whole call, so merges through this object run one at a time and the heads and
  // clean checks below are not overtaken by another such merge.
  std::lock_guard merge_lock(merge_mu_);
  // Both records are copied out so that the table lock is free before git runs.
  domain::ProjectWorktree child, parent;
  {
    std::shared_lock lk(deps_.tables->worktree_parent_mu);
    auto c = deps_.tables->worktrees.find(child_id);
    // A missing child carries the "already removed" cause, while a missing parent is a plain
    // error: the first can mean the work was finished earlier, the second cannot.
    if (c == deps_.tables->worktrees.end()) return zb::Fail(ChildGone("child worktree {} not found: {}", child_id));
    child = c->second;
    auto p = deps_.tables->worktrees.find(parent_id);
    if (p == deps_.tables->worktrees.end()) {
      return zb::Fail(zb::Errorf("parent worktree {} not found", zb::Quote(parent_id)));
    }
    parent = p->second;
  }
  // A record whose checkout has vanished is purged, and the caller gets the same cause as for a
  // child with no record.
  if (!IsGitWorkingTree(child.Path)) {
    PurgeWorktreeEntry(child_id);
    return zb::Fail(ChildGone("child worktree {} checkout is gone: {}", child_id));
  }
  // A merge takes commits only, and the cleanup then deletes the checkout, so uncommitted work in
  // the child would be lost.
  zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(child.Path, Clock());
  if (!dirty) return zb::Fail(ChildWrap("check child worktree clean: {}", dirty.error()));
  if (*dirty) {
    return zb::Fail(
        zb::Errorf("child worktree {} has uncommitted changes; commit them before merge", zb::Quote(child.Name)));
  }
  // The parent must be clean too: `git merge --abort` cannot always restore changes that were
  // uncommitted when the merge began.
  dirty = git::GitWorktreeHasUncommitted(parent.Path, Clock());
  if (!dirty) return zb::Fail(ChildWrap("check parent worktree clean: {}", dirty.error()));
  if (*dirty) {
    return zb::Fail(
        zb::Errorf("parent worktree {} has uncommitted changes; resolve before merge", zb::Quote(parent.Name)));
  }
  zb::Result<std::string> child_head = git::GitRevParseHead(child.Path, Clock());
  if (!child_head) return zb::Fail(ChildWrap("mergeChildIntoParent: resolve child HEAD: {}", child_head.error()));
  zb::Result<std::string> parent_head = git::GitRevParseHead(parent.Path, Clock());
  if (!parent_head) return zb::Fail(ChildWrap("mergeChildIntoParent: resolve parent HEAD: {}", parent_head.error()));
  // Equal heads leave nothing to merge, as with a child that never got a commit and a parent that
  // has not moved.
  if (*child_head == *parent_head) return CleanupMergedChild(child_id, child, parent);
  // If the child is at C and the parent went on from C to D, the child is already contained and
  // only the cleanup is left. A failed check is not fatal here; the merge is then tried, and git
  // finds for itself whether there is anything to do.
  if (zb::Result<bool> contained = git::GitIsAncestor(parent.Path, *child_head, *parent_head, Clock());
      contained && *contained) {
    return CleanupMergedChild(child_id, child, parent);
  }
  SetMergeDriver();
  MetaStateGit g(Clock(), deps_.log);
  // --no-ff makes a merge commit even where the parent could simply move forward, so each merged
  // child stays visible in the history. On failure, such as a conflict, the merge is aborted and
  // the child keeps its checkout, branch and record.
  if (zb::Result<std::string> r =
          g.GitAsSystem(parent.Path, {"merge", "--no-ff", "-m", "merge " + child.Name, child.Branch});
      !r) {
    (void)g.Git(parent.Path, {"merge", "--abort"});
    return zb::Fail(zb::Wrapf(r.error(), "merge branch {} into parent {}: {}", zb::Quote(child.Branch),
                              zb::Quote(parent.Name), r.error().Text()));
  }
  // Needed besides the merge driver, which git calls only for files changed on both sides; a file
  // changed by the child alone is taken over without it. An error returns before the cleanup, so
  // the child remains.
  if (zb::Status st = g.RestoreRuntimeState(parent.Path, "mergeChildIntoParent"); !st) {
    return zb::Fail(ChildWrap("mergeChildIntoParent: restore runtime state: {}", st.error()));
  }
  return CleanupMergedChild(child_id, child, parent);
}

zb::Status WorktreeLifecycle::RebaseToParent(const std::string& child_id, const std::string& parent_id) {
  domain::ProjectWorktree child, parent;
  {
    std::shared_lock lk(deps_.tables->worktree_parent_mu);
    auto c = deps_.tables->worktrees.find(child_id);
    if (c == deps_.tables->worktrees.end()) {
      return zb::Fail(zb::Errorf("child worktree {} not found", zb::Quote(child_id)));
    }
    child = c->second;
    auto p = deps_.tables->worktrees.find(parent_id);
    if (p == deps_.tables->worktrees.end()) {
      return zb::Fail(zb::Errorf("parent worktree {} not found", zb::Quote(parent_id)));
    }
    parent = p->second;
  }
  // Only the child must be clean. The rebase rewrites its checkout, but takes the parent's commits
  // from the branch, so uncommitted files in the parent play no part.
  zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(child.Path, Clock());
  if (!dirty) return zb::Fail(ChildWrap("check child worktree clean: {}", dirty.error()));
  if (*dirty) {
    return zb::Fail(
        zb::Errorf("child worktree {} has uncommitted changes; commit them before rebase", zb::Quote(child.Name)));
  }
  // The branch reaches git as a revision only.
  if (parent.Branch.starts_with('-')) {
    return zb::Fail(zb::Errorf("parent branch {} may not begin with \"-\"", zb::Quote(parent.Branch)));
  }
  MetaStateGit g(Clock(), deps_.log);
  // A failed rebase is aborted, which puts the child's branch back where it was, and BaseRef keeps
  // its old value.
  if (zb::Result<std::string> r = g.GitAsSystem(child.Path, {"rebase", parent.Branch}); !r) {
    (void)g.Git(child.Path, {"rebase", "--abort"});
    return zb::Fail(zb::Wrapf(r.error(), "rebase child {} onto parent {}: {}", zb::Quote(child.Branch),
                              zb::Quote(parent.Branch), r.error().Text()));
  }
  if (zb::Result<std::string> head = git::GitRevParseHead(parent.Path, Clock()); head) {
    {
      std::unique_lock lk(deps_.tables->worktree_parent_mu);
      // The record is looked up again because the lock was free while git ran; indexing by id
      // instead would bring back a child removed meanwhile.
      if (auto it = deps_.tables->worktrees.find(child_id); it != deps_.tables->worktrees.end()) {
        it->second.BaseRef = *head;
      }
    }
    // The result is dropped, as is a failure to read the parent's HEAD above: once git has
    // rebased, the call succeeds.
    if (deps_.registry) (void)deps_.registry->PersistManifest(*deps_.tables, child_id);
  }
  return {};
}

// Not a pure query: a child found merged is also cleaned up. A child without a record or checkout
// is the answer "gone", while a missing parent is an error.
zb::Result<domain::ProjectWorktreeVerifyMergedResp> WorktreeLifecycle::VerifyMergedToParent(
    const std::string& child_id, const std::string& parent_id) {
  domain::ProjectWorktree child, parent;
  {
    std::shared_lock lk(deps_.tables->worktree_parent_mu);
    auto c = deps_.tables->worktrees.find(child_id);
    if (c == deps_.tables->worktrees.end()) return domain::ProjectWorktreeVerifyMergedResp{"gone", "", "", ""};
    child = c->second;
    auto p = deps_.tables->worktrees.find(parent_id);
    if (p == deps_.tables->worktrees.end()) {
      return zb::Fail(zb::Errorf("{}parent worktree {} not found", kVerifyPrefix, zb::Quote(parent_id)));
    }
    parent = p->second;
  }
  if (!IsGitWorkingTree(child.Path)) {
    PurgeWorktreeEntry(child_id);
    return domain::ProjectWorktreeVerifyMergedResp{"gone", "", "", ""};
  }
  zb::Result<std::string> child_head = git::GitRevParseHead(child.Path, Clock());
  if (!child_head)
    return zb::Fail(ChildWrap(fmt::format("{}resolve child HEAD: {{}}", kVerifyPrefix), child_head.error()));
  zb::Result<std::string> parent_head = git::GitRevParseHead(parent.Path, Clock());
  if (!parent_head) {
    // The doubled braces come out of the first format as a single {}, which ChildWrap fills with
    // the cause.
    return zb::Fail(ChildWrap(fmt::format("{}resolve parent HEAD: {{}}", kVerifyPrefix), parent_head.error()));
  }
  SetMergeDriver();
  // Filled before the cleanup, since the child's branch and HEAD cannot be read afterwards. It
  // starts as "merged" and changes only if the ancestry check says no.
  domain::ProjectWorktreeVerifyMergedResp resp{"merged", child.Branch, *child_head, *parent_head};
  if (*child_head != *parent_head) {
    zb::Result<bool> contained = git::GitIsAncestor(parent.Path, *child_head, *parent_head, Clock());
    // Unlike in MergeChildIntoParent, a failed check ends the call: no merge follows that could
    // settle the question, and cleaning up on a guess could delete unmerged commits.
    if (!contained) return zb::Fail(ChildWrap(fmt::format("{}ancestry check: {{}}", kVerifyPrefix), contained.error()));
    if (!*contained) {
      resp.Status = "not_merged";
      return resp;
    }
  }
  if (zb::Status st = CleanupMergedChild(child_id, child, parent); !st) {
    return zb::Fail(ChildWrap(fmt::format("{}cleanup merged child: {{}}", kVerifyPrefix), st.error()));
  }
  return resp;
}

}  // namespace quillnest::project
