// The fixed table of system actors and their factories.
#include "pkg/runtime/actorset/actorset.h"

#include <array>
#include <memory>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/scheduler/scheduler.h"
#include "pkg/actor/shell/shell.h"
#include "pkg/actor/user/user.h"
#include "pkg/actor/workspace/workspace.h"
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
    {"cloudaccount", true, false, {"user"}},
    {"filesystem", false, false, {"cloudaccount"}},
    {"lspserver", false, false, {"filesystem"}},
    {"aimanager", true, false, {"filesystem"}},
    {"aistats", true, false, {"aimanager"}},
    {"appmanager", true, true, {"aistats"}},
    {"workbench", true, false, {"workspace", "appmanager"}},
    {"browsermanager", true, true, {"appmanager"}},
    {"storeclient", true, true, {"appmanager", "cloudaccount"}},
    {"cookiebridge", true, false, {"browsermanager"}},
    {"crawl", true, false, {"browsermanager"}},
    {"oracle", false, true, {"crawl"}},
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
          return project::NewActor(path, workspace_cards)();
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
    } else if (row.name == "scheduler") {
      // The schedules of every scheduled card, in the store "scheduler"
      // under the actors' data folder, on the runtime's clock.
      spec.Factory = []() -> wa::ActorPtr { return std::make_shared<scheduler::Actor>(scheduler::OptionsFromConfig()); };
    } else if (row.name == "shell") {
      // Commands and terminals on this machine.
      spec.Factory = shell::NewActor;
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
