// What the workspace's test programs share: a container running the real
// workspace on a temporary store, a store that counts its writes, and the
// peer that reaches the actor's internals.
#pragma once

#include "pkg/actor/workspace/workspace.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/registry/registry_wing.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/scaffold/app_scaffold.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/logging/streamer.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/handler_table.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/internal/cell/event_bus.h"
#include "wendrel/schema/manifest.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::workspace {

// Reaches the actor's internals that no call of this package reaches yet.
class ActorTestPeer {
 public:
  static void AddHandler(Actor& a, std::string id, wendrel::actor::Handler h) {
    a.extra_handlers_.insert_or_assign(std::move(id), std::move(h));
  }
  static wendrel::actor::ContextPtr Ctx(Actor& a) { return a.lifecycle_ctx_; }
  static Status Save(Actor& a) { return a.Save(); }
  static void SaveOrLog(Actor& a) { a.SaveOrLog(); }
  static Status SaveAgentRegistry(Actor& a) { return a.SaveAgentRegistry(); }
  static Status SaveMountsCard(Actor& a) { return a.SaveMountsCard(); }
  static Status SaveKinds(Actor& a) { return a.SaveAgentKindConfigsCard(); }
  static Status SaveUI(Actor& a) {
    std::unique_lock lk(a.mu_);
    return a.SaveUICardLocked();
  }
  static Status SaveDeletion(Actor& a) { return a.SaveDeletionRetryCard(); }
  static Status SaveClones(Actor& a) { return a.SaveCloneState(); }
  static Status SetPref(Actor& a, const std::string& key, const std::string& value) {
    std::unique_lock lk(a.mu_);
    if (value.empty()) {
      a.account_prefs_.Preferences.erase(key);
    } else {
      a.account_prefs_.Preferences[key] = value;
    }
    return a.SaveAccountPrefsCardLocked();
  }
  static void SetPrefOnly(Actor& a, const std::string& key, const std::string& value) {
    std::unique_lock lk(a.mu_);
    a.account_prefs_.Preferences[key] = value;
  }
  static void ScheduleStateFlush(Actor& a, const wendrel::actor::PureContextPtr& c) { a.ScheduleStateFlush(c); }
  static void EmitMounts(Actor& a) { a.EmitMounts(a.lifecycle_ctx_); }
  static domain::WorkspaceUIModel UI(Actor& a) {
    std::shared_lock lk(a.mu_);
    return a.ui_;
  }
  static std::vector<domain::ProjectRef> Mounts(Actor& a) {
    std::shared_lock lk(a.mount_mu_);
    return a.mounts_;
  }
  static std::vector<domain::AgentKindConfig> Kinds(Actor& a) { return a.KindConfigsSnapshot(); }
  static bool ScatterSweepScheduled(Actor& a) {
    std::shared_lock lk(a.scatter_mu_);
    return a.scatter_sweep_scheduled_;
  }
  static std::vector<domain::AgentRef> Agents(Actor& a) { return a.AgentRegistrySnapshot(); }
  static void SetKinds(Actor& a, std::vector<domain::AgentKindConfig> kinds) {
    std::unique_lock lk(a.kind_configs_mu_);
    a.kind_configs_ = std::move(kinds);
  }
  static std::pair<domain::AgentRef, bool> FindAgentRef(Actor& a, std::string_view key) { return a.registry_->FindAgentRef(key); }
  static void SetMounts(Actor& a, std::vector<domain::ProjectRef> mounts) {
    std::unique_lock lk(a.mount_mu_);
    a.mounts_ = std::move(mounts);
  }
  static void SetAgents(Actor& a, std::vector<domain::AgentRef> agents) {
    std::unique_lock lk(a.agents_mu_);
    a.agents_ = std::move(agents);
  }
  static domain::WorkspaceAgentListState ListState(Actor& a) { return a.registry_->AgentListStateValue(); }
  // Whether a change left the held list state for the next reader to build.
  static bool ListStateStale(Actor& a) { return a.registry_->agent_list_snapshot_.Stale(); }
  static std::pair<domain::AgentKindConfig, bool> FindKind(Actor& a, std::string_view kind) {
    return a.kinds_->FindAgentKindConfig(kind);
  }
  static void Finalize(Actor& a, const DeletionFinalizeReq& req) { a.agents_wing_->HandleDeletionFinalize(a.lifecycle_ctx_, req); }
  static void Sweep(Actor& a) { a.agents_wing_->HandleDeletionSweep(a.lifecycle_ctx_); }
  static DeletionRetryState RetryState(Actor& a) { return a.DeletionRetrySnapshot(); }
  static void SetGeneration(Actor& a, const std::string& agent_id, std::uint64_t g) {
    std::unique_lock lk(a.deletion_mu_);
    a.deletion_generation_[agent_id] = g;
  }
  static void SetInFlight(Actor& a, const std::string& agent_id, zarvo::base::Time since) {
    std::unique_lock lk(a.deletion_mu_);
    a.deletion_in_flight_[agent_id] = true;
    a.deletion_in_flight_since_[agent_id] = since;
  }
  static bool InFlight(Actor& a, const std::string& agent_id) {
    std::shared_lock lk(a.deletion_mu_);
    auto it = a.deletion_in_flight_.find(agent_id);
    return it != a.deletion_in_flight_.end() && it->second;
  }
};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::Exists;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;
using wendrel::concurrency::testing::FakeClock;

constexpr std::string_view kWorkspaceID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSystemProjectID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kResourceStreamer = "quillnest.logging.streamer";

template <class T>
T As(const zs::Any& v) {
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else {
    json = *zarvo::transport::MarshalJSON(v);
  }
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

template <class T>
T Decode(const std::string& json) {
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// A store over the file store that counts the writes of each document, can
// run a function in the middle of one, and can refuse every write with a
// given error (a full or read-only disk) until told otherwise.
struct Counting {
  std::mutex mu;
  std::map<std::string, int> saves;                        // guarded by mu
  std::function<void(const std::string& name)> on_save;    // guarded by mu
  std::optional<zb::Error> save_error;                     // guarded by mu
  int Saves(const std::string& name) {
    std::lock_guard lk(mu);
    return saves[name];
  }
  void FailSaves(std::optional<zb::Error> err) {
    std::lock_guard lk(mu);
    save_error = std::move(err);
  }
};

// Refuses every write of the counting store for the life of the object.
class FailingSaves {
 public:
  explicit FailingSaves(std::shared_ptr<Counting> c, std::string_view text) : c_(std::move(c)) {
    c_->FailSaves(zb::Error(std::string(text)));
  }
  ~FailingSaves() { c_->FailSaves(std::nullopt); }
  FailingSaves(const FailingSaves&) = delete;
  FailingSaves& operator=(const FailingSaves&) = delete;

 private:
  std::shared_ptr<Counting> c_;
};

class CountingStore final : public persist::Persist {
 public:
  CountingStore(std::shared_ptr<persist::Persist> inner, std::shared_ptr<Counting> c)
      : inner_(std::move(inner)), c_(std::move(c)) {}
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(c_->mu);
      if (c_->save_error) return zb::Fail(*c_->save_error);
      ++c_->saves[std::string(name)];
      hook = c_->on_save;
    }
    if (hook) hook(std::string(name));
    return inner_->Save(name, value);
  }

 private:
  std::shared_ptr<persist::Persist> inner_;
  std::shared_ptr<Counting> c_;
};

std::shared_ptr<Counting> CountingBackend() {
  static const std::shared_ptr<Counting> counting = [] {
    auto c = std::make_shared<Counting>();
    persist::RegisterBackend("ws-counting", [c](const persist::PersistConfig& cfg) -> Result<std::shared_ptr<persist::Persist>> {
      persist::PersistConfig fs_cfg = cfg;
      fs_cfg.Backend = "fs";
      Result<std::shared_ptr<persist::Persist>> inner = persist::New(fs_cfg);
      if (!inner) return zb::Fail(inner.error());
      return std::shared_ptr<persist::Persist>(std::make_shared<CountingStore>(*inner, c));
    });
    return c;
  }();
  return counting;
}

// What the recording project factory was asked to build.
struct ProjectCall {
  std::string path;
  bool workspace_cards = false;
  friend bool operator==(const ProjectCall&, const ProjectCall&) = default;
};

// Lines of the workspace's log with the fields the tests read.
class Logged {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  bool Has(std::string_view needle) const {
    std::lock_guard lk(mu_);
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct BootOptions {
  std::shared_ptr<FakeClock> clock;
  // The root subscribes to "agent_list_state" (it always does to the other
  // events); false leaves the workspace with nobody listening to it.
  bool watch_list_state = true;
  bool counting = false;
  std::shared_ptr<logging::LogStreamer> streamer;
  // Handlers added to the actor's rows before it starts.
  std::map<std::string, wa::Handler> extra;
  // Each project, as it starts, calls the workspace's flush and notes the
  // outcome ("ok" or the error).
  bool projects_call_workspace = false;
  // The workspace's random source; the system's when empty.
  RandomSource random;
  // Ensure the system meta project (in "<dir>/data") and its app folders.
  bool system_project = false;
  // A service "filesystem" that records its "filesystem.sync_roots" calls.
  bool fake_filesystem = false;
  // A service "pluginhost" whose "pluginhost.list_plugins" answers this JSON
  // (counted in PluginListCalls).
  std::optional<std::string> plugins_json;
  // The code generator of native plug-in projects.
  std::shared_ptr<Codegen> codegen;
  // Runs as each project actor is built, on the spawning thread.
  std::function<void()> on_project_build;
  // Builds the project actors instead of the scripted stand-in.
  ProjectFactory project_factory;
  // Builds the global agents the workspace spawns.
  AgentFactory agent_factory;
  // The machine the shell is detected on; this host when null.
  std::shared_ptr<const util::Platform> shell_platform;
  // Runs in the root before the workspace is spawned: stand-in services.
  std::function<void(const wa::ContextPtr&)> before_workspace;
  // Further options of the container (shared resources).
  std::vector<wendrel::app::Option> app_options;
};

// The project call the workspace pushes roots with.
inline constexpr std::string_view kCallProjectSyncRoots = "project.sync_roots";

// The reply of a call as `T`, or the error text without the handler prefix.
template <class T>
zb::Result<T> ReplyAs(const wa::CallPtr& call) {
  if (!call) return zb::Fail(std::string("no call"));
  zb::Result<zs::Any> v = call->Final(wendrel::concurrency::Background());
  if (!v) {
    if (v.error().Is(zb::kEOF)) return T{};
    return zb::Fail(wt::WithoutHandlerErrorPrefix(v.error().Text()));
  }
  return As<T>(*v);
}

// Sends a call to the workspace from the calling actor's own context and
// answers its reply.
template <class Req, class Resp>
zb::Result<Resp> ForwardToWorkspace(const wa::PureContextPtr& ctx, std::string_view call_id, const Req& req) {
  wa::RefPtr ws = ctx->LookupService(kServiceName);
  if (!ws) return zb::Fail(std::string("no workspace"));
  Result<wa::CallPtr> call = ws->Invoke(ctx->Lifecycle(), call_id, req);
  if (!call) return zb::Fail(call.error());
  zb::Result<zs::Any> v = (*call)->Final(ctx->Lifecycle());
  if (!v) {
    if (v.error().Is(zb::kEOF)) return Resp{};
    return zb::Fail(v.error());
  }
  return As<Resp>(*v);
}

// Calls a scripted agent or project answers: each forwards its request to
// the workspace as the actor's own call.
inline constexpr std::string_view kCallPushStatus = "test.push_status";
inline constexpr std::string_view kCallReportLoaded = "test.report_loaded";

// A container whose root spawns the workspace (store under `dir`, fixed id,
// recording project factory) and subscribes to its events.
class BootedWorkspace {
 public:
  BootedWorkspace(const std::string& dir, BootOptions o = {}) {
    Options options;
    options.store = persist::PersistConfig{.Backend = o.counting ? "ws-counting" : "fs", .DataDir = dir,
                                           .Prefix = std::string(kStorePrefix)};
    if (o.counting) CountingBackend();
    options.boot_theme_path = dir + "/boot-theme.json";
    options.no_system_project = !o.system_project;
    options.system_project_dir = dir + "/data";
    options.codegen = o.codegen;
    options.random = o.random;
    options.agent_factory = o.agent_factory;
    options.shell_platform = o.shell_platform;
    options.project_factory = [projects = projects_, call = o.projects_call_workspace,
                               on_build = o.on_project_build,
                               real = o.project_factory](const std::string& path, bool cards) -> wa::ActorPtr {
      if (on_build) on_build();
      {
        std::lock_guard lk(projects->mu);
        projects->calls.push_back({path, cards});
      }
      if (real) return real(path, cards);
      auto p = std::make_shared<wt::ScriptedActor>("project", std::make_shared<wt::Journal>());
      p->on_start = [projects, call](const wa::ContextPtr& ctx) -> zb::Status {
        const std::string self = ctx->Self() ? ctx->Self()->ID().String() : std::string();
        // Stateful, as the project's own: pushes are handled in the order sent.
        wt::MustRegister(ctx, kCallProjectSyncRoots, [projects, self](const wa::ContextPtr&,
                                                                      domain::ProjectSyncRootsReq req) -> zb::Status {
          std::lock_guard lk(projects->mu);
          projects->syncs.emplace_back(self, std::move(req));
          return {};
        });
        if (!call) return {};
        {
          wa::RefPtr workspace = ctx->Parent();
          std::string outcome = "no parent";
          if (workspace) {
            Result<wa::CallPtr> c = workspace->Invoke(ctx->Lifecycle(), kCallFlushState, StateFlushReq{});
            if (!c || !*c) {
              outcome = "not sent";
            } else {
              zb::Result<zs::Any> v = (*c)->Final(ctx->Lifecycle());
              outcome = v || v.error().Is(zb::kEOF) ? "ok" : v.error().Text();
            }
          }
          std::lock_guard lk(projects->mu);
          projects->outcomes.push_back(outcome);
          return {};
        }
      };
      return p;
    };
    std::vector<wendrel::app::Option> opts;
    if (o.clock) opts.push_back(wendrel::app::WithClock(o.clock));
    for (const wendrel::app::Option& opt : o.app_options) opts.push_back(opt);
    if (o.streamer) {
      opts.push_back(wendrel::app::WithResource<std::shared_ptr<logging::LogStreamer>>(std::string(kResourceStreamer),
                                                                                       o.streamer));
    }
    opts.push_back(wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
          if (!message.starts_with("workspace") && !message.starts_with("wendrel/cell: ") &&
              !message.starts_with("frontend error report")) {
            return;
          }
          std::string line = fmt::format("{} {}", level, message);
          for (const char* key : {"name", "actorID", "actorId", "path", "expected", "got", "card", "project", "error", "from", "to",
                                 "severity", "component", "message", "session"}) {
            auto it = f.find(key);
            if (it != f.end() && it->second.Get<std::string>()) {
              line += fmt::format(" {}={}", key, *it->second.Get<std::string>());
            }
          }
          logged->Add(std::move(line));
        }));
    opts.push_back(wendrel::app::WithRootActor([options, holder = holder_, extra = o.extra, events = events_, watch_list = o.watch_list_state,
                                                fake_fs = o.fake_filesystem, plugins = o.plugins_json,
                                                services = services_, before = o.before_workspace] {
      auto root = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      root->on_init = [options, holder, extra, fake_fs, plugins, services,
                       before](const wa::ContextPtr& ctx) -> zb::Status {
        if (before) before(ctx);
        if (fake_fs) SpawnFakeFilesystem(ctx, services);
        if (plugins) SpawnFakePluginHost(ctx, services, *plugins);
        wa::Props p([options, holder, extra] {
          auto a = std::make_shared<Actor>(options);
          for (const auto& [id, h] : extra) ActorTestPeer::AddHandler(*a, id, h);
          std::lock_guard lk(holder->mu);
          holder->actor = a;
          return a;
        });
        Result<wa::RefPtr> made = ctx->Spawn(p.WithID(*wendrel::id::Parse(kWorkspaceID)).WithPlanner(), "workspace");
        holder->spawn_error = made ? std::string() : made.error().Text();
        return {};
      };
      root->on_start = [events, watch_list](const wa::ContextPtr& ctx) -> zb::Status {
        for (std::string_view kind : {kEventMounts, kEventLog, kEventAgentListState, kEventAgentsChanged}) {
          if (kind == kEventAgentListState && !watch_list) continue;
          auto sub = ctx->SubscribeEventKind(kind, [events](const wa::EventEnvelope& e) { events->Add(e); });
          if (!sub) return zb::Fail(sub.error());
        }
        return {};
      };
      return root;
    }));
    booted_ = std::make_unique<wt::Booted>(std::move(opts));
  }

  Actor& actor() {
    std::lock_guard lk(holder_->mu);
    return *holder_->actor;
  }
  bool Started() { return holder_->spawn_error.empty() && app()->LookupService(kServiceName) != nullptr; }
  const std::string& SpawnError() const { return holder_->spawn_error; }
  std::shared_ptr<wendrel::app::App> app() const { return booted_->app; }
  std::vector<std::string> ProjectOutcomes() const {
    std::lock_guard lk(projects_->mu);
    return projects_->outcomes;
  }
  std::vector<ProjectCall> Projects() const {
    std::lock_guard lk(projects_->mu);
    return projects_->calls;
  }
  const Logged& logged() const { return *logged_; }
  // What the project actors were sent by "project.sync_roots" (actor id,
  // request), and the file service by "filesystem.sync_roots".
  std::vector<std::pair<std::string, domain::ProjectSyncRootsReq>> ProjectSyncs() const {
    std::lock_guard lk(projects_->mu);
    return projects_->syncs;
  }
  std::vector<domain::FileSystemSyncRootsReq> FilesystemSyncs() const {
    std::lock_guard lk(services_->mu);
    return services_->fs_syncs;
  }
  int PluginListCalls() const {
    std::lock_guard lk(services_->mu);
    return services_->plugin_lists;
  }
  std::vector<wa::EventEnvelope> Events(std::string_view kind) const { return events_->Of(kind); }
  // Stops the container, which stops the workspace (its final save).
  void Stop() { booted_.reset(); }

  // A call to the workspace from outside the tree, with a caller role when
  // one is given.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = {}) {
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
    return ReplyAs<T>(app()->InvokeAsCaller(nullptr, app()->LookupService(kServiceName), call_id, payload, headers));
  }

  // Starts a scripted actor under the workspace with a fixed id, standing
  // in for an agent or a project: it answers kCallPushStatus and
  // kCallReportLoaded by making the call to the workspace itself.
  wa::RefPtr SpawnPeer(std::string_view actor_id) {
    auto setup = [](wa::testing::ScriptedActor& a) {
      a.on_start = [](const wa::ContextPtr& ctx) -> zb::Status {
        wt::MustRegister(ctx, kCallPushStatus,
                         [](const wa::PureContextPtr& c, domain::WorkspaceAgentStatusUpdateReq req) {
                           return ForwardToWorkspace<domain::WorkspaceAgentStatusUpdateReq,
                                                     domain::WorkspaceAgentListState>(
                               c, "workspace.agent_status_update", req);
                         });
        wt::MustRegister(ctx, kCallReportLoaded, [](const wa::PureContextPtr& c, domain::WorkspaceAgentLoadedReq req) {
          return ForwardToWorkspace<domain::WorkspaceAgentLoadedReq, domain::WorkspaceAgentLoadedResp>(
              c, "workspace.agent_loaded", req);
        });
        return {};
      };
    };
    wa::Props props = wt::Scripted(std::string(actor_id), std::make_shared<wt::Journal>(), setup)
                          .WithID(*wendrel::id::Parse(actor_id));
    Result<wa::RefPtr> ref = ActorTestPeer::Ctx(actor())->Spawn(props, fmt::format("peer-{}", actor_id));
    EXPECT_TRUE(ref) << ref.error().Text();
    if (!ref) return nullptr;
    // Its calls are registered as it starts.
    EXPECT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = app()->HandlerTableFor(*ref);
      return table && table->Desc(kCallReportLoaded).has_value();
    }));
    return *ref;
  }

  // What a peer's call answered.
  template <class T>
  zb::Result<T> Through(const wa::RefPtr& peer, std::string_view call_id, const zs::Any& payload) {
    return ReplyAs<T>(app()->InvokeAsCaller(nullptr, peer, call_id, payload));
  }

 private:
  struct Holder {
    std::mutex mu;
    std::shared_ptr<Actor> actor;
    std::string spawn_error;
  };
  struct ProjectLog {
    mutable std::mutex mu;
    std::vector<ProjectCall> calls;
    std::vector<std::string> outcomes;
    std::vector<std::pair<std::string, domain::ProjectSyncRootsReq>> syncs;
  };
  struct ServiceLog {
    mutable std::mutex mu;
    std::vector<domain::FileSystemSyncRootsReq> fs_syncs;
    int plugin_lists = 0;
  };
  static void SpawnFakeFilesystem(const wa::ContextPtr& ctx, const std::shared_ptr<ServiceLog>& log) {
    auto setup = [log](wa::testing::ScriptedActor& a) {
      a.on_start = [log](const wa::ContextPtr& c) -> zb::Status {
        // Stateful, as the service's own: pushes are handled in the order sent.
        wt::MustRegister(c, "filesystem.sync_roots",
                         [log](const wa::ContextPtr&, domain::FileSystemSyncRootsReq req) -> zb::Status {
                           std::lock_guard lk(log->mu);
                           log->fs_syncs.push_back(std::move(req));
                           return {};
                         });
        return c->RegisterDomain("filesystem").Expose();
      };
    };
    Result<wa::RefPtr> made = ctx->Spawn(wt::Scripted("filesystem", std::make_shared<wt::Journal>(), setup), "filesystem");
    EXPECT_TRUE(made) << made.error().Text();
  }
  static void SpawnFakePluginHost(const wa::ContextPtr& ctx, const std::shared_ptr<ServiceLog>& log,
                                  std::string json) {
    auto setup = [log, json](wa::testing::ScriptedActor& a) {
      a.on_start = [log, json](const wa::ContextPtr& c) -> zb::Status {
        wt::MustRegister(c, "pluginhost.list_plugins", [log, json](const wa::PureContextPtr&) -> zs::Any {
          {
            std::lock_guard lk(log->mu);
            ++log->plugin_lists;
          }
          return zs::Any(zs::Bytes(json));
        });
        return c->RegisterDomain("pluginhost").Expose();
      };
    };
    Result<wa::RefPtr> made = ctx->Spawn(wt::Scripted("pluginhost", std::make_shared<wt::Journal>(), setup), "pluginhost");
    EXPECT_TRUE(made) << made.error().Text();
  }
  struct EventLog {
    mutable std::mutex mu;
    std::vector<wa::EventEnvelope> list;
    void Add(const wa::EventEnvelope& e) {
      std::lock_guard lk(mu);
      list.push_back(e);
    }
    std::vector<wa::EventEnvelope> Of(std::string_view kind) const {
      std::lock_guard lk(mu);
      std::vector<wa::EventEnvelope> out;
      for (const auto& e : list) {
        if (e.Kind == kind) out.push_back(e);
      }
      return out;
    }
  };
  std::shared_ptr<Holder> holder_ = std::make_shared<Holder>();
  std::shared_ptr<ProjectLog> projects_ = std::make_shared<ProjectLog>();
  std::shared_ptr<ServiceLog> services_ = std::make_shared<ServiceLog>();
  std::shared_ptr<Logged> logged_ = std::make_shared<Logged>();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<wt::Booted> booted_;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  std::string Doc(std::string_view suffix) const {
    return fmt::format("{}/{}/{}/{}.json", dir_.path(), kStorePrefix, kWorkspaceID, suffix);
  }
  std::string OldDoc(std::string_view suffix) const {
    return fmt::format("{}/{}/{}.{}.json", dir_.path(), kStorePrefix, kWorkspaceID, suffix);
  }
  std::string ThemePath() const { return dir_.path() + "/boot-theme.json"; }

  TempDir dir_;
};

}  // namespace
}  // namespace quillnest::workspace
