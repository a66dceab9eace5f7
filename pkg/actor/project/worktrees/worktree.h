// The project's worktree cache: one manifest file per worktree (its record
// and the agents bound to it, each with its parent agent) below the
// project's state folder, the migration of the single state file of older
// releases, loading the manifests into the tables at initialisation, and
// reconciling the records with git's own list at start, adopting the linked
// worktrees git knows and the records do not.
//
// Folders: <actor data>/project/<project id> is the state folder; its
// "manifests" holds <worktree id>.json, its "worktree" the worktrees the
// system creates, each named by its id.
//
// Locks: the tables' own, `worktree_parent_mu` before `binding_mu`, never
// held while git runs or a file is written.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/hooks.h"
#include "pkg/domain/gen/project_part2.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::persist {
class FSPersist;
}  // namespace quillnest::persist

namespace quillnest::project {

// One worktree's manifest file.
struct WorktreeManifest {
  std::string ID, Name, Path, Branch, BaseRef, Status, CreatedAt, LastUsedAt, ParentWorktreeID, WorkflowMapID;
  // Bound agent id -> its parent agent id ("" for a root agent).
  std::map<std::string, std::string> Agents;
};
ZARVO_RECORD_DECLARE(WorktreeManifest);

// The calls the registry answers.
inline constexpr std::string_view kCallWorktreeCreate = "project.worktree_create";
inline constexpr std::string_view kCallWorktreeList = "project.worktree_list";
inline constexpr std::string_view kCallWorktreeGet = "project.worktree_get";
inline constexpr std::string_view kCallWorktreeDiscard = "project.worktree_discard";
inline constexpr std::string_view kCallWorktreeBoundCheck = "project.worktree_bound_check";
inline constexpr std::string_view kCallWorktreeAgentBindings = "project.worktree_agent_bindings";

inline constexpr std::string_view kWorktreeStale = "stale";
inline constexpr std::string_view kWorktreeResidual = "residual";
inline constexpr std::string_view kWorktreeDiscarded = "discarded";

class WorktreeRegistry final : public WorktreeHooks {
 public:
  // `actor_data_dir` is <data folder>/.actors.
  explicit WorktreeRegistry(std::string actor_data_dir);
  ~WorktreeRegistry() override;

  void Attach(const WorktreeOwner& owner) override;
  zarvo::base::Status Load(WorktreeTables& tables) override;
  zarvo::base::Result<bool> Reconcile(const std::string& root, WorktreeTables& tables) override;
  zarvo::base::Status PersistAll(WorktreeTables& tables) override;
  zarvo::base::Status PersistManifest(WorktreeTables& tables, std::string_view worktree_id) override;

  std::string WorktreesStateDir() const;
  std::string WorktreeBaseDir() const;
  std::string ManifestStoreBase() const;

  zarvo::base::Status PersistManifests(WorktreeTables& tables, const std::vector<std::string>& ids);
  zarvo::base::Status DeleteWorktreeManifest(std::string_view worktree_id);
  zarvo::base::Status DeleteWorktreeState(std::string_view worktree_id);
  zarvo::base::Status MigrateLegacyWorktreesState();
  // The registry's calls. `root` is the main repository (the first root).
  zarvo::base::Result<domain::ProjectWorktree> Create(const std::string& root, WorktreeTables& tables,
                                                      const std::string& name, const std::string& base_ref,
                                                      const std::string& parent_id, const std::string& map_id);
  zarvo::base::Status Discard(const std::string& root, WorktreeTables& tables, const std::string& id, bool force);

  // Adds a record for each linked worktree git lists that no record names.
  zarvo::base::Result<bool> ReverseDiscoverWorktrees(const std::string& root, WorktreeTables& tables);

 private:
  persist::FSPersist& Store();

  const std::string actor_data_dir_;
  wendrel::concurrency::Clock& Clock() const;

  WorktreeOwner owner_;                        // set once, by Attach
  std::shared_ptr<persist::FSPersist> store_;  // set once, by Attach
};

// The time as the records write it: RFC 3339 with nanoseconds, trailing
// zeros dropped, in the machine's zone.
std::string WorktreeTime(const zarvo::base::Time& t);
// A new random version-4 UUID.
std::string NewWorktreeID();

}  // namespace quillnest::project
