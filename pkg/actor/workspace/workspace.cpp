// The workspace actor: construction, start-up, project re-spawn, the log
// relay, stop, and the projected components.
#include "pkg/actor/workspace/workspace.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/catalogues/command_lists.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/logs/workspace_logs.h"
#include "pkg/actor/workspace/messaging/messaging_wing.h"
#include "pkg/actor/workspace/wiki/wiki_wing.h"
#include "pkg/actor/workspace/preferences/preferences.h"
#include "pkg/actor/workspace/preferences/preferences_wing.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/actor/workspace/registry/registry_wing.h"
#include "pkg/actor/workspace/scaffold/app_scaffold.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/config/config.h"
#include "pkg/git/service/git_service.h"
#include "pkg/logging/streamer.h"
#include "pkg/persist/unsaved.h"
#include "pkg/topology/provider.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/resource/registry.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wp = wendrel::projection;

namespace {

constexpr std::string_view kResourceStreamer = "quillnest.logging.streamer";

}  // namespace

const Error& kErrRegistryNotLoaded = *new Error(
    "workspace: refusing to overwrite agent registry card: it could not be loaded at startup (corrupt or unreadable "
    "\xe2\x80\x94 a corrupt-* backup was kept); recover it manually before mutating agents");
const Error& kErrCardNotLoaded = *new Error("it could not be loaded at startup");

Options OptionsFromConfig(bool no_system_project) {
  const config::Config c = config::Get();
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.boot_theme_path = config::BootThemeCachePath();
  o.no_system_project = no_system_project;
  o.system_project_dir = (std::filesystem::path(config::ResolveDataDir(c.DataDir)) / "data").string();
  o.codegen = NativeCodegen();
  return o;
}

domain::WorkspaceLogStreamEntry LogStreamEntryOf(const logging::StreamEntry& entry) {
  const logging::LogEntry& e = entry.Entry();
  domain::WorkspaceLogStreamEntry out;
  out.Timestamp = e.Timestamp;
  out.Level = e.Level;
  out.Message = e.Message;
  out.Fields = e.Fields;
  out.Source = entry.Source;
  out.Seq = entry.Seq;
  const std::string& caller = e.Caller;
  const std::size_t colon = caller.rfind(':');
  if (colon == std::string::npos) {
    out.CallerFile = caller;
    return out;
  }
  out.CallerFile = caller.substr(0, colon);
  std::int64_t line = 0;
  const char* first = caller.data() + colon + 1;
  const char* last = caller.data() + caller.size();
  auto [ptr, ec] = std::from_chars(first, last, line);
  out.CallerLine = (ec == std::errc() && ptr == last && first != last) ? line : 0;
  return out;
}

Actor::Actor(Options options)
    : options_(std::move(options)),
      random_(options_.random ? options_.random : RandomSource(SystemRandom)),
      no_system_project_(options_.no_system_project) {
  kinds_ = std::make_unique<KindsWing>(
      KindsWing::Registries{.kind_configs = kind_configs_,
                            .kind_configs_mu = kind_configs_mu_,
                            .agents = agents_,
                            .agents_mu = agents_mu_},
      KindsWing::Sources{.save_kinds = [this] { SaveAgentKindConfigsOrLog(); },
                         .save_all = [this] { SaveOrLog(); },
                         .registry = [this] { return AgentRegistrySnapshot(); },
                         .shell_environment = [this] { return Shell().Environment(); }});
  projects_ = std::make_unique<ProjectsWing>(
      mounts_, mount_mu_,
      ProjectsWing::Settings{.project_factory = options_.project_factory,
                             .system_project_dir = options_.system_project_dir,
                             .codegen = options_.codegen},
      ProjectsWing::Sources{
          .save_mounts = [this] { SaveMountsOrLog(); },
          .save_all = [this] { SaveOrLog(); },
          .emit_mounts = [this](const wa::PureContextPtr& c) { EmitMounts(c); },
          .emit_agents_changed = [this](const wa::PureContextPtr& c) { EmitAgentsChanged(c); },
          .stop_agents = [this](const wa::PureContextPtr& c, const std::string& project_actor_id) {
            agents_wing_->StopAgentsForProject(c, project_actor_id);
          }});
  registry_ = std::make_unique<RegistryWing>(
      RegistryWing::Registries{.agents = agents_,
                               .agent_runtime = agent_runtime_,
                               .agents_mu = agents_mu_,
                               .mounts = mounts_,
                               .mount_mu = mount_mu_,
                               .actor_id = actor_id_,
                               .random = random_},
      *kinds_, *projects_, options_.agent_factory,
      RegistryWing::Sources{
          .save = [this] { return SaveState(SavedDocs::Write::kIfChanged); },
          .save_all = [this] { SaveOrLog(); },
          .save_registry = [this] { return SaveAgentRegistry(); },
          .stored_registry = [this]() -> Result<std::vector<domain::AgentRef>> {
            if (Status st = EnsureStore(); !st) return zb::Fail(st.error());
            std::vector<domain::AgentRef> stored;
            if (Status st = store_->Load(DocName(Card::kAgents), stored); !st) return zb::Fail(st.error());
            return stored;
          },
          .schedule_flush = [this](const wa::PureContextPtr& c) { ScheduleStateFlush(c); },
          .emit_agents_changed = [this](const wa::PureContextPtr& c) { EmitAgentsChanged(c); },
          .permission_mode =
              [this] {
                std::shared_lock lk(mu_);
                auto it = account_prefs_.Preferences.find(std::string(kPrefPermissionMode));
                return it == account_prefs_.Preferences.end() ? std::string() : it->second;
              },
          .notify_sub_map_owner =
              [this](const wa::PureContextPtr& c, const std::string& agent_actor_id, const std::string& state,
                     const std::string& map_card_id, const std::string& error) {
                NotifySubMapOwner(c, agent_actor_id, state, map_card_id, error);
              },
          .sweep_sub_maps = [this](const wa::PureContextPtr& c) { SweepActiveSubMaps(c); },
          .log_error = [this](std::string_view message, const Error& error) { LogError(message, error); }});
  agents_wing_ = std::make_unique<AgentsWing>(
      AgentsWing::Registries{.agents = agents_,
                             .agent_runtime = agent_runtime_,
                             .agents_mu = agents_mu_,
                             .deletion_errors = deletion_errors_,
                             .deletion_attempts = deletion_attempts_,
                             .deletion_in_flight = deletion_in_flight_,
                             .deletion_in_flight_since = deletion_in_flight_since_,
                             .deletion_generation = deletion_generation_,
                             .deletion_sweep_scheduled = deletion_sweep_scheduled_,
                             .deletion_mu = deletion_mu_,
                             .clones = clones_,
                             .clone_persist_mu = clone_persist_mu_,
                             .clone_jobs = clone_jobs_,
                             .lifecycle_ctx = lifecycle_ctx_,
                             .logger = logger_,
                             .random = random_,
                             .store = options_.store},
      *registry_, *kinds_, *projects_,
      AgentsWing::Sources{.save = [this] { return SaveState(SavedDocs::Write::kIfChanged); },
                          .save_all = [this] { SaveOrLog(); },
                          .save_registry = [this] { return SaveAgentRegistry(); },
                          .save_clones = [this] { return SaveCloneState(); },
                          .save_deletions = [this] { SaveDeletionRetryOrLog(); },
                          .clones = [this] { return ClonesSnapshot(); },
                          .emit_agents_changed = [this](const wa::PureContextPtr& c) { EmitAgentsChanged(c); },
                          .log_error = [this](std::string_view message, const Error& error) {
                            LogError(message, error);
                          }});
}

// The clone copies read this actor's clone records; they end soon after
// the workspace's lifetime does.
Actor::~Actor() { clone_jobs_.Wait(); }

std::string Actor::Type() const { return std::string(kTypeName); }

// Hooks -------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  logger_ = ctx->Logger();
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // Starting on an empty state would hide every agent and project, and the
  // first save would write over the document that could not be read; ending
  // the start would leave every call unanswered but for "not found". So the
  // workspace stays up failed: each call answers with the cause.
  Status st = EnsureStore();
  if (st) st = Load();
  if (!st) {
    logger_->Error(msg::kLoadFailed, {"error", st.error().Text()});
    load_failed_ = true;
    return ctx->MarkFailed(st.error());
  }
  kinds_->SeedAgentKindConfigs();
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  lifecycle_ctx_ = ctx;
  ctx->Logger()->Info("workspace: starting", {"id", actor_id_});

  const wa::RegisterOptions public_event{wa::WithVisibility(wa::kVisibilityPublic)};
  (void)ctx->RegisterEventKind(kEventMounts, domain::WorkspaceMountsEvent{}, public_event);
  (void)ctx->RegisterEventKind(kEventAgentsChanged, domain::WorkspaceAgentsChangedEvent{}, public_event);
  (void)ctx->RegisterEventKind(kEventAgentListState, domain::WorkspaceAgentListStateEvent{}, public_event);
  (void)ctx->RegisterEventKind(kEventLog, domain::WorkspaceLogStreamEvent{}, public_event);
  const auto expose = [&ctx]() -> Status {
    if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "workspace: expose service: {}", st.error()));
    }
    return {};
  };
  // Failed in OnInit: every call is offered, to answer with the cause, and
  // nothing else starts.
  if (load_failed_) {
    if (Status st = RegisterCalls(ctx, 1, static_cast<int>(kCallCount)); !st) return st;
    return expose();
  }

  if (wendrel::actor::RegistryPtr resources = ctx->Resources()) topo_ = topology::PublishedProvider(*resources);
  EnsureExecRegistry();
  registry_->ResolveAistats(ctx);
  InstallLogRelay(ctx);

  if (Status st = RegisterCalls(ctx, 1, kFirstBatchEnd); !st) return st;

  RespawnProjects(ctx);
  if (!no_system_project_) {
    projects_->EnsureSystemMetaProject(ctx);
    projects_->EnsureAppDirs(ctx);
  }
  const bool normalized = registry_->NormalizeGlobalSystemAgents();
  bool reset = false;
  const std::map<std::string, std::string> agent_by_actor = ResetAgentsForStart(reset);
  if (normalized || reset) SaveOrLog();
  if (const domain::WorkspaceAgentListState first = registry_->BuildAgentListState(true); !first.Items.empty()) {
    registry_->EmitAgentListStateValue(ctx, first);
  }
  agents_wing_->ResumeDeletionIntents(ctx);
  agents_wing_->StartDeletionSweep(ctx);
  RearmEventWaits(ctx);
  StartScatterSweep(ctx);
  projects_->PushRootsToFilesystem(ctx);
  agents_wing_->ResumePendingClones(ctx, agent_by_actor);

  if (Status st = RegisterCalls(ctx, kFirstBatchEnd + 1, static_cast<int>(kCallCount)); !st) return st;
  if (Status st = expose(); !st) return st;
  // The page's notice of a data folder that refuses writes rides on the
  // list state: whichever actor's write shows the folder refusing, or
  // taking writes again, the state is published. The watch is told on the
  // writer's thread, maybe under its locks, so it only asks for a self-call,
  // one at a time.
  end_data_folder_watch_ = persist::WatchDataFolder([ctx, pending = data_folder_publish_pending_] {
    if (pending->exchange(true)) return;
    if (!ctx->After(wendrel::concurrency::Duration::zero(), kCallPublishDataFolder, DataFolderPublishReq{})) {
      pending->store(false);
    }
  });
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  if (end_data_folder_watch_) end_data_folder_watch_();
  // A workspace whose load failed was never changed: its refusal loses
  // nothing, and the documents stay as they were.
  if (load_failed_) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// Registration ------------------------------------------------------------------

Status Actor::RegisterCalls(const wa::ContextPtr& ctx, int first, int last) {
  const Handlers handlers = BuildHandlers();
  for (const CallRow& row : CallTable()) {
    if (row.no < first || row.no > last) continue;
    // A call is offered only once its handler is built: every public call
    // is also a model's tool.
    auto it = handlers.find(row.id);
    if (it == handlers.end()) continue;
    if (Status st = ctx->Register(row.id, it->second, RowOptions(row)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "workspace: register {}: {}", CallLabel(row.id), st.error()));
    }
  }
  return {};
}

Actor::Handlers Actor::BuildHandlers() {
  Handlers h;
  h.emplace(kCallFlushState,
            [this](const wa::PureContextPtr&, StateFlushReq) -> StateFlushResp { return HandleStateFlush(); });
  h.emplace(kCallPublishAgents, [this](const wa::PureContextPtr&, AgentsPublishReq) -> AgentsPublishResp {
    agents_published_.Woke();
    return {};
  });
  h.emplace(kCallPublishDataFolder, [this](const wa::PureContextPtr& c, DataFolderPublishReq) -> DataFolderPublishResp {
    // Cleared first: a change during the publish asks for the next one.
    data_folder_publish_pending_->store(false);
    registry_->EmitAgentListChange(c);
    return {};
  });
  h.emplace(kCallScatterSweep,
            [this](const wa::PureContextPtr& c, ScatterSweepReq) -> ScatterSweepResp { return HandleScatterSweep(c); });
  kinds_->AddHandlers(h);
  registry_->AddHandlers(h);
  projects_->AddHandlers(h);
  agents_wing_->AddHandlers(h);
  AddSlashCommandHandlers(h);
  AddDebugCommandHandlers(h);
  AddBuiltinModeHandlers(h);
  AddLogsHandlers(h);
  if (!wiki_) {
    wiki_ = std::make_shared<WikiWing>(WikiWing::Sources{.mounts = [this] { return MountsSnapshot(); },
                                                         .meta_project = [this] { return registry_->SystemMetaProjectActorID(); }});
  }
  wiki_->AddHandlers(h);
  if (!messaging_) {
    messaging_ = std::make_shared<MessagingWing>(
        MessagingWing::Sources{.registry = [this] { return AgentRegistrySnapshot(); },
                               .find_agent = [this](std::string_view key) { return registry_->FindAgentRef(key); }});
  }
  messaging_->AddHandlers(h);
  if (!preferences_) {
    preferences_ = std::make_shared<PreferencesWing>(PreferencesWing::Sources{
        .actor_id = [this] { return actor_id_; },
        .shell = [this]() -> ShellAccess& { return Shell(); },
        .prefs =
            [this] {
              std::shared_lock lk(mu_);
              return account_prefs_;
            },
        .change_prefs =
            [this](const std::function<void(domain::AccountPreferencesSnapshot&)>& change) {
              std::unique_lock lk(mu_);
              change(account_prefs_);
              SaveAccountPrefsOrLogLocked();
              return account_prefs_;
            },
        .choose_shell =
            [this](const std::string& kind) {
              std::unique_lock lk(mu_);
              account_prefs_.Preferences[std::string(kPrefShell)] = kind;
              Shell().SetPreference(kind);
              RefreshShellEnvironmentLocked();
              SaveAccountPrefsOrLogLocked();
              SaveAgentKindConfigsOrLog();
            },
        .ui =
            [this] {
              std::shared_lock lk(mu_);
              return ui_;
            },
        .change_ui =
            [this](const std::function<void(domain::WorkspaceUIModel&)>& change) {
              std::unique_lock lk(mu_);
              change(ui_);
              SaveUIOrLogLocked();
              return ui_;
            }});
  }
  preferences_->AddHandlers(h);
  if (!git_service_) {
    git_service_ = std::make_shared<git::service::GitService>([this] {
      std::vector<git::service::GitMount> out;
      std::shared_lock lk(mount_mu_);
      out.reserve(mounts_.size());
      for (const domain::ProjectRef& m : mounts_) out.push_back({m.Name, m.Path, m.ActorID});
      return out;
    });
  }
  git_service_->AddHandlers(h);
  for (const auto& [id, handler] : extra_handlers_) h.insert_or_assign(id, handler);
  return h;
}

// Start-up work -------------------------------------------------------------------

void Actor::RespawnProjects(const wa::ContextPtr& ctx) {
  const wa::LoggerPtr log = ctx->Logger();
  std::vector<domain::ProjectRef> mounts;
  {
    std::shared_lock lk(mount_mu_);
    mounts = mounts_;
  }
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const domain::ProjectRef& entry = mounts[i];
    const ProjectFactory factory = options_.project_factory;
    wa::Props props = wa::Props([factory, path = entry.Path, system = entry.System]() -> wa::ActorPtr {
                        return factory ? factory(path, system) : nullptr;
                      }).WithPlanner();
    if (!entry.ActorID.empty()) {
      Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(entry.ActorID);
      if (!id) {
        log->Error(msg::kRespawnMalformed, {"name", entry.Name, "actorID", entry.ActorID, "error", id.error().Text()});
        continue;
      }
      props = props.WithID(wendrel::id::From(*id));
    }
    Result<wa::RefPtr> child = ctx->Spawn(props, entry.Name);
    if (!child || !*child) {
      const std::string err = child ? std::string("spawn returned no actor") : child.error().Text();
      log->Error(msg::kRespawnFailed, {"name", entry.Name, "path", entry.Path, "error", err});
      continue;
    }
    const std::string got = (*child)->ID().String();
    if (!entry.ActorID.empty() && entry.ActorID != got) {
      log->Error(msg::kRespawnDrift, {"name", entry.Name, "expected", entry.ActorID, "got", got});
    }
    {
      // Calls of the first batch may already change the list.
      std::unique_lock lk(mount_mu_);
      if (i < mounts_.size() && mounts_[i].Name == entry.Name && mounts_[i].Path == entry.Path) {
        mounts_[i].ActorID = got;
      }
    }
    log->Info(msg::kRespawned, {"name", entry.Name, "actorId", got});
  }
}

std::map<std::string, std::string> Actor::ResetAgentsForStart(bool& changed) {
  std::map<std::string, std::string> agent_by_actor;
  changed = false;
  std::unique_lock lk(agents_mu_);
  for (domain::AgentRef& a : agents_) {
    if (!a.ActorID.empty()) agent_by_actor[a.ActorID] = a.ID;
    // No agent actor runs right after a start.
    if (a.LoadState != "unloaded") {
      a.LoadState = "unloaded";
      a.Degraded = false;
      a.DegradedReason.clear();
      a.ActiveTurnRef.clear();
      changed = true;
    }
    if (a.Status == "running" || a.Status == "waiting") {
      a.Status = "paused";
      changed = true;
    } else if (a.Status != "idle" && a.Status != "paused" && !a.Status.empty()) {
      a.Status = "idle";
      changed = true;
    }
  }
  return agent_by_actor;
}

void Actor::InstallLogRelay(const wa::ContextPtr& ctx) {
  wa::RegistryPtr resources = ctx->Resources();
  if (!resources) return;
  std::optional<std::shared_ptr<logging::LogStreamer>> streamer = wendrel::resource::Get(
      *resources, wendrel::resource::Key<std::shared_ptr<logging::LogStreamer>>{std::string(kResourceStreamer)});
  if (!streamer) return;
  // Runs on the streamer's job and touches no field of the actor.
  (*streamer)->SetHandler([ctx](std::vector<logging::StreamEntry> batch) {
    if (!ctx->HasEventSubscribers(kEventLog)) return;
    domain::WorkspaceLogStreamEvent ev;
    ev.Entries.reserve(batch.size());
    for (const logging::StreamEntry& e : batch) ev.Entries.push_back(LogStreamEntryOf(e));
    (void)ctx->EmitEvent(kEventLog, ev);
  });
}

// Components ----------------------------------------------------------------------

std::vector<wp::DeclaredComponent> Actor::Components() {
  auto component = [](std::string name, const zs::NativeType* type, std::function<Result<zs::Any>()> snapshot,
                      wp::ChangeCounter changes = {}) {
    return wp::DeclaredComponent{.Name = std::move(name),
                                 .Visibility = wa::kVisibilityPublic,
                                 .Snapshot = std::move(snapshot),
                                 .Changes = std::move(changes),
                                 .Type = type};
  };
  using MountList = std::vector<domain::ProjectRef>;
  using AgentList = std::vector<domain::AgentRef>;
  using KindList = std::vector<domain::AgentKindConfig>;
  return {
      component("Mounts", zs::TypeOf<MountList>(),
                [this]() -> Result<zs::Any> {
                  MountList v;
                  {
                    std::shared_lock lk(mount_mu_);
                    v = mounts_;
                  }
                  return wp::SnapshotValue(zs::TypeOf<MountList>(), &v);
                }),
      component("Agents", zs::TypeOf<AgentList>(),
                [this]() -> Result<zs::Any> {
                  // Timed on the real clock: it is the CPU the copy costs.
                  const auto begin = std::chrono::steady_clock::now();
                  // Read in place under the list's shared lock: copying a
                  // thousand entries first cost about as much again.
                  Result<zs::Any> out;
                  {
                    std::shared_lock lk(agents_mu_);
                    out = wp::SnapshotValue(zs::TypeOf<AgentList>(), &agents_);
                  }
                  const auto took = std::chrono::steady_clock::now() - begin;
                  agents_published_.SetInterval(std::clamp<wendrel::concurrency::Duration>(
                      took * kAgentsPublishCostFactor, kAgentsPublishInterval, kAgentsPublishMaxInterval));
                  return out;
                },
                // Every call the workspace handles refreshes its components;
                // the agent list is read again only when it may have been
                // written, not a thousand agents per call, and while agents
                // report in a burst only once per publish interval.
                [this] { return AgentsChangeCount(); }),
      component("AgentKindConfigs", zs::TypeOf<KindList>(),
                [this]() -> Result<zs::Any> {
                  KindList v = KindConfigsSnapshot();
                  return wp::SnapshotValue(zs::TypeOf<KindList>(), &v);
                }),
      component("UI", zs::TypeOf<domain::WorkspaceUIModel>(),
                [this]() -> Result<zs::Any> {
                  domain::WorkspaceUIModel v;
                  {
                    std::shared_lock lk(mu_);
                    v = ui_;
                  }
                  return wp::SnapshotValue(zs::TypeOf<domain::WorkspaceUIModel>(), &v);
                }),
  };
}

std::uint64_t Actor::AgentsChangeCount() {
  const wa::ContextPtr& ctx = lifecycle_ctx_;
  if (!ctx) return agents_mu_.ExclusiveLocks();
  // The self-call publishes what was held back: the refresh that follows
  // any call reads the counter again.
  return agents_published_.Follow(agents_mu_.ExclusiveLocks(), ctx->Clock()->MonotonicNow(),
                                  [&](wendrel::concurrency::Duration delay) {
                                    return static_cast<bool>(ctx->After(delay, kCallPublishAgents, AgentsPublishReq{}));
                                  });
}

// Each snapshot takes its own area's lock, so no lock over all four.
void Actor::ReadComponents(const std::function<void()>& read) { read(); }

// The shell operations and the shell's environment in every kind ---------------------

ShellAccess& Actor::Shell() {
  std::call_once(shell_once_, [this] { shell_ = std::make_unique<ShellAccess>(options_.shell_platform); });
  return *shell_;
}

bool Actor::AdoptShellAfterLoad() {
  bool present = false;
  for (const util::DetectedShell& s : Shell().Candidates()) {
    if (s.Kind == kShellGitBash) present = s.Available;
  }
  std::unique_lock lk(mu_);
  const ShellAdoption adoption = ReconcileShellAdoption(account_prefs_.Preferences, present);
  if (!adoption.changed) return false;
  (void)SaveAccountPrefsCardLocked();  // the next start decides again
  // The environment refresh that follows detects with the new choice.
  if (adoption.adopted) Shell().SetPreference(std::string(kShellGitBash));
  return adoption.adopted;
}

void Actor::RefreshKindShellEnvironments() {
  std::unique_lock lk(mu_);
  RefreshShellEnvironmentLocked();
}

void Actor::RefreshShellEnvironmentLocked() {
  const std::map<std::string, std::string> detected = Shell().Environment();
  std::unique_lock lk(kind_configs_mu_);
  for (domain::AgentKindConfig& c : kind_configs_) c.EnvironmentContext = MergeEnvironment(c.EnvironmentContext, detected);
}

}  // namespace quillnest::workspace
