// Workflow owner worktrees (made or taken up again per map card), the clean
// check before a workflow's teardown, and the release of a deleted agent's
// worktree binding.
#include "pkg/actor/project/worktrees/worktree_owner.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/actor/project/worktrees/metastate_commit.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/worktrees/worktrees_wing.h"
#include "pkg/actor/project/review/review_changeset.h"
#include "pkg/actor/project/review/review_wing.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Gives a workflow map one git worktree for its owner agent and decides what becomes of a worktree
// once its last agent leaves. An activation first tries to take up an existing worktree, and only
// when that fails clears leftovers and creates a new one. Tables in memory hold the records and
// bindings that these steps share, while manifests and the card's stamp are written afterwards and
// a failure there does not undo the work. A release unbinds the agent before anything that can
// fail, then removes the worktree or parks it as stale, the state a later activation turns back to
// active.
constexpr std::string_view kCreatePrefix = "project.workflow_create_worktree: ";
constexpr std::string_view kLogPersistManifest = "project.workflow_create_worktree: persist manifest";
constexpr std::string_view kLogReleaseKeptBranch =
    "project: release binding: worktree branch kept; it holds commits the default branch lacks";

// The new text already contains the cause's text, and the cause itself is passed along as the
// wrapped error.
zb::Error OwnerPrefixed(std::string_view prefix, const zb::Error& e) {
  return zb::Error::Wrap(fmt::format("{}{}", prefix, e.Text()), e);
}

// Whether the folder can be examined: it exists and its status reads.
bool Examinable(const std::string& path) {
  // A record without a path counts as having no folder.
  if (path.empty()) return false;
  // The error_code form reports a failure instead of throwing. A folder whose status cannot be
  // read is treated like a missing one.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

}  // namespace

// The fallback is chosen at each call, so the other methods can pass a clock to git without
// testing for null.
wc::Clock& OwnerWorktrees::Clock() const { return deps_.clock ? *deps_.clock : wc::RealClock(); }

// Best effort: a failed write is logged under the caller's message and the caller goes on, since
// the tables in memory already hold the change. Without a registry it does nothing.
void OwnerWorktrees::PersistManifest(std::string_view id, std::string_view message) {
  if (!deps_.registry) return;
  if (zb::Status st = deps_.registry->PersistManifest(*deps_.tables, id); !st && deps_.log) {
    deps_.log->Error(message, {"error", st.error().Text()});
  }
}

// Creating or taking up ---------------------------------------------------------

zb::Result<std::string> OwnerWorktrees::HandleWorkflowCreateWorktree(const wa::PureContextPtr& ctx,
                                                                     const std::string& map_id,
                                                                     const std::string& agent_id,
                                                                     const std::string& base_ref) {
  // An empty map id would shorten the worktree's name to the bare prefix "wf-", which every such
  // map would share.
  if (map_id.empty()) return zb::Fail(zb::Error("project.workflow_create_worktree: WorkflowMapID required"));
  if (agent_id.empty()) return zb::Fail(zb::Error("project.workflow_create_worktree: AgentActorID required"));
  // Without a repository the workflow runs in the project's folder itself.
  zb::Result<std::string> root = deps_.root();
  // The order matters: the root is dereferenced only once it is known to be there. All three cases
  // answer with an empty id as a success, so the activation goes on without a worktree.
  if (!root || (deps_.no_git && deps_.no_git()) || !git::IsGitRepo(*root, Clock())) return std::string();
  // For the map "map-1" this gives "wf-map-1". The same string serves as record name and branch
  // name, which is why the search and the cleanup below compare both with it.
  const std::string name = fmt::format("{}{}", kOwnerWorktreePrefix, map_id);

  // The stamp, then the owner's own binding to a worktree of this map, then
  // a search: the first that can be taken up is the answer.
  auto take_up = [&](const std::string& id) -> zb::Result<std::pair<std::string, bool>> {
    // An empty id means this source knows no worktree; the false in the pair sends the loop on to
    // the next one.
    if (id.empty()) return std::pair<std::string, bool>{};
    return ReattachOwnerWorktree(ctx, map_id, agent_id, id);
  };
  // These are functions rather than ready values, so a later lookup runs only after the earlier
  // ones gave nothing that could be taken up.
  std::vector<std::function<std::string()>> candidates = {
      [&] { return deps_.lifecycle ? deps_.lifecycle->MapOwnerWorktreeID(map_id) : std::string(); },
      [&] {
        // Covers a card that lost its stamp while the agent is still bound to the map's worktree.
        const std::string bound = deps_.tables->BoundWorktree(agent_id);
        if (bound.empty()) return std::string();
        std::shared_lock lk(deps_.tables->worktree_parent_mu);
        auto it = deps_.tables->worktrees.find(bound);
        // A worker's child worktree of the same map is never the owner's.
        const bool owner_worktree = it != deps_.tables->worktrees.end() && it->second.WorkflowMapID == map_id &&
                                    it->second.ParentWorktreeID.empty();
        return owner_worktree ? bound : std::string();
      },
      [&] { return FindMapOwnerWorktree(map_id, name); },
  };
  for (const auto& candidate : candidates) {
    // An error ends the activation at once, while a plain "not taken up" moves on. Falling through
    // on an error would create a second worktree beside one that exists but refuses the agent.
    zb::Result<std::pair<std::string, bool>> r = take_up(candidate());
    if (!r) return zb::Fail(r.error());
    if (r->second) return r->first;
  }

  // Has to come before Create: a leftover branch of this name would make the creation fail, and a
  // dangling binding would make Bind refuse the owner.
  CleanupDanglingOwnerWorktree(ctx, name);
  if (!deps_.registry) return zb::Fail(zb::Error("project.workflow_create_worktree: no worktree cache"));
  // An empty base_ref starts the branch at HEAD. The record gets no parent, which is what marks it
  // as an owner worktree for the lookups above.
  zb::Result<domain::ProjectWorktree> made =
      deps_.registry->Create(*root, *deps_.tables, name, base_ref.empty() ? "HEAD" : base_ref, "", map_id);
  if (!made) return zb::Fail(OwnerPrefixed(kCreatePrefix, made.error()));
  // An agent has at most one worktree, so an owner already bound to an unrelated one is refused
  // here, after the new worktree has been made.
  if (zb::Status st = deps_.tables->Bind(agent_id, made->ID); !st) {
    // No owner worktree stays behind without its owner.
    if (deps_.lifecycle) (void)deps_.lifecycle->DiscardWorktreeByID(ctx, made->ID, true);
    return zb::Fail(OwnerPrefixed(fmt::format("{}bind: ", kCreatePrefix), st.error()));
  }
  // Written after Bind so that the manifest on disk already names the owner.
  PersistManifest(made->ID, kLogPersistManifest);
  if (deps_.lifecycle) {
    // A missing stamp does not fail the activation, because the next one can still find the
    // worktree through the binding or the name.
    if (zb::Status st = deps_.lifecycle->StampMapOwnerWorktree(ctx, map_id, made->ID); !st && deps_.log) {
      deps_.log->Error("project.workflow_create_worktree: stamp map ownerWorktreeId", {"error", st.error().Text()});
    }
  }
  return made->ID;
}

// Takes up a recorded worktree in a fixed order: look at the folder, turn a stale record active,
// bind the agent, then write the manifest and the stamp. A missing record or folder is no error
// and lets the caller try its next candidate; a refused binding is one.
zb::Result<std::pair<std::string, bool>> OwnerWorktrees::ReattachOwnerWorktree(const wa::PureContextPtr& ctx,
                                                                               const std::string& map_id,
                                                                               const std::string& agent_id,
                                                                               const std::string& worktree_id) {
  WorktreeTables& t = *deps_.tables;
  domain::ProjectWorktree w;
  {
    // The record is copied so that the disk can be examined below with the lock released.
    std::shared_lock lk(t.worktree_parent_mu);
    auto it = t.worktrees.find(worktree_id);
    if (it == t.worktrees.end()) return std::pair<std::string, bool>{};
    w = it->second;
  }
  if (!Examinable(w.Path)) return std::pair<std::string, bool>{};
  if (w.Status == kWorktreeStale) {
    std::unique_lock lk(t.worktree_parent_mu);
    // The status is tested again under the exclusive lock, since the copy was made earlier and the
    // record may have gone or changed since.
    if (auto it = t.worktrees.find(worktree_id); it != t.worktrees.end() && it->second.Status == kWorktreeStale) {
      // Set before Bind, which refuses a worktree that is not active.
      it->second.Status = std::string(kWorktreeActive);
      it->second.LastUsedAt = WorktreeTime(Clock().Now());
    }
  }
  // A residual worktree, or an owner bound elsewhere, fails the activation.
  if (zb::Status st = t.Bind(agent_id, worktree_id); !st) {
    return zb::Fail(OwnerPrefixed(fmt::format("{}re-attach: ", kCreatePrefix), st.error()));
  }
  PersistManifest(worktree_id, kLogPersistManifest);
  if (deps_.lifecycle) {
    // Written even when the id came from the binding or the search, which repairs a card whose
    // stamp was missing or pointed elsewhere.
    if (zb::Status st = deps_.lifecycle->StampMapOwnerWorktree(ctx, map_id, worktree_id); !st && deps_.log) {
      deps_.log->Error("project.workflow_create_worktree: heal map ownerWorktreeId", {"error", st.error().Text()});
    }
  }
  return std::pair<std::string, bool>{worktree_id, true};
}

// A linear search under the shared lock. When several records match, the first in the table's own
// order is returned.
std::string OwnerWorktrees::FindMapOwnerWorktree(const std::string& map_id, const std::string& name) {
  std::shared_lock lk(deps_.tables->worktree_parent_mu);
  for (const auto& [id, w] : deps_.tables->worktrees) {
    if (!w.ParentWorktreeID.empty()) continue;
    // Leaves out other states, such as residual, so this search never offers a worktree in one of
    // them.
    if (w.Status != kWorktreeActive && w.Status != kWorktreeStale) continue;
    // One match is enough: a record without the map's id is still found by its name or branch.
    if (w.WorkflowMapID == map_id || w.Name == name || w.Branch == name) return id;
  }
  return {};
}

// Works in three stages: collect suspect records, drop those whose folder is really gone along
// with their bindings and manifests, then free the branch name. It returns nothing; a failure is
// logged or simply ends the cleanup.
void OwnerWorktrees::CleanupDanglingOwnerWorktree(const wa::PureContextPtr&, const std::string& name) {
  zb::Result<std::string> root = deps_.root();
  if (!root) return;
  zb::Result<std::vector<git::WorktreeEntry>> listed = git::GitWorktreeList(*root, Clock());
  // Without git's list a live worktree could not be told from a dangling one, so nothing is
  // touched.
  if (!listed) return;
  std::set<std::string> folders, branches;
  for (const git::WorktreeEntry& e : *listed) {
    // Both sides of the later comparison go through CleanPath, so that two spellings of one path
    // do not make a live worktree look unlisted.
    folders.insert(git::CleanPath(e.Path));
    if (!e.Branch.empty()) branches.insert(e.Branch);
  }

  // The records of this name whose folder git no longer lists and the disk
  // no longer has; the folders are examined before any lock is taken.
  WorktreeTables& t = *deps_.tables;
  std::map<std::string, std::string> gone;  // id -> path
  {
    std::shared_lock lk(t.worktree_parent_mu);
    for (const auto& [id, w] : t.worktrees) {
      if ((w.Branch == name || w.Name == name) && !folders.contains(git::CleanPath(w.Path))) gone.emplace(id, w.Path);
    }
  }
  // A folder that is still on disk keeps its record even if git has forgotten it, since it may
  // hold files.
  std::erase_if(gone, [](const auto& kv) { return Examinable(kv.second); });
  std::vector<std::string> removed;
  if (!gone.empty()) {
    // Both locks are held together so that nobody sees a binding whose record has already been
    // erased.
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    for (const auto& [id, path] : gone) {
      auto it = t.worktrees.find(id);
      // The folders were examined without a lock, so a record that vanished or moved to another
      // path in the meantime is skipped.
      if (it == t.worktrees.end() || it->second.Path != path) continue;
      t.worktrees.erase(it);
      for (auto bound = t.agent_worktree.begin(); bound != t.agent_worktree.end();) {
        if (bound->second != id) {
          ++bound;
          continue;
        }
        // The parent link and the spawned mark go with the binding. They are erased first because
        // the key is read through the iterator that the erase below invalidates.
        t.agent_parent.erase(bound->first);
        t.spawned_bound.erase(bound->first);
        bound = t.agent_worktree.erase(bound);
      }
      removed.push_back(id);
    }
  }
  // The files are deleted after the locks are released, and failures are gathered so that one bad
  // manifest does not stop the rest.
  if (!removed.empty() && deps_.registry) {
    std::vector<std::string> failures;
    for (const std::string& id : removed) {
      if (zb::Status st = deps_.registry->DeleteWorktreeManifest(id); !st) failures.push_back(st.error().Text());
    }
    if (deps_.log) {
      if (!failures.empty()) {
        deps_.log->Error("project.workflow_create_worktree: delete dangling worktree manifests failed",
                         {"error", fmt::format("{}", fmt::join(failures, "\n"))});
      } else {
        deps_.log->Info("project.workflow_create_worktree: removed dangling worktree references",
                        {"branch", name, "entries", static_cast<std::int64_t>(removed.size())});
      }
    }
  }

  if (branches.contains(name)) return;  // checked out by a worktree git lists
  // The full ref name keeps a tag of the same name from being taken for the branch.
  const std::string ref = "refs/heads/" + name;
  // With --verify --quiet the exit status alone tells whether the ref exists. A command that fails
  // for another reason also ends here and leaves the branch alone.
  if (!git::GitRunWithTimeout(git::kGitTimeout, nullptr, *root, {"show-ref", "--verify", "--quiet", ref}, Clock())
           .status) {
    return;
  }
  // A branch the main repository's HEAD already contains holds nothing of
  // its own; one that holds other commits keeps them under another name, so
  // the new owner worktree can take this one.
  zb::Result<bool> contained = git::GitIsAncestor(*root, ref, "HEAD", Clock());
  // A check that fails counts as "not contained", so in doubt the branch is renamed and not
  // deleted.
  if (contained && *contained) {
    git::DeleteWorktreeBranchRef(*root, name, Clock());
    if (deps_.log)
      deps_.log->Info("project.workflow_create_worktree: removed dangling worktree branch ref", {"branch", name});
    return;
  }
  // The short id keeps the names apart when this happens again for the same map, as in
  // "wf-map-1-orphan-" followed by the id.
  const std::string kept = fmt::format("{}-orphan-{}", name, git::ShortID());
  // The lower-case -m refuses to overwrite an existing branch, so a clash of names cannot cost
  // commits.
  git::GitRunResult moved =
      git::GitRunWithTimeout(git::kGitTimeout, nullptr, *root, {"branch", "-m", name, kept}, Clock());
  if (deps_.log) {
    if (moved.status) {
      deps_.log->Warn("project.workflow_create_worktree: dangling worktree branch holds unmerged commits; renamed",
                      {"branch", name, "renamed", kept});
    } else {
      deps_.log->Warn("project.workflow_create_worktree: rename dangling worktree branch failed",
                      {"branch", name, "error", moved.status.error().Text()});
    }
  }
}

// The clean check ---------------------------------------------------------------

zb::Result<OwnerWorktrees::CleanCheck> OwnerWorktrees::HandleWorkflowWorktreeCleanCheck(const std::string& agent_id) {
  zb::Result<std::pair<std::string, std::string>> wt = deps_.review->ResolveWorktreeForAgent(agent_id);
  // An agent without an active worktree has nothing to lose, so the default value, clean with an
  // empty list, is the answer.
  if (!wt) return CleanCheck{};
  zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(wt->second, Clock());
  if (!dirty) return zb::Fail(OwnerPrefixed("project.workflow_worktree_clean_check: check dirty: ", dirty.error()));
  if (!*dirty) return CleanCheck{};
  // The files are listed only once the tree is known to be dirty. With 15 changed files and a
  // limit of 10, ten are named.
  zb::Result<std::vector<std::string>> files = git::GitDirtyFiles(wt->second, kCleanCheckDirtyLimit, Clock());
  if (!files)
    return zb::Fail(OwnerPrefixed("project.workflow_worktree_clean_check: list dirty files: ", files.error()));
  return CleanCheck{false, std::move(*files)};
}

// The release -----------------------------------------------------------------

bool OwnerWorktrees::RemoveKeepingWork(const std::string& root, const domain::ProjectWorktree& w) {
  // Uncommitted work goes on the worktree's own branch first: the folder is
  // about to go, and the branch may outlive it.
  MetaStateGit g(Clock(), deps_.log);
  // A folder that is already gone has nothing to save, but the removal below still runs.
  if (Examinable(w.Path)) {
    // The path "." covers the whole worktree. If the commit fails the method stops before the
    // removal, because the folder then holds the only copy.
    if (zb::Status st = g.CommitRuntimePaths(w.Path, {"."}, kReleaseSaveMessage); !st) {
      if (deps_.log) {
        deps_.log->Warn("project: release binding: failed to save uncommitted work; worktree kept",
                        {"worktree", w.ID, "error", st.error().Text()});
      }
      return false;
    }
  }
  zb::Status removed =
      deps_.remove ? deps_.remove(root, w.Path)
                   : git::GitWorktreeRemove(
                         root, w.Path, deps_.registry ? deps_.registry->WorktreeBaseDir() : std::string(), Clock());
  if (!removed) {
    if (deps_.log) {
      deps_.log->Warn("project: release binding: failed to remove orphaned worktree",
                      {"worktree", w.ID, "error", removed.error().Text()});
    }
    return false;
  }
  // Starts as false and becomes true only on a definite yes. A missing default branch or a failed
  // check therefore keeps the branch.
  bool contained = false;
  if (zb::Result<std::string> base = git::DefaultBranch(root, Clock()); base && !w.Branch.empty()) {
    zb::Result<bool> in = git::GitIsAncestor(root, "refs/heads/" + w.Branch, *base, Clock());
    contained = in && *in;
  }
  if (contained) {
    git::DeleteWorktreeBranchRef(root, w.Branch, Clock());
  } else if (!w.Branch.empty() && deps_.log) {
    deps_.log->Warn(kLogReleaseKeptBranch, {"worktree", w.ID, "branch", w.Branch});
  }
  // True means the folder is gone, whether or not the branch was kept, and lets the caller drop
  // the record.
  return true;
}

// Unbinds first and decides afterwards: nothing more happens if the agent had no worktree, if
// another agent is still bound to it or if its record is gone. Otherwise the worktree is removed,
// or marked stale when it is a workflow owner's and force is not set.
zb::Status OwnerWorktrees::ReleaseWorktreeBinding(const wa::PureContextPtr&, const std::string& agent_id, bool force) {
  WorktreeTables& t = *deps_.tables;
  std::string bound;
  {
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    if (auto it = t.agent_worktree.find(agent_id); it != t.agent_worktree.end()) {
      bound = it->second;
      t.agent_worktree.erase(it);
    }
    // Erased even when no binding was found, because an agent can have a parent link without a
    // worktree of its own.
    t.agent_parent.erase(agent_id);
    t.spawned_bound.erase(agent_id);
  }
  // Comes before the early returns so that an unbound agent's review state is released too.
  if (deps_.review) deps_.review->ReleaseAgent(agent_id);
  if (bound.empty()) return {};
  {
    std::shared_lock lk(t.binding_mu);
    for (const auto& [agent, wt] : t.agent_worktree) {
      if (wt == bound) return {};  // another agent still works in it
    }
  }
  domain::ProjectWorktree w;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    auto it = t.worktrees.find(bound);
    if (it == t.worktrees.end()) return {};
    w = it->second;
  }

  // Three kinds are removed: a child worktree, one that belongs to no map, and anything under
  // force. Only an unforced release of a map's root worktree falls through to the stale marking.
  if (!w.ParentWorktreeID.empty() || w.WorkflowMapID.empty() || force) {
    zb::Result<std::string> root = deps_.root();
    // The binding is already dropped at this point, so the error reports only that the removal
    // could not start.
    if (!root) return zb::Fail(OwnerPrefixed("project: release binding: ", root.error()));
    if (!RemoveKeepingWork(*root, w)) return {};  // the record stays, unbound
    {
      // The record goes only after the folder did, so a failed removal leaves a record that still
      // points at it.
      std::unique_lock lk(t.worktree_parent_mu);
      t.worktrees.erase(bound);
    }
    if (deps_.registry) (void)deps_.registry->DeleteWorktreeState(bound);
    // Only the map's own owner worktree takes the stamp with it: a worker's
    // child worktree of the same map leaves the owner's stamp alone.
    if (force && !w.WorkflowMapID.empty() && deps_.lifecycle &&
        deps_.lifecycle->MapOwnerWorktreeID(w.WorkflowMapID) == bound) {
      deps_.lifecycle->ClearMapOwnerWorktree(w.WorkflowMapID);
    }
    return {};
  }

  // A workflow owner worktree whose last agent left without a workflow
  // stop: it and its active children wait, folder and branch intact, for the
  // next activation.
  std::vector<std::string> stale{bound};
  {
    std::unique_lock lk(t.worktree_parent_mu);
    for (auto& [id, rec] : t.worktrees) {
      if (id == bound) {
        rec.Status = std::string(kWorktreeStale);
      } else if (rec.ParentWorktreeID == bound && rec.Status == kWorktreeActive) {
        // A child in another state, such as residual, keeps it.
        rec.Status = std::string(kWorktreeStale);
      }
      // This runs after the marking, so it catches children just made stale and those that already
      // were. An owner with one active and one residual child gives two ids: its own and the
      // active child's.
      if (rec.ParentWorktreeID == bound && rec.Status == kWorktreeStale) stale.push_back(id);
    }
  }
  if (deps_.registry) (void)deps_.registry->PersistManifests(t, stale);
  if (deps_.log) {
    deps_.log->Info("project: release binding: workflow owner worktree marked stale (no workflow_stop)",
                    {"worktree", bound, "workflowMapID", w.WorkflowMapID});
  }
  return {};
}

// Registration ----------------------------------------------------------------

void WorktreesWing::AppendOwnerHandlers(std::vector<Registration>& out) {
  auto* registry = dynamic_cast<WorktreeRegistry*>(core_.options_.worktrees.get());
  // If one of these is missing, none of the three calls is registered.
  if (!registry || !lifecycle_ || !review_.Changesets()) return;
  // The three handlers share this object and keep it alive. Its callbacks capture the wing, which
  // must therefore outlive them, and the values are matched to the fields of Deps by position.
  auto owners = std::make_shared<OwnerWorktrees>(OwnerWorktrees::Deps{
      [this] { return core_.RootPath(); }, [this] { return core_.NoGitMode(); }, &core_.tables_, registry,
      lifecycle_.get(), review_.Changesets(), core_.logger_, core_.clock_, core_.options_.remove_worktree});
  out.push_back({kCallWorkflowCreateWorktree,
                 [owners](const wa::PureContextPtr& c, domain::ProjectWorkflowCreateWorktreeReq r)
                     -> Result<domain::ProjectWorkflowCreateWorktreeResp> {
                   zb::Result<std::string> id =
                       owners->HandleWorkflowCreateWorktree(c, r.WorkflowMapID, r.AgentActorID, r.BaseRef);
                   if (!id) return zb::Fail(id.error());
                   return domain::ProjectWorkflowCreateWorktreeResp{*id};
                 },
                 {wa::WithDescription("Internal: create a workflow owner worktree and bind the owner agent. Called by "
                                      "agent actor during activateWorkflow.")}});
  out.push_back({kCallWorkflowWorktreeCleanCheck,
                 [owners](const wa::PureContextPtr&,
                          domain::ProjectWorktreeCleanCheckReq r) -> Result<domain::ProjectWorktreeCleanCheckResp> {
                   zb::Result<OwnerWorktrees::CleanCheck> c = owners->HandleWorkflowWorktreeCleanCheck(r.AgentActorID);
                   // Passed on as an error so that a failed look cannot reach the caller as a
                   // clean result.
                   if (!c) return zb::Fail(c.error());
                   return domain::ProjectWorktreeCleanCheckResp{c->clean, std::move(c->dirty)};
                 },
                 {wa::WithDescription("Internal: check whether an agent's bound worktree has uncommitted changes. "
                                      "Called during workflow teardown.")}});
  out.push_back({kCallWorktreeReleaseBinding,
                 [owners](const wa::PureContextPtr& c, domain::ProjectWorktreeReleaseBindingReq r) -> Status {
                   // Checked here because ReleaseWorktreeBinding itself does not test for an empty
                   // id.
                   if (r.AgentActorID.empty()) {
                     return zb::Fail(zb::Error("project.worktree.release_binding: AgentActorID required"));
                   }
                   return owners->ReleaseWorktreeBinding(c, r.AgentActorID, r.ForceDelete);
                 },
                 {wa::WithDescription("Internal: invoked by workspace.delete_agent when an agent is destroyed, so the "
                                      "project can drop the agent→worktree binding and remove the worktree if no "
                                      "other agent remains bound.")}});
}

}  // namespace quillnest::project
