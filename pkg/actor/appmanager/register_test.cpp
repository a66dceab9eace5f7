// Registration end to end in a booted container: script apps as real
// script app children, native apps against a scripted plug-in host, the
// restart that brings them back, and the app's own agents against a
// scripted workspace.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/appmanager_plugin.h"
#include "pkg/domain/gen/pluginhost_proxy.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

// The source behind ScriptPackage's entry module. It exports `ping`, the callable that package's
// manifest declares; the two must stay in step, because a child whose entry module lacks a
// declared callable fails while starting.
constexpr std::string_view kMain = R"(export fun ping(): string { return "pong" }
)";

// Sets the id and leaves both schema names unset, which the pairing check accepts. Filling in just
// one of them is what the "unpaired schemas" case does to get refused.
domain::AppCallableDescriptor Callable(std::string id) {
  domain::AppCallableDescriptor c;
  c.ID = std::move(id);
  return c;
}

// The smallest script package that registers without error. The id also gives the name and the
// namespace, so "ok" becomes "ns.ok", the key the protocol lookups use later. PackageHash, Origin
// and the signature fields stay unset; a test that cares about one sets it on its own copy.
domain::AppManagerRegisterReq ScriptPackage(std::string id) {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = id;
  r.Manifest.Name = id;
  r.Manifest.Namespace = "ns." + id;
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "zarvo";
  r.Manifest.ProtocolVersion = 1;
  r.Manifest.Callables.push_back(Callable("ping"));
  r.EntryModule = "main";
  r.Modules = {{"main", std::string(kMain)}};
  return r;
}

// Fills the three things a native registration is refused without: artifact path, artifact hash
// and ABI. The hash is taken over a text built from the id, not over the file at the path. The
// takeover test writes "so" into that file and still registers, so the path and the hash need not
// match here.
domain::AppManagerRegisterReq NativePackage(std::string id, std::string artifact_path = "/opt/plugins/p.so") {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = id;
  r.Manifest.Name = id;
  r.Manifest.Namespace = "ns." + id;
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "native";
  r.EntryModule = "main.gen.go";
  r.Modules = {{"main.gen.go", "package main"}};
  r.ArtifactPath = std::move(artifact_path);
  r.ArtifactHash = packages::Sha256Hex("binary of " + id);
  r.Abi.emplace();
  r.Abi->Name = id;
  r.Abi->Version = 1;
  r.Abi->Isolation = "process";
  return r;
}

// What a spawned script app looks like to the registry: the real actor on
// a store in the test's folder.
lifecycle::ScriptAppFactory ScriptApps(const persist::testing::TempDir& dir) {
  // The path is copied into the returned lambda, so the factory keeps no reference to the TempDir
  // object.
  const std::string root = dir / "zarvoapp";
  return [root](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
    zarvoapp::Options o;
    // Each child gets a store object of its own over the same folder, so a child spawned by a
    // later registry on this TempDir works on the files of the earlier one.
    o.opened = persist::NewFSPersist(root);
    zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                           app.Assets,   app.SchemaDescriptors, app.Capabilities};
    return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(o));
  };
}

// The setup most tests start from. Everything it writes goes below the test's folder, which lets a
// second Registry on the same folder act as a restart. A test that installs its own start_runtime
// hook turns own_runtime_start off again.
Registry::Setup Running(const persist::testing::TempDir& dir, bool protocol = false) {
  Registry::Setup s;
  s.own_runtime_start = true;
  s.script_apps = ScriptApps(dir);
  s.protocol = protocol;
  s.inventory_root = dir / "inventory";
  return s;
}

// Decodes the registry's document afresh on each call, so a result taken before a registration
// does not follow later changes. A decode error fails the test without ending it, and the caller
// gets whatever was filled in.
state::Document Stored(Registry& r) {
  state::Document doc;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  return doc;
}

// The audit trail as administrators see it.
std::vector<appbinding::AuditRecord> Audits(Registry& r, std::string_view app) {
  std::vector<appbinding::AuditRecord> out;
  for (const auto& c : r.actor()->Components()) {
    if (c.Name != kComponentAuditRecords) continue;
    zb::Result<zs::Any> snap = c.Snapshot();
    EXPECT_TRUE(snap);
    for (const auto& a : As<std::vector<appbinding::AuditRecord>>(*snap)) {
      // The order of the snapshot is kept, so a test can read audits.back() as the latest record
      // of the app.
      if (a.AppID == app) out.push_back(a);
    }
  }
  return out;
}

// Sends one registration and gives the status with the error text; an empty text means success.
// The role is a parameter because it decides the outcome in places: "agent" is refused outright,
// and "system" may not confirm a change of signer.
std::pair<domain::AppStatus, std::string> Register(Registry& r, const domain::AppManagerRegisterReq& req,
                                                   std::string role = "admin") {
  return r.Call<domain::AppStatus>(kCallRegister, req, std::move(role));
}

// Each case spoils one thing in an otherwise good package and expects the exact message for it.
// All of them use the id "a", so the empty list at the end shows that no refused attempt left a
// record behind.
TEST(AppManagerRegisterTest, AFailedCheckChangesNothing) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  struct Case {
    std::string name;
    domain::AppManagerRegisterReq req;
    std::string error;
  };
  domain::AppManagerRegisterReq empty_module = ScriptPackage("a");
  // The entry module stays intact, so the refusal can come from the added "lib" module alone.
  empty_module.Modules["lib"] = "";
  domain::AppManagerRegisterReq unpaired = ScriptPackage("a");
  // Names a request schema without its response counterpart, so the pair is incomplete.
  unpaired.Manifest.Callables[0].RequestSchema = "PingReq";
  domain::AppManagerRegisterReq wrong_hash = ScriptPackage("a");
  // Sixty-four characters is the length of a SHA-256 in hex, and upper case is accepted elsewhere
  // in these tests, so what fails here is the comparison and not the form of the text.
  wrong_hash.PackageHash = std::string(64, 'A');
  domain::AppManagerRegisterReq native_without_abi = NativePackage("a");
  native_without_abi.Abi.reset();
  const std::vector<Case> cases = {
      {"empty module", empty_module, "appmanager: package modules must have non-empty paths and sources"},
      {"unpaired schemas", unpaired, "appmanager: callable descriptors require id and paired schemas"},
      {"hash mismatch", wrong_hash, "appmanager: package hash mismatch"},
      {"native without ABI", native_without_abi,
       "appmanager: native registration requires artifact path, hash, and ABI"},
  };
  for (const Case& c : cases) {
    auto [status, err] = Register(r, c.req);
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_TRUE(status.ID.empty()) << c.name;
  }
  EXPECT_TRUE(r.List().empty());
  // The checks come before anything is written: a refused package must not cause a save, not even
  // of an unchanged document.
  EXPECT_EQ(r.Saves(), 0);
  // Only an administrator (or the system) registers.
  auto [_, refused] = Register(r, ScriptPackage("a"), "agent");
  EXPECT_EQ(refused, "forbidden: requires admin role, got \"agent\"");
  EXPECT_TRUE(r.List().empty());
}

// A package that carried an empty descriptors file reaches the pipeline
// without descriptors (the request leaves an empty map out), yet its hash
// was taken over the empty map: that hash is accepted and kept, the form
// without descriptors still is, and any other hash is not.
TEST(AppManagerRegisterTest, AnEmptyDescriptorMapAndNoneAreBothTheirOwnHash) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const domain::AppManagerRegisterReq base = ScriptPackage("plain");
  // Passing a pointer to this empty map and passing nullptr are the only difference between the
  // two hashes computed below.
  const packages::DescriptorMap empty;
  const std::string with_empty =
      *packages::CanonicalPackageHash(base.Manifest, base.EntryModule, base.Modules, base.Assets, &empty, nullptr, "");
  const std::string without =
      *packages::CanonicalPackageHash(base.Manifest, base.EntryModule, base.Modules, base.Assets, nullptr, nullptr, "");
  // If both forms hashed alike, the loop would register the same hash twice and show nothing about
  // the two forms.
  ASSERT_NE(with_empty, without);
  // The second pass registers the same app again with the other hash. Status and record must then
  // show the hash just given, so the registry keeps the form the request carried and does not
  // settle on one of the two.
  for (const std::string& hash : {with_empty, without}) {
    domain::AppManagerRegisterReq req = base;
    req.PackageHash = hash;
    auto [status, err] = Register(r, req);
    ASSERT_EQ(err, "") << hash;
    EXPECT_EQ(status.PackageHash, hash);
    EXPECT_EQ(Stored(r).Records.at("plain").PackageHash, hash);
  }
  domain::AppManagerRegisterReq other = base;
  // One extra newline in the module changes the hashed content, so the hash of the unchanged
  // package no longer fits.
  other.Modules["main"] += "\n";
  other.PackageHash = with_empty;
  EXPECT_EQ(Register(r, other).second, "appmanager: package hash mismatch");
}

TEST(AppManagerRegisterTest, AScriptAppRunsAsAChildUnderItsRecordedIdAlsoAfterARestart) {
  persist::testing::TempDir dir;
  // Declared outside the block so that the child's id outlives the first registry. The closing
  // brace destroys that registry before the second one opens the same folder.
  std::string child;
  {
    Registry r(dir, Running(dir));
    domain::AppManagerRegisterReq req = ScriptPackage("notes");
    const std::string hash =
        *packages::CanonicalPackageHash(req.Manifest, req.EntryModule, req.Modules, req.Assets, nullptr, nullptr, "");
    std::string upper = hash;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    req.PackageHash = upper;
    auto [status, err] = Register(r, req);
    ASSERT_EQ(err, "");
    EXPECT_EQ(status.State, "running");
    EXPECT_EQ(status.Generation, 1);
    EXPECT_EQ(status.PackageHash, hash);  // the computed, lower-case form
    const state::Document doc = Stored(r);
    child = doc.Records.at("notes").ActorID;
    // The recorded id has 32 characters; the restore reads it back through the id parser, which
    // turns down a text such as "not-an-id".
    ASSERT_EQ(child.size(), 32u);
    EXPECT_TRUE(r.Alive(child));
    // The event may arrive after the reply to the registration, so the check polls instead of
    // looking once.
    EXPECT_TRUE(wt::Eventually([&] {
      auto ev = r.Events();
      return std::find(ev.begin(), ev.end(), "running notes running") != ev.end();
    }));
    const auto audits = Audits(r, "notes");
    ASSERT_FALSE(audits.empty());
    EXPECT_EQ(audits.back().Callable, "register");
    EXPECT_EQ(audits.back().Reason, "registered");
    EXPECT_TRUE(audits.back().Allowed);
  }
  // Nothing is registered here. The app has to come back from its record alone, under the same
  // child id, since state and references hang on that id.
  Registry again(dir, Running(dir));
  EXPECT_EQ(again.Get("notes").State, "running");
  EXPECT_TRUE(again.Alive(child));
  EXPECT_EQ(Stored(again).Records.at("notes").ActorID, child);
}

// The replacement is a new child with a new id, not the old one loaded again: the generation goes
// from 1 to 2 and the recorded id changes. The first id has to be read before the second
// registration, which overwrites it in the record.
TEST(AppManagerRegisterTest, ReRegisteringARunningScriptAppReplacesItsChild) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  ASSERT_EQ(Register(r, ScriptPackage("notes")).second, "");
  const std::string first = Stored(r).Records.at("notes").ActorID;
  domain::AppManagerRegisterReq next = ScriptPackage("notes");
  next.Manifest.Version = "1.0.1";
  auto [status, err] = Register(r, next);
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.State, "running");
  EXPECT_EQ(status.Generation, 2);
  const std::string second = Stored(r).Records.at("notes").ActorID;
  EXPECT_NE(second, first);
  EXPECT_TRUE(r.Alive(second));
  // The reply does not promise that the old child has already ended, hence the wait, while the new
  // child must be alive at once.
  EXPECT_TRUE(wt::Eventually([&] { return !r.Alive(first); }));
}

TEST(AppManagerRegisterTest, ARestoreOfANonCanonicalChildIdFailsWithTheParsersError) {
  persist::testing::TempDir dir;
  state::AppRecord rec = Record("notes", "zarvo", "running", "not-an-id");
  // Entry module, source and protocol version are filled in as for a good package, so the
  // malformed child id is what the restore stumbles on.
  rec.EntryModule = "main";
  rec.Modules = {{"main", std::string(kMain)}};
  rec.Manifest.ProtocolVersion = 1;
  Seed(dir, {rec});
  Registry r(dir, Running(dir));
  const domain::AppStatus s = r.Get("notes");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "zarvo/identity: invalid canonical id format");
  // The unusable id is cleared from the record as well, so a failed app does not keep pointing at
  // a child that does not exist.
  EXPECT_EQ(Stored(r).Records.at("notes").ActorID, "");
}

// Holds a name under the registry, unknown to its tables.
class Squatter final : public wa::Host {
 public:
  std::string Type() const override { return "zarvoapp"; }
};

TEST(AppManagerRegisterTest, AChildThatCannotBeSpawnedLeavesTheAppFailedWithoutARuntime) {
  persist::testing::TempDir dir;
  // The record is seeded as stopped with a child id of its own. The squatter spawned under the
  // name "dup" gets a different id, so the registry cannot find it through the record.
  Seed(dir, {Record("dup", "zarvo", "stopped", std::string(kChildA))});
  Registry::Setup setup = Running(dir, true);
  // Has to be off for the hook below to take the place of the registry's own start.
  setup.own_runtime_start = false;
  // At start another actor takes the app's name under the registry, under
  // an id the record does not know, so the new child's spawn is refused.
  setup.start_runtime = [](const wa::ContextPtr& ctx, const std::string& id, const state::AppRecord&) -> zb::Status {
    if (auto made = ctx->Spawn(wa::Props([] { return std::make_shared<Squatter>(); }), id); !made) {
      // Handing the error on makes a squatter that could not take the name show up as a failed
      // start, instead of letting the test go on without the conflict it needs.
      return zb::Fail(made.error());
    }
    return {};
  };
  Registry r(dir, setup);
  domain::AppManagerRegisterReq req = ScriptPackage("dup");
  auto [status, err] = Register(r, req);
  EXPECT_EQ(err, "appmanager: spawn \"dup\": wendrel/tree: name taken");
  EXPECT_TRUE(status.ID.empty());
  // The caller got an empty status with the error, yet the app is still listed: the spawn failed
  // after the record existed, so the record carries the same error text and no child id.
  const domain::AppStatus s = r.Get("dup");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "appmanager: spawn \"dup\": wendrel/tree: name taken");
  EXPECT_EQ(Stored(r).Records.at("dup").ActorID, "");
  EXPECT_TRUE(wt::Eventually([&] {
    auto ev = r.Events();
    return std::find(ev.begin(), ev.end(), "failed dup failed") != ev.end();
  }));
}

// The child loads its modules as it starts, after the spawn returned: a
// package whose entry module lacks a declared callable is refused then,
// and the app is left failed without a child, not reported running.
TEST(AppManagerRegisterTest, AChildThatFailsToStartFailsTheRegistration) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  domain::AppManagerRegisterReq req = ScriptPackage("broken");
  // The manifest still declares `ping` while the module now exports only `other`. The package
  // passes the registry's own checks, and the mismatch comes out when the child loads the module.
  req.Modules["main"] = "export fun other(): string { return \"x\" }\n";
  // With no hash in the request, the changed module cannot be refused as a hash mismatch before
  // the child is tried.
  req.PackageHash.clear();
  auto [status, err] = Register(r, req);
  EXPECT_TRUE(err.starts_with("appmanager: spawn \"broken\": did not start: ")) << err;
  EXPECT_TRUE(status.ID.empty());
  const domain::AppStatus s = r.Get("broken");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(Stored(r).Records.at("broken").ActorID, "");
  // A good package registers over it.
  auto [again, again_err] = Register(r, ScriptPackage("broken"));
  // The failed attempt must free the name and leave a record that can be replaced; otherwise this
  // second registration under the same id would be refused.
  EXPECT_EQ(again_err, "");
  EXPECT_EQ(again.State, "running");
}

// A package declaring one schema, "Ping" (a struct without fields at local
// id 128), with its descriptor.
void WithPingSchema(domain::AppManagerRegisterReq& req) {
  domain::AppObjectDescriptor ping;
  ping.Kind = "struct";
  ping.Name = "Ping";
  ping.SchemaID = 128;
  req.SchemaDescriptors["Ping"] = ping;
  req.Manifest.Schemas.push_back(
      domain::AppSchemaRef{"Ping", "8753851b783f26144ca8b29d1047b2d28b22c761e6a021bc3c50ca3b913684bf", 128});
}

TEST(AppManagerRegisterTest, AFailedSpawnReleasesTheNamespaceItRegistered) {
  persist::testing::TempDir dir;
  Seed(dir, {Record("dup", "zarvo", "stopped", std::string(kChildA))});
  Registry::Setup setup = Running(dir, true);
  setup.own_runtime_start = false;
  setup.start_runtime = [](const wa::ContextPtr& ctx, const std::string& id, const state::AppRecord&) -> zb::Status {
    if (auto made = ctx->Spawn(wa::Props([] { return std::make_shared<Squatter>(); }), id); !made) {
      return zb::Fail(made.error());
    }
    return {};
  };
  Registry r(dir, setup);
  // Checked before use, because the protocol manager is there only when the setup asks for it, and
  // the lookups below go through this pointer.
  ASSERT_TRUE(r.protocol());
  domain::AppManagerRegisterReq ok = ScriptPackage("ok");
  WithPingSchema(ok);
  ASSERT_EQ(Register(r, ok).second, "");
  // A control for what follows: a namespace that is held answers 128, so the 0 expected for
  // "ns.dup" means released and not merely a lookup that finds nothing.
  EXPECT_EQ(r.protocol()->LookupLocal("ns.ok", "Ping"), 128u);

  domain::AppManagerRegisterReq dup = ScriptPackage("dup");
  WithPingSchema(dup);
  ASSERT_EQ(Register(r, dup).second, "appmanager: spawn \"dup\": wendrel/tree: name taken");
  EXPECT_EQ(r.Get("dup").State, "failed");
  // No runtime holds the namespace, so the protocol does not either.
  EXPECT_EQ(r.protocol()->LookupLocal("ns.dup", "Ping"), 0u);
  // Releasing the namespace of the failed app must not touch that of another app, although both
  // use the same schema name and local id.
  EXPECT_EQ(r.protocol()->LookupLocal("ns.ok", "Ping"), 128u);
}

TEST(AppManagerRegisterTest, DeclaredSchemasNeedDescriptorsOnlyWithAProtocolManager) {
  for (bool protocol : {false, true}) {
    persist::testing::TempDir dir;
    Registry r(dir, Running(dir, protocol));
    domain::AppManagerRegisterReq req = ScriptPackage("typed");
    // Declares a schema and leaves SchemaDescriptors empty. With a protocol manager this is
    // refused before a record exists; without one the record is made first and ends up failed.
    req.Manifest.Schemas.push_back(domain::AppSchemaRef{"Order", "h", 0});
    auto [status, err] = Register(r, req);
    if (protocol) {
      EXPECT_EQ(err, "appmanager: schema descriptors are required");
      EXPECT_TRUE(r.List().empty());
    } else {
      // The registry lets it pass, but the script child cannot start
      // without the descriptors, and the registration says so.
      EXPECT_TRUE(err.starts_with("appmanager: spawn \"typed\": did not start: ")) << err;
      EXPECT_EQ(r.Get("typed").State, "failed");
    }
  }
}

TEST(AppManagerRegisterTest, AProjectAppTakesOverAUserAppAndItsStoredFilesGo) {
  persist::testing::TempDir dir;
  Registry::Setup setup = Running(dir);
  Registry r(dir, setup);
  // Both files lie below the setup's inventory_root. That matters for the removal, which concerns
  // what the inventory stored for the user app.
  const std::string zip = dir / "inventory/packages/tool-1.zip";
  const std::string artifact = dir / "inventory/artifacts/tool-1.so";
  std::filesystem::create_directories(dir / "inventory/packages");
  std::filesystem::create_directories(dir / "inventory/artifacts");
  persist::testing::WriteFile(zip, "zip");
  persist::testing::WriteFile(artifact, "so");
  domain::AppManagerRegisterReq user = NativePackage("tool", artifact);
  user.PackagePath = zip;
  ASSERT_EQ(Register(r, user).second, "");

  // A user app may not replace a project app; a project app may replace a user app.
  domain::AppManagerRegisterReq project = NativePackage("tool", dir / "proj/.vadaduvaz/build/tool.so");
  // The origin is what permits the replacement. The project's own artifact lies outside the
  // inventory and is not written by the test at all.
  project.Origin = "project";
  auto [status, err] = Register(r, project);
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.Generation, 2);
  EXPECT_FALSE(std::filesystem::exists(zip));
  EXPECT_FALSE(std::filesystem::exists(artifact));
  // The removal must also leave a trace naming both paths. The reason is compared by its
  // beginning, so further text after the paths does not matter.
  bool takeover = false;
  for (const auto& a : Audits(r, "tool")) {
    if (a.Reason.starts_with("zip-install takeover by project origin: removed inventory zip \"" + zip +
                             "\" and artifact \"" + artifact + "\"")) {
      takeover = true;
    }
  }
  EXPECT_TRUE(takeover);
  // The opposite direction: this package gives no origin, counts as a user app and is refused, and
  // the record stays with "project".
  auto [_, refused] = Register(r, NativePackage("tool"));
  EXPECT_TRUE(refused.starts_with("appbinding.denied.permission")) << refused;
  EXPECT_EQ(Stored(r).Records.at("tool").Origin, "project");
}

// A refused override names the origin the request gave, not the one the
// record would have kept; an origin the registry does not know is stored
// as "user".
TEST(AppManagerRegisterTest, ARefusedOverrideNamesTheOriginAsTheRequestGaveIt) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  domain::AppManagerRegisterReq project = ScriptPackage("x");
  project.Origin = "project";
  ASSERT_EQ(Register(r, project).second, "");
  domain::AppManagerRegisterReq cloud = ScriptPackage("x");
  cloud.Origin = "cloud";
  EXPECT_EQ(Register(r, cloud).second,
            R"(appbinding.denied.permission: app "x" origin "cloud" cannot override existing origin "project")");
  EXPECT_EQ(Stored(r).Records.at("x").Origin, "project");

  // The id "y" has no earlier record, so there is no origin to protect and the unknown "cloud"
  // passes. The same origin was refused for "x" because a project app was already there.
  domain::AppManagerRegisterReq fresh = ScriptPackage("y");
  fresh.Origin = "cloud";
  ASSERT_EQ(Register(r, fresh).second, "");
  EXPECT_EQ(Stored(r).Records.at("y").Origin, "user");
}

// Audit records reach the store in batches; the stop writes those a batch
// still held back.
TEST(AppManagerRegisterTest, AStopWritesTheAuditRecordsItsBatchStillHeld) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  domain::AppManagerRegisterReq project = ScriptPackage("x");
  project.Origin = "project";
  ASSERT_EQ(Register(r, project).second, "");
  domain::AppManagerRegisterReq user = ScriptPackage("x");
  // Each attempt must be refused, since each refusal adds one denied record; an accepted one would
  // make the count of 3 below come out wrong.
  for (int i = 0; i < 3; ++i) ASSERT_NE(Register(r, user).second, "");
  // The stop comes before the document is read, because it is the step that writes out what the
  // batch still holds.
  r.Stop();
  int denials = 0;
  // A document without audit records counts as an empty list and then fails on the expected 3. The
  // first registration was allowed, so its record is not counted.
  for (const appbinding::AuditRecord& a : Stored(r).AuditRecords.value_or(std::vector<appbinding::AuditRecord>{})) {
    denials += a.AppID == "x" && !a.Allowed ? 1 : 0;
  }
  EXPECT_EQ(denials, 3);
}

// The request signed by the key over its canonical hash (no descriptors),
// as a store hands a signed package over; gives the key's fingerprint.
std::string SignRequest(domain::AppManagerRegisterReq& req, const std::string& key) {
  const std::string hash =
      *packages::CanonicalPackageHash(req.Manifest, req.EntryModule, req.Modules, req.Assets, nullptr, nullptr, "");
  const std::string pub = *packages::SigningPublicKey(key);
  req.PackageSig = zb::Base64Encode(*packages::SignPackageHash(key, hash));
  req.PackagePub = zb::Base64Encode(pub);
  return packages::KeyFingerprint(pub);
}

// A registration that replaces an app installed signed is held to the
// signer rule as an install is: the record keeps its signer, another
// signer's package or an unsigned one is refused whatever its origin, and
// an administrator's confirmation naming both signers lets it in.
TEST(AppManagerRegisterTest, ASignedAppIsReplacedOnlyByItsSignerOrAnAdministratorNamingBoth) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const std::string key = *packages::NewSigningKey();
  const std::string stranger_key = *packages::NewSigningKey();
  domain::AppManagerRegisterReq v1 = ScriptPackage("s");
  const std::string owner = SignRequest(v1, key);
  auto [first, first_err] = Register(r, v1);
  ASSERT_EQ(first_err, "");
  EXPECT_EQ(first.SignedBy, owner);

  // Builds the same app at another version, unsigned. Each request below starts from a fresh copy,
  // so one case's changes do not reach the next.
  auto version = [](std::string v) {
    domain::AppManagerRegisterReq req = ScriptPackage("s");
    req.Manifest.Version = std::move(v);
    return req;
  };
  domain::AppManagerRegisterReq unsigned_v2 = version("2.0.0");
  domain::AppManagerRegisterReq project_v2 = version("2.0.0");
  // The project origin may replace a user app, but the signer rule still applies to it: the
  // expected refusal is the same as for the plain unsigned package.
  project_v2.Origin = "project";
  domain::AppManagerRegisterReq foreign_v2 = version("2.0.0");
  const std::string stranger = SignRequest(foreign_v2, stranger_key);
  domain::AppManagerRegisterReq forged_v2 = version("2.0.0");
  SignRequest(forged_v2, key);
  // Changed after signing, so the right signer's signature no longer covers the content. The error
  // is about the signature itself and does not mention a change of signer.
  forged_v2.Modules["main"] += "\n";
  // The confirmation names both signers correctly, so the role "system" is what makes the
  // difference: the same kind of confirmation sent by an administrator is accepted further down.
  domain::AppManagerRegisterReq system_confirms = foreign_v2;
  system_confirms.ConfirmSignerFrom = owner;
  system_confirms.ConfirmSignerTo = stranger;
  // An administrator's confirmation whose target is the owner instead of the stranger. The refusal
  // then repeats the names that were confirmed, so the caller can see what did not match.
  domain::AppManagerRegisterReq misnamed = foreign_v2;
  misnamed.ConfirmSignerFrom = owner;
  misnamed.ConfirmSignerTo = owner;
  const std::string prefix = "appmanager: app \"s\" was installed signed by " + owner + "; this package is ";
  const std::string hint = ": unregister the app to install it";
  struct Case {
    std::string name;
    domain::AppManagerRegisterReq req;
    std::string role, error;
  };
  const std::vector<Case> refusals = {
      {"unsigned", unsigned_v2, "admin", prefix + "unsigned" + hint},
      {"unsigned with the project origin", project_v2, "admin", prefix + "unsigned" + hint},
      {"another signer", foreign_v2, "admin", prefix + "signed by " + stranger + hint},
      {"a signature that does not hold", forged_v2, "admin",
       "appmanager: package signature: PACKAGE.sig verification failed"},
      {"the program's own call confirming", system_confirms, "system", prefix + "signed by " + stranger + hint},
      {"a confirmation naming other signers", misnamed, "admin",
       prefix + "signed by " + stranger + "; the confirmed change names signed by " + owner + " and signed by " +
           owner},
  };
  // The cases run one after another against the same record. Each refusal has to leave version and
  // signer alone, or the next case would be judged against a different owner.
  for (const Case& c : refusals) {
    EXPECT_EQ(Register(r, c.req, c.role).second, c.error) << c.name;
  }
  EXPECT_EQ(r.Get("s").Version, "1.0.0");
  EXPECT_EQ(Stored(r).Records.at("s").Signer, owner);

  // The same key signs the new version, so no confirmation is needed and even the role "system"
  // may upgrade.
  domain::AppManagerRegisterReq own_v2 = version("2.0.0");
  SignRequest(own_v2, key);
  auto [upgraded, upgrade_err] = Register(r, own_v2, "system");
  ASSERT_EQ(upgrade_err, "");
  EXPECT_EQ(upgraded.Version, "2.0.0");
  EXPECT_EQ(upgraded.SignedBy, owner);
  EXPECT_EQ(Stored(r).Records.at("s").Signer, owner);

  domain::AppManagerRegisterReq confirmed = foreign_v2;
  confirmed.Manifest.Version = "3.0.0";
  // The copied request still carries the signature for 2.0.0. Raising the version to 3.0.0 changes
  // the hash, so it has to be signed anew before the confirmation can count.
  SignRequest(confirmed, stranger_key);
  confirmed.ConfirmSignerFrom = owner;
  confirmed.ConfirmSignerTo = stranger;
  auto [replaced, replace_err] = Register(r, confirmed);
  ASSERT_EQ(replace_err, "");
  EXPECT_EQ(replaced.Version, "3.0.0");
  EXPECT_EQ(replaced.SignedBy, stranger);
  EXPECT_EQ(Stored(r).Records.at("s").Signer, stranger);
  // The change of signer is looked for anywhere in the app's trail, as other records may follow
  // it.
  std::vector<std::string> reasons;
  for (const auto& a : Audits(r, "s")) reasons.push_back(a.Reason);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                      "signer changed on the confirmation of \"\": signed by " + owner + " -> signed by " + stranger),
            reasons.end());
}

TEST(AppManagerRegisterTest, ANativeAppWithoutCallablesRegistersWithTheHostMarker) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  // The package declares no callables, and its record gets the marker "pluginhost" where a script
  // app has a 32-character child id. The request gives no origin, which is stored as "user".
  auto [status, err] = Register(r, NativePackage("plug"));
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.State, "running");
  const state::AppRecord rec = Stored(r).Records.at("plug");
  EXPECT_EQ(rec.ActorID, "pluginhost");
  EXPECT_EQ(rec.Origin, "user");
}

// The workspace as the registry meets it: app agents made per slot, their
// removal, each call noted; a slot named "refused" is refused, one named
// "nobody" answers without an agent.
struct WorkspaceScript {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// The factory, the start hook and both handlers hold the shared pointer, so the notes stay valid
// for whichever of the test and the actor lives longer.
std::function<wa::ActorPtr()> ScriptedWorkspace(std::shared_ptr<WorkspaceScript> ws) {
  return [ws]() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
    a->on_start = [ws](const wa::ContextPtr& ctx) -> zb::Status {
      wt::MustRegister(
          ctx, "workspace.create_app_agent",
          [ws](const wa::PureContextPtr& c,
               domain::WorkspaceCreateAppAgentReq r) -> zb::Result<domain::WorkspaceEnsureAppAgentResp> {
            std::lock_guard lk(ws->mu);
            std::string cards;
            for (const auto& id : r.BundleCardIds) cards += " " + id;
            // Noted before the refusal is decided, so a refused slot shows up too. For the first
            // slot the line reads "create helper first system app-bundle:helper:tools extra:card":
            // app, slot, caller's role, then the card ids in the order given.
            ws->lines.push_back("create " + r.AppID + " " + r.Slot + " " + c->Identity().Role.Text() + cards);
            if (r.Slot == "refused") return zb::Fail("no such kind");
            domain::WorkspaceEnsureAppAgentResp resp;
            // For "nobody" the call succeeds with the agent's id left unset, which is a different
            // answer from the error given for "refused".
            if (r.Slot != "nobody") resp.ActorID = "agent-" + r.Slot;
            return resp;
          });
      wt::MustRegister(ctx, "workspace.remove_app_agent",
                       [ws](const wa::PureContextPtr&, domain::WorkspaceRemoveAppAgentReq r) {
                         std::lock_guard lk(ws->mu);
                         ws->lines.push_back("remove " + r.AppID);
                         return zb::Status{};
                       });
      return ctx->RegisterDomain("workspace").Expose();
    };
    return a;
  };
}

// Builds the "helper" app with one agent slot per name, in the given order. With entrypoints off,
// the manifest lacks the view that a slot's surface binding needs, and the registration reports
// the binding as incomplete.
domain::AppManagerRegisterReq WithSlots(std::vector<std::string> slots, bool entrypoints = true) {
  domain::AppManagerRegisterReq req = ScriptPackage("helper");
  domain::AppBundle bundle;
  bundle.Title = "tools";
  req.Manifest.Bundles.push_back(bundle);
  if (entrypoints) {
    domain::AppEntrypoint e;
    e.Kind = "view";
    e.ID = "main";
    req.Manifest.Entrypoints.push_back(e);
  }
  // The binding is set even for an empty list of slots, so WithSlots({}) sends a binding that asks
  // for no agents, not a manifest without one.
  auto& binding = req.Manifest.AgentBinding.emplace();
  for (std::string& s : slots) {
    domain::PluginAgentBinding b;
    b.Name = std::move(s);
    // Two kinds of card: the bundle this manifest itself declares, named by the app id "helper"
    // and the title "tools", and one that is not declared here. Both are expected to reach the
    // workspace unchanged and in this order.
    b.Bundles = {"app-bundle:helper:tools", "extra:card"};
    binding.PluginAgents.push_back(b);
  }
  return req;
}

TEST(AppManagerAppAgentsTest, SlotsAreMadeInOrderAndAFailureStopsTheRest) {
  persist::testing::TempDir dir;
  auto ws = std::make_shared<WorkspaceScript>();
  Registry::Setup setup = Running(dir);
  setup.services.emplace_back("workspace", ScriptedWorkspace(ws));
  Registry r(dir, setup);

  // The empty answer for "nobody" does not count as a failure, so "second" is still asked for
  // after it.
  ASSERT_EQ(Register(r, WithSlots({"first", "nobody", "second"})).second, "");
  EXPECT_EQ(ws->Lines(), (std::vector<std::string>{"create helper first system app-bundle:helper:tools extra:card",
                                                   "create helper nobody system app-bundle:helper:tools extra:card",
                                                   "create helper second system app-bundle:helper:tools extra:card"}));

  auto [_, err] = Register(r, WithSlots({"refused", "after"}));
  EXPECT_TRUE(err.starts_with("appmanager: create app agent for \"helper\" slot \"refused\": ")) << err;
  // The last line is the refused slot itself, so the slot "after" was not asked for once the
  // failure had occurred.
  EXPECT_EQ(ws->Lines().back(), "create helper refused system app-bundle:helper:tools extra:card");
  // The app still runs; the failure is audited.
  EXPECT_EQ(r.Get("helper").State, "running");

  auto [__, unbound] = Register(r, WithSlots({"first"}, false));
  EXPECT_TRUE(unbound.find("agent surface binding is incomplete") != std::string::npos) << unbound;
  EXPECT_TRUE(unbound.starts_with("appmanager: bind plugin agent surface for \"helper\" slot \"first\": ")) << unbound;

  // A manifest without slots removes every agent of the app.
  ASSERT_EQ(Register(r, WithSlots({})).second, "");
  EXPECT_EQ(ws->Lines().back(), "remove helper");
}

}  // namespace
}  // namespace quillnest::appmanager
