// What the workspace's test programs share: a container running the real
// workspace on a temporary store, a store that counts its writes, and the
// peer that reaches the actor's internals. The container's boot, its stand-in
// services and the counting store are compiled once, in this library; a test
// unit compiles only the declarations and the calls it makes.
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
  static wendrel::actor::ContextPtr Ctx(Actor& a) { return a.core_.lifecycle_ctx; }
  static Status Save(Actor& a) { return a.cards_->Save(); }
  static Status SaveChanged(Actor& a) { return a.cards_->SaveState(SavedDocs::Write::kIfChanged); }
  static void SaveOrLog(Actor& a) { a.cards_->SaveOrLog(); }
  static Status SaveAgentRegistry(Actor& a) { return a.cards_->SaveAgentRegistry(); }
  static Status SaveMountsCard(Actor& a) { return a.cards_->SaveMountsCard(); }
  static Status SaveKinds(Actor& a) { return a.cards_->SaveAgentKindConfigsCard(); }
  static Status SaveUI(Actor& a) { return a.cards_->SaveUICard(); }
  static Status SaveDeletion(Actor& a) { return a.cards_->SaveDeletionRetryCard(); }
  static Status SaveClones(Actor& a) { return a.cards_->SaveCloneState(); }
  static Status SetPref(Actor& a, const std::string& key, const std::string& value) {
    a.core_.ChangePrefs([&](domain::AccountPreferencesSnapshot& p) {
      if (value.empty()) {
        p.Preferences.erase(key);
      } else {
        p.Preferences[key] = value;
      }
    });
    return a.cards_->SaveAccountPrefsCard();
  }
  static void SetPrefOnly(Actor& a, const std::string& key, const std::string& value) {
    a.core_.ChangePrefs([&](domain::AccountPreferencesSnapshot& p) { p.Preferences[key] = value; });
  }
  static void ScheduleStateFlush(Actor& a, const wendrel::actor::PureContextPtr& c) { a.cards_->ScheduleStateFlush(c); }
  static void EmitMounts(Actor& a) { a.cards_->EmitMounts(a.core_.lifecycle_ctx); }
  static domain::WorkspaceUIModel UI(Actor& a) { return a.core_.UI(); }
  static std::vector<domain::ProjectRef> Mounts(Actor& a) { return a.core_.MountsInOrder(); }
  static std::vector<domain::AgentKindConfig> Kinds(Actor& a) { return a.core_.KindConfigsSnapshot(); }
  static bool ScatterSweepScheduled(Actor& a) { return a.core_.ScatterSweepScheduled(); }
  static std::vector<domain::AgentRef> Agents(Actor& a) { return a.core_.AgentRegistrySnapshot(); }
  // The "Agents" component's change counter.
  static std::uint64_t AgentWrites(Actor& a) { return a.core_.AgentWrites(); }
  static void SetKinds(Actor& a, std::vector<domain::AgentKindConfig> kinds) {
    a.core_.ReplaceKindConfigs(std::move(kinds));
  }
  static std::pair<domain::AgentRef, bool> FindAgentRef(Actor& a, std::string_view key) {
    return a.registry_->FindAgentRef(key);
  }
  static void SetMounts(Actor& a, std::vector<domain::ProjectRef> mounts) { a.core_.ReplaceMounts(std::move(mounts)); }
  static void SetAgents(Actor& a, std::vector<domain::AgentRef> agents) { a.core_.ReplaceAgents(std::move(agents)); }
  static domain::WorkspaceAgentListState ListState(Actor& a) { return a.registry_->AgentListStateValue(); }
  // Whether a change went unheard, for the next reader to take in.
  static bool ListStateStale(Actor& a) {
    std::lock_guard lk(a.registry_->agent_list_mu_);
    return a.registry_->unheard_changes_;
  }
  static std::pair<domain::AgentKindConfig, bool> FindKind(Actor& a, std::string_view kind) {
    return a.kinds_->FindAgentKindConfig(kind);
  }
  static void Finalize(Actor& a, const DeletionFinalizeReq& req) {
    a.agents_wing_->HandleDeletionFinalize(a.core_.lifecycle_ctx, req);
  }
  static void Sweep(Actor& a) { a.agents_wing_->HandleDeletionSweep(a.core_.lifecycle_ctx); }
  static DeletionRetryState RetryState(Actor& a) { return a.core_.DeletionRetrySnapshot(); }
  static void SetGeneration(Actor& a, const std::string& agent_id, std::uint64_t g) {
    a.core_.EditDeletions([&](DeletionBook& d) { d.generation[agent_id] = g; });
  }
  static void SetInFlight(Actor& a, const std::string& agent_id, zarvo::base::Time since) {
    a.core_.EditDeletions([&](DeletionBook& d) {
      d.in_flight[agent_id] = true;
      d.in_flight_since[agent_id] = since;
    });
  }
  static bool InFlight(Actor& a, const std::string& agent_id) {
    return a.core_.ReadDeletions([&](const DeletionBook& d) {
      auto it = d.in_flight.find(agent_id);
      return it != d.in_flight.end() && it->second;
    });
  }
};

}  // namespace quillnest::workspace

namespace quillnest::workspace::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using wendrel::concurrency::testing::FakeClock;

inline constexpr std::string_view kWorkspaceID = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kSystemProjectID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view kResourceStreamer = "quillnest.logging.streamer";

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
  std::map<std::string, int> saves;                      // guarded by mu
  std::function<void(const std::string& name)> on_save;  // guarded by mu
  std::optional<zb::Error> save_error;                   // guarded by mu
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

// The counts of the store backend "ws-counting", which the first call
// registers: the file store, every write counted.
std::shared_ptr<Counting> CountingBackend();

// What the recording project factory was asked to build.
struct ProjectCall {
  std::string path;
  bool workspace_cards = false;
  friend bool operator==(const ProjectCall&, const ProjectCall&) = default;
};

// Lines of the workspace's log with the fields the tests read.
class Logged {
 public:
  void Add(std::string line);
  bool Has(std::string_view needle) const;
  std::string All() const;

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
  BootedWorkspace(const std::string& dir, BootOptions o = {});
  ~BootedWorkspace();
  BootedWorkspace(const BootedWorkspace&) = delete;
  BootedWorkspace& operator=(const BootedWorkspace&) = delete;

  Actor& actor();
  bool Started();
  const std::string& SpawnError() const;
  std::shared_ptr<wendrel::app::App> app() const;
  std::vector<std::string> ProjectOutcomes() const;
  std::vector<ProjectCall> Projects() const;
  const Logged& logged() const { return *logged_; }
  // What the project actors were sent by "project.sync_roots" (actor id,
  // request), and the file service by "filesystem.sync_roots".
  std::vector<std::pair<std::string, domain::ProjectSyncRootsReq>> ProjectSyncs() const;
  std::vector<domain::FileSystemSyncRootsReq> FilesystemSyncs() const;
  int PluginListCalls() const;
  std::vector<wa::EventEnvelope> Events(std::string_view kind) const;
  // Stops the container, which stops the workspace (its final save).
  void Stop();

  // A call to the workspace from outside the tree, with a caller role when
  // one is given.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = {}) {
    return ReplyAs<T>(Invoke(call_id, payload, role));
  }

  // Starts a scripted actor under the workspace with a fixed id, standing
  // in for an agent or a project: it answers kCallPushStatus and
  // kCallReportLoaded by making the call to the workspace itself.
  wa::RefPtr SpawnPeer(std::string_view actor_id);

  // What a peer's call answered.
  template <class T>
  zb::Result<T> Through(const wa::RefPtr& peer, std::string_view call_id, const zs::Any& payload) {
    return ReplyAs<T>(InvokePeer(peer, call_id, payload));
  }

 private:
  struct Holder;
  struct ProjectLog;
  struct ServiceLog;
  struct EventLog;
  // The workspace's call from outside the tree, and a peer's.
  wa::CallPtr Invoke(std::string_view call_id, const zs::Any& payload, std::string_view role);
  wa::CallPtr InvokePeer(const wa::RefPtr& peer, std::string_view call_id, const zs::Any& payload);
  static void SpawnFakeFilesystem(const wa::ContextPtr& ctx, const std::shared_ptr<ServiceLog>& log);
  static void SpawnFakePluginHost(const wa::ContextPtr& ctx, const std::shared_ptr<ServiceLog>& log, std::string json);

  std::shared_ptr<Holder> holder_;
  std::shared_ptr<ProjectLog> projects_;
  std::shared_ptr<ServiceLog> services_;
  std::shared_ptr<Logged> logged_;
  std::shared_ptr<EventLog> events_;
  std::unique_ptr<wt::Booted> booted_;
};

}  // namespace quillnest::workspace::testing

namespace quillnest::workspace {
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
using testing::As;
using testing::BootedWorkspace;
using testing::BootOptions;
using testing::Counting;
using testing::CountingBackend;
using testing::Decode;
using testing::FailingSaves;
using testing::ForwardToWorkspace;
using testing::kCallProjectSyncRoots;
using testing::kCallPushStatus;
using testing::kCallReportLoaded;
using testing::kResourceStreamer;
using testing::kSystemProjectID;
using testing::kWorkspaceID;
using testing::Logged;
using testing::ProjectCall;
using testing::ReplyAs;
using wendrel::concurrency::testing::FakeClock;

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
