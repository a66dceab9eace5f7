// Unregistration end to end in a booted container: a real script app
// child, native apps against a scripted plug-in host, records seeded in
// each clean-up state, the retry and the recovery at the next start.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/appmanager/testing/removal_reload.h"
#include "pkg/domain/gen/appmanager_cleanup.h"
#include "pkg/domain/gen/appmanager_session.h"

namespace quillnest::appmanager {
namespace {
namespace removal {

using namespace harness;

// Builds a registration request for a script app that touches each thing an unregistration must
// undo: a callable, a view entrypoint that sessions can be opened on, and a schema that enters the
// app's namespace. Name equals the id, and the namespace is "ns." plus the id, so "demo" registers
// under "ns.demo".
domain::AppManagerRegisterReq ViewApp(std::string id) {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = id;
  r.Manifest.Name = id;
  r.Manifest.Namespace = "ns." + id;
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "zarvo";
  r.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  r.Manifest.Callables.push_back(ping);
  domain::AppEntrypoint view;
  view.Kind = "view";
  view.ID = "main";
  r.Manifest.Entrypoints.push_back(view);
  r.EntryModule = "main";
  r.Modules = {{"main", "export fun ping(): string { return \"pong\" }\n"}};
  domain::AppObjectDescriptor schema;
  schema.Kind = "struct";
  schema.Name = "Ping";
  // The same 128 stands in the schema reference below and is the id the protocol lookup is
  // expected to return while the app is registered.
  schema.SchemaID = 128;
  r.SchemaDescriptors["Ping"] = schema;
  r.Manifest.Schemas.push_back(
      domain::AppSchemaRef{"Ping", "8753851b783f26144ca8b29d1047b2d28b22c761e6a021bc3c50ca3b913684bf", 128});
  return r;
}

// Calls the unregister handler with the given caller role and turns the outcome into text: empty
// on success, otherwise the error with the handler prefix removed, so tests can compare whole
// messages. The role travels as a message header, which is how a test can pose as a caller without
// rights.
std::string Unregister(Registry& r, const std::string& id, std::string role = "admin") {
  std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), role}}};
  zb::Result<zs::Any> v = r.app()
                              ->InvokeAsCaller(nullptr, r.app()->LookupService(kServiceName), kCallUnregister,
                                               domain::AppManagerUnregisterReq{.ID = id}, headers)
                              ->Final(wendrel::concurrency::Background());
  // No body: a success ends the reply stream without a value.
  if (v || v.error().Is(zb::kEOF)) return "";
  return wt::WithoutHandlerErrorPrefix(v.error().Text());
}

// Returns the reply beside the error text. An app that is unknown or not being removed is answered
// through the reply's Status, not as an error, so tests read `first.Status` for those cases.
std::pair<domain::AppManagerRetryCleanupResp, std::string> Retry(Registry& r, const std::string& id) {
  return r.Call<domain::AppManagerRetryCleanupResp>(kCallRetryCleanup, domain::AppManagerRetryCleanupReq{.ID = id});
}

// Asks the running registry through its list call, whereas StoredDoc reads what was persisted. A
// removal has to show in both, so tests check them separately.
bool Listed(Registry& r, const std::string& id) {
  for (const domain::AppStatus& s : r.List()) {
    if (s.ID == id) return true;
  }
  return false;
}

// Parses the persisted document afresh on each call, so a result is a snapshot and goes stale
// after the next write. Indexing Records with a missing id yields an empty record in that copy,
// which is why absence is tested with contains.
state::Document StoredDoc(Registry& r) {
  state::Document doc;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  return doc;
}

// Collects the audit records of one app from the registry's component snapshot as "callable:
// reason", for example "unregister: unregistered". Records of other apps are skipped, so seeding
// several apps does not disturb a check.
std::vector<std::string> Reasons(Registry& r, std::string_view app) {
  std::vector<std::string> out;
  for (const auto& c : r.actor()->Components()) {
    if (c.Name != kComponentAuditRecords) continue;
    zb::Result<zs::Any> snap = c.Snapshot();
    EXPECT_TRUE(snap);
    for (const auto& a : As<std::vector<appbinding::AuditRecord>>(*snap)) {
      if (a.AppID == app) out.push_back(a.Callable + ": " + a.Reason);
    }
  }
  return out;
}

// Seeds a native app as the document would hold it, in whichever clean-up state a test needs.
state::AppRecord NativeRecord(std::string id, std::string state_text) {
  state::AppRecord r = Record(std::move(id), "native", std::move(state_text), "pluginhost");
  // The id parameter has been moved from by now, so the path is built from the manifest's copy.
  r.ArtifactPath = "/opt/plugins/" + r.Manifest.ID + ".so";
  r.ArtifactHash = std::string(64, 'a');
  r.Abi.emplace();
  r.Abi->Isolation = "process";
  return r;
}

// Registers an app for real, notes everything that hangs on it, then checks after the removal that
// each part is gone: child actor, listing, stored record, schema id, session. The "before"
// assertions matter, since without them the later absences would prove nothing.
TEST(AppManagerUnregisterTest, ARunningScriptAppLosesChildNamespaceRecordAndSessions) {
  persist::testing::TempDir dir;
  Registry::Setup setup;
  setup.own_runtime_start = true;
  setup.script_apps = RealScriptApps(dir);
  setup.protocol = true;
  setup.inventory_root = dir / "inventory";
  Registry r(dir, setup);
  auto [status, err] = r.Call<domain::AppStatus>(kCallRegister, ViewApp("demo"));
  ASSERT_EQ(err, "");
  ASSERT_EQ(status.State, "running");
  // The child's id must be read now, because the record that holds it is deleted by the
  // unregistration.
  const std::string child = StoredDoc(r).Records["demo"].ActorID;
  ASSERT_TRUE(r.Alive(child));
  ASSERT_EQ(r.protocol()->LookupLocal("ns.demo", "Ping"), 128u);

  // Session calls carry a subject besides the role, and the same headers are used to create and to
  // resolve. The later refusal therefore comes from the removal and not from a change of caller.
  std::vector<wendrel::message::Headers> as_user{{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                                  {std::string(wendrel::message::kHeaderCallerSubject), "user-1"}}};
  auto invoke = [&](std::string_view call, const zs::Any& payload) {
    return r.app()
        ->InvokeAsCaller(nullptr, r.app()->LookupService(kServiceName), call, payload, as_user)
        ->Final(wendrel::concurrency::Background());
  };
  domain::AppSessionCreateReq create;
  create.AppID = "demo";
  create.ViewID = "main";
  zb::Result<zs::Any> made = invoke("appmanager.session_create", create);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string token = As<domain::AppSessionCreateResp>(*made).Token;

  EXPECT_EQ(Unregister(r, "demo"), "");
  // The child may still be stopping when the unregister call returns, so its end is polled for;
  // the listing and the document are checked at once.
  EXPECT_TRUE(wt::Eventually([&] { return !r.Alive(child); }));
  EXPECT_FALSE(Listed(r, "demo"));
  EXPECT_FALSE(StoredDoc(r).Records.contains("demo"));
  EXPECT_FALSE(StoredDoc(r).Apps.contains("demo"));
  // Zero is the lookup's answer for a name it does not know; before the removal the same lookup
  // gave 128.
  EXPECT_EQ(r.protocol()->LookupLocal("ns.demo", "Ping"), 0u);
  zb::Result<zs::Any> resolved = invoke("appmanager.session_resolve", domain::AppSessionResolveReq{.Token = token});
  EXPECT_FALSE(resolved) << "the app's sessions go with it";
  EXPECT_TRUE(wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), "unloaded demo unloaded") != ev.end();
  }));
  const std::vector<std::string> reasons = Reasons(r, "demo");
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "unregister: unregistered"), reasons.end());
  // A finished removal leaves no trace to resume: a second unregister is an error, and a retry
  // answers "not_found".
  EXPECT_EQ(Unregister(r, "demo"), "appmanager: app \"demo\" not found");
  EXPECT_EQ(Retry(r, "demo").first.Status, "not_found");
}

// The record claims a running child under an id that no actor holds. Stopping a child that is not
// there must count as done, or such a record could never be removed.
TEST(AppManagerUnregisterTest, AScriptAppWhoseChildIsGoneUnregistersWithoutError) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("ghost", "zarvo", "running", std::string(kChildA))});
  Registry r(dir, Registry::Starting(nullptr));
  ASSERT_FALSE(r.Alive(kChildA));
  EXPECT_EQ(Unregister(r, "ghost"), "");
  EXPECT_FALSE(Listed(r, "ghost"));
}

TEST(AppManagerUnregisterTest, OnlyFilesInsideTheInventoryAreDeleted) {
  persist::testing::TempDir dir;
  const std::filesystem::path inventory = std::filesystem::path(dir / "inventory");
  const std::filesystem::path inside = inventory / "packages" / "kept-abc.zip";
  const std::filesystem::path outside = std::filesystem::path(dir / "project") / "kept.zip";
  const std::filesystem::path installed = inventory / "apps" / "kept" / "index.html";
  // The files have to exist beforehand, otherwise the checks for deletion would pass without any
  // work being done.
  for (const auto& p : {inside, outside, installed}) persist::testing::WriteFile(p.string(), "bytes");
  state::AppRecord inside_rec = Record("kept", "zarvo", "stopped");
  inside_rec.PackagePath = inside.string();
  state::AppRecord outside_rec = Record("mine", "zarvo", "stopped");
  outside_rec.PackagePath = outside.string();
  outside_rec.ArtifactPath = (std::filesystem::path(dir / "project") / "plugin.so").string();
  persist::testing::WriteFile(outside_rec.ArtifactPath, "binary");
  Seed(dir, {inside_rec, outside_rec});
  Registry::Setup setup = Registry::Starting(nullptr);
  setup.inventory_root = inventory.string();
  Registry r(dir, setup);
  EXPECT_EQ(Unregister(r, "kept"), "");
  EXPECT_EQ(Unregister(r, "mine"), "");
  EXPECT_FALSE(std::filesystem::exists(inside));
  // The whole directory apps/kept must go, not just its index.html, although the test sets only
  // PackagePath on the record.
  EXPECT_FALSE(std::filesystem::exists(installed.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(outside_rec.ArtifactPath));
}

// With one failure scripted, the first unload is refused and lowers the counter to 0, so the
// retry's unload is accepted. In between, the app must stay listed as "unload_failed", with the
// same error text in the reply, the status and the audit reason.
TEST(AppManagerUnregisterTest, ARefusedNativeUnloadIsRetriedUntilTheHostAccepts) {
  persist::testing::TempDir dir;
  Seed(dir, {NativeRecord("plug", "running")});
  auto script = std::make_shared<ReloadHostScript>();
  script->unload_failures = 1;
  Registry r(dir, WithReloadHost(script, Registry::Starting(nullptr)));
  const std::string refused = Unregister(r, "plug");
  EXPECT_TRUE(refused.starts_with("appmanager: native artifact unload: ")) << refused;
  EXPECT_TRUE(refused.ends_with("host refused the unload")) << refused;
  const domain::AppStatus failed = r.Get("plug");
  EXPECT_EQ(failed.State, "unload_failed");
  EXPECT_EQ(failed.Error, refused);
  EXPECT_EQ(StoredDoc(r).Records["plug"].State, "unload_failed");
  const std::vector<std::string> reasons = Reasons(r, "plug");
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "unregister: unload_failed: " + refused), reasons.end());
  auto [resp, err] = Retry(r, "plug");
  EXPECT_EQ(err, "");
  EXPECT_EQ(resp.Status, "completed");
  // The exact list also shows that the retry repeats the unload and that starting with this record
  // made no load or prepare call.
  EXPECT_EQ(script->Calls(), (std::vector<std::string>{"unload plug", "unload plug"}));
  EXPECT_FALSE(Listed(r, "plug"));
}

// Runs the same failure twice, finishing the removal once by a retry and once by a restart. The
// store is armed only after the registry has started, so writes made during the start do not use
// up the count.
TEST(AppManagerUnregisterTest, AFailedWriteLeavesCleanupPendingForTheRetryOrTheNextStart) {
  for (const bool restart : {false, true}) {
    persist::testing::TempDir dir;
    Seed(dir, {NativeRecord("plug", "running")});
    auto script = std::make_shared<ReloadHostScript>();
    auto store = std::make_shared<FailingStore>(persist::NewFSPersist(dir / "appmanager"));
    Registry::Setup setup = Registry::Starting(nullptr);
    setup.store = store;
    auto r = std::make_unique<Registry>(dir, WithReloadHost(script, setup));
    // The dropped pending reload, "unloading", "protocol_cleanup_pending"
    // and "cleanup_pending" are written; the removal itself is not.
    store->ok_left.store(4);
    const std::string err = Unregister(*r, "plug");
    EXPECT_EQ(err, "appmanager: persist unregister for \"plug\": disk full") << restart;
    EXPECT_EQ(r->Get("plug").State, "cleanup_pending") << restart;
    EXPECT_EQ(StoredDoc(*r).Records["plug"].State, "cleanup_pending") << restart;
    // The store keeps refusing once its count reaches 0, so it must be set back to -1 before the
    // removal can finish.
    store->ok_left.store(-1);
    if (restart) {
      // The old registry is destroyed before the new one is built; a plain assignment would
      // construct the second while the first still ran on the same folder.
      r.reset();
      r = std::make_unique<Registry>(dir, WithReloadHost(script, Registry::Starting(nullptr)));
    } else {
      auto [resp, retry_err] = Retry(*r, "plug");
      EXPECT_EQ(retry_err, "");
      EXPECT_EQ(resp.Status, "completed");
    }
    EXPECT_FALSE(Listed(*r, "plug")) << restart;
    EXPECT_FALSE(StoredDoc(*r).Records.contains("plug")) << restart;
    // The host had already accepted the unload when the write failed, so resuming from
    // "cleanup_pending" must go on from there and not unload again.
    EXPECT_EQ(script->Calls(), (std::vector<std::string>{"unload plug"})) << restart << ": no second unload";
  }
}

TEST(AppManagerUnregisterTest, ARefusedCleanupWriteIsReportedAndRetried) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("app", "zarvo", "stopped")});
  auto store = std::make_shared<FailingStore>(persist::NewFSPersist(dir / "appmanager"));
  Registry::Setup setup = Registry::Starting(nullptr);
  setup.store = store;
  Registry r(dir, setup);
  // Three writes pass and the fourth, the one that stores "cleanup_pending", is refused. The
  // registry still reports that state below, and the retry completes from it.
  store->ok_left.store(3);
  EXPECT_EQ(Unregister(r, "app"), "appmanager: persist cleanup_pending for \"app\": disk full");
  EXPECT_EQ(r.Get("app").State, "cleanup_pending");
  store->ok_left.store(-1);
  auto [resp, err] = Retry(r, "app");
  EXPECT_EQ(resp.Status, "completed");
  EXPECT_FALSE(Listed(r, "app"));
}

// Both states mean the host may still hold the plug-in, so the start must call unload again. Two
// records are seeded to show that one refusal does not stop the recovery of the next.
TEST(AppManagerUnregisterTest, TheStartUnloadsAgainWhatAnInterruptedFrontHalfLeftLoaded) {
  for (const std::string state_text : {"unloading", "unload_failed"}) {
    persist::testing::TempDir dir;
    Seed(dir, {NativeRecord("plug", state_text), NativeRecord("stuck", state_text)});
    auto script = std::make_shared<ReloadHostScript>();
    script->unload_failures = 1;  // the first unload at start ("plug") is refused
    Registry r(dir, WithReloadHost(script, Registry::Starting(nullptr)));
    EXPECT_EQ(script->Calls(), (std::vector<std::string>{"unload plug", "unload stuck"})) << state_text;
    // The refused one stays for a retry and is not restored; the other is gone.
    EXPECT_EQ(r.Get("plug").State, "unload_failed") << state_text;
    EXPECT_FALSE(Listed(r, "stuck")) << state_text;
    // One refused unload gives exactly one log entry; the successful clean-up of "stuck" adds
    // none.
    EXPECT_EQ(r.Logs("appmanager: recovery cleanup failed").size(), 1u) << state_text;
  }
}

TEST(AppManagerUnregisterTest, RetryAnswersForRecordsThatAreNotBeingRemoved) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("live", "zarvo", "running")});
  Registry r(dir, Registry::Starting(nullptr));
  EXPECT_EQ(Retry(r, "live").first.Status, "not_pending");
  // A retry must not act as an unregister: a live app keeps running.
  EXPECT_EQ(r.Get("live").State, "running");
  EXPECT_EQ(Retry(r, "nobody").first.Status, "not_found");
  EXPECT_EQ(Unregister(r, "nobody"), "appmanager: app \"nobody\" not found");
}

TEST(AppManagerUnregisterTest, OnlyTheRegistrarUnregisters) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("live", "zarvo", "running")});
  Registry r(dir, Registry::Starting(nullptr));
  // Only the refusal is checked, not its wording; the state below shows that the app was left
  // untouched.
  EXPECT_NE(Unregister(r, "live", "agent"), "");
  EXPECT_EQ(r.Get("live").State, "running");
}

}  // namespace removal
}  // namespace
}  // namespace quillnest::appmanager
