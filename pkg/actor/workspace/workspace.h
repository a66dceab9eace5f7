// The workspace actor: the first system actor, published as the service
// "workspace". It keeps the registries of mounted projects, agents and agent
// kinds, the user's preferences and UI layout, and the bookkeeping of
// long-running work (agent deletions, clones, the workflow engine's event
// waits, sub-maps and scatter fan-outs), mirrored into ten documents of its
// own store, and re-spawns one project actor per recorded project at start.
//
// Guarantees:
//   - a document that exists but cannot be read or decoded is never taken
//     for absent: the start fails naming its file, and nothing is written
//     over it (while any document failed to load, the full save and the
//     agent registry save refuse, and each document the load never read
//     refuses its own saver too);
//   - every change is saved at once by its handler, except agent status
//     reports, which pass through a 2 s debounced flush (one full save for
//     any number of reports in the window);
//   - the boot theme cache file always holds the last saved value of the
//     preference "theme.ai-shell.v1" (absent when it is empty).
//
// Concurrency: every call is stateless and runs on a task of its own, beside
// the start-up work, the background tasks and the log relay, so each area of
// the state has its own lock, named beside its field below (the wings name
// theirs in their headers). Where two are held at once the order is mu_
// before kind_configs_mu_, the registry wing's agent_list_mu_ before
// agents_mu_ and kind_configs_mu_, and agents_mu_ before mount_mu_ and
// before kind_configs_mu_; agents_mu_ and deletion_mu_ are never held
// together. No lock is held across a call to another actor;
// clone_persist_mu_ is the only one held across a store write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/coalesced_count.h"
#include "pkg/actor/workspace/core/counted_mutex.h"
#include "pkg/actor/workspace/core/global_agent.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/random_source.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/core/saved_docs.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/workspace_logstream.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/workspace_aistats.h"
#include "pkg/domain/gen/workspace_systemtree.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::logging {
struct StreamEntry;  // pkg/logging/streamer.h
}  // namespace quillnest::logging
namespace quillnest::topology {
class TopologyProvider;  // pkg/topology/provider.h
}  // namespace quillnest::topology
namespace quillnest::util {
class Platform;  // pkg/util/shell.h
}  // namespace quillnest::util
namespace quillnest::git::service {
class GitService;  // pkg/git/service/git_service.h
}  // namespace quillnest::git::service
namespace quillnest::domain {
struct ProjectWikiForwardReq;   // pkg/domain/session_records.h
struct ProjectWikiForwardResp;  // pkg/domain/session_records.h
}  // namespace quillnest::domain

namespace quillnest::workspace {

class AgentsWing;       // agents/agents_wing.h
class Codegen;          // app_scaffold.h
class KindsWing;        // kinds/kinds_wing.h
class MessagingWing;    // messaging/messaging_wing.h
class PreferencesWing;  // preferences/preferences_wing.h
class ProjectsWing;     // projects/projects_wing.h
class RegistryWing;     // registry/registry_wing.h
class ShellAccess;      // preferences/preferences.h
class WikiWing;         // wiki/wiki_wing.h

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kTypeName = "workspace";
inline constexpr std::string_view kServiceName = "workspace";
inline constexpr std::string_view kStorePrefix = "workspace";

// The preference the desktop host reads before the actors answer.
inline constexpr std::string_view kPrefTheme = "theme.ai-shell.v1";

// Delays of the self-calls.
inline constexpr std::chrono::seconds kStateFlushDelay{2};
inline constexpr std::chrono::seconds kScatterSweepDelay{5};
// How often, at most, the "Agents" component's watchers get a new copy of
// the list while agents write it in a burst (each status report does): at
// least kAgentsPublishInterval apart, and kAgentsPublishCostFactor times
// as long as the last copy took to make (copying, comparing and publishing
// it costs about twice that), so that with thousands of agents the copies
// take a few per cent of one core; never more than kAgentsPublishMaxInterval.
inline constexpr std::chrono::milliseconds kAgentsPublishInterval{100};
inline constexpr std::chrono::milliseconds kAgentsPublishMaxInterval{1000};
inline constexpr int kAgentsPublishCostFactor = 20;

// Builds a project actor for a project folder; `workspace_cards` adds the
// built-in component cards (the system meta project).
using ProjectFactory = std::function<wendrel::actor::ActorPtr(const std::string& path, bool workspace_cards)>;


struct Options {
  // How to open the store "workspace".
  persist::PersistConfig store;
  // The boot theme cache file.
  std::string boot_theme_path;
  // Neither ensure the system meta project nor create the app folders.
  bool no_system_project = false;
  // The project actor's constructor; a project cannot be spawned without it.
  ProjectFactory project_factory;
  // Builds the agents the workspace spawns itself (global agents); a
  // global agent cannot be spawned without it.
  AgentFactory agent_factory;
  // The system's random source when empty.
  RandomSource random;
  // The system meta project's folder (<data folder>/data); with it empty
  // no folder is reserved for it and none is created.
  std::string system_project_dir;
  // The code generator native plug-in projects are scaffolded with; the one
  // that always fails when empty.
  std::shared_ptr<Codegen> codegen;
  // The machine the command shell is detected on, with a detector of its
  // own; the process-wide detector over this host when null.
  std::shared_ptr<const util::Platform> shell_platform;
};

// Options from the installation's settings: the store "workspace" of the
// configured backend under the actors' data folder, and the boot theme cache
// in the data folder.
Options OptionsFromConfig(bool no_system_project);

// The ten documents, in the order of the full save.
enum class Card : int {
  kAgents,
  kMounts,
  kKinds,
  kPrefs,
  kUI,
  kClones,
  kDeletion,
  kSubMaps,
  kEventWaits,
  kScatter,
};
inline constexpr int kCardCount = 10;
// "ragents", "rmounts", ...: the document name after the actor id and "/".
std::string_view CardSuffix(Card card);

// The log stream entry a relay batch turns into ("file:line" split at the
// last colon; a line that does not parse is 0).
domain::WorkspaceLogStreamEntry LogStreamEntryOf(const logging::StreamEntry& entry);

// An armed event wait of the workflow engine.
struct EventWaitState {
  EventWaitRecord record;
  std::optional<zarvo::base::Time> deadline;  // unset when none or unparsable
};

// The executors of the workflow engine by kind, in registration order.
class ExecRegistry {
 public:
  using Executor = std::function<Status(const wendrel::actor::PureContextPtr& ctx, const std::string& card_id)>;
  void Register(std::string kind, Executor executor);
  std::vector<std::string> Kinds() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Executor>> executors_;  // guarded by mu_
};

class Actor final : public wendrel::actor::Host,
                    public wendrel::projection::ComponentSource,
                    public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override;
  // Opens the store, fixes the actor id, loads the documents and seeds the
  // agent kinds. A store that cannot be opened or a document that cannot
  // be read marks the actor failed with the cause (logged too): it stays
  // up, every call answers with that cause and nothing is saved.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // The start steps: events, the first calls, projects, agents, resumed
  // work, the remaining calls, the service; marked failed, only the events,
  // the calls and the service.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // One full save and its result; nothing when the load failed.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // Migrates old document names and reads every document.
  Status Load() override;
  // Writes all ten documents as one batch; refused while a document failed
  // to load.
  Status Save() override;

  // "Mounts", "Agents", "AgentKindConfigs" and "UI", each read under its
  // own lock.
  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

 private:
  friend class ActorTestPeer;

  using Handlers = std::map<std::string, wendrel::actor::Handler, std::less<>>;

  // Start-up.
  Status RegisterCalls(const wendrel::actor::ContextPtr& ctx, int first, int last);
  Handlers BuildHandlers();
  void RespawnProjects(const wendrel::actor::ContextPtr& ctx);
  std::map<std::string, std::string> ResetAgentsForStart(bool& changed);
  void InstallLogRelay(const wendrel::actor::ContextPtr& ctx);

  // Hooks of start steps owned by other areas of the package; each does
  // nothing until its area is built.
  bool AdoptShellAfterLoad();
  void RefreshKindShellEnvironments();
  void ArmEventWait(const wendrel::actor::ContextPtr& ctx, const EventWaitState& wait);
  void ReconcileScatterFanouts(const wendrel::actor::PureContextPtr& ctx);

  // The workflow engine's start-up pieces.
  void EnsureExecRegistry();
  void RearmEventWaits(const wendrel::actor::ContextPtr& ctx);
  void StartScatterSweep(const wendrel::actor::PureContextPtr& ctx);
  ScatterSweepResp HandleScatterSweep(const wendrel::actor::PureContextPtr& ctx);
  void LoadEventWaitRecords(const std::vector<EventWaitRecord>& records);
  // REQUIRES: event_wait_mu_ held.
  std::vector<EventWaitRecord> EventWaitsSnapshotLocked() const;

  // The shell operations and the push of the shell's environment into the
  // kind configurations (workspace.cpp).
  ShellAccess& Shell();
  // REQUIRES: mu_ held; takes kind_configs_mu_.
  void RefreshShellEnvironmentLocked();

  // What a status report tells other areas of the package; each does
  // nothing until its area is built (the glasses link hears of it through
  // lifecycle/agent_lifecycle.h).
  void NotifySubMapOwner(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_actor_id,
                         const std::string& state, const std::string& map_card_id, const std::string& error);
  void SweepActiveSubMaps(const wendrel::actor::PureContextPtr& ctx);

  // Persistence.
  Status EnsureStore();
  std::string DocName(Card card) const;
  std::string OldDocName(Card card) const;
  // The document's file (or its name in a store without files), for messages.
  std::string DocLocation(Card card) const;
  void MigrateCardIfNeeded(persist::Persist& store, Card card);
  // REQUIRES: the card's lock is not held by the caller.
  Status LoadCard(persist::Persist& store, Card card);
  // The refusal of a saver whose document the load never read.
  Status RefuseUnread(Card card) const;
  void SaveOrLog();
  // The ten documents, each written (kAlways, the full save) or only those
  // whose bytes differ from what they were last written as (kIfChanged: a
  // change that must be on disk before its call answers).
  Status SaveState(SavedDocs::Write write);
  // Writes `docs` as `write` says, in one operation when the store offers
  // it, keeping what each was written as.
  // A document the caller encoded already, as persist::Encode does.
  struct EncodedDoc {
    std::string name;
    std::string bytes;
  };
  Status SaveDocs(const std::vector<persist::Doc>& docs, SavedDocs::Write write = SavedDocs::Write::kAlways,
                  std::vector<EncodedDoc> encoded = {});
  Status SaveAgentRegistry();
  Status SaveCloneState();
  void ScheduleStateFlush(const wendrel::actor::PureContextPtr& ctx);
  StateFlushResp HandleStateFlush();
  Status SaveMountsCard();
  void SaveMountsOrLog();
  Status SaveAgentKindConfigsCard();
  void SaveAgentKindConfigsOrLog();
  // REQUIRES: mu_ held (the preference and UI handlers hold it).
  Status SaveAccountPrefsCardLocked();
  void SaveAccountPrefsOrLogLocked();
  Status SaveUICardLocked();
  void SaveUIOrLogLocked();
  Status SaveDeletionRetryCard();
  void SaveDeletionRetryOrLog();
  Status SaveSubMapInstancesSnapshot(const std::vector<SubMapInstance>& list);
  Status SaveEventWaitsSnapshot(const std::vector<EventWaitRecord>& list);
  Status SaveScatterFanoutsSnapshot(const std::vector<ScatterFanout>& list);
  void EmitMounts(const wendrel::actor::PureContextPtr& ctx);
  // The "Agents" component's change counter; asks for the self-call that
  // publishes a held-back change.
  std::uint64_t AgentsChangeCount();
  void EmitAgentsChanged(const wendrel::actor::PureContextPtr& ctx);
  void WriteBootThemeCache();
  void WriteBootThemeCacheFrom(const domain::AccountPreferencesSnapshot& prefs);

  // Snapshots, each under its own lock.
  std::vector<domain::ProjectRef> MountsSnapshot() const;
  std::vector<domain::AgentRef> AgentRegistrySnapshot() const;
  // The agent list as the store keeps it, encoded under agents_mu_.
  Result<std::string> EncodedAgentRegistry() const;
  std::vector<domain::AgentKindConfig> KindConfigsSnapshot() const;
  std::map<std::string, CloneState> ClonesSnapshot();
  DeletionRetryState DeletionRetrySnapshot() const;
  std::vector<SubMapInstance> SubMapInstancesSnapshot() const;
  std::vector<EventWaitRecord> EventWaitsSnapshot() const;
  std::vector<ScatterFanout> ScatterFanoutsSnapshot() const;

  void LogError(std::string_view message, const Error& error) const;

  const Options options_;
  const RandomSource random_;  // the options' source, or the system's
  std::mutex store_mu_;                      // guards the opening of store_
  std::shared_ptr<persist::Persist> store_;  // set once, by OnInit
  SavedDocs saved_docs_;                     // what each document was last written as
  wendrel::actor::LoggerPtr logger_;         // set by OnInit

  std::vector<domain::ProjectRef> mounts_;               // component "Mounts"; guarded by mount_mu_
  std::vector<domain::AgentRef> agents_;                 // component "Agents"; guarded by agents_mu_
  std::vector<domain::AgentKindConfig> kind_configs_;    // component "AgentKindConfigs"; guarded by kind_configs_mu_
  domain::WorkspaceUIModel ui_;                          // component "UI"; guarded by mu_
  std::string actor_id_;                                 // written once by OnInit
  bool no_system_project_ = false;                       // set at construction
  std::map<std::string, CloneState> clones_;             // guarded by clone_persist_mu_
  domain::AccountPreferencesSnapshot account_prefs_;     // guarded by mu_
  mutable std::shared_mutex mu_;
  std::mutex clone_persist_mu_;
  // The clone copies running now.
  wendrel::concurrency::WaitGroup clone_jobs_;
  mutable std::shared_mutex kind_configs_mu_;
  mutable std::shared_mutex mount_mu_;
  // Counts its exclusive locks: the "Agents" component's change counter,
  // which reaches watchers through agents_published_.
  mutable CountedSharedMutex agents_mu_;
  // The agent list's writes as the "Agents" component's watchers see them:
  // at most one new copy of the list per kAgentsPublishInterval.
  CoalescedCount agents_published_{kAgentsPublishInterval};
  std::map<std::string, domain::AgentRuntimeState> agent_runtime_;  // guarded by agents_mu_
  std::atomic<bool> state_flush_pending_{false};
  std::atomic<bool> registry_card_loaded_{false};
  // Set by OnInit when the store or a document could not be read; read by
  // OnStart and OnStop, which run after it on the same lane.
  bool load_failed_ = false;
  // Documents the load did not get to read (bit per Card), and all of them
  // once it failed; their savers refuse for the rest of the run.
  std::atomic<std::uint32_t> unread_cards_{0};
  std::map<std::string, std::string> deletion_errors_;     // guarded by deletion_mu_
  std::map<std::string, std::int64_t> deletion_attempts_;  // guarded by deletion_mu_
  mutable std::shared_mutex deletion_mu_;
  std::vector<SubMapInstance> sub_map_instances_;  // guarded by sub_map_mu_
  mutable std::shared_mutex sub_map_mu_;
  std::map<std::string, EventWaitState> event_waits_;  // guarded by event_wait_mu_; key project "/" card
  mutable std::shared_mutex event_wait_mu_;
  std::vector<ScatterFanout> scatter_fanouts_;  // guarded by scatter_mu_
  mutable std::shared_mutex scatter_mu_;
  bool scatter_sweep_scheduled_ = false;  // guarded by scatter_mu_
  std::map<std::string, bool> deletion_in_flight_;                    // guarded by deletion_mu_
  std::map<std::string, zarvo::base::Time> deletion_in_flight_since_;  // guarded by deletion_mu_
  std::map<std::string, std::uint64_t> deletion_generation_;          // guarded by deletion_mu_
  bool deletion_sweep_scheduled_ = false;                             // guarded by deletion_mu_
  // The "workspace.git_*" calls with their status cache; made by the first
  // handler build.
  std::shared_ptr<git::service::GitService> git_service_;
  // The agent kind calls and the kinds' seeding and resolution; made by the
  // constructor.
  std::unique_ptr<KindsWing> kinds_;
  // The project registry calls and the start's steps over the registry;
  // made by the constructor.
  std::unique_ptr<ProjectsWing> projects_;
  // The calls that create and remove agents; made by the constructor.
  std::unique_ptr<AgentsWing> agents_wing_;
  // The agent registry's calls, its list state, and the loading and
  // spawning of agents; made by the constructor.
  std::unique_ptr<RegistryWing> registry_;
  // The wiki calls; made by the first handler build.
  std::shared_ptr<WikiWing> wiki_;
  // The message, read, pause and resume relays; made by the first handler
  // build.
  std::shared_ptr<MessagingWing> messaging_;
  // The identity, preference, shell and layout calls; made by the first
  // handler build.
  std::shared_ptr<PreferencesWing> preferences_;
  std::once_flag shell_once_;
  std::unique_ptr<ShellAccess> shell_;  // made once by Shell()
  std::unique_ptr<ExecRegistry> exec_registry_;          // created once by the start
  std::shared_ptr<topology::TopologyProvider> topo_;     // set by the start; may be null

  // The start's context: emitters and self-calls of background work.
  wendrel::actor::ContextPtr lifecycle_ctx_;  // set by OnStart
  // Ends the watch of the data folder's refusal of writes; set by the start,
  // called by the stop.
  std::function<void()> end_data_folder_watch_;
  // Whether a publish of the data folder's change is due; shared with the
  // watch, which may outlive a call into this actor.
  std::shared_ptr<std::atomic<bool>> data_folder_publish_pending_ = std::make_shared<std::atomic<bool>>(false);
  Handlers extra_handlers_;                  // tests add rows here before the actor starts
};

}  // namespace quillnest::workspace
