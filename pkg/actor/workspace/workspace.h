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
// the start-up work, the background tasks and the log relay, so each area
// of the state has its own lock: the stored state's are named in the core
// (core/workspace_core.h, with the order they are taken in), the wings name
// theirs in their headers. No lock is held across a call to another actor.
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

#include "pkg/actor/workspace/cards/cards_wing.h"
#include "pkg/actor/workspace/core/coalesced_count.h"
#include "pkg/actor/workspace/core/global_agent.h"
#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/random_source.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/workflow/workflow_wing.h"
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

// The log stream entry a relay batch turns into ("file:line" split at the
// last colon; a line that does not parse is 0).
domain::WorkspaceLogStreamEntry LogStreamEntryOf(const logging::StreamEntry& entry);

class Actor final : public wendrel::actor::Host,
                    public wendrel::projection::ComponentSource,
                    public persist::Persistent,
                    private CardsWing::Host {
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

  using Handlers = HandlerMap;

  // Start-up (workspace_start.cpp).
  Status RegisterCalls(const wendrel::actor::ContextPtr& ctx, int first, int last);
  Handlers BuildHandlers();
  void RespawnProjects(const wendrel::actor::ContextPtr& ctx);
  std::map<std::string, std::string> ResetAgentsForStart(bool& changed);
  void InstallLogRelay(const wendrel::actor::ContextPtr& ctx);

  // The shell operations and the push of the shell's environment into the
  // kind configurations (workspace.cpp).
  ShellAccess& Shell();
  // The preferences document was read: adopts a shell found since the last
  // start, refreshes the kinds' environments and applies the preferred
  // shell.
  void PrefsLoaded() override;
  bool AdoptShellAfterLoad();
  void RefreshKindShellEnvironments();
  // Detects the shell's environment and merges it into every kind.
  // REQUIRES: shell_choice_mu_ held.
  void RefreshShellEnvironment();

  // The "Agents" component's change counter; asks for the self-call that
  // publishes a held-back change.
  std::uint64_t AgentsChangeCount();

  // What the wings ask of the rest of the workspace: each wing's Sources,
  // implemented over the core, the documents and the other wings
  // (workspace.cpp).
  class WingSources;

  const Options options_;
  const bool no_system_project_;  // set at construction
  // The stored state and identity every wing shares; built first, so it
  // goes last.
  WorkspaceCore core_;
  // Set by OnInit when the store or a document could not be read; read by
  // OnStart and OnStop, which run after it on the same lane.
  bool load_failed_ = false;
  // The agent list's writes as the "Agents" component's watchers see them:
  // at most one new copy of the list per kAgentsPublishInterval.
  CoalescedCount agents_published_{kAgentsPublishInterval};
  // Made by the constructor before the wings, which hold it; goes after
  // them.
  std::unique_ptr<WingSources> sources_;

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
  // The ten documents, their load and saves and the change events; made by
  // the constructor.
  std::unique_ptr<CardsWing> cards_;
  // The workflow engine's start steps and sweep; made by the constructor.
  std::unique_ptr<WorkflowWing> workflow_;
  // The "workspace.git_*" calls with their status cache; made by the first
  // handler build.
  std::shared_ptr<git::service::GitService> git_service_;
  // The wiki calls; made by the first handler build.
  std::shared_ptr<WikiWing> wiki_;
  // The message, read, pause and resume relays; made by the first handler
  // build.
  std::shared_ptr<MessagingWing> messaging_;
  // The identity, preference, shell and layout calls; made by the first
  // handler build.
  std::shared_ptr<PreferencesWing> preferences_;
  std::once_flag shell_once_;
  // Held over a shell choice, its adoption after the load and the refresh
  // of the kinds' environments, so that they follow one another; taken
  // before any lock of the core.
  std::mutex shell_choice_mu_;
  std::unique_ptr<ShellAccess> shell_;                // made once by Shell()
  std::shared_ptr<topology::TopologyProvider> topo_;  // set by the start; may be null

  // Ends the watch of the data folder's refusal of writes; set by the start,
  // called by the stop.
  std::function<void()> end_data_folder_watch_;
  // Whether a publish of the data folder's change is due; shared with the
  // watch, which may outlive a call into this actor.
  std::shared_ptr<std::atomic<bool>> data_folder_publish_pending_ = std::make_shared<std::atomic<bool>>(false);
  Handlers extra_handlers_;  // tests add rows here before the actor starts
};

}  // namespace quillnest::workspace
