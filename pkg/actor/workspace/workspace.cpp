// The workspace actor: its construction over the core and the wings, the
// projected components, and the shell operations with the push of the
// shell's environment into every kind.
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

// Every member runs on the caller's task with no lock of the caller's
// wing held; each takes only the locks of what it reads or writes.
class Actor::WingSources final : public KindsWing::Sources,
                                 public ProjectsWing::Sources,
                                 public RegistryWing::Sources,
                                 public AgentsWing::Sources,
                                 public MessagingWing::Sources,
                                 public WikiWing::Sources,
                                 public PreferencesWing::Sources {
 public:
  explicit WingSources(Actor& a) : a_(a) {}

  // Saves.
  void SaveAll() override { a_.cards_->SaveOrLog(); }
  Status SaveChanged() override { return a_.cards_->SaveState(SavedDocs::Write::kIfChanged); }
  void SaveKinds() override { a_.cards_->SaveAgentKindConfigsOrLog(); }
  void SaveMounts() override { a_.cards_->SaveMountsOrLog(); }
  Status SaveRegistry() override { return a_.cards_->SaveAgentRegistry(); }
  Status SaveClones() override { return a_.cards_->SaveCloneState(); }
  void SaveDeletions() override { a_.cards_->SaveDeletionRetryOrLog(); }
  void ScheduleFlush(const wa::PureContextPtr& c) override { a_.cards_->ScheduleStateFlush(c); }
  Result<std::vector<domain::AgentRef>> StoredRegistry() override { return a_.cards_->StoredAgentRegistry(); }

  // Events and logs.
  void EmitMounts(const wa::PureContextPtr& c) override { a_.cards_->EmitMounts(c); }
  void EmitAgentsChanged(const wa::PureContextPtr& c) override { a_.cards_->EmitAgentsChanged(c); }
  void LogError(std::string_view message, const Error& error) override { a_.core_.LogError(message, error); }

  // Reads of the stored state.
  std::vector<domain::AgentRef> Registry() override { return a_.core_.AgentRegistrySnapshot(); }
  std::vector<domain::ProjectRef> Mounts() override { return a_.core_.MountsSnapshot(); }
  std::map<std::string, CloneState> Clones() override { return a_.core_.ClonesSnapshot(); }
  std::string ActorID() override { return a_.core_.actor_id; }
  std::string PermissionMode() override { return a_.core_.Preference(kPrefPermissionMode); }

  // Other wings.
  void StopAgents(const wa::PureContextPtr& c, const std::string& project_actor_id) override {
    a_.agents_wing_->StopAgentsForProject(c, project_actor_id);
  }
  std::pair<domain::AgentRef, bool> FindAgent(std::string_view key) override { return a_.registry_->FindAgentRef(key); }
  std::string MetaProject() override { return a_.registry_->SystemMetaProjectActorID(); }
  void NotifySubMapOwner(const wa::PureContextPtr& c, const std::string& agent_actor_id, const std::string& state,
                         const std::string& map_card_id, const std::string& error) override {
    a_.workflow_->NotifySubMapOwner(c, agent_actor_id, state, map_card_id, error);
  }
  void SweepSubMaps(const wa::PureContextPtr& c) override { a_.workflow_->SweepActiveSubMaps(c); }

  // The shell, the preferences and the layout.
  std::map<std::string, std::string> ShellEnvironment() override { return a_.Shell().Environment(); }
  ShellAccess& Shell() override { return a_.Shell(); }
  domain::AccountPreferencesSnapshot Prefs() override { return a_.core_.Prefs(); }
  domain::AccountPreferencesSnapshot ChangePrefs(
      const std::function<void(domain::AccountPreferencesSnapshot&)>& change) override {
    domain::AccountPreferencesSnapshot out = a_.core_.ChangePrefs(change);
    a_.cards_->SaveAccountPrefsOrLog();
    return out;
  }
  void ChooseShell(const std::string& kind) override {
    // One choice at a time: the kinds' environments end up detected with
    // the last choice saved.
    std::lock_guard lk(a_.shell_choice_mu_);
    a_.core_.ChangePrefs([&](domain::AccountPreferencesSnapshot& p) { p.Preferences[std::string(kPrefShell)] = kind; });
    a_.Shell().SetPreference(kind);
    a_.RefreshShellEnvironment();
    a_.cards_->SaveAccountPrefsOrLog();
    a_.cards_->SaveAgentKindConfigsOrLog();
  }
  domain::WorkspaceUIModel UI() override { return a_.core_.UI(); }
  domain::WorkspaceUIModel ChangeUI(const std::function<void(domain::WorkspaceUIModel&)>& change) override {
    domain::WorkspaceUIModel out = a_.core_.ChangeUI(change);
    a_.cards_->SaveUIOrLog();
    return out;
  }

 private:
  Actor& a_;
};

Actor::Actor(Options options)
    : options_(std::move(options)),
      no_system_project_(options_.no_system_project),
      core_(options_.random ? options_.random : RandomSource(SystemRandom)),
      sources_(std::make_unique<WingSources>(*this)) {
  kinds_ = std::make_unique<KindsWing>(core_, *sources_);
  projects_ = std::make_unique<ProjectsWing>(core_,
                                             ProjectsWing::Settings{.project_factory = options_.project_factory,
                                                                    .system_project_dir = options_.system_project_dir,
                                                                    .codegen = options_.codegen},
                                             *sources_);
  registry_ = std::make_unique<RegistryWing>(core_, *kinds_, *projects_, options_.agent_factory, *sources_);
  agents_wing_ = std::make_unique<AgentsWing>(AgentsWing::Registries{.core = core_,
                                                                     .clone_jobs = core_.clone_jobs,
                                                                     .lifecycle_ctx = core_.lifecycle_ctx,
                                                                     .logger = core_.logger,
                                                                     .random = core_.random,
                                                                     .store = options_.store},
                                              *registry_, *kinds_, *projects_, *sources_);
  CardsWing::Host& cards_host = *this;
  cards_ = std::make_unique<CardsWing>(
      core_, *registry_, CardsWing::Settings{.store = options_.store, .boot_theme_path = options_.boot_theme_path},
      cards_host);
  workflow_ = std::make_unique<WorkflowWing>(core_);
}

// The clone copies read this actor's clone records; they end soon after
// the workspace's lifetime does.
Actor::~Actor() { core_.clone_jobs.Wait(); }

std::string Actor::Type() const { return std::string(kTypeName); }

Status Actor::Load() { return cards_->Load(); }

Status Actor::Save() { return cards_->Save(); }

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
                  const MountList v = core_.MountsInOrder();
                  return wp::SnapshotValue(zs::TypeOf<MountList>(), &v);
                }),
      component(
          "Agents", zs::TypeOf<AgentList>(),
          [this]() -> Result<zs::Any> {
            // Timed on the real clock: it is the CPU the copy costs.
            const auto begin = std::chrono::steady_clock::now();
            // Read in place under the list's shared lock: copying a
            // thousand entries first cost about as much again.
            Result<zs::Any> out = core_.ReadAgents(
                [](const AgentsView& v) { return wp::SnapshotValue(zs::TypeOf<AgentList>(), &v.list); });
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
                  KindList v = core_.KindConfigsSnapshot();
                  return wp::SnapshotValue(zs::TypeOf<KindList>(), &v);
                }),
      component("UI", zs::TypeOf<domain::WorkspaceUIModel>(),
                [this]() -> Result<zs::Any> {
                  const domain::WorkspaceUIModel v = core_.UI();
                  return wp::SnapshotValue(zs::TypeOf<domain::WorkspaceUIModel>(), &v);
                }),
  };
}

std::uint64_t Actor::AgentsChangeCount() {
  const wa::ContextPtr& ctx = core_.lifecycle_ctx;
  if (!ctx) return core_.AgentWrites();
  // The self-call publishes what was held back: the refresh that follows
  // any call reads the counter again.
  return agents_published_.Follow(core_.AgentWrites(), ctx->Clock()->MonotonicNow(),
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

void Actor::PrefsLoaded() {
  if (AdoptShellAfterLoad()) RefreshKindShellEnvironments();
  const domain::AccountPreferencesSnapshot prefs = core_.Prefs();
  if (!prefs.Preferences.empty()) {
    auto it = prefs.Preferences.find(std::string(kPrefShell));
    Shell().SetPreference(it == prefs.Preferences.end() ? std::string() : it->second);
  }
}

bool Actor::AdoptShellAfterLoad() {
  bool present = false;
  for (const util::DetectedShell& s : Shell().Candidates()) {
    if (s.Kind == kShellGitBash) present = s.Available;
  }
  std::lock_guard lk(shell_choice_mu_);
  ShellAdoption adoption;
  core_.ChangePrefs(
      [&](domain::AccountPreferencesSnapshot& p) { adoption = ReconcileShellAdoption(p.Preferences, present); });
  if (!adoption.changed) return false;
  (void)cards_->SaveAccountPrefsCard();  // the next start decides again
  // The environment refresh that follows detects with the new choice.
  if (adoption.adopted) Shell().SetPreference(std::string(kShellGitBash));
  return adoption.adopted;
}

void Actor::RefreshKindShellEnvironments() {
  std::lock_guard lk(shell_choice_mu_);
  RefreshShellEnvironment();
}

void Actor::RefreshShellEnvironment() {
  // Detected before the kinds' lock: detection may run the shell.
  const std::map<std::string, std::string> detected = Shell().Environment();
  core_.EditKinds([&](std::vector<domain::AgentKindConfig>& kinds) {
    for (domain::AgentKindConfig& c : kinds) c.EnvironmentContext = MergeEnvironment(c.EnvironmentContext, detected);
  });
}

}  // namespace quillnest::workspace
