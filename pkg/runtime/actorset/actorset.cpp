// The fixed table of system actors and their factories.
#include "pkg/runtime/actorset/actorset.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/api.h"
#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/appmanager/appmanager.h"
#include "pkg/actor/browserinstance/browserinstance.h"
#include "pkg/actor/browsermanager/browsermanager.h"
#include "pkg/actor/cloudaccount/cloudaccount.h"
#include "pkg/actor/cookiebridge/cookiebridge.h"
#include "pkg/actor/crawl/crawl.h"
#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/dbclient/dbclient.h"
#include "pkg/actor/dbmanager/dbmanager.h"
#include "pkg/actor/filesystem/filesystem.h"
#include "pkg/actor/frpinstance/frpinstance.h"
#include "pkg/actor/frpmanager/frpmanager.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/actor/im/im.h"
#include "pkg/actor/interfacemanager/interfacemanager.h"
#include "pkg/actor/lspserver/lspserver.h"
#include "pkg/actor/mcpinstance/mcpinstance.h"
#include "pkg/actor/mcpmanager/mcpmanager.h"
#include "pkg/actor/media/media.h"
#include "pkg/actor/oracle/oracle.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/puppeteditor/puppeteditor.h"
#include "pkg/actor/scheduler/scheduler.h"
#include "pkg/actor/shell/shell.h"
#include "pkg/actor/sshmanager/sshmanager.h"
#include "pkg/actor/storeclient/storeclient.h"
#include "pkg/actor/toast/toast.h"
#include "pkg/actor/user/user.h"
#include "pkg/actor/voice/voice.h"
#include "pkg/actor/websearch/websearch.h"
#include "pkg/actor/workbench/workbench.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/config/config.h"
#include "pkg/persist/persist.h"
#include "pkg/policy/bridge.h"

namespace quillnest::actorset {

namespace wa = wendrel::actor;

namespace {

// A service that is not built yet: it starts, registers nothing and stops.
class Placeholder : public wa::Actor {
 public:
  explicit Placeholder(std::string_view name) : type_(PlaceholderType(name)) {}
  zarvo::base::Status OnStart(const wa::ContextPtr&) override { return {}; }
  zarvo::base::Status OnStop(const wa::ContextPtr&) override { return {}; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
};

// The stand-in of a service that keeps state: it has none yet, so loading
// and saving have nothing to do.
class PersistentPlaceholder final : public Placeholder, public persist::Persistent {
 public:
  using Placeholder::Placeholder;
  persist::Status Load() override { return {}; }
  persist::Status Save() override { return {}; }
};

// The agents' document store "agent" on the configured backend, rooted at
// the actors' data folder; opened once and shared by every agent. Null when
// it cannot be opened (the spawn then fails: an agent that could not keep
// its conversation is not started).
std::shared_ptr<persist::Persist> AgentStore() {
  static const std::shared_ptr<persist::Persist> store = []() -> std::shared_ptr<persist::Persist> {
    zarvo::base::Result<std::shared_ptr<persist::Persist>> opened =
        persist::New(config::ActorStoreConfig(agent::session::kAgentStorePrefix));
    return opened ? *opened : nullptr;
  }();
  return store;
}

// The coordinators' guidance store on the configured backend, rooted at the
// actors' data folder: opened when the first coordinator starts and shared
// from then on (a key-value backend holds its folder's lock while open, so a
// second opening would fail). A failed opening is tried again by the next
// start.
zarvo::base::Result<std::shared_ptr<persist::Persist>> GuidanceStore() {
  static std::mutex mu;
  static std::shared_ptr<persist::Persist> store;  // guarded by mu
  std::lock_guard lock(mu);
  if (store) return store;
  zarvo::base::Result<std::shared_ptr<persist::Persist>> opened =
      persist::New(config::ActorStoreConfig(agent::kGuidanceStoreName));
  if (opened) store = *opened;
  return opened;
}

// A top-level agent, spawned by a project or by the workspace.
struct TopLevelAgent {
  std::string actor_id, workspace_id, kind, display_name;
  agent::ModelSlots slots;
  std::optional<domain::AgentInternalAssignGoalReq> goal;
  std::string permission_mode, parent_agent_id;
  std::vector<std::string> extra_bundle_ids;
};

wa::ActorPtr NewTopLevelAgent(TopLevelAgent a) {
  std::shared_ptr<persist::Persist> store = AgentStore();
  if (!store) return nullptr;
  agent::Actor::Config cfg;
  cfg.identity = agent::session::Identity{std::move(a.actor_id), std::move(a.display_name), std::move(a.kind), false};
  cfg.workspace_id = std::move(a.workspace_id);
  cfg.slots = std::move(a.slots);
  cfg.permission_mode = std::move(a.permission_mode);
  cfg.spawn_goal = std::move(a.goal);
  cfg.parent_agent_id = std::move(a.parent_agent_id);
  cfg.extra_bundle_ids = std::move(a.extra_bundle_ids);
  cfg.store = std::move(store);
  cfg.actor_data_dir = config::ActorDataDir();
  cfg.open_guidance_store = GuidanceStore;
  return std::make_shared<agent::Actor>(std::move(cfg));
}

// A delegated child: it keeps nothing, so it needs no store; its display
// name is drawn from its kind's table by the agent itself.
wa::ActorPtr NewChildAgent(const project::ChildAgentArgs& a) {
  agent::Actor::Config cfg;
  cfg.identity = agent::session::Identity{a.ActorID, {}, a.AgentKind, true};
  cfg.workspace_id = a.WorkspaceID;
  cfg.slots = {a.Primary, a.Fast, a.Summary, a.Execution, a.Review};
  cfg.extra_bundle_ids = a.ExtraBundleIDs;
  cfg.permission_mode = a.PermissionMode;
  cfg.actor_data_dir = config::ActorDataDir();
  cfg.child = agent::ChildLink{.parent = a.Parent,
                               .parent_turn_id = a.ParentTurnID,
                               .parent_step_id = a.ParentStepID,
                               .tool_use_id = a.ParentToolUseID,
                               .task = a.Task,
                               .prompt = a.Prompt,
                               .max_iterations = a.MaxIterations,
                               .hot_context = a.HotContext};
  return std::make_shared<agent::Actor>(std::move(cfg));
}

project::AgentConstructors ProjectAgentConstructors() {
  project::AgentConstructors out;
  out.new_actor = [](const project::TopLevelAgentArgs& a) {
    return NewTopLevelAgent({.actor_id = a.ActorID,
                             .workspace_id = a.WorkspaceID,
                             .kind = a.AgentKind,
                             .display_name = a.DisplayName,
                             .slots = {a.Primary, a.Fast, a.Summary, a.Execution, a.Review},
                             .goal = a.Goal,
                             .permission_mode = a.PermissionMode,
                             .parent_agent_id = a.ParentAgentID,
                             .extra_bundle_ids = a.ExtraBundleIDs});
  };
  out.new_child_actor = NewChildAgent;
  return out;
}

struct Row {
  std::string_view name;
  bool persistent;
  bool planner;
  std::array<std::string_view, 2> deps;  // empty entries unused
};

// Listed in start order: every dependency stands above its dependants.
constexpr std::array<Row, 31> kRows{{
    {"workspace", true, true, {}},
    {"user", true, false, {"workspace"}},
    {"toast", false, false, {"user"}},
    {"cloudaccount", true, true, {"user"}},
    {"filesystem", false, false, {"cloudaccount"}},
    {"lspserver", true, false, {"filesystem"}},
    {"aimanager", true, false, {"filesystem"}},
    {"aistats", true, false, {"aimanager"}},
    {"appmanager", true, true, {"aistats"}},
    {"workbench", true, false, {"workspace", "appmanager"}},
    {"browsermanager", true, true, {"appmanager"}},
    {"storeclient", true, true, {"appmanager", "cloudaccount"}},
    {"cookiebridge", true, false, {"browsermanager"}},
    {"crawl", true, false, {"browsermanager"}},
    {"oracle", true, true, {"crawl"}},
    {"pluginhost", true, true, {"oracle"}},
    {"frpmanager", true, false, {"pluginhost"}},
    {"mcpmanager", true, false, {"frpmanager"}},
    {"media", true, false, {"mcpmanager"}},
    {"voice", false, false, {"media"}},
    {"websearch", true, false, {"voice"}},
    {"shell", false, false, {"websearch"}},
    {"dbmanager", true, false, {"shell"}},
    {"sshmanager", true, true, {"shell", "appmanager"}},
    {"dbclient", false, true, {"dbmanager"}},
    {"computeruse", true, false, {"sshmanager"}},
    {"glassinteract", true, true, {"computeruse"}},
    {"interfacemanager", true, false, {"glassinteract"}},
    {"scheduler", true, false, {"interfacemanager"}},
    {"puppeteditor", true, false, {"scheduler"}},
    {"im", false, true, {"puppeteditor"}},
}};

// The MCP registry's children: each server's client instance.
class McpChildren final : public mcpmanager::ChildMaker {
 public:
  std::function<wa::ActorPtr()> NewChild(const domain::McpServerConfig& cfg) override {
    return mcpinstance::NewActor(cfg);
  }
};

// The tunnel registry's children: each listed instance's actor.
class FrpChildren final : public frpmanager::ChildMaker {
 public:
  std::function<wa::ActorPtr()> NewChild(const domain::FrpInstanceConfig& cfg) override {
    return frpinstance::NewActor(cfg);
  }
};

// The browser registry's children: each listed instance an instance actor.
class BrowserInstances final : public browsermanager::InstanceMaker {
 public:
  std::shared_ptr<wa::Actor> NewInstance(const domain::BrowserInstanceConfig& cfg) override {
    return browserinstance::NewActor(cfg);
  }
};

}  // namespace

std::string PlaceholderType(std::string_view name) { return "placeholder." + std::string(name); }

std::vector<ChildSpec> DefaultSet(bool no_system_project) {
  std::vector<ChildSpec> out;
  out.reserve(kRows.size());
  for (const Row& row : kRows) {
    ChildSpec spec;
    spec.Name = std::string(row.name);
    spec.RequirePersistent = row.persistent;
    spec.Role = std::string(kSystemRole);
    spec.Planner = row.planner;
    for (std::string_view d : row.deps) {
      if (!d.empty()) spec.DependsOn.emplace_back(d);
    }
    if (row.name == "workspace") {
      // The registries of projects, agents and kinds, in the store
      // "workspace" under the actors' data folder; each recorded project
      // runs a project actor.
      spec.Factory = [no_system_project]() -> wa::ActorPtr {
        workspace::Options options = workspace::OptionsFromConfig(no_system_project);
        options.project_factory = [](const std::string& path, bool workspace_cards) -> wa::ActorPtr {
          project::Options project_options = project::OptionsFromConfig();
          project_options.agents = ProjectAgentConstructors();
          project::UseProgramCards(project_options, config::ResolveDataDir(config::Get().DataDir));
          return project::NewActor(path, workspace_cards, std::move(project_options))();
        };
        options.agent_factory = [](const workspace::GlobalAgentArgs& a) {
          return NewTopLevelAgent({.actor_id = a.ActorID,
                                   .workspace_id = a.WorkspaceID,
                                   .kind = a.AgentKind,
                                   .display_name = a.DisplayName,
                                   .slots = {a.Primary, a.Fast, a.Summary, a.Execution, a.Review},
                                   .goal = std::nullopt,
                                   .permission_mode = a.PermissionMode,
                                   .parent_agent_id = {},
                                   .extra_bundle_ids = {}});
        };
        return std::make_shared<workspace::Actor>(std::move(options));
      };
    } else if (row.name == "user") {
      // The accounts service; every change of its permission matrix
      // reaches the policy bridge.
      spec.Factory = []() -> wa::ActorPtr {
        user::Options options = user::OptionsFromConfig();
        options.on_permissions_changed = policy::MatrixChanged;
        return std::make_shared<user::Actor>(std::move(options));
      };
    } else if (row.name == "aimanager") {
      // The model providers and pools; its store and key file live in the
      // actors' data folder, and each pool runs a pool actor, the automatic
      // pool's answering as the service "aiaggregator".
      spec.Factory = []() -> wa::ActorPtr {
        aimanager::Options options = aimanager::OptionsFromConfig();
        options.aggregator_factory = aiaggregator::NewActor;
        return std::make_shared<aimanager::Actor>(std::move(options));
      };
    } else if (row.name == "lspserver") {
      // The language servers of the code view, their per-language flags in
      // the store "lspserver" under the actors' data folder.
      spec.Factory = [] { return lspserver::NewActor(); };
    } else if (row.name == "appmanager") {
      // The app registry, in the store "appmanager" under the actors' data
      // folder, its assets beside the document and its secrets sealed.
      // Each script app runs in a child actor of its own, in the store
      // "zarvoapp" under the actors' data folder.
      spec.Factory = [] {
        return appmanager::NewActor([](const appmanager::lifecycle::ScriptApp& app) -> wa::ActorPtr {
          zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                                 app.Assets,   app.SchemaDescriptors, app.Capabilities};
          return std::make_shared<zarvoapp::Actor>(std::move(spec), zarvoapp::OptionsFromConfig());
        });
      };
    } else if (row.name == "mcpmanager") {
      // The tool servers, in the store "mcpmanager" under the actors' data
      // folder, their secrets sealed; one client instance child each.
      spec.Factory = [] { return mcpmanager::NewActor(std::make_shared<McpChildren>()); };
    } else if (row.name == "frpmanager") {
      // The reverse tunnels, in the store "frpmanager" under the actors'
      // data folder, their tokens and keys sealed; one tunnel-client child
      // each.
      spec.Factory = [] { return frpmanager::NewActor(std::make_shared<FrpChildren>()); };
    } else if (row.name == "aistats") {
      // Usage statistics: every model call's record and the running totals,
      // in the store "aistats" of the backend `backend_aistats` under the
      // actors' data folder.
      spec.Factory = aistats::NewActor;
    } else if (row.name == "scheduler") {
      // The schedules of every scheduled card, in the store "scheduler"
      // under the actors' data folder, on the runtime's clock.
      spec.Factory = []() -> wa::ActorPtr {
        return std::make_shared<scheduler::Actor>(scheduler::OptionsFromConfig());
      };
    } else if (row.name == "puppeteditor") {
      // The puppet document and its revision history, in the store
      // "puppeteditor" under the actors' data folder.
      spec.Factory = puppeteditor::NewActor;
    } else if (row.name == "toast") {
      // The notice queue every window shows; kept in memory only.
      spec.Factory = toast::NewActor;
    } else if (row.name == "workbench") {
      // The attention board, in the store "workbench" under the actors'
      // data folder.
      spec.Factory = []() -> wa::ActorPtr {
        return std::make_shared<workbench::Actor>(workbench::OptionsFromConfig());
      };
    } else if (row.name == "interfacemanager") {
      // Guides, tutorials and the interaction log, in the store
      // "interfacemanager" under the actors' data folder.
      spec.Factory = []() -> wa::ActorPtr {
        return std::make_shared<interfacemanager::Actor>(interfacemanager::OptionsFromConfig());
      };
    } else if (row.name == "browsermanager") {
      // The named browser instances, in the store "browsermanager" under
      // the actors' data folder; each listed instance runs an instance
      // actor.
      spec.Factory = []() -> wa::ActorPtr { return browsermanager::NewActor(std::make_shared<BrowserInstances>()); };
    } else if (row.name == "cookiebridge") {
      // The loopback bridge for a paired browser extension and tool
      // clients; its sealed token in the store "cookiebridge".
      spec.Factory = [] { return cookiebridge::NewActor(); };
    } else if (row.name == "crawl") {
      // The crawl tasks, in the store "crawl" under the actors' data folder;
      // each running task has an engine driving a hidden browser window.
      spec.Factory = [] { return crawl::NewActor(); };
    } else if (row.name == "oracle") {
      // The problems every component reports, in the store "oracle" under
      // the actors' data folder; crash logs from the data folder's "logs".
      spec.Factory = oracle::NewActor;
    } else if (row.name == "pluginhost") {
      // The native plug-ins: their descriptors, handlers and persisted
      // loads, in the store "pluginhost" under the actors' data folder.
      spec.Factory = pluginhost::NewActor;
    } else if (row.name == "filesystem") {
      // The user's folders under the mounted projects' roots.
      spec.Factory = filesystem::NewActor;
    } else if (row.name == "shell") {
      // Commands and terminals on this machine.
      spec.Factory = shell::NewActor;
    } else if (row.name == "media") {
      // The media accounts and bindings, in the store "media" under the
      // actors' data folder.
      spec.Factory = media::NewActor;
    } else if (row.name == "voice") {
      // The speech accounts, in the store "voice" under the actors' data
      // folder; recognition and synthesis through their providers.
      spec.Factory = voice::NewActor;
    } else if (row.name == "websearch") {
      // The search accounts, in the store "websearch" under the actors'
      // data folder; searches, page text and downloads.
      spec.Factory = websearch::NewActor;
    } else if (row.name == "dbmanager") {
      // The data-store connection profiles, in the store "dbmanager" under
      // the actors' data folder, their secrets sealed; the storage layer's
      // credential resolver.
      spec.Factory = dbmanager::NewActor;
    } else if (row.name == "dbclient") {
      // Browsing and guarded reads of the saved data stores, over pooled
      // connections; nothing of it is stored.
      spec.Factory = dbclient::NewActor;
    } else if (row.name == "computeruse") {
      // The desktop of this machine for agents, over the X11 backend; its
      // recognition settings in the store "computeruse".
      spec.Factory = computeruse::NewActor;
    } else if (row.name == "glassinteract") {
      // The glasses link: the one live glasses session, in the store
      // "glassinteract" under the actors' data folder.
      spec.Factory = []() -> wa::ActorPtr {
        return std::make_shared<glassinteract::Actor>(glassinteract::OptionsFromConfig());
      };
    } else if (row.name == "sshmanager") {
      // The saved SSH hosts, their folders, command snippets and history,
      // in the store "sshmanager" under the actors' data folder.
      spec.Factory = []() -> wa::ActorPtr {
        return std::make_shared<sshmanager::Actor>(sshmanager::OptionsFromConfig());
      };
    } else if (row.name == "im") {
      // The chat bot accounts and their mounted agents, in the store "im"
      // under the actors' data folder, their tokens sealed.
      spec.Factory = im::NewActor;
    } else if (row.name == "cloudaccount") {
      // The linked cloud account and its renewed tokens, in the store
      // "cloudaccount" under the actors' data folder, the tokens sealed;
      // the client of the cloud content store.
      spec.Factory = cloudaccount::NewActor;
    } else if (row.name == "storeclient") {
      // The plug-in store's settings, in the store "storeclient" under the
      // actors' data folder, its download token sealed.
      spec.Factory = storeclient::NewActor;
    } else if (row.persistent) {
      spec.Factory = [name = spec.Name]() -> wa::ActorPtr { return std::make_shared<PersistentPlaceholder>(name); };
    } else {
      spec.Factory = [name = spec.Name]() -> wa::ActorPtr { return std::make_shared<Placeholder>(name); };
    }
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<ChildSpec> Default() { return DefaultSet(false); }

}  // namespace quillnest::actorset
