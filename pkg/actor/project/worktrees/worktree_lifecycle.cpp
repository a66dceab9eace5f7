// Worktree removal, holders, the residual sweep, the map owner stamp and the
// merge of a finished worktree into a base branch.
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"

#include <chrono>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/worktrees/metastate_commit.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/worktrees/worktrees_wing.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/events.h"
#include "pkg/domain/gen/lsp_teardown.h"
#include "pkg/domain/gen/shell_session_teardown.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Takes worktrees out of use, either by discarding them or by merging their branch into a base
// branch, and keeps four places in step: the git folder and branch, the in-memory tables, the
// stored manifest and the owner stamp on a workflow map card. A stop request first syncs with the
// base, then merges, then drops the agents' bindings. Records are copied out under a lock, so that
// git runs without it. A merged folder that cannot be removed is marked residual and retried by
// SweepResidualWorktrees. Merges and the orphan snapshot check share one mutex, because both work
// on the main folder.
constexpr auto kHolderLimit = std::chrono::seconds(5);
constexpr std::string_view kMergePrefix = "project.workflow_stop_merge_worktree: ";

// Wraps the cause instead of copying its text, so callers can still test the result for a
// particular error.
zb::Error Prefixed(std::string_view prefix, const zb::Error& e) {
  return zb::Error::Wrap(fmt::format("{}{}", prefix, e.Text()), e);
}

zb::Error NotFound(const std::string& id) { return zb::Errorf("worktree {} not found", zb::Quote(id)); }

}  // namespace

WorktreeLifecycle::WorktreeLifecycle(Deps deps) : deps_(std::move(deps)) {}

// A clock in the dependencies takes precedence; without one the real clock is used.
wc::Clock& WorktreeLifecycle::Clock() const { return deps_.clock ? *deps_.clock : wc::RealClock(); }

// A removal function in the dependencies replaces the git removal entirely. Without a registry the
// base folder is passed to git's removal as an empty string.
zb::Status WorktreeLifecycle::Remove(const std::string& root, const std::string& folder) {
  if (deps_.remove) return deps_.remove(root, folder);
  return git::GitWorktreeRemove(root, folder, deps_.registry ? deps_.registry->WorktreeBaseDir() : std::string(),
                                Clock());
}

// Without a registry there is no stored state, so deleting it counts as done.
zb::Status WorktreeLifecycle::DeleteState(const std::string& id) {
  return deps_.registry ? deps_.registry->DeleteWorktreeState(id) : zb::Status();
}

// Removal and holders -------------------------------------------------------

zb::Status WorktreeLifecycle::DiscardWorktreeByID(const wa::PureContextPtr& ctx, const std::string& id, bool force) {
  WorktreeTables& t = *deps_.tables;
  domain::ProjectWorktree w;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    auto it = t.worktrees.find(id);
    if (it == t.worktrees.end()) return zb::Fail(NotFound(id));
    // The record is copied, since the git calls below run without the lock and another thread may
    // erase the entry meanwhile.
    w = it->second;
  }
  zb::Result<std::string> root = deps_.root();
  if (!root) return zb::Fail(root.error());
  // Force skips the check altogether, so a folder whose state git cannot read can still be
  // discarded.
  if (!force) {
    zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(w.Path, Clock());
    if (!dirty) return zb::Fail(dirty.error());
    if (*dirty) return zb::Fail(zb::Error("worktree has uncommitted changes, requires Force=true"));
  }
  // Shell sessions and language servers are asked to let go of the folder before it is deleted
  // under them.
  NotifyWorktreeHolders(ctx, w.Path);
  // On failure the record, the bindings and the branch are all still there, so the discard can be
  // repeated.
  if (zb::Status st = Remove(*root, w.Path); !st) return st;
  git::DeleteWorktreeBranchRef(*root, w.Branch, Clock());
  {
    std::unique_lock lk(t.worktree_parent_mu);
    t.worktrees.erase(id);
  }
  {
    std::unique_lock lk(t.binding_mu);
    // Bindings are keyed by agent with the worktree as the value, so every entry has to be looked
    // at; several agents may be bound to one worktree.
    std::erase_if(t.agent_worktree, [&](const auto& kv) { return kv.second == id; });
  }
  return DeleteState(id);
}

void WorktreeLifecycle::NotifyWorktreeHolders(const wa::PureContextPtr& ctx, std::string_view folder) {
  const std::string path(zb::TrimSpace(folder));
  // Without a context there is nobody to ask, and a blank path names no folder whose holders could
  // be closed.
  if (!ctx || path.empty()) return;
  // One limit covers both services together: if the shell takes four of the five seconds, the
  // language servers have one left.
  auto [limited, release] = wc::WithTimeout(ctx->Lifecycle(), kHolderLimit, Clock());
  auto ask = [&](std::string_view service, std::string_view call, const zarvo::schema::Any& req,
                 std::string_view warning) {
    wa::RefPtr ref = ctx->LookupService(service);
    // A service that is not registered holds nothing, so this is no failure.
    if (!ref) return;
    zb::Result<wa::CallPtr> started = ref->Invoke(limited, call, req);
    zb::Status done;
    if (!started) {
      done = zb::Fail(started.error());
    } else if (zb::Result<zarvo::schema::Any> v = (*started)->Final(limited); !v && !v.error().Is(zb::kEOF)) {
      // An end of stream without a value counts as success; other errors are logged below and
      // never stop the removal.
      done = zb::Fail(v.error());
    }
    if (!done && deps_.log) deps_.log->Warn(warning, {"path", path, "error", done.error().Text()});
  };
  ask("shell", "shell.sessions_close_by_path", domain::ShellSessionsCloseByPathReq{path},
      "project: close shell sessions in worktree failed");
  ask("lsp", "lsp.shutdown_by_root", domain::LspShutdownByRootReq{path},
      "project: shut down lsp engines rooted in worktree failed");
  release();
}

bool WorktreeLifecycle::IsGitWorkingTree(const std::string& folder) {
  // Only git's exit status is looked at, not what it prints.
  return git::GitRunWithTimeout(git::kGitTimeout, nullptr, folder, {"rev-parse", "--is-inside-work-tree"}, Clock())
      .status.has_value();
}

// Forgets a worktree whose folder is already gone; it touches neither git nor the disk folder. A
// failure to delete the stored state is ignored.
void WorktreeLifecycle::PurgeWorktreeEntry(const std::string& id) {
  WorktreeTables& t = *deps_.tables;
  {
    // The parent mutex comes before the binding mutex, as in UnbindAllForWorktree. Taking them in
    // the opposite order elsewhere could deadlock.
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    t.worktrees.erase(id);
    std::erase_if(t.agent_worktree, [&](const auto& kv) { return kv.second == id; });
  }
  (void)DeleteState(id);
}

// Best effort: an id that does not parse or an agent that is no longer running is passed over in
// silence.
void WorktreeLifecycle::NotifyBoundAgentStatus(const wa::PureContextPtr& ctx, const std::string& agent_id) {
  zb::Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(agent_id);
  if (!parsed || !ctx) return;
  wa::RefPtr ref = ctx->LookupID(*parsed);
  if (!ref) return;
  // Not awaited: the limit alone ends the call's context.
  auto limited = wc::WithTimeout(ctx->Lifecycle(), kHolderLimit, Clock()).first;
  (void)ref->Invoke(limited, "status_notify", domain::AgentStatusNotifyReq{});
}

// Drops the bindings and the stored manifest but leaves the record in the worktrees table;
// removing that is up to the caller's other steps.
void WorktreeLifecycle::UnbindAllForWorktree(const wa::PureContextPtr& ctx, const std::string& id) {
  WorktreeTables& t = *deps_.tables;
  std::vector<std::string> agents;
  {
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    // Erasing invalidates the iterator, so the loop advances either by ++ or by what erase
    // returns, never by both.
    for (auto it = t.agent_worktree.begin(); it != t.agent_worktree.end();) {
      if (it->second != id) {
        ++it;
        continue;
      }
      // The agent's name is copied out first: the key belongs to the map entry that is erased
      // three lines on, and the two other tables are cleaned by the same key.
      agents.push_back(it->first);
      t.agent_parent.erase(it->first);
      t.spawned_bound.erase(it->first);
      it = t.agent_worktree.erase(it);
    }
  }
  // The bindings are already gone at this point, so a failure is logged and the agents are still
  // told.
  if (zb::Status st = DeleteState(id); !st && deps_.log) {
    deps_.log->Error("project: delete worktree manifest after unbind failed",
                     {"worktree", id, "error", st.error().Text()});
  }
  // Sent after both locks are released, so that no call to an actor is made while the tables are
  // blocked.
  for (const std::string& agent : agents) NotifyBoundAgentStatus(ctx, agent);
}

// Leaves the record in the table under the residual status, which is what SweepResidualWorktrees
// selects by. An unknown id changes nothing in the table.
void WorktreeLifecycle::MarkWorktreeResidual(const std::string& id) {
  WorktreeTables& t = *deps_.tables;
  {
    std::unique_lock lk(t.worktree_parent_mu);
    if (auto it = t.worktrees.find(id); it != t.worktrees.end()) it->second.Status = std::string(kWorktreeResidual);
  }
  // The new status is also written to the manifest, outside the lock's block, so that it can
  // outlast the process; a failed write is ignored.
  if (deps_.registry) (void)deps_.registry->PersistManifest(t, id);
}

// Collects the residual entries under a shared lock and removes them after releasing it, as
// removals run git and may be slow.
void WorktreeLifecycle::SweepResidualWorktrees() {
  struct Entry {
    std::string id, branch, path, map_id;
  };
  std::vector<Entry> entries;
  {
    std::shared_lock lk(deps_.tables->worktree_parent_mu);
    for (const auto& [id, w] : deps_.tables->worktrees) {
      if (w.Status == kWorktreeResidual) entries.push_back({id, w.Branch, w.Path, w.WorkflowMapID});
    }
  }
  // The common case ends here, before the root is looked up or git is run.
  if (entries.empty()) return;
  zb::Result<std::string> root = deps_.root();
  if (!root) return;
  for (const Entry& e : entries) {
    if (zb::Status st = Remove(*root, e.path); !st) {
      if (deps_.log) {
        deps_.log->Warn("project: residual worktree sweep failed; will retry next tick",
                        {"path", e.path, "error", st.error().Text()});
      }
      // The entry keeps its residual status and is found again on the next sweep; the others are
      // still tried.
      continue;
    }
    git::DeleteWorktreeBranchRef(*root, e.branch, Clock());
    // The stamp goes before the record, because the record is what ties the worktree to its map;
    // once it is purged, no later sweep would find the stamp.
    if (!e.map_id.empty()) ClearMapOwnerWorktree(e.map_id);
    PurgeWorktreeEntry(e.id);
  }
}

// The map owner stamp -------------------------------------------------------

zb::Status WorktreeLifecycle::StampMapOwnerWorktree(const wa::PureContextPtr& ctx, const std::string& map_id,
                                                    const std::string& worktree_id) {
  if (!deps_.cards) return zb::Fail(zb::Error("project: no card store"));
  cards::FSCardStore& store = *deps_.cards;
  {
    // Held from the read to the save, so that a change made by another holder of this lock cannot
    // be lost between them.
    std::lock_guard lk(store.LockTitle(map_id));
    zb::Result<cards::CardRecord> card = store.Get(map_id);
    if (!card) return zb::Fail(card.error());
    const std::string text = workflowgraph::SetKeyInDataBlock(card->Raw, kOwnerWorktreeKey, worktree_id);
    // The stamp is already there: no save, no new modification time and no event.
    if (text == card->Raw) return {};
    // The edited text is validated before anything is stored, so a refused edit leaves the card as
    // it was.
    if (zb::Status st = ValidateCard(map_id, text); !st) return st;
    cards::CardRecord next = cards::DecodeCard(map_id, cards::EnsureCardMeta(map_id, text, Clock().Now()));
    if (zb::Status st = store.SaveLocked(next); !st) return st;
  }
  // Read again once the lock is released, so that the event carries the stored title and
  // modification time. If this read fails the stamp still counts as set and only the event is left
  // out.
  zb::Result<cards::CardRecord> saved = store.Get(map_id);
  if (saved && ctx)
    (void)ctx->EmitEvent(kEventCardChanged, domain::WikiCardChangedEvent{saved->Title, saved->Modified});
  return {};
}

// The counterpart of StampMapOwnerWorktree, run as cleanup: it returns nothing, logs a failed
// validation or save, and passes over a card it cannot read. Unlike the stamping it emits no
// event.
void WorktreeLifecycle::ClearMapOwnerWorktree(const std::string& map_id) {
  if (!deps_.cards) return;
  cards::FSCardStore& store = *deps_.cards;
  std::lock_guard lk(store.LockTitle(map_id));
  zb::Result<cards::CardRecord> card = store.Get(map_id);
  if (!card) return;
  const std::string text = workflowgraph::RemoveKeyFromDataBlock(card->Raw, kOwnerWorktreeKey);
  // There was no stamp to remove, so the card and its modification time stay untouched.
  if (text == card->Raw) return;
  if (zb::Status st = ValidateCard(map_id, text); !st) {
    if (deps_.log) {
      deps_.log->Warn("project: clear ownerWorktreeId stamp: invalid card",
                      {"map", map_id, "error", st.error().Text()});
    }
    return;
  }
  cards::CardRecord next = cards::DecodeCard(map_id, cards::EnsureCardMeta(map_id, text, Clock().Now()));
  if (zb::Status st = store.SaveLocked(next); !st && deps_.log) {
    deps_.log->Warn("project: clear ownerWorktreeId stamp", {"map", map_id, "error", st.error().Text()});
  }
}

// An empty result covers several cases alike: no store, an unreadable card, no data block, no key,
// or a value that is not a string.
std::string WorktreeLifecycle::MapOwnerWorktreeID(const std::string& map_id) {
  if (!deps_.cards) return {};
  zb::Result<cards::CardRecord> card = deps_.cards->Get(map_id);
  if (!card || !card->Data) return {};
  auto it = card->Data->find(kOwnerWorktreeKey);
  if (it == card->Data->end() || it->second.kind != cards::DataValue::Kind::kString) return {};
  return it->second.text;
}

// Merging into the base branch ---------------------------------------------

zb::Result<std::string> WorktreeLifecycle::ResolveBase(const std::string& root, const std::string& base) {
  std::string b(zb::TrimSpace(base));
  // A blank name, spaces included, means the repository's default branch.
  if (b.empty()) return git::DefaultBranch(root, Clock());
  // The name reaches git as a revision only; one git would read as an
  // option is refused before anything runs.
  if (b.starts_with('-')) return zb::Fail(zb::Errorf("base branch {} may not begin with \"-\"", zb::Quote(b)));
  return b;
}

// The order matters: sync, merge, then unbind. An error in the first two returns before the
// unbinding, so the agents keep their worktree and the stop can be tried again.
zb::Result<domain::ProjectWorkflowStopMergeWorktreeResp> WorktreeLifecycle::HandleWorkflowStopMergeWorktree(
    const wa::PureContextPtr& ctx, const domain::ProjectWorkflowStopMergeWorktreeReq& req) {
  if (req.WorktreeID.empty()) return zb::Fail(zb::Error("project.workflow_stop_merge_worktree: WorktreeID required"));
  // With RequireSynced the worktree is only checked and the caller has to rebase; otherwise the
  // rebase is done here.
  if (req.RequireSynced) {
    if (zb::Status st = RequireWorktreeContainsBase(req.WorktreeID, req.BaseBranch); !st) {
      return zb::Fail(Prefixed(kMergePrefix, st.error()));
    }
  } else if (zb::Status st = RebaseWorktreeToMain(req.WorktreeID, req.BaseBranch); !st) {
    return zb::Fail(Prefixed(fmt::format("{}rebase to main: ", kMergePrefix), st.error()));
  }
  // Empty when the folder is gone, or the path of a folder that was merged but could not be
  // removed. Both count as merged.
  zb::Result<std::string> residue = MergeWorktreeIntoBase(ctx, req.WorktreeID, req.BaseBranch);
  if (!residue) return zb::Fail(Prefixed(kMergePrefix, residue.error()));
  UnbindAllForWorktree(ctx, req.WorktreeID);
  // The unbinding drops the manifest; a residual record must keep its own so
  // that the sweep still finds it after a restart.
  if (!residue->empty() && deps_.registry) (void)deps_.registry->PersistManifest(*deps_.tables, req.WorktreeID);
  domain::ProjectWorkflowStopMergeWorktreeResp resp;
  resp.Status = "merged";
  resp.ResiduePath = *residue;
  return resp;
}

// Shared first step of the check and the rebase. The record is a copy, and the root and base are
// resolved after the lock is released, so the worktree may change or vanish before the caller uses
// the answer.
zb::Result<WorktreeLifecycle::WorktreeOnBase> WorktreeLifecycle::FindWorktreeOnBase(const std::string& id,
                                                                                    const std::string& base_in) {
  WorktreeOnBase out;
  {
    std::shared_lock lk(deps_.tables->worktree_parent_mu);
    auto it = deps_.tables->worktrees.find(id);
    if (it == deps_.tables->worktrees.end()) return zb::Fail(NotFound(id));
    out.worktree = it->second;
  }
  zb::Result<std::string> root = deps_.root();
  if (!root) return zb::Fail(root.error());
  zb::Result<std::string> base = ResolveBase(*root, base_in);
  if (!base) return zb::Fail(base.error());
  out.base = std::move(*base);
  return out;
}

zb::Status WorktreeLifecycle::RequireWorktreeContainsBase(const std::string& id, const std::string& base_in) {
  zb::Result<WorktreeOnBase> found = FindWorktreeOnBase(id, base_in);
  if (!found) return zb::Fail(found.error());
  const domain::ProjectWorktree& w = found->worktree;
  const std::string& base = found->base;
  // Asks whether the base is an ancestor of the worktree's HEAD. With the base at C and the
  // worktree at C-D the answer is yes; once the base moves on to E it is no, until the worktree is
  // rebased.
  zb::Result<bool> contains = git::GitIsAncestor(w.Path, base, "HEAD", Clock());
  if (!contains) {
    return zb::Fail(zb::Wrapf(contains.error(), "check whether worktree {} contains {}: {}", zb::Quote(w.Name),
                              zb::Quote(base), contains.error().Text()));
  }
  if (!*contains) {
    return zb::Fail(
        zb::Errorf("worktree {} does not contain the latest {} HEAD; commit all work, rebase the worktree "
                   "onto {} (git rebase {}), resolve conflicts, verify tests, then retry workflow_stop",
                   zb::Quote(w.Name), zb::Quote(base), zb::Quote(base), base));
  }
  return {};
}

zb::Status WorktreeLifecycle::RebaseWorktreeToMain(const std::string& id, const std::string& base_in) {
  zb::Result<WorktreeOnBase> found = FindWorktreeOnBase(id, base_in);
  if (!found) return zb::Fail(found.error());
  const domain::ProjectWorktree& w = found->worktree;
  const std::string& base = found->base;
  // git refuses to rebase over uncommitted changes to tracked files; checking first gives the user
  // a message that says what to do.
  zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(w.Path, Clock());
  if (!dirty) return zb::Fail(zb::Wrapf(dirty.error(), "check worktree clean: {}", dirty.error().Text()));
  if (*dirty) {
    return zb::Fail(
        zb::Errorf("worktree {} has uncommitted changes; commit or discard them before stop", zb::Quote(w.Name)));
  }
  zb::Result<bool> contains = git::GitIsAncestor(w.Path, base, "HEAD", Clock());
  if (!contains) {
    return zb::Fail(zb::Wrapf(contains.error(), "check whether worktree {} contains {}: {}", zb::Quote(w.Name),
                              zb::Quote(base), contains.error().Text()));
  }
  // Nothing to replay, so the branch keeps its commits as they are.
  if (*contains) return {};
  MetaStateGit g(Clock(), deps_.log);
  // A rebase that stops on a conflict is aborted before the error is returned, so that the
  // worktree is not left in the middle of it. The abort's own result is ignored, and the error
  // reported is that of the rebase.
  if (zb::Result<std::string> r = g.GitAsSystem(w.Path, {"rebase", base}); !r) {
    (void)g.Git(w.Path, {"rebase", "--abort"});
    return zb::Fail(
        zb::Wrapf(r.error(), "rebase worktree {} onto {}: {}", zb::Quote(w.Name), zb::Quote(base), r.error().Text()));
  }
  return {};
}

// Returns an empty string when the worktree is merged and gone, its path when it is merged but
// still on disk, and an error otherwise. The main folder is switched to the base only for the
// merge and then put back.
zb::Result<std::string> WorktreeLifecycle::MergeWorktreeIntoBase(const wa::PureContextPtr& ctx, const std::string& id,
                                                                 const std::string& base_in) {
  domain::ProjectWorktree w;
  {
    std::shared_lock lk(deps_.tables->worktree_parent_mu);
    auto it = deps_.tables->worktrees.find(id);
    if (it == deps_.tables->worktrees.end()) return zb::Fail(NotFound(id));
    w = it->second;
  }
  // Only commits are merged and the folder is deleted afterwards, so uncommitted work would be
  // lost; there is no force here.
  zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(w.Path, Clock());
  if (!dirty) return zb::Fail(zb::Wrapf(dirty.error(), "check worktree clean: {}", dirty.error().Text()));
  if (*dirty) {
    return zb::Fail(zb::Errorf("worktree {} has uncommitted changes; commit them before merge", zb::Quote(w.Name)));
  }
  zb::Result<std::string> root_r = deps_.root();
  if (!root_r) return zb::Fail(root_r.error());
  const std::string root = *root_r;
  zb::Result<std::string> base_r = ResolveBase(root, base_in);
  if (!base_r) return zb::Fail(base_r.error());
  const std::string base = *base_r;

  // Merges through this object run one at a time: they share the main folder's checkout, and a
  // second one would switch branches under the first.
  std::lock_guard merge_lock(merge_mu_);
  MetaStateGit g(Clock(), deps_.log);
  // Comes after the lock, so no other merge of this object stands between its snapshot and its
  // restore at this moment.
  g.PreflightOrphanWorkflowSnapshots(root);

  // When the main folder will stand on the base afterwards, a user change at
  // a path the merge changes could not be put back without hiding it: such
  // a merge is refused before anything is touched.
  {
    zb::Result<std::vector<StatusEntry>> status = g.Status(root);
    if (!status) return zb::Fail(status.error());
    const MainRepoChanges changes = SortChanges(*status);
    // Prints the branch name, or "HEAD" when the checkout is detached.
    zb::Result<std::string> current = g.Git(root, {"rev-parse", "--abbrev-ref", "HEAD"});
    const std::string on = current ? std::string(zb::TrimSpace(*current)) : std::string();
    // On another branch, say "feature" with base "main", the main folder returns to that branch
    // and the check is skipped. A detached or unreadable HEAD is treated like the base, to be
    // careful.
    if (!changes.user.empty() && (on == base || on == "HEAD" || on.empty())) {
      // Computes the merge in git's object store alone, without touching the index or the files,
      // so a refusal leaves nothing to undo.
      zb::Result<std::string> merged = g.Git(root, {"merge-tree", "--write-tree", base, w.Branch});
      if (merged) {
        // The first line of the output is the id of the merged tree.
        const std::string tree(zb::TrimSpace(zb::Split(*merged, '\n').front()));
        // With --no-renames a moved file is listed under its old and its new path, so both are
        // protected. With -z the paths come unquoted and split by NUL, which copes with spaces and
        // line breaks in names.
        zb::Result<std::string> diff = g.Git(root, {"diff", "--no-renames", "--name-only", "-z", "HEAD", tree});
        if (!diff) return zb::Fail(diff.error());
        std::set<std::string> moved;
        for (std::string_view p : zb::Split(*diff, '\0')) {
          // The NUL after the last path leaves an empty piece, which must not count as a path.
          if (!p.empty()) moved.emplace(p);
        }
        std::vector<std::string> clash;
        // With user changes in a.txt and b.txt and a merge that moves b.txt and c.txt, the clash
        // is b.txt and the merge is refused by name.
        for (const std::string& p : changes.user) {
          if (moved.contains(p)) clash.push_back(p);
        }
        if (!clash.empty()) {
          return zb::Fail(
              zb::Errorf("project: merge would overwrite uncommitted changes in the main repository: {}; "
                         "commit or stash them first",
                         fmt::join(clash, ", ")));
        }
      }
      // A conflicting merge fails below and restores everything.
    }
  }

  SnapshotResult snap;
  // `snap` is filled in by reference, so its ref can be used for the restore even when this step
  // fails. The branch has not been switched here yet, so no return to the original one is needed.
  if (zb::Status st = g.EnsureMainRepoMergeable(root, id, snap); !st) {
    (void)g.RestoreWorkflowSnapshot(root, snap.ref);
    return zb::Fail(st.error());
  }
  // The trailing "--" makes git read the base as a branch and not as a file of the same name. From
  // here on every return has to pass through RestoreAndPop, or the main folder stays on the base
  // without the user's changes.
  if (zb::Result<std::string> r = g.Git(root, {"checkout", "-q", base, "--"}); !r) {
    g.RestoreAndPop(root, snap.orig_branch, snap.ref);
    return zb::Fail(zb::Wrapf(r.error(), "checkout base {}: {}", zb::Quote(base), r.error().Text()));
  }
  // --no-ff records a merge commit even when a fast-forward would do, which is the usual case
  // after the rebase, so the worktree's work stays visible as one unit.
  if (zb::Result<std::string> r = g.GitAsSystem(root, {"merge", "--no-ff", "-m", "merge worktree " + w.Name, w.Branch});
      !r) {
    (void)g.Git(root, {"merge", "--abort"});
    // Comes after the merge is aborted, since git does not switch branches while conflicts are
    // unresolved.
    g.RestoreAndPop(root, snap.orig_branch, snap.ref);
    return zb::Fail(
        zb::Wrapf(r.error(), "merge branch {} into {}: {}", zb::Quote(w.Branch), zb::Quote(base), r.error().Text()));
  }
  // The holders are disturbed only once the merge has succeeded; after a failed one the agent can
  // go on working with its sessions.
  NotifyWorktreeHolders(ctx, w.Path);
  if (zb::Status st = Remove(root, w.Path); !st) {
    if (deps_.log) {
      deps_.log->Warn("project: remove merged worktree failed; left for background sweep",
                      {"worktree", w.Name, "path", w.Path, "error", st.error().Text()});
    }
    // The merge commit stands, so this is no error. The branch, the card's stamp and the record
    // are kept, and the sweep clears them when the folder can finally be removed.
    MarkWorktreeResidual(id);
    g.RestoreAndPop(root, snap.orig_branch, snap.ref);
    return w.Path;
  }
  git::DeleteWorktreeBranchRef(root, w.Branch, Clock());
  if (!w.WorkflowMapID.empty()) ClearMapOwnerWorktree(w.WorkflowMapID);
  {
    std::unique_lock lk(deps_.tables->worktree_parent_mu);
    // Only the record goes here; the agents' bindings are dropped by UnbindAllForWorktree, which
    // HandleWorkflowStopMergeWorktree calls next.
    deps_.tables->worktrees.erase(id);
  }
  // The result is kept and looked at only after the restore, so that a failure here cannot leave
  // the main folder on the base.
  zb::Status deleted = DeleteState(id);
  g.RestoreAndPop(root, snap.orig_branch, snap.ref);
  if (!deleted) return zb::Fail(deleted.error());
  return std::string();
}

// Looks for orphaned snapshots once outside any merge, under the same mutex. A project without a
// root or without a git repository has none, so it returns quietly.
void WorktreeLifecycle::PreflightAtStart() {
  zb::Result<std::string> root = deps_.root();
  if (!root || !git::IsGitRepo(*root, Clock())) return;
  std::lock_guard merge_lock(merge_mu_);
  MetaStateGit(Clock(), deps_.log).PreflightOrphanWorkflowSnapshots(*root);
}

void WorktreesWing::AppendLifecycleHandlers(std::vector<Registration>& out) {
  // Without a lifecycle object none of these calls are registered.
  if (!lifecycle_) return;
  // The handlers hold this bare pointer, so the lifecycle object must outlive the registrations
  // and must not be replaced while they are in use.
  WorktreeLifecycle* life = lifecycle_.get();
  out.push_back({kCallWorkflowStopMergeWorktree,
                 [life](const wa::PureContextPtr& c, domain::ProjectWorkflowStopMergeWorktreeReq r) {
                   return life->HandleWorkflowStopMergeWorktree(c, r);
                 },
                 {wa::WithDescription("Internal: merge a workflow owner worktree into the main repo's base branch. "
                                      "Called by agent actor during clearWorkflow.")}});
  out.push_back(
      {kCallWorktreeMergeToParent,
       [life](const wa::PureContextPtr&,
              domain::ProjectWorktreeMergeToParentReq r) -> Result<domain::ProjectWorktreeMergeToParentResp> {
         if (r.ChildWorktreeID.empty() || r.ParentWorktreeID.empty()) {
           return zb::Fail(
               zb::Error("project.worktree_merge_to_parent: ChildWorktreeID and ParentWorktreeID required"));
         }
         if (zb::Status st = life->MergeChildIntoParent(r.ChildWorktreeID, r.ParentWorktreeID); !st) {
           // A worktree that is already removed is an answer and not an error, so a repeated merge
           // request gets the status "gone"; other errors are passed on.
           if (st.error().Is(ErrWorktreeAlreadyRemoved)) return domain::ProjectWorktreeMergeToParentResp{"gone", {}};
           return zb::Fail(st.error());
         }
         return domain::ProjectWorktreeMergeToParentResp{"merged", {}};
       },
       {wa::WithDescription("Internal: merge a child worktree into its parent worktree. Called by workspace actor "
                            "during review approve.")}});
  out.push_back(
      {kCallWorktreeRebaseToParent,
       [life](const wa::PureContextPtr&,
              domain::ProjectWorktreeRebaseToParentReq r) -> Result<domain::ProjectWorktreeRebaseToParentResp> {
         // Both ids are checked before the lifecycle object is called, so an incomplete request
         // changes nothing.
         if (r.ChildWorktreeID.empty() || r.ParentWorktreeID.empty()) {
           return zb::Fail(
               zb::Error("project.worktree_rebase_to_parent: ChildWorktreeID and ParentWorktreeID required"));
         }
         if (zb::Status st = life->RebaseToParent(r.ChildWorktreeID, r.ParentWorktreeID); !st) {
           return zb::Fail(st.error());
         }
         return domain::ProjectWorktreeRebaseToParentResp{"rebased", {}};
       },
       {wa::WithDescription("Internal: rebase a child worktree onto its parent worktree's branch HEAD. Called by "
                            "workspace actor during review reject.")}});
  out.push_back(
      {kCallWorktreeVerifyMergedToParent,
       [life](const wa::PureContextPtr&,
              domain::ProjectWorktreeVerifyMergedReq r) -> Result<domain::ProjectWorktreeVerifyMergedResp> {
         if (r.ChildWorktreeID.empty() || r.ParentWorktreeID.empty()) {
           return zb::Fail(
               zb::Error("project.worktree_verify_merged_to_parent: ChildWorktreeID and ParentWorktreeID required"));
         }
         // The answer is passed on unchanged, errors included.
         return life->VerifyMergedToParent(r.ChildWorktreeID, r.ParentWorktreeID);
       },
       {wa::WithDescription("Internal: verify a child worktree is already merged into its parent and clean it up if "
                            "so. Called by workspace actor during review approve lineage check.")}});
  out.push_back(
      {kCallWorktreeEnter,
       [life](const wa::PureContextPtr& c, domain::ProjectWorktreeEnterReq r) {
         return life->HandleWorktreeEnter(c, r);
       },
       {wa::WithDescription("Enter (self-bind) a per-agent exclusive worktree for this session. Idempotent: returns "
                            "the current binding if already bound. Name is ignored; the worktree is named after the "
                            "caller to enforce one-agent-one-worktree isolation."),
        wa::WithParams({{"Name",
                         "Deprecated; ignored. The worktree name/branch is always <callerID>-<random> "
                         "(per-agent exclusive, never collides)."},
                        {"BaseRef", "commit-ish the new branch starts from; empty = HEAD."}})}});
  out.push_back(
      {kCallWorktreeExit,
       [life](const wa::PureContextPtr& c, domain::ProjectWorktreeExitReq r) { return life->HandleWorktreeExit(c, r); },
       {wa::WithDescription("Leave the caller's worktree and return to the main repo."),
        wa::WithParams({{"Mode",
                         "discard | merge. discard deletes the worktree; merge lands its branch on the main "
                         "repo's base branch."},
                        {"Force", "discard only: required when the worktree has uncommitted changes."},
                        {"BaseBranch",
                         "merge only: target branch in the main repo; empty = repo default "
                         "(main/master)."}})}});
  out.push_back({kCallWorktreeDiscardByID,
                 [life](const wa::PureContextPtr& c,
                        domain::ProjectWorktreeDiscardByIDReq r) -> Result<domain::ProjectWorktreeDiscardByIDResp> {
                   if (r.WorktreeID.empty())
                     return zb::Fail(zb::Error("project.worktree_discard_by_id: WorktreeID required"));
                   // Force comes from the request as it is; without it, uncommitted changes in the
                   // worktree fail the call, and the error gets the call's name in front.
                   if (zb::Status st = life->DiscardWorktreeByID(c, r.WorktreeID, r.Force); !st) {
                     return zb::Fail(Prefixed("project.worktree_discard_by_id: ", st.error()));
                   }
                   return domain::ProjectWorktreeDiscardByIDResp{"discarded"};
                 },
                 {wa::WithDescription("Internal: discard a worktree by ID with structured response. Called by "
                                      "workspace actor for orphan worktree cleanup.")}});
}

}  // namespace quillnest::project
