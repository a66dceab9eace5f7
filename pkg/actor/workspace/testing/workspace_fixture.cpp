#include "pkg/actor/workspace/testing/workspace_fixture.h"

namespace quillnest::workspace::testing {

namespace {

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

}  // namespace

std::shared_ptr<Counting> CountingBackend() {
  static const std::shared_ptr<Counting> counting = [] {
    auto c = std::make_shared<Counting>();
    persist::RegisterBackend("ws-counting",
                             [c](const persist::PersistConfig& cfg) -> Result<std::shared_ptr<persist::Persist>> {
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

void Logged::Add(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

bool Logged::Has(std::string_view needle) const {
  std::lock_guard lk(mu_);
  for (const std::string& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string Logged::All() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

struct BootedWorkspace::Holder {
  std::mutex mu;
  std::shared_ptr<Actor> actor;
  std::string spawn_error;
};
struct BootedWorkspace::ProjectLog {
  mutable std::mutex mu;
  std::vector<ProjectCall> calls;
  std::vector<std::string> outcomes;
  std::vector<std::pair<std::string, domain::ProjectSyncRootsReq>> syncs;
};
struct BootedWorkspace::ServiceLog {
  mutable std::mutex mu;
  std::vector<domain::FileSystemSyncRootsReq> fs_syncs;
  int plugin_lists = 0;
};
struct BootedWorkspace::EventLog {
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

BootedWorkspace::BootedWorkspace(const std::string& dir, BootOptions o)
    : holder_(std::make_shared<Holder>()),
      projects_(std::make_shared<ProjectLog>()),
      services_(std::make_shared<ServiceLog>()),
      logged_(std::make_shared<Logged>()),
      events_(std::make_shared<EventLog>()) {
  Options options;
  options.store = persist::PersistConfig{
      .Backend = o.counting ? "ws-counting" : "fs", .DataDir = dir, .Prefix = std::string(kStorePrefix)};
  if (o.counting) CountingBackend();
  options.boot_theme_path = dir + "/boot-theme.json";
  options.no_system_project = !o.system_project;
  options.system_project_dir = dir + "/data";
  options.codegen = o.codegen;
  options.random = o.random;
  options.agent_factory = o.agent_factory;
  options.shell_platform = o.shell_platform;
  options.project_factory = [projects = projects_, call = o.projects_call_workspace, on_build = o.on_project_build,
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
      wt::MustRegister(ctx, kCallProjectSyncRoots,
                       [projects, self](const wa::ContextPtr&, domain::ProjectSyncRootsReq req) -> zb::Status {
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
    opts.push_back(
        wendrel::app::WithResource<std::shared_ptr<logging::LogStreamer>>(std::string(kResourceStreamer), o.streamer));
  }
  opts.push_back(wendrel::app::WithLogHook(
      [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
        if (!message.starts_with("workspace") && !message.starts_with("wendrel/cell: ") &&
            !message.starts_with("frontend error report")) {
          return;
        }
        std::string line = fmt::format("{} {}", level, message);
        for (const char* key : {"name", "actorID", "actorId", "path", "expected", "got", "card", "project", "error",
                                "from", "to", "severity", "component", "message", "session"}) {
          auto it = f.find(key);
          if (it != f.end() && it->second.Get<std::string>()) {
            line += fmt::format(" {}={}", key, *it->second.Get<std::string>());
          }
        }
        logged->Add(std::move(line));
      }));
  opts.push_back(wendrel::app::WithRootActor(
      [options, holder = holder_, extra = o.extra, events = events_, watch_list = o.watch_list_state,
       fake_fs = o.fake_filesystem, plugins = o.plugins_json, services = services_, before = o.before_workspace] {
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

BootedWorkspace::~BootedWorkspace() = default;

Actor& BootedWorkspace::actor() {
  std::lock_guard lk(holder_->mu);
  return *holder_->actor;
}

bool BootedWorkspace::Started() {
  return holder_->spawn_error.empty() && app()->LookupService(kServiceName) != nullptr;
}

const std::string& BootedWorkspace::SpawnError() const { return holder_->spawn_error; }

std::shared_ptr<wendrel::app::App> BootedWorkspace::app() const { return booted_->app; }

std::vector<std::string> BootedWorkspace::ProjectOutcomes() const {
  std::lock_guard lk(projects_->mu);
  return projects_->outcomes;
}

std::vector<ProjectCall> BootedWorkspace::Projects() const {
  std::lock_guard lk(projects_->mu);
  return projects_->calls;
}

std::vector<std::pair<std::string, domain::ProjectSyncRootsReq>> BootedWorkspace::ProjectSyncs() const {
  std::lock_guard lk(projects_->mu);
  return projects_->syncs;
}

std::vector<domain::FileSystemSyncRootsReq> BootedWorkspace::FilesystemSyncs() const {
  std::lock_guard lk(services_->mu);
  return services_->fs_syncs;
}

int BootedWorkspace::PluginListCalls() const {
  std::lock_guard lk(services_->mu);
  return services_->plugin_lists;
}

std::vector<wa::EventEnvelope> BootedWorkspace::Events(std::string_view kind) const { return events_->Of(kind); }

void BootedWorkspace::Stop() { booted_.reset(); }

wa::CallPtr BootedWorkspace::Invoke(std::string_view call_id, const zs::Any& payload, std::string_view role) {
  std::vector<wendrel::message::Headers> headers;
  if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
  return app()->InvokeAsCaller(nullptr, app()->LookupService(kServiceName), call_id, payload, headers);
}

wa::CallPtr BootedWorkspace::InvokePeer(const wa::RefPtr& peer, std::string_view call_id, const zs::Any& payload) {
  return app()->InvokeAsCaller(nullptr, peer, call_id, payload);
}

wa::RefPtr BootedWorkspace::SpawnPeer(std::string_view actor_id) {
  auto setup = [](wa::testing::ScriptedActor& a) {
    a.on_start = [](const wa::ContextPtr& ctx) -> zb::Status {
      wt::MustRegister(
          ctx, kCallPushStatus, [](const wa::PureContextPtr& c, domain::WorkspaceAgentStatusUpdateReq req) {
            return ForwardToWorkspace<domain::WorkspaceAgentStatusUpdateReq, domain::WorkspaceAgentListState>(
                c, "workspace.agent_status_update", req);
          });
      wt::MustRegister(ctx, kCallReportLoaded, [](const wa::PureContextPtr& c, domain::WorkspaceAgentLoadedReq req) {
        return ForwardToWorkspace<domain::WorkspaceAgentLoadedReq, domain::WorkspaceAgentLoadedResp>(
            c, "workspace.agent_loaded", req);
      });
      return {};
    };
  };
  wa::Props props =
      wt::Scripted(std::string(actor_id), std::make_shared<wt::Journal>(), setup).WithID(*wendrel::id::Parse(actor_id));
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

void BootedWorkspace::SpawnFakeFilesystem(const wa::ContextPtr& ctx, const std::shared_ptr<ServiceLog>& log) {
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
  Result<wa::RefPtr> made =
      ctx->Spawn(wt::Scripted("filesystem", std::make_shared<wt::Journal>(), setup), "filesystem");
  EXPECT_TRUE(made) << made.error().Text();
}
void BootedWorkspace::SpawnFakePluginHost(const wa::ContextPtr& ctx, const std::shared_ptr<ServiceLog>& log,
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
  Result<wa::RefPtr> made =
      ctx->Spawn(wt::Scripted("pluginhost", std::make_shared<wt::Journal>(), setup), "pluginhost");
  EXPECT_TRUE(made) << made.error().Text();
}

}  // namespace quillnest::workspace::testing
