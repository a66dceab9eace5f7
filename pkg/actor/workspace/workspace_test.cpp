#include "pkg/actor/workspace/workspace.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/errors.h"
#include "pkg/logging/streamer.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/internal/cell/event_bus.h"
#include "wendrel/schema/manifest.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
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

// A store over the file store that counts the writes of each document and
// can run a function in the middle of one.
struct Counting {
  std::mutex mu;
  std::map<std::string, int> saves;                        // guarded by mu
  std::function<void(const std::string& name)> on_save;    // guarded by mu
  int Saves(const std::string& name) {
    std::lock_guard lk(mu);
    return saves[name];
  }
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
  bool counting = false;
  std::shared_ptr<logging::LogStreamer> streamer;
  // Handlers added to the actor's rows before it starts.
  std::map<std::string, wa::Handler> extra;
  // Each project, as it starts, calls the workspace's flush and notes the
  // outcome ("ok" or the error).
  bool projects_call_workspace = false;
};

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
    options.no_system_project = true;
    options.project_factory = [projects = projects_, call = o.projects_call_workspace](const std::string& path,
                                                                                      bool cards) -> wa::ActorPtr {
      {
        std::lock_guard lk(projects->mu);
        projects->calls.push_back({path, cards});
      }
      auto p = std::make_shared<wt::ScriptedActor>("project", std::make_shared<wt::Journal>());
      if (call) {
        p->on_start = [projects](const wa::ContextPtr& ctx) -> zb::Status {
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
        };
      }
      return p;
    };
    std::vector<wendrel::app::Option> opts;
    if (o.clock) opts.push_back(wendrel::app::WithClock(o.clock));
    if (o.streamer) {
      opts.push_back(wendrel::app::WithResource<std::shared_ptr<logging::LogStreamer>>(std::string(kResourceStreamer),
                                                                                       o.streamer));
    }
    opts.push_back(wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
          if (!message.starts_with("workspace: ") && !message.starts_with("wendrel/cell: ")) return;
          std::string line = fmt::format("{} {}", level, message);
          for (const char* key : {"name", "actorID", "actorId", "path", "expected", "got", "card", "project", "error"}) {
            auto it = f.find(key);
            if (it != f.end() && it->second.Get<std::string>()) {
              line += fmt::format(" {}={}", key, *it->second.Get<std::string>());
            }
          }
          logged->Add(std::move(line));
        }));
    opts.push_back(wendrel::app::WithRootActor([options, holder = holder_, extra = o.extra, events = events_] {
      auto root = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      root->on_init = [options, holder, extra](const wa::ContextPtr& ctx) -> zb::Status {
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
      root->on_start = [events](const wa::ContextPtr& ctx) -> zb::Status {
        for (std::string_view kind : {kEventMounts, kEventLog}) {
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
  std::vector<wa::EventEnvelope> Events(std::string_view kind) const { return events_->Of(kind); }
  // Stops the container, which stops the workspace (its final save).
  void Stop() { booted_.reset(); }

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
  };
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

std::string RefusalOf(std::string_view suffix) {
  return fmt::format("workspace: refusing to overwrite {} card: it could not be loaded at startup", suffix);
}

TEST_F(WorkspaceTest, RestartResetsAgentsAndRespawnsRecordedProjects) {
  WriteFile(Doc("ragents"), R"([
    {"Id":"a#0001","ActorId":"11111111111111111111111111111111","ProjectId":"","DisplayName":"A","AgentKind":"coder",
     "LoadState":"loaded","Status":"running","Degraded":true,"DegradedReason":"x","ActiveTurnRef":"t1"},
    {"Id":"b#0002","ActorId":"","ProjectId":"","DisplayName":"B","AgentKind":"coder","LoadState":"unloaded","Status":"done"},
    {"Id":"c#0003","ActorId":"","ProjectId":"","DisplayName":"C","AgentKind":"coder","LoadState":"unloaded",
     "Status":"waiting","Degraded":true,"DegradedReason":"kept"}])");
  WriteFile(Doc("rmounts"), fmt::format(R"([
    {{"Name":"user","Path":"/p/user","Root":true}},
    {{"Name":"meta","Path":"/p/meta","Root":false,"ActorId":"{}","System":true}},
    {{"Name":"bad","Path":"/p/bad","Root":false,"ActorId":"0123456789abcdef0123456789abcde"}}])",
                                         kSystemProjectID));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(w.Projects(), (std::vector<ProjectCall>{{"/p/user", false}, {"/p/meta", true}}));
  EXPECT_TRUE(w.logged().Has(std::string(msg::kRespawnMalformed) + " name=bad")) << w.logged().All();

  // The reset agents are saved at start.
  auto agents = Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents")));
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].LoadState, "unloaded");
  EXPECT_EQ(agents[0].Status, "paused");
  EXPECT_FALSE(agents[0].Degraded);
  EXPECT_EQ(agents[0].DegradedReason, "");
  EXPECT_EQ(agents[0].ActiveTurnRef, "");
  EXPECT_EQ(agents[1].Status, "idle");
  EXPECT_EQ(agents[2].Status, "paused");
  EXPECT_TRUE(agents[2].Degraded);
  EXPECT_EQ(agents[2].DegradedReason, "kept");

  const auto live = ActorTestPeer::Mounts(w.actor());
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].ActorID.size(), 32u);
  EXPECT_TRUE(w.app()->LookupService(kServiceName) != nullptr);
  w.Stop();

  // The fresh id reaches the document at the final save, system project first.
  auto mounts = Decode<std::vector<domain::ProjectRef>>(ReadFile(Doc("rmounts")));
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].Name, "meta");
  EXPECT_EQ(mounts[0].ActorID, kSystemProjectID);
  EXPECT_EQ(mounts[1].Name, "user");
  EXPECT_EQ(mounts[1].ActorID, live[0].ActorID);
  EXPECT_EQ(mounts[2].ActorID, "0123456789abcdef0123456789abcde");
}

TEST_F(WorkspaceTest, EmptyStoreStartsWithTheDefaultLayoutAndTheFirstSaveWritesAllTen) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const domain::WorkspaceUIModel ui = ActorTestPeer::UI(w.actor());
  EXPECT_EQ(ui.WorkspaceID, "default");
  EXPECT_EQ(ui.Version, 1);
  EXPECT_EQ(ui.SchemaVersion, 1);
  EXPECT_FALSE(Exists(Doc("ragents")));
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  for (std::string_view s :
       {"ragents", "rmounts", "rkinds", "rprefs", "rui", "clones", "rdel", "rsubmaps", "reventwaits", "rscatter"}) {
    EXPECT_TRUE(Exists(Doc(s))) << s;
  }
  EXPECT_EQ(Decode<domain::WorkspaceUIModel>(ReadFile(Doc("rui"))).WorkspaceID, "default");
}

TEST_F(WorkspaceTest, OldDottedNamesMoveToTheirNewNamesUnlessTheNewOneExists) {
  WriteFile(OldDoc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  WriteFile(OldDoc("ragents"),
            R"([{"Id":"a#0001","ActorId":"","ProjectId":"","DisplayName":"A","AgentKind":"coder","LoadState":"unloaded"}])");
  WriteFile(OldDoc("rui"), R"({"WorkspaceId":"old","Version":3,"SchemaVersion":1})");
  WriteFile(Doc("rui"), R"({"WorkspaceId":"new","Version":4,"SchemaVersion":1})");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_FALSE(Exists(OldDoc("rmounts")));
  EXPECT_FALSE(Exists(OldDoc("ragents")));
  EXPECT_EQ(Decode<std::vector<domain::ProjectRef>>(ReadFile(Doc("rmounts"))).at(0).Path, "/p/user");
  EXPECT_EQ(Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents"))).at(0).ID, "a#0001");
  EXPECT_TRUE(Exists(OldDoc("rui")));
  EXPECT_EQ(ActorTestPeer::UI(w.actor()).WorkspaceID, "new");
  EXPECT_EQ(ActorTestPeer::Agents(w.actor()).size(), 1u);
}

TEST_F(WorkspaceTest, AnUndecodableAgentRegistryIsKeptAsideAndNeverOverwritten) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  WriteFile(Doc("ragents"), "not json");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_TRUE(w.logged().Has(std::string(msg::kLoadFailed))) << w.logged().All();
  bool backup = false;
  for (const auto& e : fs::directory_iterator(fs::path(Doc("ragents")).parent_path())) {
    backup = backup || e.path().filename().string().starts_with("ragents.json.corrupt-");
  }
  EXPECT_TRUE(backup);
  EXPECT_EQ(ActorTestPeer::Mounts(w.actor()).size(), 1u);

  ActorTestPeer::SaveOrLog(w.actor());
  EXPECT_TRUE(w.logged().Has("error workspace: save state failed error=" + kErrRegistryNotLoaded.Text()))
      << w.logged().All();
  Status st = ActorTestPeer::SaveAgentRegistry(w.actor());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kErrRegistryNotLoaded.Text());
  // Every other document was read, so its own saver still writes.
  fs::remove(Doc("rmounts"));
  EXPECT_TRUE(ActorTestPeer::SaveMountsCard(w.actor()));
  EXPECT_TRUE(Exists(Doc("rmounts")));
  EXPECT_TRUE(ActorTestPeer::SaveClones(w.actor()));
  // The final save at stop is the same refusal.
  Status full = ActorTestPeer::Save(w.actor());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), kErrRegistryNotLoaded.Text());
  w.Stop();
  EXPECT_FALSE(Exists(Doc("ragents")));
}

// A document the stopped load never read keeps its stored text for the whole
// run; those it read are still saved one by one.
TEST_F(WorkspaceTest, AnUndecodablePreferencesDocumentLeavesEveryLaterDocumentUnwritten) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  WriteFile(Doc("rkinds"), R"([{"Kind":"coder","DisplayName":"Coder","UserCreatable":true,"SystemManaged":false,"RolePromptRef":{}}])");
  WriteFile(Doc("rprefs"), "{");
  const std::string stored_ui = R"({"WorkspaceId":"mine","Version":9,"SchemaVersion":1})";
  WriteFile(Doc("rui"), stored_ui);
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(ActorTestPeer::Kinds(w.actor()).size(), 1u);
  EXPECT_EQ(ActorTestPeer::UI(w.actor()).WorkspaceID, "");
  const struct {
    std::string_view suffix;
    std::function<Status(Actor&)> save;
  } refused[] = {
      {"rprefs", [](Actor& a) { return ActorTestPeer::SetPref(a, "k", "v"); }},
      {"rui", ActorTestPeer::SaveUI},
      {"rdel", ActorTestPeer::SaveDeletion},
      {"clones", ActorTestPeer::SaveClones},
  };
  for (const auto& c : refused) {
    Status st = c.save(w.actor());
    ASSERT_FALSE(st) << c.suffix;
    EXPECT_EQ(st.error().Text(), RefusalOf(c.suffix));
  }
  EXPECT_TRUE(ActorTestPeer::SaveMountsCard(w.actor()));
  EXPECT_TRUE(ActorTestPeer::SaveKinds(w.actor()));
  EXPECT_FALSE(ActorTestPeer::Save(w.actor()));
  w.Stop();
  EXPECT_EQ(ReadFile(Doc("rui")), stored_ui);
}

TEST_F(WorkspaceTest, MountsAreWrittenAndEmittedSystemProjectsFirst) {
  WriteFile(Doc("rmounts"), fmt::format(R"([{{"Name":"user","Path":"/p/user","Root":true}},
    {{"Name":"meta","Path":"/p/meta","Root":false,"ActorId":"{}","System":true}}])",
                                         kSystemProjectID));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ActorTestPeer::EmitMounts(w.actor());
  ASSERT_TRUE(wt::Eventually([&] { return !w.Events(kEventMounts).empty(); }));
  auto ev = As<domain::WorkspaceMountsEvent>(w.Events(kEventMounts).front().Payload);
  ASSERT_EQ(ev.Mounts.size(), 2u);
  EXPECT_EQ(ev.Mounts[0].Name, "meta");
  EXPECT_EQ(ev.Mounts[1].Name, "user");
  ASSERT_TRUE(ActorTestPeer::SaveMountsCard(w.actor()));
  auto stored = Decode<std::vector<domain::ProjectRef>>(ReadFile(Doc("rmounts")));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Name, "meta");
}

// After only fails once the actor has gone; this context's fails always.
class RefusingAfter final : public wa::ForwardingContext {
 public:
  using ForwardingContext::ForwardingContext;
  Status After(wendrel::concurrency::Duration, std::string_view, const zs::Any&) override {
    return zb::Fail(std::string("no timer"));
  }
};

TEST_F(WorkspaceTest, StatusFlushesWithinTwoSecondsCostOneFullSave) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock, .counting = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  Counting& c = *CountingBackend();
  const std::string agents = fmt::format("{}/ragents", kWorkspaceID);
  const int before = c.Saves(agents);
  const std::size_t timers = clock->PendingTimers();
  wa::ContextPtr ctx = ActorTestPeer::Ctx(w.actor());
  for (int i = 0; i < 10; ++i) ActorTestPeer::ScheduleStateFlush(w.actor(), ctx);
  EXPECT_EQ(clock->PendingTimers(), timers + 1);
  EXPECT_EQ(c.Saves(agents), before);

  // A report during the flush's save schedules the next flush.
  {
    std::lock_guard lk(c.mu);
    c.on_save = [&](const std::string& name) {
      if (name != agents) return;
      {
        std::lock_guard lk2(c.mu);
        c.on_save = nullptr;
      }
      ActorTestPeer::ScheduleStateFlush(w.actor(), ctx);
    };
  }
  clock->Advance(2s);
  ASSERT_TRUE(wt::Eventually([&] { return c.Saves(agents) == before + 1; }));
  ASSERT_TRUE(wt::Eventually([&] { return clock->PendingTimers() == timers + 1; }));
  clock->Advance(2s);
  ASSERT_TRUE(wt::Eventually([&] { return c.Saves(agents) == before + 2; }));

  // Without a timer the flush saves at once.
  ActorTestPeer::ScheduleStateFlush(w.actor(), std::make_shared<RefusingAfter>(ctx));
  EXPECT_EQ(c.Saves(agents), before + 3);
  std::lock_guard lk(c.mu);
  c.on_save = nullptr;
}

TEST_F(WorkspaceTest, TheBootThemeCacheHoldsTheLastSavedTheme) {
  WriteFile(Doc("rprefs"), R"({"AccountId":"u","Version":1,"Preferences":{"theme.ai-shell.v1":"{\"mode\":\"dark\"}"}})");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"dark"})");
  ASSERT_TRUE(ActorTestPeer::SetPref(w.actor(), std::string(kPrefTheme), R"({"mode":"light","hue":20})"));
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"light","hue":20})");
  ActorTestPeer::SetPrefOnly(w.actor(), std::string(kPrefTheme), "{\"fontSize\":14}");
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  EXPECT_EQ(ReadFile(ThemePath()), "{\"fontSize\":14}");
  ASSERT_TRUE(ActorTestPeer::SetPref(w.actor(), std::string(kPrefTheme), ""));
  EXPECT_FALSE(Exists(ThemePath()));
}

TEST_F(WorkspaceTest, TheLogRelaySplitsCallersAndEmitsToSubscribers) {
  auto streamer = logging::NewLogStreamer(1, 1ms);
  BootedWorkspace w(dir_.path(), {.streamer = streamer});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // A page's subscription to the service's event; the root's subscription
  // to the kind alone does not count as one.
  EXPECT_FALSE(ActorTestPeer::Ctx(w.actor())->HasEventSubscribers(kEventLog));
  auto [sub, cancel] = wt::Impl(w.app())->Bus()->SubscribeByService(kServiceName, kEventLog, {});
  ASSERT_TRUE(ActorTestPeer::Ctx(w.actor())->HasEventSubscribers(kEventLog));
  const struct {
    std::string caller;
    std::string file;
    std::int64_t line;
  } cases[] = {{"src/a.cpp:42", "src/a.cpp", 42}, {"a:b:x", "a:b", 0}, {"plain", "plain", 0}, {"", "", 0}};
  for (const auto& c : cases) {
    logging::LogEntry e;
    e.Level = "info";
    e.Message = "m " + c.caller;
    e.Caller = c.caller;
    streamer->Push(logging::kSourceBackend, e);
  }
  ASSERT_TRUE(wt::Eventually([&] {
    std::size_t n = 0;
    for (const auto& ev : w.Events(kEventLog)) n += As<domain::WorkspaceLogStreamEvent>(ev.Payload).Entries.size();
    return n >= std::size(cases);
  }));
  std::vector<domain::WorkspaceLogStreamEntry> got;
  for (const auto& ev : w.Events(kEventLog)) {
    for (auto& e : As<domain::WorkspaceLogStreamEvent>(ev.Payload).Entries) got.push_back(e);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].Message, "m " + cases[i].caller);
    EXPECT_EQ(got[i].CallerFile, cases[i].file) << cases[i].caller;
    EXPECT_EQ(got[i].CallerLine, cases[i].line) << cases[i].caller;
    EXPECT_EQ(got[i].Source, "backend");
  }
  cancel();
  w.Stop();
  streamer->Close();
}

// What the runtime publishes of the workspace: its four events and four
// components, all public, and only the calls whose handlers exist, each
// unary with its row's options and the service name.
TEST_F(WorkspaceTest, PublishesItsEventsComponentsAndBuiltCalls) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  zb::Result<wendrel::schema::WendrelManifest> m = w.app()->ExportWendrelManifest();
  ASSERT_TRUE(m) << m.error().Text();
  std::set<std::string> kinds;
  for (const auto& e : m->Events) {
    if (e.ActorPath.find("workspace") != std::string::npos) kinds.insert(e.Kind + " " + e.Visibility);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"agent_list_state public", "agents_changed public", "mounts public",
                                          "workspace.log public"}));
  std::set<std::string> components;
  for (const auto& p : m->Projections) {
    if (p.ActorPath.find("workspace") != std::string::npos) components.insert(p.Component + " " + p.Visibility);
  }
  EXPECT_EQ(components,
            (std::set<std::string>{"AgentKindConfigs public", "Agents public", "Mounts public", "UI public"}));
  std::vector<std::string> calls;
  for (const zs::ManifestCallable& c : m->Manifest.callables) {
    if (c.actor_type != kTypeName) continue;
    calls.push_back(c.ns + "." + c.name);
    EXPECT_EQ(c.visibility, "internal") << c.name;
    EXPECT_EQ(c.service, kServiceName) << c.name;
    EXPECT_EQ(c.mode, "unary") << c.name;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{std::string(kCallFlushState), std::string(kCallScatterSweep)}));
}

// The scatter sweep comes 5 s after the start and then 5 s after each sweep.
TEST_F(WorkspaceTest, TheScatterSweepRunsEveryFiveSeconds) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ASSERT_TRUE(ActorTestPeer::ScatterSweepScheduled(w.actor()));
  const std::size_t base = clock->PendingTimers();
  ASSERT_GE(base, 1u);
  for (int round = 0; round < 2; ++round) {
    clock->Advance(4s);
    EXPECT_EQ(clock->PendingTimers(), base) << round;
    clock->Advance(1s);
    // The sweep's self-call ran and armed the next one.
    EXPECT_TRUE(clock->WaitForTimers(base)) << round;
  }
}

// Stored event waits come back keyed by project and card, a wait whose
// project runs no actor is logged and left unarmed, and the document is
// written back sorted by project, then card.
TEST_F(WorkspaceTest, StoredEventWaitsReloadSortedAndSkipAbsentProjects) {
  WriteFile(Doc("reventwaits"), R"([
    {"project_id":"22222222222222222222222222222222","task_card_id":"t2","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","deadline":"2026-01-01T00:10:00Z"},
    {"project_id":"11111111111111111111111111111111","task_card_id":"t9","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","timeout_s":30},
    {"project_id":"11111111111111111111111111111111","task_card_id":"t1","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","caller_agent_id":"a"}])");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_TRUE(w.logged().Has(std::string(msg::kEventWaitRearmSkipped) +
                             " card=t2 project=22222222222222222222222222222222"))
      << w.logged().All();
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  auto stored = Decode<std::vector<EventWaitRecord>>(ReadFile(Doc("reventwaits")));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].TaskCardID, "t1");
  EXPECT_EQ(stored[0].CallerAgentID, "a");
  EXPECT_EQ(stored[1].TaskCardID, "t9");
  EXPECT_EQ(stored[1].TimeoutS, 30);
  EXPECT_EQ(stored[2].TaskCardID, "t2");
  EXPECT_EQ(stored[2].Deadline, "2026-01-01T00:10:00Z");
}

// The first calls are registered before any project is spawned, so a
// project that calls the workspace while it starts is answered.
TEST_F(WorkspaceTest, TheFirstCallsAnswerWhileTheStartRuns) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  BootedWorkspace w(dir_.path(), {.projects_call_workspace = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(w.ProjectOutcomes(), std::vector<std::string>{"ok"});
}

TEST_F(WorkspaceTest, TheFlushCallSavesEverything) {
  BootedWorkspace w(dir_.path(), {.counting = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  Counting& c = *CountingBackend();
  const std::string agents = fmt::format("{}/ragents", kWorkspaceID);
  const int before = c.Saves(agents);
  wa::RefPtr ws = w.app()->LookupService(kServiceName);
  ASSERT_TRUE(ws);
  zb::Result<zs::Any> v =
      w.app()->InvokeAsCaller(nullptr, ws, kCallFlushState, StateFlushReq{})->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  EXPECT_EQ(c.Saves(agents), before + 1);
}

TEST_F(WorkspaceTest, TheLogRelayEmitsNothingWhileNobodySubscribes) {
  auto streamer = logging::NewLogStreamer(1, 1ms);
  BootedWorkspace w(dir_.path(), {.streamer = streamer});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ASSERT_FALSE(ActorTestPeer::Ctx(w.actor())->HasEventSubscribers(kEventLog));
  logging::LogEntry e;
  e.Level = "info";
  e.Message = "unseen";
  streamer->Push(logging::kSourceBackend, e);
  streamer->Close();  // returns once the relay has had every batch
  EXPECT_TRUE(w.Events(kEventLog).empty());
}

// Calls 1 to 16 answer while the start goes on; a refused registration
// after the projects were spawned ends the start before the service is
// exposed.
TEST_F(WorkspaceTest, ARefusedRegistrationEndsTheStartWithItsLabel) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  BootOptions o;
  o.extra.emplace("workspace.mount", wa::Handler());  // the runtime refuses an empty handler
  BootedWorkspace w(dir_.path(), std::move(o));
  EXPECT_EQ(w.Projects().size(), 1u);
  EXPECT_EQ(w.app()->LookupService(kServiceName), nullptr);
  EXPECT_TRUE(w.logged().Has("error=workspace: register mount: ")) << w.logged().All();
}

}  // namespace
}  // namespace quillnest::workspace
