// The registry in a booted container on a store in a temporary folder,
// started over seeded documents: what start-up does to the records, when
// the document is written, and how the restore contains its failures.
#include "pkg/actor/appmanager/appmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/leveldb_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/protocol/manager.h"
#include "pkg/protocol/publish.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

constexpr std::string_view kManagerID = "0000000000000000000000000000a99a";
constexpr std::string_view kChildA = "000000000000000000000000000000c1";

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// Counts the writes of a store it wraps.
class CountingStore final : public persist::Persist, public persist::BasePather {
 public:
  explicit CountingStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  persist::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  persist::Status Load(std::string_view name, persist::ValueRef target) override {
    if (fail_loads) return zb::Fail("disk read error");
    return inner_->Load(name, target);
  }
  persist::Status Save(std::string_view name, persist::ConstValueRef value) override {
    ++saves;
    return inner_->Save(name, value);
  }
  std::string BasePath() const override {
    auto* bp = persist::As<persist::BasePather>(inner_);
    return bp ? bp->BasePath() : std::string();
  }
  std::atomic<int> saves{0};
  std::atomic<bool> fail_loads{false};

 private:
  std::shared_ptr<persist::Persist> inner_;
};

struct LogLine {
  std::string level, message;
  std::map<std::string, std::string> fields;
};

// The plug-in host as the registry meets it: what it was asked to unload
// and which events it was handed.
class FakePluginHost final : public wa::Host {
 public:
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
    void Add(std::string l) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(l));
    }
    std::vector<std::string> Get() {
      std::lock_guard lk(mu);
      return lines;
    }
  };
  FakePluginHost(std::shared_ptr<Seen> seen, std::function<zb::Status(const wa::ContextPtr&)> then)
      : seen_(std::move(seen)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto seen = seen_;
    if (zb::Status st = ctx->Register("pluginhost.artifact_unload",
                                      [seen](const wa::PureContextPtr&, domain::PluginArtifactUnloadReq r) {
                                        seen->Add("unload " + r.PluginID);
                                        return domain::PluginArtifactUnloadResp{};
                                      });
        !st) {
      return st;
    }
    if (zb::Status st = ctx->Register("pluginhost.event_deliver",
                                      [seen](const wa::PureContextPtr&, domain::PluginEventDeliverReq r) {
                                        seen->Add("event " + r.Kind + " " + r.Payload);
                                        return domain::PluginArtifactUnloadResp{};
                                      });
        !st) {
      return st;
    }
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    return then_(ctx);
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

class Registry {
 public:
  struct Setup {
    RuntimeStarter start_runtime;
    bool protocol = false;
    std::shared_ptr<persist::Persist> store;  // default: a counting file store
    // Makes a plug-in host that starts the registry once it serves.
    std::function<wa::ActorPtr(std::function<zb::Status(const wa::ContextPtr&)>)> host;
    bool fail_loads = false;  // the store cannot read (the file stays as it is)
  };
  static Setup Starting(RuntimeStarter start, bool protocol = false) {
    Setup s;
    s.start_runtime = std::move(start);
    s.protocol = protocol;
    return s;
  }
  static Setup OnStore(std::shared_ptr<persist::Persist> store) {
    Setup s;
    s.store = std::move(store);
    return s;
  }

  Registry(const persist::testing::TempDir& dir, Setup setup) : dir_(dir) {
    store_ = std::make_shared<CountingStore>(setup.store ? setup.store : persist::NewFSPersist(dir / "appmanager"));
    store_->fail_loads = setup.fail_loads;
    Options o;
    o.opened = store_;
    o.key_file = dir / "appmanager.key";
    o.start_runtime = std::move(setup.start_runtime);
    auto actor = std::make_shared<Actor>(o);
    actor_ = actor;
    auto events = events_;
    auto root_ctx = root_ctx_;
    auto host = setup.host;
    auto root = wendrel::app::WithRootActor([actor, events, root_ctx, host] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [actor, events, root_ctx, host](const wa::ContextPtr& ctx) -> zb::Status {
        {
          std::lock_guard lk(events->mu);
          *root_ctx = ctx;
        }
        auto sub = ctx->SubscribeEventKind(kEventAppLifecycle, [events](const wa::EventEnvelope& e) {
          auto ev = As<domain::AppLifecycleEvent>(e.Payload);
          std::lock_guard lk(events->mu);
          events->lines.push_back(ev.Kind + " " + ev.ID + " " + ev.State);
        });
        if (!sub) return zb::Fail(sub.error());
        auto start_registry = [actor](const wa::ContextPtr& parent) -> zb::Status {
          wa::Props props([actor] { return actor; });
          if (auto made = parent->Spawn(props.WithID(*wendrel::id::Parse(kManagerID)), "appmanager"); !made) {
            return zb::Fail(made.error());
          }
          return {};
        };
        if (host) {
          wa::ActorPtr h = host(start_registry);
          if (auto made = ctx->Spawn(wa::Props([h] { return h; }), "pluginhost"); !made) return zb::Fail(made.error());
          return {};
        }
        return start_registry(ctx);
      };
      return r;
    });
    std::vector<wendrel::app::Option> options{root};
    options.push_back(wendrel::app::WithLogHook([logs = logs_](std::string_view level, std::string_view message,
                                                               std::string_view, const wa::LogFields& fields) {
      LogLine line{std::string(level), std::string(message), {}};
      for (const auto& [k, v] : fields) {
        if (const std::string* s = v.Get<std::string>()) line.fields[k] = *s;
      }
      std::lock_guard lk(logs->mu);
      logs->lines.push_back(std::move(line));
    }));
    if (setup.protocol) {
      auto manager = protocol::Manager::New({}, {});
      EXPECT_TRUE(manager) << manager.error().Text();
      auto boot = protocol::ManagerBootOptions(*manager);
      EXPECT_TRUE(boot) << boot.error().Text();
      for (auto& opt : *boot) options.push_back(std::move(opt));
    }
    booted_ = std::make_unique<wt::Booted>(options);
    service_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }

  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, service_, call_id, payload, headers)->Final(
        wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::vector<domain::AppStatus> List() { return Call<domain::AppManagerListResp>(kCallList, domain::AppManagerListReq{}).first.Items; }
  domain::AppStatus Get(const std::string& id) {
    auto [got, err] = Call<domain::AppManagerGetResp>(kCallGet, domain::AppManagerGetReq{.ID = id});
    EXPECT_EQ(err, "") << id;
    return got.Status;
  }
  std::string Document() const { return persist::testing::ReadFile(DocPath(dir_)); }
  static std::string DocPath(const persist::testing::TempDir& dir) {
    return dir / ("appmanager/" + std::string(kManagerID) + ".json");
  }
  int Saves() const { return store_->saves.load(); }
  std::vector<LogLine> Logs(std::string_view message) {
    std::lock_guard lk(logs_->mu);
    std::vector<LogLine> out;
    for (const auto& l : logs_->lines) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(events_->mu);
    return events_->lines;
  }
  std::shared_ptr<Actor> actor() { return actor_; }
  bool Alive(std::string_view actor_id) {
    wa::ContextPtr ctx;
    {
      std::lock_guard lk(events_->mu);
      ctx = *root_ctx_;
    }
    return ctx && ctx->LookupID(*wendrel::id::Parse(actor_id)) != nullptr;
  }
  std::shared_ptr<wendrel::app::App> app() { return booted_->app; }
  void Stop() { booted_.reset(); }

 private:
  struct LogBook {
    std::mutex mu;
    std::vector<LogLine> lines;
  };
  struct EventBook {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  const persist::testing::TempDir& dir_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<Actor> actor_;
  std::shared_ptr<LogBook> logs_ = std::make_shared<LogBook>();
  std::shared_ptr<EventBook> events_ = std::make_shared<EventBook>();
  std::shared_ptr<wa::ContextPtr> root_ctx_ = std::make_shared<wa::ContextPtr>();  // guarded by events_->mu
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr service_;
};

state::AppRecord Record(std::string id, std::string runtime, std::string state_text, std::string actor_id = {}) {
  state::AppRecord r;
  r.Manifest.ID = std::move(id);
  r.Manifest.Name = r.Manifest.ID;
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = std::move(runtime);
  r.Manifest.Namespace = "ns." + r.Manifest.ID;
  r.State = std::move(state_text);
  r.ActorID = std::move(actor_id);
  return r;
}

void Seed(const persist::testing::TempDir& dir, const std::vector<state::AppRecord>& records,
          std::optional<std::string> raw = std::nullopt) {
  std::string json;
  if (raw) {
    json = *raw;
  } else {
    state::Document doc;
    for (const auto& r : records) {
      doc.Apps[r.Manifest.ID] = r.Manifest;
      doc.Records[r.Manifest.ID] = r;
    }
    json = *zarvo::transport::MarshalJSON(doc);
  }
  persist::testing::WriteFile(Registry::DocPath(dir), json);
}

TEST(AppManagerStartTest, LegacyRecordsGoWithOneAuditRecordEachAndOneWrite) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("a.script", "zarvo", "running"), Record("b.legacy", "wasm", "running"), Record("c.blank", "", ""),
             Record("d.native", "native", "stopped")});
  Registry r(dir, Registry::Setup());
  std::vector<std::string> ids;
  for (const auto& s : r.List()) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a.script", "d.native"}));
  EXPECT_EQ(r.Saves(), 1);

  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  EXPECT_FALSE(doc.Records.contains("b.legacy"));
  EXPECT_FALSE(doc.Apps.contains("c.blank"));
  ASSERT_TRUE(doc.AuditRecords);
  ASSERT_EQ(doc.AuditRecords->size(), 2u);
  for (const auto& a : *doc.AuditRecords) {
    EXPECT_EQ(a.Callable, "load_migration");
    EXPECT_TRUE(a.Allowed);
    EXPECT_EQ(a.Reason, "appmanager: dropped legacy record with unsupported runtime during restore");
    EXPECT_FALSE(a.Time.IsZero());
  }
  EXPECT_EQ((*doc.AuditRecords)[0].AppID, "b.legacy");
  EXPECT_EQ((*doc.AuditRecords)[0].Runtime, "wasm");
  EXPECT_EQ(r.Logs("appmanager: dropped legacy app record with unsupported runtime").size(), 2u);
}

TEST(AppManagerStartTest, NothingToDropWritesNothing) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("a.script", "zarvo", "running")});
  Registry r(dir, Registry::Setup());
  EXPECT_EQ(r.List().size(), 1u);
  EXPECT_EQ(r.Saves(), 0);
}

TEST(AppManagerStartTest, UnloadPendingComesUpStoppedBeforeAnyRestoreStep) {
  persist::testing::TempDir dir;
  state::AppRecord pending = Record("n.plugin", "native", "unload_pending", "pluginhost");
  pending.Error = "still mapped";
  Seed(dir, {pending});
  auto seen = std::make_shared<std::vector<std::string>>();
  Registry r(dir, Registry::Starting([seen](const wa::ContextPtr&, const std::string& id, const state::AppRecord& rec) {
                     seen->push_back(id + " " + rec.State + " [" + rec.Error + "]");
                     return zb::Status{};
                   }));
  EXPECT_EQ(*seen, (std::vector<std::string>{"n.plugin stopped []"}));
  const domain::AppStatus s = r.Get("n.plugin");
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(r.Logs("appmanager: unload-pending cleared by host restart").size(), 1u);
}

TEST(AppManagerStartTest, AnUnreadableDocumentIsKeptAsideAndNeverOverwritten) {
  persist::testing::TempDir dir;
  const std::string broken = R"({"apps": "not an object")";
  Seed(dir, {}, broken);
  Registry r(dir, Registry::Setup());
  EXPECT_TRUE(r.List().empty());
  ASSERT_EQ(r.Logs("appmanager: load state failed").size(), 1u);

  ASSERT_TRUE(r.actor()->Save());
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir / "appmanager")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(std::string(kManagerID) + ".json.")) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(persist::testing::ReadFile(aside[0]), broken);
  // The log names where the bytes went.
  EXPECT_NE(r.Logs("appmanager: load state failed")[0].fields["error"].find(fs::path(aside[0]).filename().string()),
            std::string::npos);
  EXPECT_NE(r.Document(), broken);
}

TEST(AppManagerStartTest, ADocumentThatCouldNotBeReadIsSetAsideBeforeTheFirstWrite) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("kept.app", "zarvo", "running")});
  const std::string original = persist::testing::ReadFile(Registry::DocPath(dir));
  Registry::Setup setup;
  setup.fail_loads = true;
  Registry r(dir, setup);
  EXPECT_TRUE(r.List().empty());
  ASSERT_EQ(r.Logs("appmanager: load state failed").size(), 1u);
  EXPECT_EQ(r.Document(), original);

  ASSERT_TRUE(r.actor()->Save());
  std::string aside;
  for (const auto& e : fs::directory_iterator(dir / "appmanager")) {
    if (e.path().filename().string().starts_with(std::string(kManagerID) + ".json.unreadable-")) aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(persist::testing::ReadFile(aside), original);
  const auto logged = r.Logs("appmanager: set aside the unreadable state document");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("name"), fs::path(aside).filename().string());
  EXPECT_NE(r.Document(), original);
}

TEST(AppManagerStartTest, SessionSecretsAreSealedOnDiskAndReadBackAfterARestart) {
  persist::testing::TempDir dir;
  state::AppRecord native = Record("n.plugin", "native", "stopped");
  native.SessionSecret = "clear-instance-secret";
  native.Assets = {{"index.html", zs::Bytes("<h1>hi</h1>")}};
  Seed(dir, {native});
  {
    Registry r(dir, Registry::Setup());
    ASSERT_TRUE(r.actor()->Save());
    const std::string doc = r.Document();
    EXPECT_EQ(doc.find("clear-instance-secret"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("\"assets\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"assetRefs\""), std::string::npos) << doc;
  }
  // Loaded again: the secret opens and the asset comes back from its blob.
  Registry again(dir, Registry::Setup());
  ASSERT_TRUE(again.actor()->Load());
  ASSERT_TRUE(again.actor()->Save());
  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(again.Document(), doc));
  EXPECT_TRUE(doc.Records.at("n.plugin").SessionSecret.starts_with("enc:v1:"));
  EXPECT_EQ(doc.Records.at("n.plugin").AssetRefs.size(), 1u);
}

TEST(AppManagerStartTest, AStoreWithoutFolderKeepsAssetsInline) {
  persist::testing::TempDir dir;
  persist::PersistConfig cfg;
  cfg.Backend = std::string(persist::kLevelDBBackend);
  cfg.DataDir = dir.path();
  cfg.Prefix = "appmanager";
  auto kv = persist::New(cfg);
  ASSERT_TRUE(kv) << kv.error().Text();
  Registry r(dir, Registry::OnStore(*kv));
  ASSERT_TRUE(r.actor()->Save());
  state::Document doc;
  state::AppRecord rec = Record("s.app", "zarvo", "stopped");
  rec.Assets = {{"a.txt", zs::Bytes("inline")}};
  doc.Apps["s.app"] = rec.Manifest;
  doc.Records["s.app"] = rec;
  ASSERT_TRUE((*kv)->Save(kManagerID, doc));
  ASSERT_TRUE(r.actor()->Load());
  ASSERT_TRUE(r.actor()->Save());
  state::Document back;
  ASSERT_TRUE((*kv)->Load(kManagerID, back));
  ASSERT_TRUE(back.Records.contains("s.app")) << *zarvo::transport::MarshalJSON(back);
  EXPECT_EQ(back.Records.at("s.app").Assets.at("a.txt").str(), "inline");
  EXPECT_TRUE(back.Records.at("s.app").AssetRefs.empty());
}

TEST(AppManagerRestoreTest, AFaultInOneAppsStartFailsOnlyThatApp) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("boom", "zarvo", "running", std::string(kChildA)), Record("fine", "native", "running")});
  auto started = std::make_shared<std::vector<std::string>>();
  Registry r(dir, Registry::Starting([started](const wa::ContextPtr&, const std::string& id, const state::AppRecord&) {
                     if (id == "boom") throw std::runtime_error("exploded");
                     started->push_back(id);
                     return zb::Status{};
                   }));
  EXPECT_EQ(*started, (std::vector<std::string>{"fine"}));
  const domain::AppStatus boom = r.Get("boom");
  EXPECT_EQ(boom.State, "failed");
  EXPECT_EQ(boom.Error, "appmanager: restore panicked: exploded");
  EXPECT_EQ(r.Get("fine").State, "running");
  EXPECT_TRUE(wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), "failed boom failed") != ev.end();
  }));
  EXPECT_EQ(r.Logs("appmanager: restore child failed").size(), 1u);
}

TEST(AppManagerRestoreTest, StartsWithoutAProtocolManager) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("s.app", "zarvo", "running", std::string(kChildA))});
  Registry r(dir, Registry::Setup());
  EXPECT_EQ(r.Get("s.app").State, "running");
}

// A stand-in for a script app's child: it only has to be alive.
class Idle final : public wa::Host {
 public:
  std::string Type() const override { return "zarvoapp"; }
};

TEST(AppManagerRestoreTest, AFailedProtocolReRegistrationFailsTheAppAndStopsWhatTheRestoreStarted) {
  persist::testing::TempDir dir;
  state::AppRecord bad = Record("bad.app", "zarvo", "running", std::string(kChildA));
  bad.SchemaDescriptors["Orphan"] = domain::AppObjectDescriptor{};  // no schema reference declares it
  state::AppRecord good = Record("good.app", "zarvo", "running", "000000000000000000000000000000c2");
  state::AppRecord cleaning = Record("clean.app", "zarvo", "cleanup_pending", "000000000000000000000000000000c3");
  cleaning.SchemaDescriptors["Orphan"] = domain::AppObjectDescriptor{};
  Seed(dir, {bad, good, cleaning});
  Registry r(dir, Registry::Starting(
                       [](const wa::ContextPtr& ctx, const std::string& id, const state::AppRecord& rec) -> zb::Status {
                         auto made = ctx->Spawn(wa::Props([] { return std::make_shared<Idle>(); })
                                                    .WithID(*wendrel::id::Parse(rec.ActorID)),
                                                id);
                         if (!made) return zb::Fail(made.error());
                         return {};
                       },
                   true));
  const domain::AppStatus s = r.Get("bad.app");
  EXPECT_EQ(s.State, "failed");
  EXPECT_TRUE(s.Error.starts_with("appmanager: re-register protocol descriptor: ")) << s.Error;
  EXPECT_EQ(r.Get("good.app").State, "running");
  EXPECT_EQ(r.Get("clean.app").State, "cleanup_pending");
  EXPECT_TRUE(wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), "failed bad.app failed") != ev.end();
  }));
  // The failed app's child is gone; the healthy one still runs.
  EXPECT_TRUE(wt::Eventually([&] { return !r.Alive(kChildA); }));
  EXPECT_TRUE(r.Alive("000000000000000000000000000000c2"));
}

TEST(AppManagerRestoreTest, AFailedNativeRestoreUnloadsItsArtifactAndTheHostHearsOfIt) {
  persist::testing::TempDir dir;
  state::AppRecord bad = Record("n.bad", "native", "running", "pluginhost");
  bad.SchemaDescriptors["Orphan"] = domain::AppObjectDescriptor{};
  Seed(dir, {bad});
  auto seen = std::make_shared<FakePluginHost::Seen>();
  Registry::Setup setup = Registry::Starting(
      [](const wa::ContextPtr&, const std::string&, const state::AppRecord&) { return zb::Status{}; }, true);
  // The host serves before the registry starts (it starts the registry
  // itself), as it must for the registry to reach it during the restore.
  setup.host = [seen](std::function<zb::Status(const wa::ContextPtr&)> start_registry) {
    return std::make_shared<FakePluginHost>(seen, std::move(start_registry));
  };
  Registry r(dir, setup);
  EXPECT_EQ(r.Get("n.bad").State, "failed");
  EXPECT_TRUE(wt::Eventually([&] {
    auto lines = seen->Get();
    return std::find(lines.begin(), lines.end(), "unload n.bad") != lines.end();
  }));
  EXPECT_TRUE(wt::Eventually([&] {
    for (const std::string& l : seen->Get()) {
      if (l.starts_with("event app_lifecycle ") && l.find(R"("Kind":"failed")") != std::string::npos &&
          l.find(R"("Id":"n.bad")") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace quillnest::appmanager
