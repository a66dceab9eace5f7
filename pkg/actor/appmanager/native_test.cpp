// Native plug-ins against a scripted plug-in host: the restore check,
// load and unload with their fast paths and dependencies, the backend
// configuration every load carries, and the panel route it leads to.
#include <gtest/gtest.h>

#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/domain/gen/appmanager_plugin.h"
#include "pkg/domain/gen/pluginhost_proxy.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

// The plug-in host as the registry meets it, its answers scripted: every
// call it hears is noted as a line, every load request kept.
struct HostScript {
  // Guards the fields below, which the host's handlers and the test body share. Tests set the
  // scripted answers before they build the Registry, so those writes take no lock.
  std::mutex mu;
  std::vector<std::string> lines;                    // guarded by mu
  std::vector<domain::PluginArtifactLoadReq> loads;  // guarded by mu
  std::string load_state;                            // guarded by mu; "restart_pending" stages
  std::string http_addr;                             // guarded by mu
  // Counts down by one with each refused unload: with 1, the first unload fails and the second
  // succeeds.
  int unload_failures = 0;                           // guarded by mu
  bool assets_fail = false;                          // guarded by mu
  std::string assets_error = "asset store full";     // guarded by mu; the failure's text

  // Takes mu itself. A handler that already holds mu has to push to lines directly, since locking
  // a std::mutex twice on one thread is undefined.
  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  // Returns a copy, so the caller can go through it without the lock while handlers keep adding.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Moves strings out of the copy that Lines() made, so the script's own list stays whole. The
  // match is anchored at the start: "load " does not pick up "unload n".
  std::vector<std::string> Starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& l : Lines()) {
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }
};

// Stands in for the plug-in host under its actor type and call names. OnStart registers the
// handlers, exposes the domain and runs then_ last, so a registry that restores its apps while
// starting already finds a host that answers.
class ScriptedHost final : public wa::Host {
 public:
  ScriptedHost(std::shared_ptr<HostScript> script, std::function<zb::Status(const wa::ContextPtr&)> then)
      : script_(std::move(script)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The handlers capture this shared pointer by value, so they depend on the script's lifetime
    // and not on this object's.
    auto s = script_;
    wt::MustRegister(ctx, "pluginhost.artifact_load",
                     [s](const wa::PureContextPtr& c,
                         domain::PluginArtifactLoadReq r) -> zb::Result<domain::PluginArtifactLoadResp> {
                       // A load from any other role fails before it is noted, so each "load" line
                       // proves that the registry made the call as admin.
                       if (c->Identity().Role.Text() != "admin") return zb::Fail("forbidden");
                       std::lock_guard lk(s->mu);
                       s->lines.push_back("load " + r.Manifest.ID);
                       s->loads.push_back(r);
                       domain::PluginArtifactLoadResp resp;
                       resp.PluginID = r.Manifest.ID;
                       // An empty load_state means the ordinary answer, "running".
                       resp.Status.State = s->load_state.empty() ? "running" : s->load_state;
                       resp.HttpAddr = s->http_addr;
                       return resp;
                     });
    wt::MustRegister(ctx, "pluginhost.artifact_unload",
                     [s](const wa::PureContextPtr&,
                         domain::PluginArtifactUnloadReq r) -> zb::Result<domain::PluginArtifactUnloadResp> {
                       std::lock_guard lk(s->mu);
                       // Noted before the scripted refusal, so an unload that fails once and is
                       // tried again leaves two lines.
                       s->lines.push_back("unload " + r.PluginID);
                       if (s->unload_failures > 0) {
                         --s->unload_failures;
                         return zb::Fail("host refused the unload");
                       }
                       return domain::PluginArtifactUnloadResp{.Removed = 1};
                     });
    wt::MustRegister(
        ctx, "pluginhost.assets_put",
        [s](const wa::PureContextPtr&, domain::PluginAssetsPutReq r) -> zb::Result<domain::PluginAssetsPutResp> {
          std::lock_guard lk(s->mu);
          s->lines.push_back("assets " + r.PluginID);
          if (s->assets_fail) return zb::Fail(s->assets_error);
          return domain::PluginAssetsPutResp{};
        });
    wt::MustRegister(ctx, "pluginhost.proxy_attach", [s](const wa::PureContextPtr&, domain::PluginProxyAttachReq r) {
      // The token comes last in the line, so a test can match the id and address exactly and only
      // the beginning of the token.
      s->Add("attach " + r.PluginID + " " + r.Addr + " " + r.Token);
      return domain::PluginProxyAttachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.proxy_detach", [s](const wa::PureContextPtr&, domain::PluginProxyDetachReq r) {
      s->Add("detach " + r.PluginID);
      return domain::PluginProxyDetachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.event_deliver", [](const wa::PureContextPtr&, domain::PluginEventDeliverReq) {
      return domain::PluginArtifactUnloadResp{};
    });
    // If exposing the domain fails, the registry is not started at all.
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    return then_(ctx);
  }

 private:
  std::shared_ptr<HostScript> script_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

// A native record with a complete artifact and ABI but no ActorID. The path need not exist,
// because the scripted host never opens it.
state::AppRecord Native(std::string id, std::string state_text, std::string isolation = "process") {
  // id is moved from here, so the lines below read it back from the record's manifest.
  state::AppRecord r = Record(std::move(id), "native", std::move(state_text));
  r.ArtifactPath = "/opt/plugins/" + r.Manifest.ID + ".so";
  r.ArtifactHash = std::string(64, 'a');
  r.Abi.emplace();
  r.Abi->Name = r.Manifest.ID;
  r.Abi->Version = 1;
  r.Abi->Isolation = std::move(isolation);
  return r;
}

void DependsOn(state::AppRecord& r, std::string dep) {
  domain::AppDependency d;
  d.ID = std::move(dep);
  r.Manifest.Dependencies.push_back(d);
}

// With restore on, the tests expect the registry to ask the host for a load during startup. With
// it off, the seeded states stand until a test calls Load or Unload.
Registry::Setup WithHost(const std::shared_ptr<HostScript>& script, bool restore = false) {
  Registry::Setup s;
  s.own_runtime_start = restore;
  s.host = [script](std::function<zb::Status(const wa::ContextPtr&)> start_registry) {
    return std::make_shared<ScriptedHost>(script, std::move(start_registry));
  };
  return s;
}

// The second value is the error text, empty on success, so one comparison with "" checks the
// outcome.
std::pair<domain::AppStatus, std::string> Load(Registry& r, const std::string& id) {
  auto [resp, err] =
      r.Call<domain::AppManagerPluginLoadResp>(kCallPluginLoad, domain::AppManagerPluginLoadReq{.ID = id});
  return {resp.Status, err};
}
std::pair<domain::AppStatus, std::string> Unload(Registry& r, const std::string& id) {
  auto [resp, err] =
      r.Call<domain::AppManagerPluginUnloadResp>(kCallPluginUnload, domain::AppManagerPluginUnloadReq{.ID = id});
  return {resp.Status, err};
}

// Parses the registry's saved document instead of asking for a status, because tests need stored
// fields such as ActorID, BackendUrl and SessionSecret.
state::AppRecord StoredRecord(Registry& r, const std::string& id) {
  state::Document doc;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  return doc.Records[id];
}

TEST(AppManagerNativeRestoreTest, WithTheHostDownTheStateStaysAndTheMarkerIsRecorded) {
  persist::testing::TempDir dir;
  Seed(dir, {Native("n", "stopped")});
  // No host is set, so the restore check has nothing to talk to; the marker "pluginhost" is still
  // expected on the record.
  Registry::Setup s;
  s.own_runtime_start = true;
  Registry r(dir, s);
  EXPECT_EQ(r.Get("n").State, "stopped");
  EXPECT_EQ(StoredRecord(r, "n").ActorID, "pluginhost");
}

TEST(AppManagerNativeRestoreTest, AHostAnsweringRestartPendingKeepsStateAndBackend) {
  persist::testing::TempDir dir;
  state::AppRecord rec = Native("n", "stopped");
  // An existing route of port, URL and secret, seeded to show that a "restart_pending" answer
  // leaves it alone.
  rec.BackendPort = 4100;
  rec.BackendUrl = "http://127.0.0.1:4100";
  rec.SessionSecret = std::string(64, 'b');
  Seed(dir, {rec});
  auto script = std::make_shared<HostScript>();
  script->load_state = "restart_pending";
  Registry r(dir, WithHost(script, true));
  const state::AppRecord got = StoredRecord(r, "n");
  EXPECT_EQ(got.State, "stopped");
  EXPECT_EQ(got.BackendUrl, "http://127.0.0.1:4100");
  EXPECT_EQ(static_cast<std::int64_t>(got.BackendPort), 4100);
  EXPECT_FALSE(got.SessionSecret.empty());  // kept, sealed at rest
  EXPECT_EQ(got.ActorID, "pluginhost");
  // Exactly one load: the restore asks the host once and does not repeat the request when the
  // answer is to wait.
  EXPECT_EQ(script->Starting("load ").size(), 1u);
}

TEST(AppManagerNativeRestoreTest, AVerifiedRestoreRunsAndRoutesItsBackend) {
  persist::testing::TempDir dir;
  Seed(dir, {Native("n", "stopped")});
  auto script = std::make_shared<HostScript>();
  script->http_addr = "127.0.0.1:54321";
  Registry r(dir, WithHost(script, true));
  const state::AppRecord got = StoredRecord(r, "n");
  EXPECT_EQ(got.State, "running");
  EXPECT_EQ(got.BackendUrl, "http://127.0.0.1:54321");
  // The attach call may reach the host after the record is saved, so the test waits for its line.
  EXPECT_TRUE(wt::Eventually([&] { return script->Starting("attach n 127.0.0.1:54321 gateway-proxy.").size() == 1; }));
}

TEST(AppManagerPluginLoadTest, ALiveRecordGetsItsMarkerBackWithoutAHostCall) {
  persist::testing::TempDir dir;
  Seed(dir, {Native("n", "running")});
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(script));
  // Read after startup, so the counts below cover only what the loads write.
  const int saves = r.Saves();
  auto [status, err] = Load(r, "n");
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.State, "running");
  // The seeded record was already running but had no marker. The load adds it with a single save
  // and does not call the host.
  EXPECT_EQ(StoredRecord(r, "n").ActorID, "pluginhost");
  EXPECT_EQ(r.Saves(), saves + 1);
  // With the marker present nothing is written again.
  ASSERT_EQ(Load(r, "n").second, "");
  EXPECT_EQ(r.Saves(), saves + 1);
  EXPECT_TRUE(script->Starting("load ").empty());
}

TEST(AppManagerPluginLoadTest, RefusalsNameTheirApp) {
  persist::testing::TempDir dir;
  state::AppRecord bare = Native("bare", "stopped");
  // The hash and the ABI remain; the empty path alone makes the record impossible to load.
  bare.ArtifactPath.clear();
  Seed(dir, {bare, Record("s", "zarvo", "running")});
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(script));
  EXPECT_EQ(Load(r, "ghost").second, "appmanager: app \"ghost\" is not registered");
  EXPECT_EQ(Load(r, "s").second, "appmanager: plugin load requires native runtime, \"s\" is \"zarvo\"");
  EXPECT_EQ(Load(r, "bare").second, "appmanager: app \"bare\" has no recorded artifact to load; re-register it");
  EXPECT_EQ(Unload(r, "s").second, "appmanager: plugin unload requires native runtime, \"s\" is \"zarvo\"");
  // Every refusal above is decided before the registry reaches the host.
  EXPECT_TRUE(script->Starting("load ").empty());
}

TEST(AppManagerPluginLoadTest, DependenciesLoadFirstEachOnceAndACycleIsRefused) {
  persist::testing::TempDir dir;
  state::AppRecord a = Native("a", "stopped"), b = Native("b", "stopped"), c = Native("c", "stopped");
  // "a" needs b, c and script, and "b" needs c. The walk goes deep first, so the host hears c, b,
  // a. By the time "a" gets to c it is loaded and is not loaded again, and script is not native,
  // so it causes no host call.
  DependsOn(a, "b");
  DependsOn(b, "c");
  DependsOn(a, "c");
  DependsOn(a, "script");
  state::AppRecord x = Native("x", "stopped"), y = Native("y", "stopped");
  // Going from x to y leads back to x, and the error names x as the app where the circle closes.
  DependsOn(x, "y");
  DependsOn(y, "x");
  Seed(dir, {a, b, c, x, y, Record("script", "zarvo", "stopped")});
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(script));
  auto [status, err] = Load(r, "a");
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.State, "running");
  EXPECT_EQ(script->Starting("load "), (std::vector<std::string>{"load c", "load b", "load a"}));
  EXPECT_EQ(r.Get("c").State, "running");
  EXPECT_EQ(Load(r, "x").second, "appmanager: dependency cycle at \"x\"");
  // The cycle is found before any load, so y keeps its state.
  EXPECT_EQ(r.Get("y").State, "stopped");
}

TEST(AppManagerPluginLoadTest, AFailedAssetPushStillRunsWithItsTextOnTheRecord) {
  persist::testing::TempDir dir;
  state::AppRecord rec = Native("n", "stopped");
  // Gives the load something to push; the scripted failure is only reached through the assets
  // call.
  rec.Assets["index.html"] = zs::Bytes("<p>hi</p>");
  Seed(dir, {rec});
  auto script = std::make_shared<HostScript>();
  script->assets_fail = true;
  Registry r(dir, WithHost(script));
  auto [status, err] = Load(r, "n");
  ASSERT_EQ(err, "");
  // A failed push does not undo a load: the app runs and carries the text as its error. The
  // registration test below expects "failed" for the same kind of failure.
  EXPECT_EQ(status.State, "running");
  EXPECT_TRUE(status.Error.starts_with("appmanager: push native assets: ")) << status.Error;
  EXPECT_TRUE(status.Error.ends_with("asset store full")) << status.Error;
}

TEST(AppManagerPluginLoadTest, AnUnloadedInProcessPluginIsStagedForTheNextHostStart) {
  persist::testing::TempDir dir;
  // The two records differ in isolation alone, which decides whether an unload ends in
  // "unload_pending" or "stopped".
  Seed(dir, {Native("in", "running", "inprocess"), Native("out", "running")});
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(script));
  auto [unloaded, err] = Unload(r, "in");
  ASSERT_EQ(err, "");
  EXPECT_EQ(unloaded.State, "unload_pending");
  EXPECT_EQ(unloaded.Error, "in-process plugin unloaded; restart the host to fully reclaim it");
  auto [staged, err2] = Load(r, "in");
  ASSERT_EQ(err2, "");
  EXPECT_EQ(staged.State, "restart_pending");
  EXPECT_EQ(staged.Error, "in-process plugin was unloaded; staged for restart activation");
  // Loading the app again only stages it: the state changes to "restart_pending" without a call to
  // the host.
  EXPECT_TRUE(script->Starting("load ").empty());
  EXPECT_EQ(Unload(r, "out").first.State, "stopped");
}

// The cause stored on a failed registration, which every reader of the
// app list sees, names no file of the machine.
TEST(AppManagerRegisterNativeTest, AFailedStartStoresItsCauseWithoutPaths) {
  persist::testing::TempDir dir;
  auto script = std::make_shared<HostScript>();
  script->assets_fail = true;
  script->assets_error = "open /home/ada/apps/n/web/index.html: permission denied";
  Registry r(dir, WithHost(script));
  domain::AppManagerRegisterReq req;
  req.Manifest.ID = "n";
  req.Manifest.Name = "n";
  req.Manifest.Namespace = "ns.n";
  req.Manifest.Version = "1.0.0";
  req.Manifest.Runtime = "native";
  req.EntryModule = "main.gen.go";
  req.Modules = {{"main.gen.go", "package main"}};
  req.Assets["index.html"] = zs::Bytes("<p>hi</p>");
  req.ArtifactPath = "/opt/plugins/n.so";
  req.ArtifactHash = std::string(64, 'a');
  req.Abi.emplace();
  req.Abi->Name = "n";
  req.Abi->Version = 1;
  req.Abi->Isolation = "process";
  auto [status, err] = r.Call<domain::AppStatus>(kCallRegister, req);
  // The caller who registers still gets the full path; only the stored text has it replaced.
  EXPECT_TRUE(err.ends_with("open /home/ada/apps/n/web/index.html: permission denied")) << err;
  const domain::AppStatus s = r.Get("n");
  EXPECT_EQ(s.State, "failed");
  // The whole path becomes "[path]", while the words around it stay, so the cause can still be
  // read.
  EXPECT_TRUE(s.Error.ends_with("open [path]: permission denied")) << s.Error;
  EXPECT_EQ(StoredRecord(r, "n").Error, s.Error);
  // The marker is set for apps the host holds, and a failed start must not leave one behind.
  EXPECT_EQ(StoredRecord(r, "n").ActorID, "");
}

TEST(AppManagerPluginUnloadTest, AStoppedRecordStaysAndARefusedUnloadCanBeRetried) {
  persist::testing::TempDir dir;
  Seed(dir, {Native("n", "stopped"), Native("m", "running")});
  auto script = std::make_shared<HostScript>();
  script->unload_failures = 1;
  Registry r(dir, WithHost(script));
  const int saves = r.Saves();
  auto [same, err] = Unload(r, "n");
  ASSERT_EQ(err, "");
  EXPECT_EQ(same.State, "stopped");
  // Unloading a stopped app returns at once, with no save and no host call.
  EXPECT_EQ(r.Saves(), saves);
  EXPECT_TRUE(script->Lines().empty());

  auto [_, refused] = Unload(r, "m");
  EXPECT_TRUE(refused.starts_with("appmanager: plugin unload: ")) << refused;
  EXPECT_TRUE(refused.ends_with("host refused the unload")) << refused;
  // The refusal is stored as a state of its own. Unlike "stopped", it does not take the early
  // return, so the next unload calls the host again.
  EXPECT_EQ(r.Get("m").State, "unload_failed");
  EXPECT_TRUE(r.Get("m").Error.ends_with("host refused the unload"));
  auto [done, err2] = Unload(r, "m");
  ASSERT_EQ(err2, "");
  EXPECT_EQ(done.State, "stopped");
  EXPECT_EQ(script->Starting("unload "), (std::vector<std::string>{"unload m", "unload m"}));
}

TEST(AppManagerBackendTest, ALoadReusesTheRecordedSecretAndAnUnusableListenerClearsTheRoute) {
  persist::testing::TempDir dir;
  state::AppRecord rec = Native("n", "stopped");
  // The load has to send this same secret to the plug-in instead of making a new one.
  rec.SessionSecret = std::string(64, 'c');
  rec.BackendUrl = "http://127.0.0.1:4100";
  rec.BackendPort = 4100;
  Seed(dir, {rec});
  auto script = std::make_shared<HostScript>();
  script->http_addr = "127.0.0.1";  // no port
  Registry r(dir, WithHost(script));
  ASSERT_EQ(Load(r, "n").second, "");
  domain::PluginArtifactLoadReq sent;
  {
    // The lock ends with this block. Starting() takes the same mutex in the checks below, and so
    // do the host's handlers, so holding it longer would block both.
    std::lock_guard lk(script->mu);
    ASSERT_EQ(script->loads.size(), 1u);
    sent = script->loads[0];
  }
  // The app holds no "app.data": no data folder is named.
  EXPECT_EQ(sent.OnLoadConfig.str(), R"({"httpAddr":"127.0.0.1:0","sessionSecret":")" + std::string(64, 'c') + R"("})");
  const state::AppRecord got = StoredRecord(r, "n");
  EXPECT_EQ(got.BackendUrl, "");
  EXPECT_EQ(static_cast<std::int64_t>(got.BackendPort), 0);
  EXPECT_EQ(got.SessionSecret, "");
  EXPECT_TRUE(wt::Eventually([&] { return script->Starting("detach n").size() == 1; }));
  // Checked after the detach has arrived, when the registry has already acted on the route.
  EXPECT_TRUE(script->Starting("attach ").empty());
}

}  // namespace
}  // namespace quillnest::appmanager
