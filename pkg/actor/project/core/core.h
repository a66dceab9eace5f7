// What every part of the project actor shares: its identity and meta
// folder, the card store and outside card sources, the configuration and
// UI-state records, the roots and the worktree bindings, the resolution and
// guarding of paths, and the spawning of agents. The actor (the shell) is a
// Core; each wing of calls holds a reference to it.
//
// Concurrency: every method may run on any lane beside any other; the
// records are guarded by the locks named beside them. Fields marked "set
// once" are written only by the constructor and the actor's OnInit, before
// any call runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/hooks.h"
#include "pkg/actor/project/core/records.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "pkg/util/confine.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/context.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

struct Options {
  // How to open the store "project"; the store may also be handed in open.
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> open_store;
  // The system meta project's folder (<data folder>/data).
  std::string system_project_dir;
  // The git program.
  std::string git = "git";
  AgentConstructors agents;
  std::shared_ptr<WorktreeHooks> worktrees;
  UnmountCleanup unmount;
  TickBody tick;
  // Tests put these in place of the tick's later steps to see their order.
  TickSteps tick_steps;
  CardHooksPtr cards;  // null: the defaults of CardHooks
  // What card writes set in motion beyond the store; none when null.
  std::shared_ptr<CardEffects> card_effects;
  WorkflowTopoFunc workflow_topo;
  // The shell command lines run with; empty: util::DetectShellInfo.
  std::function<util::ShellInfo()> detect_shell;
  // Removes a linked worktree (root, folder); empty: git's own removal.
  std::function<Status(const std::string&, const std::string&)> remove_worktree;
  // Tests change the file system here: after the place of a write, an edit
  // or a removal is checked (the path it is given), before anything is
  // written or removed.
  std::function<void(const std::string&)> before_write;
  // How many template runs the project keeps, the newest (0: all).
  std::size_t template_runs_kept = 1000;
};

// Options from the installation's settings.
Options OptionsFromConfig();

// Options from the installation's settings.
Options OptionsFromConfig();

class Core {
 public:
  // `system_flag` says explicitly whether the folder is the system meta
  // project; without it the folder's path decides.
  Core(std::string project_dir, std::optional<bool> system_flag, Options options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // Paths of the meta folder; the configured roots never move it.
  std::string MetaDir() const;
  std::string StatePath() const;
  std::string GraphsPath() const;
  std::string OpenCardsPath() const;
  std::string ProtectedFilesPath() const;

  bool SystemMetaProject() const { return workspace_cards_; }
  const std::string& ActorID() const { return actor_id_; }
  std::vector<std::string> CardSourcePrefixes() const;
  // The outside card sources, in the order a card id is matched against
  // their prefixes.
  const std::vector<ExternalCardProviderPtr>& CardSources() const { return external_providers_; }
  cards::CardStore* CardStore() const;
  WorktreeTables& Worktrees() { return tables_; }

  // The configuration and UI-state records (never cached: each read loads
  // the document, each change is a read-modify-write under the lock).
  // Makes the records' documents over persist_store_. REQUIRES: OnInit,
  // persist_store_ set.
  void OpenRecords();
  // The cause, while the configuration or the UI-state record (or the older
  // state the configuration migrates from) cannot be read.
  std::optional<Error> UnreadableRecord() const;
  // A record that exists and cannot be read answers the cause naming its
  // file, and is never written over.
  Result<ConfigCard> ReadConfigCard();
  Result<ConfigCard> ConfigSnapshot();
  Status UpdateConfigCard(const std::function<void(ConfigCard&)>& mutate);
  Result<UIStateCard> ReadUIStateCard();
  Result<std::vector<std::string>> OpenCardsSnapshot();
  Result<std::vector<std::string>> StarredSnapshot();
  Status UpdateOpenCards(const std::function<void(std::vector<std::string>&)>& mutate);
  Status UpdateStarred(const std::function<void(std::vector<std::string>&)>& mutate);
  Status EnsureConfigCardSeed();
  // Drops a worktree's protected-file list; the record is rewritten only
  // when it has one.
  Status ClearWorktreeProtectedFiles(std::string_view worktree_id);
  Status MigrateLegacyStateCards();
  bool NoGitMode();

  // The first root's path as stored.
  Result<std::string> RootPath();
  // The roots a caller works in: its active worktree alone, else the
  // configured roots (none when they cannot be read).
  std::vector<domain::RootDirEntry> EffectiveRoots(std::string_view caller_id);
  // The folder a caller works in: its active worktree, else the first
  // configured root; a caller bound to an inactive worktree is refused.
  Result<std::string> RootPathFor(std::string_view caller_id);
  // Runs `op` in the caller's active worktree; false (and nothing run) for
  // an unbound caller or an inactive worktree.
  std::pair<bool, Status> WorktreeDo(std::string_view caller_id, const std::function<Status(const std::string&)>& op);

  // Path resolution of the file calls (resolve.cpp). Every resolver tests
  // containment on disk: a link inside a root or worktree that leads out of
  // it is outside. The data folder is out of reach but for the system meta
  // project's folder and this project's worktrees.
  // The root a path belongs to and the path relative to it.
  Result<std::pair<std::string, std::string>> ResolvePathFor(std::string_view caller_id, std::string_view path);
  // The absolute join of a root and a relative path that stays inside the
  // root or another configured root (anywhere with `allow_outside`).
  Result<std::string> SafeJoin(const std::string& root, const std::string& rel, bool allow_outside);
  // For calls that change files.
  Result<std::string> ResolveAbsolutePathConfirmFor(std::string_view caller_id, std::string_view path, bool confirm);
  // For calls that only look: inside the caller's roots (its worktree, for
  // a bound caller), anywhere when `confirmed` (ConfirmStands); refused
  // otherwise, naming the path and the roots.
  // `program` marks a call of the program's own services (ProgramCaller):
  // bound to no worktree themselves, they act for agents that are (a build,
  // a registration, the gates), so they also reach this project's active
  // worktrees, as far as a bound caller reaches its own.
  Result<std::string> ResolveBrowsePathFor(std::string_view caller_id, std::string_view path, bool confirmed,
                                           bool program = false);
  // The refusal of a path outside the caller's roots; Is(ErrOutsideRoots).
  Error OutsideCallerRoots(std::string_view caller_id, std::string_view path);
  // Refuses a path (as given, or as reached through its links) with a
  // ".git" element, or in a metadata folder: the repositories' own files
  // change only through git, the cards only through the card calls.
  Status GuardFencedPath(const std::string& path);
  Result<std::string> ResolveContainedWorktree(const std::string& worktree, std::string_view path);
  // The note a bound caller's read outside its worktree carries; empty
  // otherwise.
  std::string WorktreeReadNote(std::string_view caller_id, std::string_view resolved);
  // Folders a walk from `dir` must neither show nor enter (the data folder,
  // the metadata folders).
  std::vector<std::string> FencedBelow(const std::string& dir);
  // Whether `rel` (relative to `root`, the caller's first effective root)
  // is a generated file for the caller: the project's list, and the list of
  // the caller's active worktree when it has one.
  bool IsProtected(std::string_view caller_id, std::string_view root, std::string_view rel);
  // The worktree whose protected list a caller's list replaces: empty for
  // the project's own list (no caller, or an unbound one); refused for a
  // caller bound to a missing or inactive worktree (write_guard.cpp).
  Result<std::string> ProtectedScope(std::string_view caller_id);
  // The protected paths in force for a caller: the project's list, then its
  // active worktree's; none when the record cannot be read.
  std::vector<std::string> ProtectedPathsFor(std::string_view caller_id);

  // Refuses a change at `path` (or a git call in it) when the caller's
  // root that holds it no longer exists: nothing may recreate a folder the
  // user removed. Paths outside every root pass.
  Status GuardRootPresent(std::string_view caller_id, const std::string& path);
  Status GuardDataFolder(const std::string& path);
  // How a command run for the call's caller is confined: for an agent, to
  // the roots it works in (EffectiveRoots), the paths its user approved for
  // the call (taken only where ConfirmStands), the folders the settings
  // list for reading, and never the program's data folder; nullopt for
  // every other caller. Fails when the command cannot be confined.
  Result<std::optional<util::AgentCommand>> AgentCommandFor(const wendrel::actor::PureContextPtr& ctx,
                                                            std::string_view caller_id, bool confirm,
                                                            const std::vector<std::string>& approved);
  // Removes what unfinished writes and imports (the program killed midway)
  // left below the roots, finishing an import that was extracted whole:
  // only the program's own staged names, and only those whose writer is
  // gone. Makes the roots' repositories ignore those names, so that one
  // staged while the program runs is not shown by git as the user's.
  void SweepWriteTemps(const std::vector<domain::RootDirEntry>& roots);
  Result<domain::ProjectSpawnAgentResp> SpawnAgent(const wendrel::actor::PureContextPtr& ctx,
                                                   domain::ProjectSpawnAgentReq req);
  std::string NowRFC3339() const;

  // The shared state. The wings read it through the core; what only one
  // wing uses lives in that wing.
  const std::string initial_path_;  // set once
  const Options options_;
  bool workspace_cards_ = false;                             // set before start
  bool workspace_cards_set_ = false;                         // set once
  std::string actor_id_;                                     // set once, by OnInit
  std::optional<wendrel::id::ActorID> parent_id_;            // set once, by OnInit
  std::shared_ptr<cards::FSCardStore> store_;                // set once
  std::vector<ExternalCardProviderPtr> external_providers_;  // set before start
  std::shared_ptr<persist::Persist> persist_store_;          // set once, by OnInit
  // The configuration and UI-state records in persist_store_; set once, by
  // OpenRecords in OnInit (null before: a core without a store). Once found
  // unreadable, each refuses every save until it reads again.
  std::unique_ptr<persist::document::Stored<ConfigCard>> config_doc_;
  std::unique_ptr<persist::document::Stored<UIStateCard>> ui_state_doc_;
  // The older single state document the configuration record migrates
  // from, read while that record is absent; set with them.
  std::unique_ptr<persist::document::Stored<PersistState>> legacy_doc_;
  wendrel::actor::LoggerPtr logger_;  // set once, by OnInit
  wendrel::actor::ClockPtr clock_;    // set once, by OnInit
  WorktreeTables tables_;

  std::shared_mutex config_mu_;    // guards the configuration record
  std::shared_mutex ui_state_mu_;  // guards the UI-state record
};

// Whether a call's "Confirm" mark stands: on the program's own calls and on
// an agent's, whose mark says its user confirmed the path; never on an
// account's call, whose reach is its roots.
bool ConfirmStands(const wendrel::actor::PureContextPtr& ctx, bool confirm);
// Whether the call is one of the program's own services' (the runtime's
// identity has the system role; no outside caller is given that role).
bool ProgramCaller(const wendrel::actor::PureContextPtr& ctx);

// Whether `path`, cleaned, is the system meta project folder, cleaned;
// byte for byte, letter case counts.
bool IsWorkspaceCardStorePath(std::string_view path, std::string_view system_project_dir);

// The default bundles merged with a spawn's own: defaults first, each id
// once; without defaults the requested list unchanged.
std::vector<std::string> MergeExtraBundleIDs(const std::vector<std::string>& defaults,
                                             const std::vector<std::string>& requested);

}  // namespace quillnest::project
