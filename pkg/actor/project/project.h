// The project actor: one per mounted project folder, and one for the system
// meta project (the folder "data" inside the data folder). It owns the
// project's identity, its meta folder, its card store and outside card
// sources, its configuration and UI-state records, its graph store, its
// worktree bindings, and serves every project call.
//
// Lifecycle: the factory builds the record and the card store; OnInit opens
// the document store "project", migrates legacy state, loads the graphs and
// the worktree cache, seeds the default root and the cards; OnStart
// registers the events and the calls of the call table whose handlers exist,
// exposes the domain "project" to the actor's descendants only and arms the
// five-second tick; OnStop closes the card store. OnDestroy cleans up the
// agents' worktrees only when the project alone is destroyed while its
// parent lives on (the workspace's unmount): the container also destroys
// every actor at each program exit, and then nothing is removed.
//
// Concurrency: every call is stateless and may run beside any other; the
// records are guarded by the locks named beside them. Fields marked "set
// once" are written only by the factory and OnInit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/bindings.h"
#include "pkg/actor/project/hooks.h"
#include "pkg/actor/project/records.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_graph.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/domain/gen/shell.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "pkg/domain/gen/project_wiki_trigger.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/persist.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/host.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::fileops {
class DirWatcher;
class FileLockMap;
struct WatchEvent;
}  // namespace quillnest::fileops

namespace quillnest::project {

namespace cards {
class CardStore;
class FSCardStore;
}  // namespace cards
namespace workflow {
class Topology;
}  // namespace workflow
class WorktreeLifecycle;
class ReviewChangesets;
class WorkflowCalls;
class WorkflowTemplates;
class TemplateRunLog;
class WikiCards;
class TimerAgents;
class TimerSync;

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
  CardHooks cards;
  WorkflowTopoFunc workflow_topo;
  // The shell command lines run with; empty: util::DetectShellInfo.
  std::function<util::ShellInfo()> detect_shell;
  // Removes a linked worktree (root, folder); empty: git's own removal.
  std::function<Status(const std::string&, const std::string&)> remove_worktree;
  // Tests change the file system here: after the place of a write or an
  // edit is checked (the path it is given), before anything is written.
  std::function<void(const std::string&)> before_write;
  // How many template runs the project keeps, the newest (0: all).
  std::size_t template_runs_kept = 1000;
};

// Options from the installation's settings.
Options OptionsFromConfig();

// Sets the card hooks of a project the program runs: the outside cards of
// the plug-ins, agents and MCP servers under the data folder and of the
// skills in the project's own folder, the built-in component cards, and the
// built-in seed of a new card store.
void UseProgramCards(Options& options, const std::string& data_dir);

// Its type name is "project".
class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource {
 public:
  // `system_flag` says explicitly whether the folder is the system meta
  // project; without it the folder's path decides.
  Actor(std::string project_dir, std::optional<bool> system_flag, Options options);
  ~Actor() override;

  std::string Type() const override;
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  Status OnDestroy(const wendrel::actor::ContextPtr& ctx) override;

  // Every change is written when it is made.
  Status Save() override { return {}; }
  // The legacy-state migration.
  Status Load() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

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
  // Whether the configuration mounts the card `id` (card_handlers.cpp).
  Result<bool> CardMounted(std::string_view id);
  cards::CardStore* CardStore() const;
  // The workflow maps' topology graphs over the card store; set by OnInit.
  workflow::Topology* Workflow() const { return workflow_.get(); }
  // The calls that edit workflow maps and task cards; set by OnInit.
  WorkflowCalls* WorkflowEdits() const { return workflow_calls_.get(); }
  WorktreeTables& Worktrees() { return tables_; }
  // Removal, the residual sweep, map stamps and merges into the base branch;
  // set by OnInit when the worktree cache is the real one.
  WorktreeLifecycle* Lifecycle() const { return lifecycle_.get(); }

  // The configuration and UI-state records (never cached: each read loads
  // the document, each change is a read-modify-write under the lock).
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
  Result<std::string> ResolveBrowsePathFor(std::string_view caller_id, std::string_view path, bool confirmed);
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

 private:
  struct Registration;
  std::vector<Registration> OwnHandlers();
  // The rows of the file calls (file_calls.cpp).
  void AppendFileHandlers(std::vector<Registration>& out);
  // The card mounts and the component catalogue (card_handlers.cpp).
  void AppendCardHandlers(std::vector<Registration>& out);
  // The card check call (card_validation_call.cpp).
  void AppendCardValidationHandlers(std::vector<Registration>& out);
  // The card reading, writing, listing and search calls (wiki_calls.cpp).
  void AppendWikiCardHandlers(std::vector<Registration>& out);
  // The rows of the searching calls (search_calls.cpp).
  void AppendSearchHandlers(std::vector<Registration>& out);
  // The rows of the calls that change files (change_calls.cpp,
  // archive_calls.cpp).
  void AppendChangeHandlers(std::vector<Registration>& out);
  void AppendArchiveHandlers(std::vector<Registration>& out);
  // The file watcher and its call (watch.cpp).
  void AppendWatchHandlers(std::vector<Registration>& out);
  Status StartFileWatcher(const wendrel::actor::ContextPtr& ctx);
  void StopFileWatcher();
  // Refuses a change at `path` (or a git call in it) when the caller's
  // root that holds it no longer exists: nothing may recreate a folder the
  // user removed. Paths outside every root pass.
  Status GuardRootPresent(std::string_view caller_id, const std::string& path);
  // Removes what unfinished writes (the program killed midway) left below
  // the roots: only the temporary names the file writer makes.
  void SweepWriteTemps(const std::vector<domain::RootDirEntry>& roots);
  void OnWatchEvent(const wendrel::actor::ContextPtr& ctx, const fileops::WatchEvent& e);
  Status WatchFile(const wendrel::actor::PureContextPtr& ctx, const domain::ProjectWatchFileReq& req);
  static bool IsIgnoredWatchPath(const std::string& path);
  // A root itself, or (without `root_only`) a path in a root's meta folder.
  bool IsRootOrMetaWatchPath(const std::string& path, bool root_only);
  std::string ProjectEventPath(const std::string& path);
  Status RegisterRows(const wendrel::actor::ContextPtr& ctx, std::size_t from, std::size_t to,
                      const std::vector<Registration>& handlers);

  // Graphs.
  Status LoadGraphs();
  Status SaveGraphsLocked();
  std::string MintRevisionLocked();

  // Handlers.
  Result<domain::ProjectInfoResp> Info(const wendrel::actor::PureContextPtr& ctx);
  // Stateful: each push replaces the roots whole, so pushes are applied in
  // the order they were sent and the last one sent wins.
  Status SyncRoots(const wendrel::actor::ContextPtr& ctx, const domain::ProjectSyncRootsReq& req);
  Result<domain::WikiOpenCardsResp> GetOpenCards(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::WikiOpenCardsResp> SaveOpenCards(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::WikiSaveOpenCardsReq& req);
  Result<domain::WikiOpenCardsResp> OpenCard(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::WikiOpenCardReq& req);
  Result<domain::WikiOpenCardsResp> CloseCard(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::WikiCloseCardReq& req);
  Result<domain::WikiStarredResp> GetStarred(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::WikiStarredResp> SetStarred(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::WikiSetStarredReq& req);
  Result<domain::ProjectNoGitModeGetResp> NoGitModeGet(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::ProjectNoGitModeSetResp> NoGitModeSet(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::ProjectNoGitModeSetReq& req);
  Result<domain::ProjectDefaultBundlesGetResp> DefaultBundlesGet(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::ProjectDefaultBundlesSetResp> DefaultBundlesSet(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::ProjectDefaultBundlesSetReq& req);
  Result<domain::ProjectGraphEnvelopeResp> GraphGet(const wendrel::actor::PureContextPtr& ctx,
                                                    const domain::ProjectGraphGetReq& req);
  Result<domain::ProjectGraphConceptGetResp> GraphConceptGet(const wendrel::actor::PureContextPtr& ctx,
                                                             const domain::ProjectGraphConceptGetReq& req);
  // The derived graph of a workflow map.
  Result<domain::ProjectGraphEnvelopeResp> WorkflowTopoEnvelope(const wendrel::actor::PureContextPtr& ctx,
                                                                std::string_view map_id);
  Result<domain::ProjectGraphEnvelopeResp> GraphSave(const wendrel::actor::PureContextPtr& ctx,
                                                     const domain::ProjectGraphSaveReq& req);
  Result<domain::ProjectSpawnAgentResp> SpawnAgent(const wendrel::actor::PureContextPtr& ctx,
                                                   domain::ProjectSpawnAgentReq req);
  Status TimerCheck(const wendrel::actor::PureContextPtr& ctx);
  // File reading (file_calls.cpp).
  Result<std::string> FileList(const wendrel::actor::PureContextPtr& ctx, const domain::FileSystemListReq& req);
  Result<domain::FileSystemReadResp> FileRead(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemReadReq& req);
  Result<domain::FileSystemReadBase64Resp> FileReadBase64(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::FileSystemReadBase64Req& req);
  Result<domain::FileSystemReadChunkResp> FileReadChunk(const wendrel::actor::PureContextPtr& ctx,
                                                        const domain::FileSystemReadChunkReq& req);
  Status GuardDataFolder(const std::string& path);
  // Changing files (change_calls.cpp).
  Result<domain::FileSystemWriteResp> FileWrite(const wendrel::actor::PureContextPtr& ctx,
                                                const domain::FileSystemWriteReq& req);
  Result<domain::FileSystemEditResp> FileEdit(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemEditReq& req);
  Result<domain::FileSystemRmResp> FileRm(const wendrel::actor::PureContextPtr& ctx,
                                          const domain::FileSystemRmReq& req);
  // The generated-file guard of write and edit: the refusal `format` (with
  // the base name put in) when `path` is protected for the caller.
  Status GuardGenerated(std::string_view caller_id, const std::string& path, std::string_view format);
  // The path a final link leads to once its target passes the resolution's
  // containment check again; the path itself when it is no link.
  Result<std::string> FollowFinalLink(std::string_view caller_id, const std::string& path, bool confirm);
  // The place a write or an edit lands: `path` with its existing folders
  // resolved through their links, checked again against the caller's reach
  // (the roots, its worktree, anywhere when `confirm`), so that a link put
  // in before this is seen. The write then walks to it without following
  // any link, so a link put in after is refused.
  Result<std::string> PlaceOfWrite(std::string_view caller_id, const std::string& path, bool confirm);
  // Roots, the caller's worktree, the meta folder and ".git" entries are
  // never removed.
  Status GuardRemoval(std::string_view caller_id, const std::string& path);
  // The archive transfer (archive_calls.cpp).
  Result<domain::ArchiveExportResp> ArchiveExport(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::ArchiveExportReq& req);
  Result<domain::ArchiveImportResp> ArchiveImport(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::ArchiveImportReq& req);
  // Searching (search_calls.cpp).
  Result<domain::FileSystemGlobResp> FileGlob(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemGlobReq& req);
  Result<domain::FileSystemGrepResp> FileGrep(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::FileSystemGrepReq& req);
  // The worktree registry's calls and the binding reports (worktree_calls.cpp).
  void AppendWorktreeHandlers(std::vector<Registration>& out);
  // The git calls (git_calls.cpp).
  void AppendGitHandlers(std::vector<Registration>& out);
  // The generated-file lists (write_guard.cpp).
  void AppendWriteGuardHandlers(std::vector<Registration>& out);
  Result<domain::SetProtectedFilesResp> SetProtectedFiles(const domain::SetProtectedFilesReq& req);
  // Running one command in the caller's folder (shellexec.cpp).
  void AppendShellExecHandlers(std::vector<Registration>& out);
  // Copying main-folder files into the caller's worktree (worktree_copy.cpp).
  void AppendWorktreeCopyHandlers(std::vector<Registration>& out);
  // Merging a finished worktree into the base branch (worktree_lifecycle.cpp).
  void AppendLifecycleHandlers(std::vector<Registration>& out);
  // Review changesets of the workers' worktrees (review_changeset.cpp).
  void AppendReviewHandlers(std::vector<Registration>& out);
  // Workflow owner worktrees, the clean check and the release of a deleted
  // agent's binding (worktree_owner.cpp); after the review handlers.
  void AppendOwnerWorktreeHandlers(std::vector<Registration>& out);
  // Workflow maps and task cards (workflow_maps.cpp). InitWorkflowEdits
  // makes the calls at initialisation and answers the card effects that
  // the card calls are given.
  std::shared_ptr<CardEffects> InitWorkflowEdits(std::shared_ptr<CardEffects> inner);
  // The agents and the scheduler upkeep of scheduled cards, and the plan
  // dispatch (timer_agents.cpp, timer_sync.cpp, plan_dispatch.cpp).
  std::shared_ptr<CardEffects> InitTimerCards();
  void AppendTimerHandlers(std::vector<Registration>& out);
  // Firing scheduled cards, and the timer list, switch and trigger
  // (timer_fire.cpp, timer_calls.cpp); after the template handlers.
  void AppendTimerFireHandlers(std::vector<Registration>& out);
 public:
  const std::shared_ptr<TimerAgents>& TimerAgentsOf() const { return timer_agents_; }
  // One pass of the workflow updater over the maps and their owners
  // (workflow_updater.cpp); run by the tick. Never fails.
  Status WorkflowUpdaterTick(const wendrel::actor::PureContextPtr& ctx);

 private:
  void AppendWorkflowHandlers(std::vector<Registration>& out);
  // Templates, their instances and run log (workflow_templates.cpp).
  void AppendTemplateHandlers(std::vector<Registration>& out);
  Status ShellExec(const wendrel::actor::PureContextPtr& ctx, const domain::ShellExecReq& req,
                   const wendrel::actor::EmitterPtr& out);
  Result<domain::ProjectWorktreeCopyResp> WorktreeCopy(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::ProjectWorktreeCopyReq& req);

  std::string NowRFC3339() const;

  const std::string initial_path_;  // set once
  const Options options_;
  bool workspace_cards_ = false;      // set before start
  bool workspace_cards_set_ = false;  // set once
  std::string actor_id_;              // set once, by OnInit
  std::optional<wendrel::id::ActorID> parent_id_;  // set once, by OnInit
  std::shared_ptr<cards::FSCardStore> store_;                   // set once
  std::unique_ptr<workflow::Topology> workflow_;                // set once, by OnInit
  std::shared_ptr<WorkflowCalls> workflow_calls_;               // set once, by OnInit
  std::shared_ptr<TemplateRunLog> template_runs_;               // set once, by OnInit
  std::shared_ptr<WorkflowTemplates> templates_;                // set once, by OnStart
  std::vector<ExternalCardProviderPtr> external_providers_;     // set before start
  std::unique_ptr<WikiCards> wiki_;                             // set once, by OnInit
  std::shared_ptr<TimerAgents> timer_agents_;                   // set once, by OnInit
  std::shared_ptr<TimerSync> timer_sync_;                       // set once, by OnInit
  // The first tick brings the scheduler in line with the cards on disk.
  std::atomic<bool> timers_resynced_{false};
  std::shared_ptr<persist::Persist> persist_store_;             // set once, by OnInit
  wendrel::actor::LoggerPtr logger_;                            // set once, by OnInit
  wendrel::actor::ClockPtr clock_;                              // set once, by OnInit

  WorktreeTables tables_;
  std::unique_ptr<WorktreeLifecycle> lifecycle_;  // set once, by OnInit
  std::shared_ptr<ReviewChangesets> review_;      // set once, by OnStart
  // One lock per resolved path for write, edit and rm; set once.
  std::unique_ptr<fileops::FileLockMap> file_locks_;

  std::mutex file_watcher_mu_;
  std::shared_ptr<fileops::DirWatcher> file_watcher_;    // guarded by file_watcher_mu_
  std::map<std::string, int> dyn_watch_refs_;           // folder -> on-demand watches; file_watcher_mu_
  std::map<std::string, std::int64_t> last_file_event_;  // event path -> last emission (ns); file_watcher_mu_

  std::shared_mutex config_mu_;    // guards the configuration record
  std::shared_mutex ui_state_mu_;  // guards the UI-state record

  mutable std::shared_mutex graph_mu_;
  std::map<std::string, domain::ProjectGraphEnvelopeResp> graphs_;  // guarded by graph_mu_
  std::int64_t graph_rev_seq_ = 0;                                  // guarded by graph_mu_
  std::uint64_t graph_changes_ = 0;                                 // guarded by graph_mu_
  // The graphs file could not be read at start: it is moved aside before the
  // first save overwrites it. Guarded by graph_mu_.
  bool graphs_file_unreadable_ = false;
};

// Whether a call's "Confirm" mark stands: on the program's own calls and on
// an agent's, whose mark says its user confirmed the path; never on an
// account's call, whose reach is its roots.
bool ConfirmStands(const wendrel::actor::PureContextPtr& ctx, bool confirm);

// The factory the runtime calls to build a project actor for `project_dir`.
wendrel::actor::ActorFactory NewActor(std::string project_dir, std::optional<bool> system_flag = std::nullopt,
                                      Options options = OptionsFromConfig());

// Whether `path`, cleaned, is the system meta project folder, cleaned;
// byte for byte, letter case counts.
bool IsWorkspaceCardStorePath(std::string_view path, std::string_view system_project_dir);

// The default bundles merged with a spawn's own: defaults first, each id
// once; without defaults the requested list unchanged.
std::vector<std::string> MergeExtraBundleIDs(const std::vector<std::string>& defaults,
                                             const std::vector<std::string>& requested);

// The graph store's key of a kind and an id.
std::string GraphKey(std::string_view kind, std::string_view id);

}  // namespace quillnest::project
