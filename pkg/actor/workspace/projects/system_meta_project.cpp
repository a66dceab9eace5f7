// The system meta project: finding, promoting or creating it at start, the
// app-tier folders made beside it, and the system tree that shows the apps
// (installed plug-ins, native and script app projects) to the page.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "pkg/actor/workspace/projects/projects.h"
#include "pkg/actor/workspace/projects/projects_wing.h"

#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/util/path.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServicePluginHost = "pluginhost";
constexpr std::string_view kCallListPlugins = "pluginhost.list_plugins";
// This one limit covers the invoke and the wait for its answer together, since both run under the
// same context.
constexpr auto kPluginListTimeout = std::chrono::seconds(5);
// A tree is served while it is less than 5 s old; at exactly 5 s it is built again.
constexpr auto kSystemTreeTTL = std::chrono::seconds(5);

// The names the system meta project had before it was named "workspace".
constexpr std::array<std::string_view, 2> kOldSystemNames{"systemplugins", "system-plugins"};

// What the system tree reads of an installed plug-in.
struct PluginDescriptor {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Status;
};
// Each field is read from its own JSON key; note that the field ID takes the key "Id", not "ID".
ZARVO_RECORD(PluginDescriptor, "workspace", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
             ZARVO_FIELD(Name, "Name", R"(json:"Name")"), ZARVO_FIELD(Version, "Version", R"(json:"Version")"),
             ZARVO_FIELD(Status, "Status", R"(json:"Status")"));

}  // namespace

// Tries three ways in turn and stops at the first that applies: a record already flagged System, a
// record that matches by path or former name, a newly spawned project. The records are copied out
// of the read view, so the logging, saving and spawning below run without the registry's lock.
void ProjectsWing::EnsureSystemMetaProject(const wa::ContextPtr& ctx) {
  const wa::LoggerPtr log = ctx->Logger();
  const std::string dir = settings_.system_project_dir;
  if (dir.empty()) return;
  const std::string norm = util::NormalizePath(dir);
  const std::string name(kSystemProjectName);

  std::optional<domain::ProjectRef> system;
  std::optional<domain::ProjectRef> candidate;
  // A flagged record wins wherever it stands in the list. Only without one does the second loop
  // run, and there list order decides: a record with an old name ahead of one with the right path
  // is the one taken.
  core_.ReadMounts([&](const std::vector<domain::ProjectRef>& mounts) {
    for (const domain::ProjectRef& p : mounts) {
      if (p.System) {
        system = p;
        break;
      }
    }
    if (!system) {
      for (const domain::ProjectRef& p : mounts) {
        if (util::NormalizePath(p.Path) == norm ||
            std::find(kOldSystemNames.begin(), kOldSystemNames.end(), p.Name) != kOldSystemNames.end()) {
          candidate = p;
          break;
        }
      }
    }
  });
  // Records are found again by actor id and name under the write lock: a
  // first-batch call may have changed the list meanwhile.
  auto change = [&](const domain::ProjectRef& was, const std::function<void(domain::ProjectRef&)>& fn) {
    // A record that was removed or renamed since the copy was taken matches nothing here, and the
    // edit then leaves the list as it is.
    core_.EditMounts([&](std::vector<domain::ProjectRef>& mounts) {
      for (domain::ProjectRef& p : mounts) {
        if (p.ActorID == was.ActorID && p.Name == was.Name) {
          fn(p);
          return;
        }
      }
    });
  };

  if (system) {
    bool renamed = false;
    if (system->Name != name) {
      if (FindMountByName(name, system->ActorID)) {
        log->Error("workspace: cannot rename system meta project; name already used",
                   {"from", system->Name, "to", name});
      } else {
        change(*system, [&](domain::ProjectRef& p) { p.Name = name; });
        log->Info("workspace: renaming system meta project", {"from", system->Name, "to", name});
        renamed = true;
      }
    }
    // A differing path is only reported: the record keeps the folder it has.
    if (util::NormalizePath(system->Path) != norm) {
      log->Warn("workspace: system meta project path mismatch", {"expected", norm, "got", system->Path});
    }
    // A start that finds the record already named correctly writes and emits nothing.
    if (renamed) {
      sources_.SaveAll();
      sources_.EmitMounts(ctx);
    }
    return;
  }

  if (candidate) {
    // The lookup leaves out the candidate itself, and is skipped when the candidate already bears
    // the name.
    const bool taken = candidate->Name != name && FindMountByName(name, candidate->ActorID);
    change(*candidate, [&](domain::ProjectRef& p) {
      // The flag is set even when the name is taken. The next start then finds this record by its
      // flag and tries the rename again in the branch above.
      p.System = true;
      if (!taken) p.Name = name;
    });
    if (taken) {
      log->Error("workspace: cannot rename promoted system meta project; name already used",
                 {"from", candidate->Name, "to", name});
    }
    // The candidate is the copy from before the edit, so its Name is still the old one here.
    log->Info("workspace: promoted existing mount to system meta project",
              {"from", candidate->Name, "name", taken ? candidate->Name : name, "path", candidate->Path});
    sources_.SaveAll();
    sources_.EmitMounts(ctx);
    return;
  }

  std::error_code ec;
  // A folder that already exists is no error, and the overload with an error code reports a
  // failure instead of throwing.
  fs::create_directories(dir, ec);
  if (ec) {
    log->Error("workspace: create system meta project dir failed", {"path", dir, "error", ec.message()});
    return;
  }
  // Asked before the spawn, so that a refusal leaves no actor behind to be destroyed.
  if (FindMountByName(name, {})) {
    log->Error("workspace: system meta project name already used by a user project", {"name", name});
    return;
  }
  // The actor gets the folder as configured, while the record below keeps the normalized path.
  Result<wa::RefPtr> actor = SpawnProject(ctx, name, dir, true);
  if (!actor) {
    log->Error("workspace: spawn system meta project failed", {"path", dir, "error", actor.error().Text()});
    return;
  }
  domain::ProjectRef ref;
  ref.Name = name;
  ref.Path = norm;
  ref.Root = true;
  ref.System = true;
  ref.ActorID = (*actor)->ID().String();
  core_.EditMounts([&](std::vector<domain::ProjectRef>& mounts) { mounts.push_back(ref); });
  sources_.SaveAll();
  sources_.EmitMounts(ctx);
  log->Info("workspace: ensured system meta project", {"name", name, "path", dir, "actorId", ref.ActorID});
}

void ProjectsWing::EnsureAppDirs(const wa::ContextPtr& ctx) {
  if (settings_.system_project_dir.empty()) return;
  // Only the installed plug-ins' folder is made at start.
  const fs::path dir = fs::path(settings_.system_project_dir) / std::string(kAppKindApp);
  std::error_code ec;
  // A failure is logged and the start goes on.
  fs::create_directories(dir, ec);
  if (ec) ctx->Logger()->Error("workspace: create app dir failed", {"path", dir.string(), "error", ec.message()});
}

// The system tree ------------------------------------------------------------------

domain::SystemTreeResp ProjectsWing::HandleSystemTree(const wa::PureContextPtr& ctx) {
  // Taken before the build and stored as its time, so the wait for the plug-in host counts towards
  // the tree's age: after a build of 4 s the tree is served for about 1 s more.
  const zb::Time now = ctx->Clock()->Now();
  std::shared_ptr<const SystemTreeCache> cached;
  {
    std::lock_guard lk(system_tree_mu_);
    cached = system_tree_cache_;
  }
  // The cached tree is const and replaced whole, so this copied pointer can be read after the lock
  // is released.
  if (cached && now.Sub(cached->built) < kSystemTreeTTL) return cached->tree;
  // Built with no lock held: it asks the plug-in host. Two calls that find
  // the cache stale may both build; the last store wins.
  domain::SystemTreeResp tree = BuildSystemTree(ctx);
  auto fresh = std::make_shared<const SystemTreeCache>(SystemTreeCache{now, tree});
  {
    std::lock_guard lk(system_tree_mu_);
    system_tree_cache_ = std::move(fresh);
  }
  return tree;
}

domain::SystemTreeResp ProjectsWing::BuildSystemTree(const wa::PureContextPtr& ctx) {
  domain::SystemTreeResp out;
  // A failed query gives an empty list too, so the "app" group is then left out just as when
  // nothing is installed.
  if (std::vector<domain::SystemTreeNode> plugins = QueryInstalledPlugins(ctx); !plugins.empty()) {
    domain::SystemTreeNode app;
    app.ID = "app";
    app.Name = "app";
    app.Kind = "app-dir";
    app.Children = std::move(plugins);
    out.Nodes.push_back(std::move(app));
  }
  const std::vector<domain::ProjectRef> mounts = MountsSnapshot();
  for (std::string_view kind : {kAppKindDevApp, kAppKindZarvoApp}) {
    domain::SystemTreeNode group;
    group.ID = std::string(kind);
    group.Name = std::string(kind);
    group.Kind = std::string(kind) + "-dir";
    for (const domain::ProjectRef& p : mounts) {
      // A project of neither kind appears in no group, and a group without projects is dropped
      // below.
      if (p.AppKind != kind) continue;
      domain::SystemTreeNode node;
      node.ID = std::string(kind) + ":" + p.Name;
      node.Name = p.Name;
      node.Kind = std::string(kind);
      node.Path = p.Path;
      group.Children.push_back(std::move(node));
    }
    if (!group.Children.empty()) out.Nodes.push_back(std::move(group));
  }
  return out;
}

// Every failure on the way ends in an empty list without a log line, so the tree still shows the
// projects when the plug-in host is absent, slow or answers badly.
std::vector<domain::SystemTreeNode> ProjectsWing::QueryInstalledPlugins(const wa::PureContextPtr& ctx) {
  std::vector<domain::SystemTreeNode> out;
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return out;
  auto [limited, cancel] = wendrel::concurrency::WithTimeout(ctx->Lifecycle(), kPluginListTimeout);
  struct Release {
    wendrel::concurrency::CancelFunc cancel;
    // Runs on each return below, so the timeout's context is released whichever way the query
    // ends.
    ~Release() { cancel(); }
  } release{cancel};
  Result<wa::CallPtr> call = host->Invoke(limited, kCallListPlugins, zarvo::schema::Any());
  if (!call || !*call) return out;
  Result<zarvo::schema::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  if (!reply || reply->IsNil()) return out;
  std::string json;
  // An answer of raw bytes is taken as JSON text already; another value is turned into JSON first,
  // so both go through the one decoding below.
  if (const zarvo::schema::Bytes* b = reply->Get<zarvo::schema::Bytes>()) {
    json = b->str();
  } else if (Result<std::string> j = zarvo::transport::MarshalJSON(*reply)) {
    json = *j;
  } else {
    return out;
  }
  std::vector<PluginDescriptor> plugins;
  // One undecodable answer drops the whole list; no partly filled list is shown.
  if (!zarvo::transport::UnmarshalJSON(json, plugins)) return out;
  const std::string path = util::NormalizePath(settings_.system_project_dir);
  for (const PluginDescriptor& d : plugins) {
    domain::SystemTreeNode node;
    node.ID = "plugin:" + d.ID;
    node.Name = d.Name;
    node.Kind = "installed-plugin";
    node.Status = d.Status;
    // The path is the system meta project's folder, the same for every plug-in, not a folder of
    // its own.
    node.Extra = {{"version", d.Version}, {"path", path}};
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace quillnest::workspace
