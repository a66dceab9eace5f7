// Reload in place end to end in a booted container: a real script app
// child that keeps or migrates its state, native plug-ins swapped or
// staged through a scripted plug-in host, the recovery of a swap cut off
// between its phases, and the dependents loaded again afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/testing/removal_reload.h"
#include "pkg/domain/gen/appmanager_ext.h"

namespace quillnest::appmanager {
namespace {
namespace reload {

using namespace harness;
namespace fs = std::filesystem;

// The two versions differ in the returned text alone, so the answer of `ping` tells which source
// the child is running at that moment.
constexpr std::string_view kV1 = "export fun ping(): string { return \"v1\" }\n";
constexpr std::string_view kV2 = "export fun ping(): string { return \"v2\" }\n";

// A script app with an entry point and an asset besides its callable. Both are there to be
// observed: a reload without a candidate manifest keeps the entry point "home", while a reload
// without assets drops "index.html".
domain::AppManagerRegisterReq ScriptApp(std::string id) {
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
  view.ID = "home";
  r.Manifest.Entrypoints.push_back(view);
  r.EntryModule = "main";
  r.Modules = {{"main", std::string(kV1)}};
  r.Assets = {{"index.html", zs::Bytes(std::string("<p>v1</p>"))}};
  return r;
}

// Gives no candidate manifest, no assets and no hash, the barest reload of a script app. By
// default it brings kV2; passing kV1 moves the child back, which keeps consecutive reloads
// distinguishable.
domain::AppManagerReloadReq ScriptReload(std::string id, std::string_view module = kV2) {
  domain::AppManagerReloadReq r;
  r.ID = std::move(id);
  r.EntryModule = "main";
  r.Modules = {{"main", std::string(module)}};
  return r;
}

// Returns the reply with the error text, which is empty on success. The response has no useful
// content when the text is set, so the tests check the error first.
std::pair<domain::AppManagerReloadResp, std::string> Reload(Registry& r, const domain::AppManagerReloadReq& req) {
  return r.Call<domain::AppManagerReloadResp>(kCallReload, req);
}

// A fresh decode of the registry's document on each call. Elements taken out of it are copied by
// the tests, since the decoded document is a temporary.
state::Document Doc(Registry& r) {
  state::Document doc;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  return doc;
}

std::vector<appbinding::AuditRecord> ReloadAudits(Registry& r, std::string_view app) {
  std::vector<appbinding::AuditRecord> out;
  for (const auto& c : r.actor()->Components()) {
    if (c.Name != kComponentAuditRecords) continue;
    zb::Result<zs::Any> snap = c.Snapshot();
    EXPECT_TRUE(snap);
    for (const auto& a : As<std::vector<appbinding::AuditRecord>>(*snap)) {
      // Leaves out records of other callables, so an app's registration does not disturb the
      // counts. "dep_reload" is included because a dependent is loaded again under that name, not
      // under "reload".
      if (a.AppID == app && (a.Callable == "reload" || a.Callable == "dep_reload")) out.push_back(a);
    }
  }
  return out;
}

// Waits for the exact event line, such as "reloaded notes running", reading the events again on
// each try because they may come in after the reply.
bool HasEvent(Registry& r, const std::string& line) {
  return wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), line) != ev.end();
  });
}

// Calls one of the app's callables through the registry and gives the payload as text. The payload
// is JSON, so a returned v1 reads "\"v1\"" with its quotes. A failed call gives the error text
// instead, which then shows up in the failed comparison.
std::string Invoke(Registry& r, const std::string& app, const std::string& callable) {
  domain::AppManagerInvokeReq q;
  q.ID = app;
  q.Callable = callable;
  // The role and the subject travel as caller headers, so the call arrives as a user with the
  // admin role and not as a call of the program itself.
  std::vector<wendrel::message::Headers> as_user{{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                                  {std::string(wendrel::message::kHeaderCallerSubject), "user-1"}}};
  zb::Result<zs::Any> v =
      r.app()
          ->InvokeAsCaller(nullptr, r.app()->LookupService(kServiceName), "appmanager.invoke", q, as_user)
          ->Final(wendrel::concurrency::Background());
  if (!v) return v.error().Text();
  return As<domain::AppManagerInvokeResp>(*v).Payload.str();
}

// Uses script children that really load their modules, which the tests need in order to see
// through `ping` whether a swap took place.
Registry::Setup Scripted(const persist::testing::TempDir& dir) {
  Registry::Setup s;
  s.own_runtime_start = true;
  s.script_apps = RealScriptApps(dir);
  return s;
}

TEST(AppManagerReloadTest, AnAppThatIsNotRunningIsRefusedWithOneDeniedAudit) {
  persist::testing::TempDir dir;
  Registry r(dir, Scripted(dir));
  // Nothing was registered under "ghost", so the refusal is decided without a record or a child,
  // and it must still leave exactly one audit record.
  auto [resp, err] = Reload(r, ScriptReload("ghost"));
  EXPECT_EQ(err, "appmanager: app \"ghost\" is not running");
  const auto audits = ReloadAudits(r, "ghost");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_FALSE(audits[0].Allowed);
  EXPECT_EQ(audits[0].Reason, "appmanager: app \"ghost\" is not running");
}

// Follows one app through four reloads. The generation goes 1, 2, 3, stays at 3 for the refused
// one, and the last reload brings a new manifest. The steps build on each other: the state
// versions used later come from the earlier replies.
TEST(AppManagerReloadTest, AScriptAppSwapsItsPackageAndKeepsOrMigratesItsState) {
  persist::testing::TempDir dir;
  Registry r(dir, Scripted(dir));
  auto [registered, rerr] = r.Call<domain::AppStatus>(kCallRegister, ScriptApp("notes"));
  ASSERT_EQ(rerr, "");
  ASSERT_EQ(registered.Generation, 1);
  EXPECT_EQ(Invoke(r, "notes", "ping"), "\"v1\"");

  // Without a candidate manifest only the package fields change; without
  // assets the record has none.
  auto [kept, err] = Reload(r, ScriptReload("notes"));
  ASSERT_EQ(err, "");
  EXPECT_EQ(kept.Status.State, "running");
  EXPECT_EQ(kept.Status.Generation, 2);
  EXPECT_EQ(kept.Status.Version, "1.0.0");
  EXPECT_EQ(kept.Status.Entrypoints.at(0).ID, "home");
  EXPECT_EQ(Invoke(r, "notes", "ping"), "\"v2\"");
  // Checks the document as well as the status, since a later start works from the document. The
  // asset given at registration is gone from both places that can hold assets.
  state::AppRecord stored = Doc(r).Records["notes"];
  EXPECT_EQ(stored.Modules.at("main"), kV2);
  EXPECT_TRUE(stored.Assets.empty() && stored.AssetRefs.empty());
  EXPECT_EQ(stored.Generation, 2);
  EXPECT_EQ(Doc(r).Apps["notes"].Version, "1.0.0");
  EXPECT_TRUE(HasEvent(r, "reloaded notes running"));

  // Migrated state raises the child's state version; a stale expected
  // version gets the child's own conflict error, audited as denied.
  domain::AppManagerReloadReq migrated = ScriptReload("notes", kV1);
  // The version from the previous reply is the one the child holds now, so the expectation is met
  // and the migrated state is taken; the version then goes up by exactly one.
  migrated.ExpectedStateVersion = kept.StateVersion;
  migrated.MigratedState = {{"k", zs::Any(std::string("v"))}};
  auto [moved, merr] = Reload(r, migrated);
  ASSERT_EQ(merr, "");
  EXPECT_EQ(moved.StateVersion, kept.StateVersion + 1);
  EXPECT_EQ(moved.Status.Generation, 3);
  domain::AppManagerReloadReq stale = ScriptReload("notes");
  // Seven above the current version, so it cannot match. The child's message has to show both
  // numbers, the expected and the current one.
  stale.ExpectedStateVersion = moved.StateVersion + 7;
  stale.RequestID = "req-7";
  auto [none, serr] = Reload(r, stale);
  // The child's error comes back as the child gave it.
  EXPECT_TRUE(serr.ends_with(fmt::format("zarvoapp: state version conflict: expected {}, current {}",
                                         moved.StateVersion + 7, moved.StateVersion)))
      << serr;
  const auto audits = ReloadAudits(r, "notes");
  // One record for each of the three reloads so far, in order: kept, migrated, refused. The
  // registration is not among them.
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_TRUE(audits[0].Allowed && audits[1].Allowed);
  EXPECT_FALSE(audits[2].Allowed);
  EXPECT_EQ(audits[2].RequestID, "req-7");
  // The audit reason may put something in front, but it must end with the error the caller saw, so
  // the two can be matched.
  EXPECT_TRUE(audits[2].Reason.ends_with(serr)) << audits[2].Reason;
  EXPECT_EQ(r.Get("notes").Generation, 3);

  // A candidate manifest replaces both manifests, and its entry points
  // come back.
  domain::AppManagerReloadReq renamed = ScriptReload("notes");
  // Starts from the registered manifest, so the version and the entry point's id are the only
  // differences the reload brings.
  renamed.CandidateManifest = ScriptApp("notes").Manifest;
  renamed.CandidateManifest->Version = "1.1.0";
  renamed.CandidateManifest->Entrypoints.at(0).ID = "board";
  auto [next, nerr] = Reload(r, renamed);
  ASSERT_EQ(nerr, "");
  EXPECT_EQ(next.Status.Entrypoints.at(0).ID, "board");
  EXPECT_EQ(Doc(r).Apps["notes"].Version, "1.1.0");
  EXPECT_EQ(Doc(r).Records["notes"].Manifest.Version, "1.1.0");
}

TEST(AppManagerReloadTest, AGivenPackageHashMustBeTheCanonicalOne) {
  persist::testing::TempDir dir;
  Registry r(dir, Scripted(dir));
  ASSERT_EQ(r.Call<domain::AppStatus>(kCallRegister, ScriptApp("notes")).second, "");
  domain::AppManagerReloadReq pinned = ScriptReload("notes");
  // Has the length of a real hash but fits no content used here. The check comes before the child
  // is involved, so `ping` still answers v1 afterwards.
  pinned.PackageHash = std::string(64, 'f');
  EXPECT_EQ(Reload(r, pinned).second, "appmanager: package hash mismatch");
  EXPECT_EQ(Invoke(r, "notes", "ping"), "\"v1\"") << "the child was never asked";
  // The reload gives no manifest, so its hash is computed over the registered one. The assets are
  // empty in the computation, because the reload carries none even though the registered app had
  // one.
  const domain::AppManifest manifest = ScriptApp("notes").Manifest;
  pinned.PackageHash =
      packages::CanonicalPackageHashForms(manifest, pinned.EntryModule, pinned.Modules, {}, nullptr, "")
          ->without_descriptors;
  auto [resp, err] = Reload(r, pinned);
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Status.PackageHash, pinned.PackageHash);
  EXPECT_EQ(Doc(r).Records["notes"].PackageHash, pinned.PackageHash);
}

TEST(AppManagerReloadTest, AFailedWriteAfterTheSwapKeepsWhatRunsAndWritesItNextTime) {
  persist::testing::TempDir dir;
  // The wrapper sits over the usual store folder, so writes can be made to fail at a chosen moment
  // while earlier ones really land on disk.
  auto store = std::make_shared<FailingStore>(persist::NewFSPersist(dir / "appmanager"));
  Registry::Setup setup = Scripted(dir);
  setup.store = store;
  Registry r(dir, setup);
  ASSERT_EQ(r.Call<domain::AppStatus>(kCallRegister, ScriptApp("notes")).second, "");
  // Set after the registration, which needs its own write to succeed. From here on writes fail
  // with "disk full"; the -1 further down lifts the limit again.
  store->ok_left.store(0);
  EXPECT_EQ(Reload(r, ScriptReload("notes")).second, "appmanager: persist reload: disk full");
  EXPECT_EQ(Invoke(r, "notes", "ping"), "\"v2\"");
  // The child has already swapped when the write fails. Going back to generation 1 in memory would
  // describe code that no longer runs, so the registry keeps 2 and reports the error.
  EXPECT_EQ(r.Get("notes").Generation, 2) << "memory says what runs";
  const auto audits = ReloadAudits(r, "notes");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_FALSE(audits[0].Allowed);
  // The audit gives the store's bare error; the "persist reload" prefix belongs to the text the
  // caller gets.
  EXPECT_EQ(audits[0].Reason, "disk full");
  store->ok_left.store(-1);
  // A later save writes the state held in memory, so the swapped package reaches the document
  // without a second reload.
  ASSERT_TRUE(r.actor()->Save());
  EXPECT_EQ(Doc(r).Records["notes"].Modules.at("main"), kV2);
}

// Native plug-ins ------------------------------------------------------------

state::AppRecord Plugin(std::string id, std::string artifact, std::string state_text = "running") {
  state::AppRecord r = Record(std::move(id), "native", std::move(state_text), "pluginhost");
  r.Manifest.Name = "Demo";
  r.ArtifactPath = std::move(artifact);
  r.ArtifactHash = std::string(64, 'a');
  r.Abi.emplace();
  r.Abi->Name = r.Manifest.ID;
  r.Abi->Version = 1;
  r.Abi->Isolation = "process";
  r.Generation = 3;
  return r;
}

// Builds a full native candidate from the old record, with all four fields the reload requires:
// manifest, ABI, artifact path and hash. The old record must have an ABI, as it is copied from
// there. The version becomes 2.0.0 and the hash differs from the old one.
domain::AppManagerReloadReq NativeReload(const state::AppRecord& old, std::string artifact,
                                         std::string isolation = "process") {
  domain::AppManagerReloadReq q;
  q.ID = old.Manifest.ID;
  q.CandidateManifest = old.Manifest;
  q.CandidateManifest->Version = "2.0.0";
  q.CandidateAbi = *old.Abi;
  q.CandidateAbi->Isolation = std::move(isolation);
  q.CandidateArtifactPath = std::move(artifact);
  q.CandidateArtifactHash = std::string(64, 'b');
  return q;
}

// A registry over seeded native records and a scripted plug-in host. The host's script outlives a
// restart, so its notes and its prepared answers carry over to the next registry.
struct NativeFixture {
  explicit NativeFixture(const persist::testing::TempDir& d, std::vector<state::AppRecord> seeded,
                         std::shared_ptr<FailingStore> store = nullptr)
      : dir(d) {
    // Seeding has to come before the registry is built, because the registry reads its records
    // when it starts.
    Seed(dir, seeded);
    Registry::Setup s = Registry::Starting(nullptr);
    if (store) s.store = store;
    s.inventory_root = dir / "inventory";
    r = std::make_unique<Registry>(dir, WithReloadHost(script, s));
  }
  void Restart() {
    // The old registry is destroyed before the new one opens the same folder, so there are never
    // two of them on it. The new one uses the default store, not the one given to the constructor.
    r.reset();
    Registry::Setup s = Registry::Starting(nullptr);
    s.inventory_root = dir / "inventory";
    r = std::make_unique<Registry>(dir, WithReloadHost(script, s));
  }
  // Kept as a reference, so the test has to declare its TempDir before the fixture.
  const persist::testing::TempDir& dir;
  // Declared before the registry, so it exists when the constructor body hands it over, and the
  // registry is destroyed first.
  std::shared_ptr<ReloadHostScript> script = std::make_shared<ReloadHostScript>();
  std::unique_ptr<Registry> r;
};

TEST(AppManagerNativeReloadTest, ChecksFailBeforeAnyHostCall) {
  persist::testing::TempDir dir;
  state::AppRecord bare = Plugin("bare", "");
  NativeFixture f(dir, {Plugin("plug", "/opt/p/plugin-demo-1.so"), bare});
  struct Case {
    std::string name;
    domain::AppManagerReloadReq req;
    std::string error;
  };
  const std::string needs = "appmanager: native reload requires a built candidate artifact; use reload_project";
  std::vector<Case> cases;
  const state::AppRecord plug = Plugin("plug", "/opt/p/plugin-demo-1.so");
  // Each round starts from a complete request and drops one of the four required fields, so any
  // single gap must give the same message.
  for (int drop = 0; drop < 4; ++drop) {
    domain::AppManagerReloadReq q = NativeReload(plug, "/opt/p/plugin-demo-2.so");
    // An invalid candidate manifest shows the field check comes first.
    if (q.CandidateManifest) q.CandidateManifest->Permissions = {"no.such.capability"};
    if (drop == 0) q.CandidateManifest.reset();
    if (drop == 1) q.CandidateAbi.reset();
    if (drop == 2) q.CandidateArtifactPath.clear();
    if (drop == 3) q.CandidateArtifactHash.clear();
    cases.push_back({"missing field " + std::to_string(drop), q, needs});
  }
  // Gives no candidate either, but the message is about the missing artifact path: that check on
  // the old record comes before the one on the candidate's fields.
  domain::AppManagerReloadReq bare_req;
  bare_req.ID = "bare";
  cases.push_back(
      {"no artifact path", bare_req, "appmanager: plugin \"bare\" has no artifact path; rebuild and register first"});
  for (const Case& c : cases) {
    EXPECT_EQ(Reload(*f.r, c.req).second, c.error) << c.name;
  }
  // The refusals come before the host is asked to prepare anything, so there is no token to give
  // back and the generation stays at 3.
  EXPECT_TRUE(f.script->Calls().empty());
  EXPECT_EQ(ReloadAudits(*f.r, "plug").size(), 4u);
  EXPECT_EQ(f.r->Get("plug").Generation, 3);
}

TEST(AppManagerNativeReloadTest, AnInProcessCandidateIsStagedForTheHostsNextStart) {
  for (const bool with_assets : {false, true}) {
    persist::testing::TempDir dir;
    state::AppRecord plug = Plugin("plug", "/opt/p/plugin-demo-1.so");
    // Both the running plug-in and the candidate are in-process. Such a candidate is not swapped
    // into the running host; its record is written and takes effect when the host starts again.
    plug.Abi->Isolation = "inprocess";
    NativeFixture f(dir, {plug});
    domain::AppManagerReloadReq q = NativeReload(plug, "/opt/p/plugin-demo-2.so", "inprocess");
    if (with_assets) q.Assets = {{"index.html", zs::Bytes(std::string("<p>2</p>"))}};
    auto [resp, err] = Reload(*f.r, q);
    ASSERT_EQ(err, "") << with_assets;
    EXPECT_EQ(resp.Status.State, "restart_pending");
    EXPECT_EQ(resp.Status.Error, "in-process artifact staged; activates on host restart");
    const state::AppRecord stored = Doc(*f.r).Records["plug"];
    EXPECT_EQ(stored.State, "restart_pending");
    EXPECT_EQ(stored.Generation, 4);
    EXPECT_EQ(stored.ArtifactPath, "/opt/p/plugin-demo-2.so");
    EXPECT_EQ(Doc(*f.r).Apps["plug"].Version, "2.0.0");
    EXPECT_TRUE(Doc(*f.r).PendingReloads.empty());
    std::vector<std::string> expected{"prepare plug"};
    if (with_assets) expected.push_back("assets plug");
    // There is no commit: the candidate is prepared, loaded and its token given back. Assets, if
    // the request has some, go to the host between prepare and load.
    expected.insert(expected.end(), {"load plug", "abort tok-plug"});
    EXPECT_EQ(f.script->Calls(), expected) << with_assets;
    const auto audits = ReloadAudits(*f.r, "plug");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_TRUE(audits[0].Allowed);
    EXPECT_EQ(audits[0].Reason, "restart_pending");
    EXPECT_TRUE(HasEvent(*f.r, "restart_pending plug restart_pending"));
  }
}

TEST(AppManagerNativeReloadTest, AGoodSwapMovesTheBackendAndSweepsSupersededBuilds) {
  persist::testing::TempDir dir;
  const fs::path build = fs::path(dir / "build");
  // A build folder with the old artifact, the candidate, builds of the same name stem with other
  // extensions, and an unrelated file. The sweep must go by the stem: "plugin-demo-0.exe" and
  // "plugin-demo-9.so" go although the artifacts are .dll files, and "keep.txt" stays.
  for (const char* n :
       {"plugin-demo-1.dll", "plugin-demo-2.dll", "plugin-demo-0.exe", "plugin-demo-9.so", "keep.txt"}) {
    persist::testing::WriteFile((build / n).string(), "x");
  }
  state::AppRecord plug = Plugin("plug", (build / "plugin-demo-1.dll").string());
  NativeFixture f(dir, {plug});
  f.script->commit_addr = "127.0.0.1:4567";
  auto [resp, err] = Reload(*f.r, NativeReload(plug, (build / "plugin-demo-2.dll").string()));
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Status.State, "running");
  EXPECT_EQ(resp.Status.Generation, 4);
  EXPECT_EQ(resp.StateVersion, 0);
  const state::AppRecord stored = Doc(*f.r).Records["plug"];
  EXPECT_EQ(stored.BackendUrl, "http://127.0.0.1:4567");
  EXPECT_EQ(stored.BackendPort, zs::Int(4567));
  EXPECT_EQ(stored.ArtifactPath, (build / "plugin-demo-2.dll").string());
  EXPECT_TRUE(Doc(*f.r).PendingReloads.empty());
  EXPECT_TRUE(fs::exists(build / "plugin-demo-2.dll"));
  EXPECT_FALSE(fs::exists(build / "plugin-demo-1.dll"));
  EXPECT_FALSE(fs::exists(build / "plugin-demo-0.exe"));
  EXPECT_FALSE(fs::exists(build / "plugin-demo-9.so"));
  EXPECT_TRUE(fs::exists(build / "keep.txt"));
  // An accepted swap takes just the two phases, with no abort, since the commit has used up the
  // token.
  EXPECT_EQ(f.script->Calls(), (std::vector<std::string>{"prepare plug", "commit tok-plug"}));
  EXPECT_TRUE(HasEvent(*f.r, "reloaded plug running"));
  EXPECT_EQ(f.r->Logs("appmanager: reload phase").size(), 2u);
}

TEST(AppManagerNativeReloadTest, ARefusedCommitPutsTheOldRecordBackWithoutPendingReload) {
  persist::testing::TempDir dir;
  state::AppRecord plug = Plugin("plug", "/opt/p/plugin-demo-1.so");
  NativeFixture f(dir, {plug});
  // The host accepts the prepare and refuses the commit. The candidate has been recorded by then,
  // so the registry has to undo it: old path, generation 3 and version 1.0.0 again, and the token
  // aborted.
  f.script->commit_fails = true;
  const std::string err = Reload(*f.r, NativeReload(plug, "/opt/p/plugin-demo-2.so")).second;
  EXPECT_TRUE(err.starts_with("appmanager: native reload commit: ")) << err;
  EXPECT_TRUE(err.ends_with("swap refused")) << err;
  const state::Document doc = Doc(*f.r);
  EXPECT_TRUE(doc.PendingReloads.empty());
  EXPECT_EQ(doc.Records.at("plug").ArtifactPath, "/opt/p/plugin-demo-1.so");
  EXPECT_EQ(doc.Records.at("plug").Generation, 3);
  EXPECT_EQ(doc.Apps.at("plug").Version, "1.0.0");
  EXPECT_EQ(f.script->Calls(), (std::vector<std::string>{"prepare plug", "commit tok-plug", "abort tok-plug"}));
}

TEST(AppManagerNativeReloadTest, ACommitReplyForAnotherPluginLeavesThePendingReloadForTheNextStart) {
  persist::testing::TempDir dir;
  state::AppRecord plug = Plugin("plug", "/opt/p/plugin-demo-1.so");
  NativeFixture f(dir, {plug});
  // The commit succeeds but names another plug-in, so the registry cannot tell whether the swap
  // took place. Unlike after a plain refusal, it neither rolls back nor aborts.
  f.script->commit_plugin = "someone.else";
  EXPECT_EQ(Reload(*f.r, NativeReload(plug, "/opt/p/plugin-demo-2.so")).second,
            "appmanager: native reload commit returned invalid response");
  state::Document doc = Doc(*f.r);
  ASSERT_TRUE(doc.PendingReloads.contains("plug"));
  // The candidate stays recorded as generation 4 while the pending entry keeps the old record at
  // 3, so the next start can still go either way.
  EXPECT_EQ(doc.Records.at("plug").Generation, 4);
  EXPECT_EQ(doc.PendingReloads.at("plug").OldRecord.Generation, 3);
  EXPECT_EQ(f.script->Calls(), (std::vector<std::string>{"prepare plug", "commit tok-plug"})) << "token kept";

  // The next start runs both phases again; the host now answers for the
  // plug-in, so the candidate stays with its generation and state.
  f.script->commit_plugin.clear();
  f.Restart();
  doc = Doc(*f.r);
  EXPECT_TRUE(doc.PendingReloads.empty());
  // Still 4 and not 5: the recovery finishes the reload that was already counted and does not
  // count it again.
  EXPECT_EQ(doc.Records.at("plug").Generation, 4);
  EXPECT_EQ(doc.Records.at("plug").State, "running");
  EXPECT_EQ(doc.Records.at("plug").ArtifactPath, "/opt/p/plugin-demo-2.so");
  EXPECT_EQ(f.r->Logs("appmanager: recovered pending reload (committed candidate)").size(), 1u);
}

TEST(AppManagerNativeReloadTest, UnregisteringDuringAPendingReloadRemovesTheRegistrationFromBeforeIt) {
  persist::testing::TempDir dir;
  const fs::path inventory = fs::path(dir / "inventory");
  const fs::path old_bin = inventory / "artifacts" / "plug-old.so";
  const fs::path new_bin = inventory / "artifacts" / "plug-new.so";
  persist::testing::WriteFile(old_bin.string(), "old");
  persist::testing::WriteFile(new_bin.string(), "new");
  state::AppRecord plug = Plugin("plug", old_bin.string());
  NativeFixture f(dir, {plug});
  // Leaves the reload pending, as in the test before, so the record names the new binary and the
  // pending entry the old one.
  f.script->commit_plugin = "someone.else";
  ASSERT_NE(Reload(*f.r, NativeReload(plug, new_bin.string())).second, "");
  ASSERT_TRUE(Doc(*f.r).PendingReloads.contains("plug"));
  std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  zb::Result<zs::Any> done = f.r->app()
                                 ->InvokeAsCaller(nullptr, f.r->app()->LookupService(kServiceName), kCallUnregister,
                                                  domain::AppManagerUnregisterReq{.ID = "plug"}, admin)
                                 ->Final(wendrel::concurrency::Background());
  // A unary call that ends without a value gives end of stream, which counts as success here just
  // as a plain reply does.
  ASSERT_TRUE(done || done.error().Is(zb::kEOF)) << done.error().Text();
  // The old record's binary goes; the candidate's, never registered, stays.
  EXPECT_FALSE(fs::exists(old_bin));
  EXPECT_TRUE(fs::exists(new_bin));
  EXPECT_TRUE(Doc(*f.r).PendingReloads.empty());
  EXPECT_FALSE(Doc(*f.r).Records.contains("plug"));
}

// Recovery at start ----------------------------------------------------------

state::Document WithPending(const state::AppRecord& old_rec, bool with_abi) {
  state::AppRecord cand = old_rec;
  cand.Manifest.Version = "2.0.0";
  cand.ArtifactPath = "/opt/p/plugin-demo-2.so";
  cand.Generation = old_rec.Generation + 1;
  state::Document doc;
  doc.Apps[cand.Manifest.ID] = cand.Manifest;
  doc.Records[cand.Manifest.ID] = cand;
  state::PendingReload p;
  p.CandidateManifest = cand.Manifest;
  p.OldManifest = old_rec.Manifest;
  p.OldRecord = old_rec;
  p.CandidateArtifactPath = cand.ArtifactPath;
  p.CandidateArtifactHash = std::string(64, 'b');
  if (with_abi) p.CandidateAbi = old_rec.Abi;
  doc.PendingReloads[cand.Manifest.ID] = p;
  return doc;
}

// Each row seeds the same cut-off swap and varies what the host answers. Only a passed prepare and
// commit keep 2.0.0; a missing ABI or a refusal in either phase brings 1.0.0 back, and the pending
// entry goes in each case.
TEST(AppManagerReloadRecoveryTest, APendingReloadIsRolledForwardOrBackByWhatTheHostAnswers) {
  struct Case {
    std::string name;
    bool with_abi, prepare_fails, commit_fails;
    std::vector<std::string> calls;
    std::string version;  // of the record afterwards
  };
  const Case cases[] = {
      {"no candidate ABI", false, false, false, {}, "1.0.0"},
      {"refused prepare", true, true, false, {"prepare plug"}, "1.0.0"},
      {"refused commit", true, false, true, {"prepare plug", "commit tok-plug", "abort tok-plug"}, "1.0.0"},
      {"both phases pass", true, false, false, {"prepare plug", "commit tok-plug"}, "2.0.0"},
  };
  for (const Case& c : cases) {
    persist::testing::TempDir dir;
    const state::AppRecord old_rec = Plugin("plug", "/opt/p/plugin-demo-1.so");
    // Written as raw JSON, because a pending reload is part of the document and cannot be given
    // through a list of records.
    Seed(dir, {}, *zarvo::transport::MarshalJSON(WithPending(old_rec, c.with_abi)));
    auto script = std::make_shared<ReloadHostScript>();
    script->prepare_fails = c.prepare_fails;
    script->commit_fails = c.commit_fails;
    Registry r(dir, WithReloadHost(script, Registry::Starting(nullptr)));
    std::vector<std::string> calls;
    // Loads and unloads are dropped from the comparison, as they belong to the start of the app
    // and not to the two phases under test.
    for (std::string& l : script->Calls()) {
      if (!l.starts_with("load") && !l.starts_with("unload")) calls.push_back(std::move(l));
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    const state::Document doc = Doc(r);
    EXPECT_TRUE(doc.PendingReloads.empty()) << c.name;
    EXPECT_EQ(doc.Records.at("plug").Manifest.Version, c.version) << c.name;
    EXPECT_EQ(doc.Apps.at("plug").Version, c.version) << c.name;
    // The seeded record was already at 4. Rolling forward keeps it, while rolling back restores
    // the 3 from the old record.
    EXPECT_EQ(doc.Records.at("plug").Generation, c.version == "2.0.0" ? 4 : 3) << c.name;
  }
}

TEST(AppManagerReloadRecoveryTest, ADocumentWithoutPendingReloadsMakesNoHostCall) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("notes", "zarvo", "stopped")});
  auto script = std::make_shared<ReloadHostScript>();
  Registry r(dir, WithReloadHost(script, Registry::Starting(nullptr)));
  EXPECT_TRUE(script->Calls().empty());
}

// Dependents -----------------------------------------------------------------

TEST(AppManagerDependentReloadTest, OnlyLoadedNativeDependentsWithBundlePermissionsAreLoadedAgain) {
  persist::testing::TempDir dir;
  state::AppRecord dep = Plugin("dep", "/opt/p/plugin-demo-1.so");
  // The dependency offers one callable, "read", and a bundle "Files" containing it. The dependents
  // can thus ask for the bundle, as "plugin.dep.files", or for the callable alone, as
  // "plugin.dep.read".
  domain::AppCallableDescriptor read;
  read.ID = "read";
  dep.Manifest.Callables.push_back(read);
  domain::AppBundle files;
  files.Title = "Files";
  domain::AppBundleTool tool;
  tool.CallableID = "read";
  files.Tools.push_back(tool);
  dep.Manifest.Bundles.push_back(files);
  // Each dependent names "dep" as its dependency, so what sets them apart is the runtime, the
  // state and the permissions given here.
  auto dependent = [&](std::string id, std::string runtime, std::string state_text, std::vector<std::string> perms) {
    state::AppRecord d = Plugin(std::move(id), "/opt/p/" + std::string("x.so"), std::move(state_text));
    d.Manifest.Runtime = std::move(runtime);
    d.Manifest.Permissions = std::move(perms);
    domain::AppDependency on;
    on.ID = "dep";
    d.Manifest.Dependencies.push_back(on);
    return d;
  };
  // The first and the last are the ones to be loaded again. Each of the others misses one
  // condition: a callable permission, no permission on the dependency, a script runtime, or a
  // stopped state. "restart_pending" counts as loaded.
  NativeFixture f(dir, {dep, dependent("a.bundle", "native", "running", {"plugin.dep.files"}),
                        dependent("b.callable", "native", "running", {"plugin.dep.read"}),
                        dependent("c.plain", "native", "active", {"fs.read"}),
                        dependent("d.script", "zarvo", "running", {"plugin.dep.files"}),
                        dependent("e.stopped", "native", "stopped", {"plugin.dep.files"}),
                        dependent("f.staged", "native", "restart_pending", {"plugin.dep.files"})});
  // The host answers a load with "restart_pending", so the dependents must take over that state
  // and an explanation. The dependency itself is swapped through prepare and commit and is not
  // affected by this.
  f.script->load_state = "restart_pending";
  auto [resp, err] = Reload(*f.r, NativeReload(dep, "/opt/p/plugin-demo-2.so"));
  ASSERT_EQ(err, "");
  std::vector<std::string> loads;
  for (const std::string& l : f.script->Calls()) {
    if (l.starts_with("load") || l.starts_with("unload")) loads.push_back(l);
  }
  // Each dependent is unloaded and loaded before the next one is touched.
  EXPECT_EQ(loads, (std::vector<std::string>{"unload a.bundle", "load a.bundle", "unload f.staged", "load f.staged"}));
  for (const std::string id : {"a.bundle", "f.staged"}) {
    const state::AppRecord d = Doc(*f.r).Records.at(id);
    // Up from the seeded 3, since loading a dependent again counts as a new generation although
    // its own package did not change.
    EXPECT_EQ(d.Generation, 4) << id;
    EXPECT_EQ(d.State, "restart_pending") << id;
    EXPECT_EQ(d.Error, "dependency \"dep\" reloaded; re-expanded auth activates on host restart") << id;
    const auto audits = ReloadAudits(*f.r, id);
    ASSERT_EQ(audits.size(), 1u) << id;
    EXPECT_EQ(audits[0].Reason, "re-expanded permissions after dependency dep reload") << id;
  }
  // Those left out keep their generation and get no audit record, so the trail does not suggest
  // that they were reloaded.
  for (const std::string id : {"b.callable", "c.plain", "d.script", "e.stopped"}) {
    EXPECT_EQ(Doc(*f.r).Records.at(id).Generation, 3) << id;
    EXPECT_TRUE(ReloadAudits(*f.r, id).empty()) << id;
  }
}

}  // namespace reload
}  // namespace
}  // namespace quillnest::appmanager
