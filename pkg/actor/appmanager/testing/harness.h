// The registry in a booted container on a store in a temporary folder,
// started over seeded documents, with a plug-in host that serves before
// it: what the registry's tests start, call and read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/appmanager.h"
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
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::harness {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

// Fixed, because the registry's document is named after this id: DocPath builds the file name from
// it, and a seeded document is found only if the registry is spawned under the same id.
constexpr std::string_view kManagerID = "0000000000000000000000000000a99a";
constexpr std::string_view kChildA = "000000000000000000000000000000c1";

using wt::As;

// Counts the writes of a store it wraps.
class CountingStore final : public persist::Persist, public persist::BasePather {
 public:
  explicit CountingStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  persist::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  // The failure is returned before the inner store is reached, so the file is neither read nor
  // changed.
  persist::Status Load(std::string_view name, persist::ValueRef target) override {
    if (fail_loads) return zb::Fail("disk read error");
    return inner_->Load(name, target);
  }
  // Counted before the inner store is asked, so a save that fails counts too.
  persist::Status Save(std::string_view name, persist::ConstValueRef value) override {
    ++saves;
    return inner_->Save(name, value);
  }
  // The wrapper hides the inner store's type, so it has to pass the base path on itself. An inner
  // store without one gives an empty string.
  std::string BasePath() const override {
    auto* bp = persist::As<persist::BasePather>(inner_);
    return bp ? bp->BasePath() : std::string();
  }
  // Atomic, since a test may read the count while the registry is saving.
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
  // Held by shared pointer, so a test can go on reading it after the host is gone. Get hands out a
  // copy made under the lock, never a view of the live list.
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
  // Both handlers are registered and the domain is exposed before then_ runs, so whatever then_
  // starts can call the host at once. A failure on the way returns early and then_ does not run.
  // The handlers hold the shared Seen and not the host itself.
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

// Everything is booted in the constructor, so documents must be seeded before one is made. A
// second Registry on the same folder, made after the first was stopped, starts over what the first
// one wrote.
class Registry {
 public:
  struct Setup {
    // Without either, the restore leaves every record as stored.
    RuntimeStarter start_runtime;
    lifecycle::ScriptAppFactory script_apps;  // the registry starts runtimes itself
    // Matters only when start_runtime is empty. If false, the constructor puts in a starter that
    // reports success and starts nothing; if true, the starter stays empty and the registry uses
    // its own way.
    bool own_runtime_start = false;
    std::string inventory_root;
    // Actors the root starts beside the registry, before it.
    std::vector<std::pair<std::string, std::function<wa::ActorPtr()>>> services;
    bool protocol = false;
    // A store given here is wrapped in a CountingStore as well, so Saves() and fail_loads work
    // with it too.
    std::shared_ptr<persist::Persist> store;  // default: a counting file store
    // Makes a plug-in host that starts the registry once it serves.
    std::function<wa::ActorPtr(std::function<zb::Status(const wa::ContextPtr&)>)> host;
    bool fail_loads = false;    // the store cannot read (the file stays as it is)
    bool builtin_apps = false;  // the built-in apps are brought up to date at start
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
    // Set before the boot below, so that the very first load already fails.
    store_->fail_loads = setup.fail_loads;
    Options o;
    o.opened = store_;
    o.key_file = dir / "appmanager.key";
    o.start_runtime = std::move(setup.start_runtime);
    if (!o.start_runtime && !setup.own_runtime_start) {
      o.start_runtime = [](const wa::ContextPtr&, const std::string&, const state::AppRecord&) { return zb::Status{}; };
    }
    o.script_apps = std::move(setup.script_apps);
    o.inventory_root = setup.inventory_root;
    o.ensure_builtin_apps = setup.builtin_apps;
    auto actor = std::make_shared<Actor>(o);
    actor_ = actor;
    wt::BootSetup boot;
    for (auto& [name, make] : setup.services) {
      boot.services.push_back({.name = name, .make = make, .id = {}, .planner = false});
    }
    // The boot function is given its own copies of the shared pointers and the host factory, so it
    // refers neither to this object nor to the setup parameter, which ends with the constructor.
    auto events = events_;
    auto host = setup.host;
    // After the services: the lifecycle events are watched from the root,
    // then the registry starts, at once or once the plug-in host serves.
    boot.then = [actor, events, host](const wa::ContextPtr& ctx) -> zb::Status {
      // Subscribed before the registry is spawned; events sent during its start would otherwise be
      // lost to the tests.
      auto sub = ctx->SubscribeEventKind(kEventAppLifecycle, [events](const wa::EventEnvelope& e) {
        auto ev = As<domain::AppLifecycleEvent>(e.Payload);
        std::lock_guard lk(events->mu);
        events->lines.push_back(ev.Kind + " " + ev.ID + " " + ev.State);
      });
      if (!sub) return zb::Fail(sub.error());
      auto start_registry = [actor](const wa::ContextPtr& parent) -> zb::Status {
        // The factory returns the one actor made above, not a new one, so actor() gives tests the
        // very instance that runs.
        wa::Props props([actor] { return actor; });
        // As in the program: the registry gets a call planner.
        if (auto made = parent->Spawn(props.WithID(*wendrel::id::Parse(kManagerID)).WithPlanner(), "appmanager");
            !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      if (host) {
        // The host is handed the function that starts the registry and calls it with a context of
        // its own choosing. FakePluginHost passes its own context, so there the registry is
        // spawned from the host and not from the root.
        wa::ActorPtr h = host(start_registry);
        if (auto made = ctx->Spawn(wa::Props([h] { return h; }), "pluginhost"); !made) return zb::Fail(made.error());
        return {};
      }
      return start_registry(ctx);
    };
    // The hook shares ownership of the log book, so it stays valid whatever becomes of this
    // object.
    boot.options.push_back(wendrel::app::WithLogHook([logs = logs_](std::string_view level, std::string_view message,
                                                                    std::string_view, const wa::LogFields& fields) {
      LogLine line{std::string(level), std::string(message), {}};
      for (const auto& [k, v] : fields) {
        // Only fields holding a string are kept; a number or another kind of value is missing from
        // the line.
        if (const std::string* s = v.Get<std::string>()) line.fields[k] = *s;
      }
      std::lock_guard lk(logs->mu);
      logs->lines.push_back(std::move(line));
    }));
    if (setup.protocol) {
      auto manager = protocol::Manager::New({}, {});
      EXPECT_TRUE(manager) << manager.error().Text();
      if (manager) protocol_ = *manager;
      auto opts = protocol::ManagerBootOptions(*manager);
      EXPECT_TRUE(opts) << opts.error().Text();
      for (auto& opt : *opts) boot.options.push_back(std::move(opt));
    }
    // The whole start runs from here, so every option and service must be in boot by now. The
    // lookup after it finds the registry under its service name.
    booted_ = std::make_unique<wt::BootedServices>(std::move(boot));
    service_ = booted_->Lookup(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }

  // On success the second value is empty; on failure it is the error's text and the first is a
  // default T. Tests of permissions pass another role than the default "admin".
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string role = "admin") {
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, role);
    if (!v) return {T{}, v.error().Text()};
    return {As<T>(*v), ""};
  }
  // The error text is dropped, so a failed call looks like an empty list.
  std::vector<domain::AppStatus> List() {
    return Call<domain::AppManagerListResp>(kCallList, domain::AppManagerListReq{}).first.Items;
  }
  // A failed call is reported as a test failure under the id, and a default status is returned so
  // that the test can go on.
  domain::AppStatus Get(const std::string& id) {
    auto [got, err] = Call<domain::AppManagerGetResp>(kCallGet, domain::AppManagerGetReq{.ID = id});
    EXPECT_EQ(err, "") << id;
    return got.Status;
  }
  // Reads the file as it is now, in its stored form, so secrets appear as they were written. It
  // looks in the folder even when another store was given.
  std::string Document() const { return persist::testing::ReadFile(DocPath(dir_)); }
  // Static, so that Seed can find the file before there is a Registry. The "appmanager/" part must
  // match the folder of the default store in the constructor.
  static std::string DocPath(const persist::testing::TempDir& dir) {
    return dir / ("appmanager/" + std::string(kManagerID) + ".json");
  }
  int Saves() const { return store_->saves.load(); }
  // Matches the whole message, not a part of it, and returns copies in the order they were logged.
  std::vector<LogLine> Logs(std::string_view message) {
    std::lock_guard lk(logs_->mu);
    std::vector<LogLine> out;
    for (const auto& l : logs_->lines) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  // Each line reads "kind id state", in the order the events arrived.
  std::vector<std::string> Events() {
    std::lock_guard lk(events_->mu);
    return events_->lines;
  }
  std::shared_ptr<Actor> actor() { return actor_; }
  // False once stopped, since there is no root to ask. The id must be well formed, because the
  // parsed result is used unchecked.
  bool Alive(std::string_view actor_id) {
    wa::ContextPtr ctx = booted_ ? booted_->Root() : nullptr;
    return ctx && ctx->LookupID(*wendrel::id::Parse(actor_id)) != nullptr;
  }
  std::shared_ptr<wendrel::app::App> app() { return booted_->app(); }
  // The protocol manager the registry runs with; null without one.
  std::shared_ptr<protocol::Manager> protocol() const { return protocol_; }
  // Ends the container but keeps the store, the log and the events, so Saves, Logs, Events and
  // Document still answer. Call, List, Get and app() need the running container and must not be
  // used afterwards.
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
  // Only a reference: the folder must outlive the registry.
  const persist::testing::TempDir& dir_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<Actor> actor_;
  std::shared_ptr<LogBook> logs_ = std::make_shared<LogBook>();
  std::shared_ptr<EventBook> events_ = std::make_shared<EventBook>();
  std::shared_ptr<protocol::Manager> protocol_;
  // Declared after the store, the actor and the books, so it is destroyed before them and the
  // container shuts down while they still exist.
  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr service_;
};

// The id is moved into the manifest first, so the lines after it read it back from there.
// Record("a", "native", "running") has the name "a", the version "1.0.0" and the namespace "ns.a".
inline state::AppRecord Record(std::string id, std::string runtime, std::string state_text, std::string actor_id = {}) {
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

// Must run before the Registry is made, which reads the file at its start. A raw text is written
// as given and records is then ignored, which allows documents that could not be built from
// records.
inline void Seed(const persist::testing::TempDir& dir, const std::vector<state::AppRecord>& records,
                 std::optional<std::string> raw = std::nullopt) {
  std::string json;
  if (raw) {
    json = *raw;
  } else {
    // The document is written without passing through SealTables, so a secret in a record lands in
    // the file in the clear and is taken as it stands. Two records with one id leave only the
    // later.
    state::Document doc;
    for (const auto& r : records) {
      doc.Apps[r.Manifest.ID] = r.Manifest;
      doc.Records[r.Manifest.ID] = r;
    }
    json = *zarvo::transport::MarshalJSON(doc);
  }
  persist::testing::WriteFile(Registry::DocPath(dir), json);
}

}  // namespace quillnest::appmanager::harness
