// Installing packages and previewing registrations in a booted container:
// script apps run as real script app children, a native app meets a
// scripted plug-in host, projects and the workspace are scripted actors.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/actor/appmanager/impl.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/actor/appmanager/project/reader.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/domain/gen/appmanager_export.h"
#include "pkg/domain/gen/appmanager_package.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/archive/zip.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/appmanager_install.h"
#include "pkg/domain/gen/appmanager_regpreview.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

// Drives installs, previews, project packages, exports and the hand-back against a registry in a
// temporary folder. Package, NativeZip and ZipWith build archives in memory, and scripted actors
// answer for the plug-in host, the store, the project and the workspace. Most tests complete a
// Setup, build a Registry from it, send requests under a role, and then check the answer, the
// stored document, the inventory folder and the audit records. The hand-back test works on the
// registry's Impl directly, because it has to make a write fail.
constexpr std::string_view kMain = R"(export fun ping(): string { return "pong" }
)";

// The name and the namespace follow from the id: "notes" gives "App notes" and "ns.notes", so apps
// with different ids do not share a namespace. A changed version changes the manifest, and with it
// the package hash.
domain::AppManifest ScriptManifest(std::string id, std::string version = "1.0.0") {
  domain::AppManifest m;
  m.ID = id;
  m.Name = "App " + id;
  m.Namespace = "ns." + id;
  m.Version = std::move(version);
  m.Runtime = "zarvo";
  m.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  m.Callables.push_back(ping);
  m.Permissions = {"zarvo.invoke"};
  return m;
}

// A package as an export writes it: a descriptors file always (an empty
// map for an app without schemas), signed when a key is given.
struct Built {
  std::string zip;
  // The canonical package hash, which the signature covers. It is not the digest of the zip bytes,
  // which names the stored archive.
  std::string hash;
  std::string fingerprint;  // empty when unsigned
};

// Takes the same steps as an export of a script app: hash, sign, zip. Another text for `main`
// gives a package with the same manifest but another hash.
Built Package(const domain::AppManifest& m, std::string_view key = {}, std::string main = std::string(kMain)) {
  const packages::ModuleMap modules{{"main.zarvo", std::move(main)}};
  const packages::AssetMap assets{{"web/index.html", zs::Bytes("<p>hi</p>")}};
  const packages::DescriptorMap descriptors;
  Built b;
  // The empty map is passed as descriptors rather than null, because the archive below carries it
  // too and the hash has to agree with the archive.
  b.hash = *packages::CanonicalPackageHash(m, "main.zarvo", modules, assets, &descriptors, nullptr, "");
  std::string sig, pub;
  if (!key.empty()) {
    sig = *packages::SignPackageHash(key, b.hash);
    pub = *packages::SigningPublicKey(key);
    b.fingerprint = packages::KeyFingerprint(pub);
  }
  packages::ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Assets = &assets;
  c.Descriptors = &descriptors;
  // Both stay empty without a key, which makes the package unsigned.
  c.Signature = sig;
  c.PublicKey = pub;
  b.zip = *packages::BuildExportZip(c);
  return b;
}

// The factory copies the root path, so it does not depend on the TempDir reference after this call
// returns.
lifecycle::ScriptAppFactory ScriptApps(const persist::testing::TempDir& dir) {
  const std::string root = dir / "zarvoapp";
  return [root](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
    zarvoapp::Options o;
    o.opened = persist::NewFSPersist(root);
    // Filled by position, so the order here has to follow the fields of AppSpec.
    zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                           app.Assets,   app.SchemaDescriptors, app.Capabilities};
    return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(o));
  };
}

// The basis of most setups here: script apps can run and the inventory lies inside the test's
// folder, where the files can be inspected. A plug-in host or other services are added by the
// tests that need them.
Registry::Setup Running(const persist::testing::TempDir& dir) {
  Registry::Setup s;
  s.own_runtime_start = true;
  s.script_apps = ScriptApps(dir);
  s.inventory_root = dir / "inventory";
  return s;
}

// Gives the status and the error text; an empty text means success. The role defaults to admin
// because installing requires it.
std::pair<domain::AppStatus, std::string> Install(Registry& r, domain::AppManagerInstallLocalReq req,
                                                  std::string role = "admin") {
  auto [resp, err] = r.Call<domain::AppManagerInstallLocalResp>(kCallInstallLocal, req, std::move(role));
  return {resp.Status, err};
}

std::pair<domain::AppStatus, std::string> InstallBytes(Registry& r, const std::string& zip) {
  domain::AppManagerInstallLocalReq req;
  req.PackageData = zs::Bytes(zip);
  return Install(r, req);
}

// A folder that does not exist yields an empty list, because the error code ends the iteration at
// once; callers therefore cannot tell it from an empty folder. The names are sorted since
// directory order is unspecified.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the audit trail from the actor's audit component and keeps the reasons recorded for one
// app and one callable.
std::vector<std::string> Reasons(Registry& r, std::string_view app, std::string_view callable) {
  std::vector<std::string> out;
  for (const auto& c : r.actor()->Components()) {
    if (c.Name != kComponentAuditRecords) continue;
    for (const auto& a : As<std::vector<appbinding::AuditRecord>>(*c.Snapshot())) {
      if (a.AppID == app && a.Callable == callable) out.push_back(a.Reason);
    }
  }
  return out;
}

state::Document Stored(Registry& r) {
  state::Document doc;
  // A document that does not parse marks the test as failed, but the helper still returns; a fatal
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  return doc;
}

// An exported app without schemas carries "{}" as its descriptors, which
// the register request cannot carry; it installs all the same, under the
// hash the export signed, and runs.
TEST(InstallLocalTest, ASignedSchemaLessPackageInstallsUnderItsExportHash) {
  // Declared before the registry so that it is destroyed after it: locals go in reverse order, and
  // the registry works in this folder.
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const std::string key = *packages::NewSigningKey();
  const Built b = Package(ScriptManifest("notes"), key);

  auto [status, err] = InstallBytes(r, b.zip);
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.State, "running");
  // A script package is not hashed again with new parts during the install, so the hash must come
  // out exactly as Package computed it.
  EXPECT_EQ(status.PackageHash, b.hash);
  EXPECT_EQ(status.SignedBy, b.fingerprint);
  // The signer is checked in three places: the install's answer, a later query, and the stored
  // record.
  EXPECT_EQ(r.Get("notes").SignedBy, b.fingerprint);
  const state::AppRecord rec = Stored(r).Records.at("notes");
  EXPECT_EQ(rec.Origin, "user");
  EXPECT_EQ(rec.Signer, b.fingerprint);
  // The file name joins the app id and the digest of the archive's bytes, so the same bytes always
  // get the same name.
  EXPECT_EQ(rec.PackagePath, (dir / "inventory/packages/") + "notes-" + packages::Sha256Hex(b.zip) + ".zip");
  EXPECT_EQ(persist::testing::ReadFile(rec.PackagePath), b.zip);
  EXPECT_TRUE(r.Alive(rec.ActorID));
}

// All the refusals run against one registry, so the two checks at the end show that none of them
// left a record or an archive.
TEST(InstallLocalTest, RefusalsStoreNothing) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const std::string key = *packages::NewSigningKey();
  // Signed over one module text, carrying another.
  Built tampered = Package(ScriptManifest("t"), key);
  {
    // Built only for its hash, which shows that the changed module text really makes another
    // package.
    const Built other = Package(ScriptManifest("t"), {}, "export fun ping(): string { return \"pwned\" }\n");
    // The signature is valid for the package with the usual module text, while the archive below
    // carries the other text.
    const std::string sig = *packages::SignPackageHash(key, Package(ScriptManifest("t")).hash);
    const std::string pub = *packages::SigningPublicKey(key);
    const packages::ModuleMap modules{{"main.zarvo", "export fun ping(): string { return \"pwned\" }\n"}};
    const packages::AssetMap assets{{"web/index.html", zs::Bytes("<p>hi</p>")}};
    const packages::DescriptorMap descriptors;
    const domain::AppManifest m = ScriptManifest("t");
    // Filled by position: the null is the ABI, and the two empty values after it are the
    // artifact's name and bytes.
    packages::ExportContent c{&m, &modules, &assets, &descriptors, nullptr, {}, {}, sig, pub};
    tampered.zip = *packages::BuildExportZip(c);
    // tampered.hash is still the hash of the unchanged package. If the two were equal, the refused
    // install would prove nothing about the signature check.
    ASSERT_NE(other.hash, tampered.hash);
  }
  struct Case {
    std::string name;
    domain::AppManagerInstallLocalReq req;
    std::string role;
    std::string error;
  };
  domain::AppManagerInstallLocalReq spaces;
  // A path of blanks counts as no path at all, so the request has no source.
  spaces.Path = "   ";
  domain::AppManagerInstallLocalReq changed;
  changed.PackageData = zs::Bytes(tampered.zip);
  domain::AppManagerInstallLocalReq missing;
  missing.Path = dir / "nowhere.zip";
  domain::AppManagerInstallLocalReq by_agent;
  // The package itself is valid; only the role stops it. The expected text has no install_local
  // prefix, which shows that the call is refused before InstallLocal runs.
  by_agent.PackageData = zs::Bytes(Package(ScriptManifest("a")).zip);
  const std::vector<Case> cases = {
      {"blank path", spaces, "admin", "appmanager.install_local: Path or PackageData is required"},
      {"changed signed package", changed, "admin", "appmanager.install_local: PACKAGE.sig verification failed"},
      {"missing file", missing, "admin",
       "appmanager.install_local: stat " + zb::Quote(missing.Path) + ": No such file or directory"},
      {"agent caller", by_agent, "agent", "forbidden: requires admin role, got \"agent\""},
  };
  // The name of the case is added to each message, since all cases fail on the same lines.
  for (const Case& c : cases) {
    auto [status, err] = Install(r, c.req, c.role);
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_TRUE(status.ID.empty()) << c.name;
  }
  EXPECT_TRUE(r.List().empty());
  EXPECT_EQ(FilesIn(dir / "inventory/packages"), std::vector<std::string>{});
}

// With bytes and a path, only the bytes count; a folder install keeps an
// unsigned archive that installs again under the same hash; an identical
// reinstall keeps the stored archive and audits nothing; a changed one
// audits the replacement and drops the old archive.
TEST(InstallLocalTest, ReinstallsKeepOrReplaceTheStoredArchive) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const Built v1 = Package(ScriptManifest("pad"));

  // The folder holds the same four files that Package puts into its archive, including the "{}"
  // descriptors, so its hash has to equal v1.hash.
  fs::create_directories(dir / "src/web");
  persist::testing::WriteFile(dir / "src/app.manifest.json", *zarvo::transport::MarshalJSON(ScriptManifest("pad")));
  persist::testing::WriteFile(dir / "src/app.descriptors.json", "{}");
  persist::testing::WriteFile(dir / "src/main.zarvo", std::string(kMain));
  persist::testing::WriteFile(dir / "src/web/index.html", "<p>hi</p>");
  domain::AppManagerInstallLocalReq both;
  // The path names a valid app "pad" and the bytes a valid app "other", so the id in the answer
  // tells which source was used.
  both.Path = dir / "src";
  both.PackageData = zs::Bytes(Package(ScriptManifest("other")).zip);
  auto [first, err1] = Install(r, both);
  ASSERT_EQ(err1, "");
  EXPECT_EQ(first.ID, "other");

  domain::AppManagerInstallLocalReq folder;
  folder.Path = dir / "src";
  auto [from_folder, err2] = Install(r, folder);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(from_folder.PackageHash, v1.hash);
  const std::string kept = Stored(r).Records.at("pad").PackagePath;
  // Read now, while the file exists; the later install of 1.1.0 removes it.
  const std::string kept_zip = persist::testing::ReadFile(kept);
  // A first install has no previous record, and without one there is no replacement to audit.
  EXPECT_TRUE(Reasons(r, "pad", "install_local").empty());

  // The kept archive is unsigned and installs as the same package.
  auto [again, err3] = InstallBytes(r, kept_zip);
  ASSERT_EQ(err3, "");
  EXPECT_EQ(again.PackageHash, v1.hash);
  // The path stays the same because the name depends on the archive's bytes, and these are the
  // bytes that were stored.
  EXPECT_EQ(Stored(r).Records.at("pad").PackagePath, kept);
  EXPECT_TRUE(Reasons(r, "pad", "install_local").empty());

  const Built v2 = Package(ScriptManifest("pad", "1.1.0"));
  auto [replaced, err4] = InstallBytes(r, v2.zip);
  ASSERT_EQ(err4, "");
  EXPECT_EQ(replaced.Version, "1.1.0");
  // Exactly one entry is expected: the first install and the identical reinstall must have added
  // none.
  EXPECT_EQ(Reasons(r, "pad", "install_local"),
            std::vector<std::string>{"package replaced: " + v1.hash + " -> " + v2.hash});
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(r.Get("pad").State, "running");
}

// An app installed signed is replaced only by a package of the same
// signer, until it is unregistered; unsigned over unsigned is free.
TEST(InstallLocalTest, ASignedInstallIsReplacedOnlyByItsSigner) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const std::string key = *packages::NewSigningKey();
  const std::string stranger = *packages::NewSigningKey();
  const Built v1 = Package(ScriptManifest("s"), key);
  ASSERT_EQ(InstallBytes(r, v1.zip).second, "");

  const Built unsigned_v2 = Package(ScriptManifest("s", "2.0.0"));
  const Built foreign_v2 = Package(ScriptManifest("s", "2.0.0"), stranger);
  // Two prefixes meet here: "appmanager.install_local:" comes from the install, "appmanager:" from
  // the signer rule it wraps.
  const std::string prefix =
      "appmanager.install_local: appmanager: app \"s\" was installed signed by " + v1.fingerprint;
  EXPECT_EQ(InstallBytes(r, unsigned_v2.zip).second,
            prefix + "; this package is unsigned: unregister the app to install it");
  EXPECT_EQ(InstallBytes(r, foreign_v2.zip).second,
            prefix + "; this package is signed by " + foreign_v2.fingerprint + ": unregister the app to install it");
  // After both refusals the app still has its first version.
  EXPECT_EQ(r.Get("s").Version, "1.0.0");

  // Another version signed with the first key needs no confirmation; the fingerprint of the key
  // decides, not the package's content.
  const Built own_v2 = Package(ScriptManifest("s", "2.0.0"), key);
  auto [status, err] = InstallBytes(r, own_v2.zip);
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.Version, "2.0.0");
  EXPECT_EQ(status.SignedBy, v1.fingerprint);
  EXPECT_EQ(Stored(r).Records.at("s").Signer, v1.fingerprint);

  // Unsigned packages replace each other.
  ASSERT_EQ(InstallBytes(r, Package(ScriptManifest("u")).zip).second, "");
  // This second package is signed, so the line shows that an app recorded without a signer can
  // gain one with no confirmation.
  EXPECT_EQ(InstallBytes(r, Package(ScriptManifest("u", "2.0.0"), key).zip).second, "");
}

// The administrator replaces an app's signer only by confirming that very
// change, both signers named; the confirmation of any other caller, or one
// that names other signers, does not count. The record keeps the signer
// each install leaves, and the change is audited.
TEST(InstallLocalTest, AnAdministratorsConfirmationNamingBothSignersReplacesTheSigner) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  const std::string key = *packages::NewSigningKey();
  const std::string stranger_key = *packages::NewSigningKey();
  const Built v1 = Package(ScriptManifest("s"), key);
  ASSERT_EQ(InstallBytes(r, v1.zip).second, "");
  const Built v2 = Package(ScriptManifest("s", "2.0.0"), stranger_key);
  const std::string owner = v1.fingerprint, stranger = v2.fingerprint;

  // Builds a request that installs the given bytes and names the signer change it confirms. An
  // empty `to` stands for an unsigned package.
  auto confirmed = [](const Built& b, std::string from, std::string to) {
    domain::AppManagerInstallLocalReq req;
    req.PackageData = zs::Bytes(b.zip);
    req.ConfirmSignerFrom = std::move(from);
    req.ConfirmSignerTo = std::move(to);
    return req;
  };
  const std::string prefix =
      "appmanager.install_local: appmanager: app \"s\" was installed signed by " + owner + "; this package is ";
  struct Case {
    std::string name, role, from, to, error;
  };
  // The first case names both signers correctly but comes from a role that cannot confirm, so it
  // gets the plain refusal. In the other two an administrator names a wrong new or old signer, and
  // the answer repeats the names given.
  const std::vector<Case> refusals = {
      {"the program's own call", "system", owner, stranger,
       prefix + "signed by " + stranger + ": unregister the app to install it"},
      {"another new signer named", "admin", owner, owner,
       prefix + "signed by " + stranger + "; the confirmed change names signed by " + owner + " and signed by " +
           owner},
      {"another old signer named", "admin", stranger, stranger,
       prefix + "signed by " + stranger + "; the confirmed change names signed by " + stranger + " and signed by " +
           stranger},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(Install(r, confirmed(v2, c.from, c.to), c.role).second, c.error) << c.name;
  }
  // Three refused attempts later, the record is still the first install's.
  EXPECT_EQ(r.Get("s").Version, "1.0.0");

  auto [status, err] = Install(r, confirmed(v2, owner, stranger));
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.Version, "2.0.0");
  EXPECT_EQ(status.SignedBy, stranger);
  EXPECT_EQ(Stored(r).Records.at("s").Signer, stranger);
  // Filtered by "register", not "install_local": the registration records the change of signer,
  // the install only the replaced package.
  const std::vector<std::string> reasons = Reasons(r, "s", "register");
  // Searched for rather than compared as a whole, so other entries under the same callable do not
  // matter. The confirming caller's name is empty in this setup.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                      "signer changed on the confirmation of \"\": signed by " + owner + " -> signed by " + stranger),
            reasons.end());

  // The new signer's upgrade keeps it; an unsigned package goes in only
  // confirmed as unsigned.
  const Built v3 = Package(ScriptManifest("s", "3.0.0"), stranger_key);
  // The stranger's key is now the recorded signer, so its next version goes in like any upgrade.
  ASSERT_EQ(InstallBytes(r, v3.zip).second, "");
  EXPECT_EQ(Stored(r).Records.at("s").Signer, stranger);
  const Built v4 = Package(ScriptManifest("s", "4.0.0"));
  // The old signer is right here, but the new one names a key while the package has none, so the
  // confirmation does not match the change.
  EXPECT_EQ(Install(r, confirmed(v4, stranger, stranger)).second,
            "appmanager.install_local: appmanager: app \"s\" was installed signed by " + stranger +
                "; this package is unsigned; the confirmed change names signed by " + stranger + " and signed by " +
                stranger);
  // Naming the old signer and an empty new one confirms exactly the step to unsigned, and the
  // record then holds no signer.
  auto [plain, plain_err] = Install(r, confirmed(v4, stranger, ""));
  ASSERT_EQ(plain_err, "");
  EXPECT_EQ(plain.SignedBy, "");
  EXPECT_EQ(Stored(r).Records.at("s").Signer, "");
}

// The plug-in host as an install meets it: loads answered as scripted.
struct HostScript {
  // The host's handlers and the test body both use this script, so every access to the guarded
  // fields takes the mutex.
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::string load_state;          // guarded by mu
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Answers the load, unload and assets calls an install makes, and writes loads and unloads down in
// order.
class ScriptedHost final : public wa::Host {
 public:
  ScriptedHost(std::shared_ptr<HostScript> script, std::function<zb::Status(const wa::ContextPtr&)> then)
      : script_(std::move(script)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The handlers hold the script through their own shared pointer and do not refer to the host
    // object.
    auto s = script_;
    wt::MustRegister(ctx, "pluginhost.artifact_load",
                     [s](const wa::PureContextPtr&, domain::PluginArtifactLoadReq r) -> domain::PluginArtifactLoadResp {
                       std::lock_guard lk(s->mu);
                       // Notes only the file name, as in "load nat nat-<digest>.so", so the
                       // expected lines need no folder.
                       s->lines.push_back("load " + r.Manifest.ID + " " + fs::path(r.ArtifactPath).filename().string());
                       domain::PluginArtifactLoadResp resp;
                       // Echoes the id and the hash: another id would make the install refuse the
                       // answer, and another hash would make it rename the stored binary.
                       resp.PluginID = r.Manifest.ID;
                       resp.ArtifactHash = r.ArtifactHash;
                       // An empty script value means "running", so a test sets the state only when
                       // it wants a deferred load.
                       resp.Status.State = s->load_state.empty() ? "running" : s->load_state;
                       return resp;
                     });
    wt::MustRegister(
        ctx, "pluginhost.artifact_unload",
        [s](const wa::PureContextPtr&, domain::PluginArtifactUnloadReq r) -> domain::PluginArtifactUnloadResp {
          std::lock_guard lk(s->mu);
          s->lines.push_back("unload " + r.PluginID);
          return domain::PluginArtifactUnloadResp{.Removed = 1};
        });
    wt::MustRegister(ctx, "pluginhost.assets_put", [](const wa::PureContextPtr&, domain::PluginAssetsPutReq) {
      return domain::PluginAssetsPutResp{};
    });
    // The continuation given by the registry's setup runs last, once the calls are registered and
    // the domain is exposed.
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    return then_(ctx);
  }

 private:
  std::shared_ptr<HostScript> script_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

// An unsigned native package with one module, one asset, an ABI and the given bytes as its binary.
// Unlike Package it sets no descriptors, so it also covers a package that comes without them.
std::string NativeZip(const std::string& id, const std::string& binary) {
  domain::AppManifest m;
  m.ID = id;
  m.Name = id;
  m.Namespace = "ns." + id;
  m.Version = "1.0.0";
  m.Runtime = "native";
  domain::PluginAbi abi;
  abi.Name = id;
  abi.Version = 1;
  abi.Isolation = "process";
  const packages::ModuleMap modules{{"main.gen.go", "package main"}};
  const packages::AssetMap assets{{"web/index.html", zs::Bytes("<p>panel</p>")}};
  packages::ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Assets = &assets;
  c.Abi = &abi;
  c.ArtifactName = "Plugin.so";
  c.Artifact = binary;
  return *packages::BuildExportZip(c);
}

// A native package: the binary stored by its hash, loaded before the
// registration, the panel files swapped into the app's folder; a load the
// host defers registers the app without starting it.
TEST(InstallLocalTest, ANativePackageLoadsBeforeItRegisters) {
  persist::testing::TempDir dir;
  auto script = std::make_shared<HostScript>();
  Registry::Setup setup = Running(dir);
  setup.host = [script](std::function<zb::Status(const wa::ContextPtr&)> then) {
    return std::make_shared<ScriptedHost>(script, std::move(then));
  };
  Registry r(dir, setup);

  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the E of "ELF" would become part of the escape.
  const std::string binary =
      "\x7f"
      "ELF plug-in";
  auto [status, err] = InstallBytes(r, NativeZip("nat", binary));
  ASSERT_EQ(err, "");
  EXPECT_EQ(status.State, "running");
  // The stored name joins the id, the digest of the binary and the extension of "Plugin.so"; the
  // rest of the original file name is dropped.
  const std::string artifact = "nat-" + packages::Sha256Hex(binary) + ".so";
  // One load and no unload: a successful install leaves the plug-in in place.
  EXPECT_EQ(script->Lines(), std::vector<std::string>{"load nat " + artifact});
  EXPECT_EQ(persist::testing::ReadFile(dir / ("inventory/artifacts/" + artifact)), binary);
  // Finding the file in the app's folder shows that the staged assets were committed, which
  // happens only after the registration.
  EXPECT_EQ(persist::testing::ReadFile(dir / "inventory/apps/nat/web/index.html"), "<p>panel</p>");

  {
    // The scope releases the lock before the next install; the load handler takes the same mutex,
    // so holding it would block the call.
    std::lock_guard lk(script->mu);
    script->load_state = "restart_pending";
  }
  auto [pending, err2] = InstallBytes(r, NativeZip("later", "other binary"));
  ASSERT_EQ(err2, "");
  // A deferred load is no error: the app is registered and reports the state the host gave.
  EXPECT_EQ(pending.State, "restart_pending");
}

// A failed registration after a successful load leaves no plug-in behind
// and no files the app does not use.
TEST(InstallLocalTest, AFailedNativeRegistrationUnloadsTheFreshPlugin) {
  persist::testing::TempDir dir;
  auto script = std::make_shared<HostScript>();
  Registry::Setup setup = Running(dir);
  setup.host = [script](std::function<zb::Status(const wa::ContextPtr&)> then) {
    return std::make_shared<ScriptedHost>(script, std::move(then));
  };
  Registry r(dir, setup);
  // A namespace the registry refuses fails the pipeline after the load.
  domain::AppManifest m;
  // The namespace is left unset on purpose. The package still parses and loads, and it is the
  // registration that refuses it.
  m.ID = "bad";
  m.Name = "bad";
  m.Version = "1.0.0";
  m.Runtime = "native";
  domain::PluginAbi abi;
  abi.Name = "bad";
  abi.Version = 1;
  const packages::ModuleMap modules{{"main.gen.go", "package main"}};
  const packages::AssetMap assets{{"web/index.html", zs::Bytes("<p>")}};
  packages::ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Assets = &assets;
  c.Abi = &abi;
  c.ArtifactName = "p.so";
  c.Artifact = "bin";
  auto [status, err] = InstallBytes(r, *packages::BuildExportZip(c));
  // The registration's own text with the install prefix and no artifact text between them, so the
  // load itself had succeeded.
  EXPECT_EQ(err, "appmanager.install_local: appmanager: manifest id, name, namespace, and version are required");
  // Both lines in this order show that the plug-in was loaded first and unloaded when the
  // registration failed.
  EXPECT_EQ(script->Lines(),
            (std::vector<std::string>{"load bad bad-" + packages::Sha256Hex("bin") + ".so", "unload bad"}));
  // The archive, the binary and the app's folder are all gone, because no record names them and
  // the app was never registered before.
  EXPECT_EQ(FilesIn(dir / "inventory/packages"), std::vector<std::string>{});
  EXPECT_EQ(FilesIn(dir / "inventory/artifacts"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "inventory/apps/bad"));
  EXPECT_TRUE(r.List().empty());
}

// Previews -------------------------------------------------------------------

std::pair<domain::AppManifest, std::string> Preview(Registry& r, const domain::AppManagerRegistrationPreviewReq& req,
                                                    std::string role = "agent") {
  // The role defaults to agent, unlike in Install, so cases that name a local path have to pass
  // admin.
  auto [resp, err] = r.Call<domain::AppManagerRegistrationPreviewResp>(kCallRegistrationPreview, req, std::move(role));
  return {resp.Manifest, err};
}

using PreviewReq = domain::AppManagerRegistrationPreviewReq;
// Lets the case tables build a request in place; the fields that `fill` leaves alone keep their
// defaults.
PreviewReq Req(const std::function<void(PreviewReq&)>& fill) {
  PreviewReq r;
  fill(r);
  return r;
}

// Takes a list rather than a map, so that one name can be written twice, and puts the entries in
// as given, without the checks of a package writer.
std::string ZipWith(const std::vector<std::pair<std::string, std::string>>& entries) {
  archive::ZipWriter w;
  for (const auto& [name, content] : entries) EXPECT_TRUE(w.Add(name, content));
  return *w.Finish();
}

TEST(RegistrationPreviewTest, TheSourceIsChosenInOrderAndNothingIsWritten) {
  persist::testing::TempDir dir;
  Registry r(dir, Running(dir));
  // The upper-case extension is deliberate: a file named "X.ZIP" has to be read as an archive as
  // well.
  persist::testing::WriteFile(dir / "X.ZIP", Package(ScriptManifest("from-zip")).zip);
  fs::create_directories(dir / "folder");
  persist::testing::WriteFile(dir / "folder/app.manifest.json",
                              *zarvo::transport::MarshalJSON(ScriptManifest("from-folder")));
  const std::string manifest_json = *zarvo::transport::MarshalJSON(ScriptManifest("nested"));
  // The manifest lies one folder deep here, and a preview accepts it only at the top of the
  // archive.
  persist::testing::WriteFile(dir / "nested.zip", ZipWith({{"sub/app.manifest.json", manifest_json}}));
  persist::testing::WriteFile(dir / "twice.zip",
                              ZipWith({{"app.manifest.json", manifest_json}, {"app.manifest.json", manifest_json}}));
  fs::create_directories(dir / "empty");

  const domain::AppManifest given = ScriptManifest("given");
  // A manifest without an id does not count as a source, so the preview goes on to the next one,
  // the path.
  domain::AppManifest no_id = given;
  no_id.ID.clear();
  struct Case {
    std::string name;
    domain::AppManagerRegistrationPreviewReq req;
    std::string id;
    std::string error;
  };
  const std::string zip_path = dir / "X.ZIP";
  const std::vector<Case> cases = {
      // A manifest in hand wins and asks nobody: there is no store here.
      {"manifest beside slug", Req([&](PreviewReq& q) {
         q.Manifest = given;
         q.Slug = "shop/app";
       }),
       "given", ""},
      {"slug beats path", Req([&](PreviewReq& q) {
         // No store is running, so the missing service is the expected answer: a slug that cannot
         // be asked for does not fall back to the path.
         q.Path = zip_path;
         q.Slug = "shop/app";
       }),
       "", "appmanager: cloudaccount service not available"},
      {"manifest without id", Req([&](PreviewReq& q) {
         q.Manifest = no_id;
         q.Path = zip_path;
       }),
       "from-zip", ""},
      {"path beats project", Req([&](PreviewReq& q) {
         // "p1" exists nowhere in this setup, so the case can succeed only if the path is used and
         // the project is never asked.
         q.ProjectID = "p1";
         q.Path = dir / "folder";
       }),
       "from-folder", ""},
      {"manifest in a subfolder", Req([&](PreviewReq& q) { q.Path = dir / "nested.zip"; }), "",
       "appmanager: missing app.manifest.json in package " + zb::Quote(dir / "nested.zip")},
      {"two manifests", Req([&](PreviewReq& q) { q.Path = dir / "twice.zip"; }), "",
       "appmanager: package " + zb::Quote(dir / "twice.zip") + " contains duplicate entry \"app.manifest.json\""},
      {"folder without manifest", Req([&](PreviewReq& q) { q.Path = dir / "empty"; }), "",
       "appmanager: read app.manifest.json in " + zb::Quote(dir / "empty") + ": No such file or directory"},
      {"no source", PreviewReq{}, "",
       "appmanager: registration preview: no source (one of Manifest, ProjectId/CallerAgentId, Path, Slug is "
       "required)"},
  };
  // Run as admin because several cases name a local path, which an agent may not.
  for (const Case& c : cases) {
    auto [m, err] = Preview(r, c.req, "admin");
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(m.ID, c.id) << c.name;
  }
  // A path reaches any file of the host: agents do not get to name one.
  EXPECT_EQ(Preview(r, Req([&](PreviewReq& q) { q.Path = zip_path; })).second,
            "appmanager: registration preview: agents cannot preview a local package path");
  // The manifest settles the source before the path is looked at, so an agent that sends both is
  // not refused.
  EXPECT_EQ(Preview(r, Req([&](PreviewReq& q) {
                      q.Manifest = given;
                      q.Path = zip_path;
                    }))
                .first.ID,
            "given");
  EXPECT_TRUE(r.List().empty());
  // Not even the inventory folder has been made, and the registry has saved nothing, so the
  // previews only read.
  EXPECT_FALSE(fs::exists(dir / "inventory"));
  EXPECT_EQ(r.Saves(), 0);
}

// The store as a preview meets it: an item's detail with its manifest as
// text, read from the JSON the registry sends.
std::function<wa::ActorPtr()> ScriptedStore() {
  // Each call of the factory makes a new store actor that answers a single request, the detail of
  // one item.
  return []() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("cloudaccount", std::make_shared<wt::Journal>());
    a->on_start = [](const wa::ContextPtr& ctx) -> zb::Status {
      using Fields = std::map<std::string, std::string>;
      // Any record with a "Slug" reads the request as the store's own does.
      wt::MustRegister(ctx, "cloudaccount.content_detail", [](const wa::PureContextPtr&, PreviewReq req) -> Fields {
        // Any other slug is answered with an empty manifest text, which the preview has to report
        // as an item without a manifest.
        if (req.Slug != "shop/notes") return {{"Manifest", ""}};
        return {{"Manifest", *zarvo::transport::MarshalJSON(ScriptManifest("from-store"))}};
      });
      return ctx->RegisterDomain("cloudaccount").Expose();
    };
    return a;
  };
}

TEST(RegistrationPreviewTest, AStoreItemPreviewsItsManifest) {
  persist::testing::TempDir dir;
  Registry::Setup setup = Running(dir);
  // Added before the registry is built. The test before this one leaves the service out and checks
  // the error for that.
  setup.services.emplace_back("cloudaccount", ScriptedStore());
  Registry r(dir, setup);
  auto [m, err] = Preview(r, Req([&](PreviewReq& q) { q.Slug = "shop/notes"; }));
  EXPECT_EQ(err, "");
  EXPECT_EQ(m.ID, "from-store");
  auto [none, err2] = Preview(r, Req([&](PreviewReq& q) { q.Slug = "shop/empty"; }));
  EXPECT_EQ(err2, "appmanager: content \"shop/empty\" has no manifest");
  EXPECT_TRUE(none.ID.empty());
}

// A project and the workspace as a project preview meets them: the project
// answers its root, the worktree bound to one agent and whole files from
// its folder on disk.
struct ProjectScript {
  std::mutex mu;
  std::string id;                  // guarded by mu; set once the project starts
  // The two paths are set before the registry starts the actors and only read after that, so they
  // need no lock.
  std::string root;                // the project's first root
  std::string worktree;            // bound to kBoundAgent
  std::vector<std::string> calls;  // guarded by mu
};

// The three agents differ in their binding: this one has a project and a worktree, the free one
// has no project, and the blank one is bound but reports a path of spaces.
constexpr std::string_view kBoundAgent = "0000000000000000000000000000b0b0";
constexpr std::string_view kFreeAgent = "0000000000000000000000000000f00f";
constexpr std::string_view kBlankAgent = "0000000000000000000000000000b1a0";

std::function<wa::ActorPtr()> ScriptedProject(std::shared_ptr<ProjectScript> p) {
  return [p]() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("project", std::make_shared<wt::Journal>());
    a->on_start = [p](const wa::ContextPtr& ctx) -> zb::Status {
      {
        std::lock_guard lk(p->mu);
        // The id exists only once the actor runs, so it is stored here for the workspace's answers
        // and for the test body.
        p->id = ctx->Self()->ID().String();
      }
      wt::MustRegister(ctx, "project.info", [p](const wa::PureContextPtr&) {
        domain::ProjectInfoResp r;
        domain::ProjectInfoRoot root;
        root.Name = "main";
        // The root is given with a slash at its end, so a reader that joins paths has to cope with
        // it.
        root.Path = p->root + "/";
        r.Roots.push_back(root);
        return r;
      });
      wt::MustRegister(ctx, "project.worktree_bound_check",
                       [p](const wa::PureContextPtr&, domain::ProjectWorktreeBoundCheckReq r) {
                         domain::ProjectWorktreeBoundCheckResp out;
                         // The blank agent counts as bound while its path is only spaces. That
                         // must be an error, not a silent return to the project's root.
                         out.Bound = r.AgentActorID == kBoundAgent || r.AgentActorID == kBlankAgent;
                         if (r.AgentActorID == kBoundAgent) out.WorktreePath = p->worktree;
                         if (r.AgentActorID == kBlankAgent) out.WorktreePath = "  ";
                         return out;
                       });
      wt::MustRegister(ctx, "project.read_base64",
                       [p](const wa::PureContextPtr&,
                           domain::FileSystemReadBase64Req r) -> zb::Result<domain::FileSystemReadBase64Resp> {
                         {
                           std::lock_guard lk(p->mu);
                           p->calls.push_back(r.Path);
                         }
                         // This text comes back inside the preview's error in the case "at the
                         // root".
                         if (!fs::exists(r.Path)) return zb::Fail("file not found");
                         domain::FileSystemReadBase64Resp out;
                         out.Content = zb::Base64Encode(persist::testing::ReadFile(r.Path));
                         return out;
                       });
      return {};
    };
    return a;
  };
}

std::function<wa::ActorPtr()> ScriptedWorkspace(std::shared_ptr<ProjectScript> p) {
  return [p]() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
    a->on_start = [p](const wa::ContextPtr& ctx) -> zb::Status {
      // The project's id is read when the call arrives, not when this actor starts.
      wt::MustRegister(ctx, "workspace.list_agents", [p](const wa::PureContextPtr&, domain::WorkspaceListAgentsReq) {
        std::lock_guard lk(p->mu);
        domain::AgentRefListResp out;
        domain::AgentRef bound, loose;
        bound.ActorID = kBoundAgent;
        bound.ProjectID = p->id;
        bound.DisplayName = "dev";
        loose.ActorID = kFreeAgent;
        loose.DisplayName = "loose";
        // Copied from the bound agent, so it has the same project and display name and differs
        // only in its id.
        domain::AgentRef blank = bound;
        blank.ActorID = kBlankAgent;
        out.Items = {bound, loose, blank};
        return out;
      });
      // The names and ids given here are what the error texts list as available projects.
      wt::MustRegister(ctx, "workspace.list_project", [p](const wa::PureContextPtr&) {
        std::lock_guard lk(p->mu);
        domain::ProjectRefListResp out;
        domain::ProjectRef ref;
        ref.Name = "main";
        ref.Path = p->root;
        ref.ActorID = p->id;
        out.Items.push_back(ref);
        return out;
      });
      return ctx->RegisterDomain("workspace").Expose();
    };
    return a;
  };
}

TEST(RegistrationPreviewTest, AProjectPreviewReadsWhereTheRegistrationWould) {
  persist::testing::TempDir dir;
  auto p = std::make_shared<ProjectScript>();
  p->root = dir / "project";
  p->worktree = dir / "worktree/";
  // The same app folder exists under the project and under the worktree with different manifest
  // ids, so the id in the answer tells which one was read.
  fs::create_directories(dir / "project/apps/a");
  fs::create_directories(dir / "worktree/apps/a");
  // A manifest longer than a line-limited read would give, read whole.
  persist::testing::WriteFile(dir / "project/apps/a/app.manifest.json",
                              std::string(3000, '\n') + *zarvo::transport::MarshalJSON(ScriptManifest("in-project")));
  persist::testing::WriteFile(dir / "worktree/apps/a/app.manifest.json",
                              *zarvo::transport::MarshalJSON(ScriptManifest("in-worktree")));
  Registry::Setup setup = Running(dir);
  setup.services.emplace_back("project", ScriptedProject(p));
  setup.services.emplace_back("workspace", ScriptedWorkspace(p));
  Registry r(dir, setup);
  std::string project_id;
  {
    // The project's handlers share this field, so it is copied under the lock.
    std::lock_guard lk(p->mu);
    project_id = p->id;
  }
  ASSERT_EQ(project_id.size(), 32u);
  // The list starts on a new line and holds the one project the scripted workspace knows.
  const std::string hint = "\navailable projects: main id=" + project_id;

  struct Case {
    std::string name;
    domain::AppManagerRegistrationPreviewReq req;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"explicit project, trimmed", Req([&](PreviewReq& q) {
         // A preview trims the project id; the project package call further down refuses the same
         // id with spaces.
         q.ProjectID = " " + project_id + " ";
         q.AppDir = "apps/a";
       }),
       "in-project", ""},
      {"bound agent's worktree", Req([&](PreviewReq& q) {
         // No project is named, so the caller's agent decides, and its worktree is read instead of
         // the project's root.
         q.AppDir = "apps/a";
         q.CallerAgentID = kBoundAgent;
       }),
       "in-worktree", ""},
      {"at the root", Req([&](PreviewReq& q) { q.ProjectID = project_id; }), "",
       "appmanager: read manifest: wendrel.handler.error: file not found (no app.manifest.json at the project root; if "
       "this app lives in a "
       "subdirectory, pass AppDir)"},
      {"bad app folder", Req([&](PreviewReq& q) {
         // The expected text stays empty because the loop checks only the beginning of this error.
         q.ProjectID = project_id;
         q.AppDir = "../x";
       }),
       "", ""},
      {"blank worktree", Req([&](PreviewReq& q) { q.CallerAgentID = kBlankAgent; }), "",
       "worktree binding check failed: bound worktree for agent " + std::string(kBlankAgent) +
           " reported an empty path"},
      {"unknown agent", Req([&](PreviewReq& q) { q.CallerAgentID = "nobody"; }), "",
       "project id required: agent nobody not found in the workspace registry" + hint},
      {"unbound agent", Req([&](PreviewReq& q) { q.CallerAgentID = kFreeAgent; }), "",
       "project id required: agent loose (" + std::string(kFreeAgent) + ") is not bound to a project" + hint},
  };
  for (const Case& c : cases) {
    // Runs as an agent: reading from a project is open to agents, unlike reading a local path.
    auto [m, err] = Preview(r, c.req);
    if (c.name == "bad app folder") {
      EXPECT_TRUE(err.starts_with("appmanager: invalid AppDir: ")) << err;
      // Skips the exact comparisons below, which would not match the empty text in the table.
      continue;
    }
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(m.ID, c.id) << c.name;
  }
  EXPECT_TRUE(r.List().empty());
}

// Project packages and exports ---------------------------------------------

constexpr std::string_view kProjectID = "0000000000000000000000000000e0e0";

// The real project actor over `project_dir`, under a fixed id, spawned by
// a holder so the registry can reach it by that id.
std::function<wa::ActorPtr()> RealProject(const persist::testing::TempDir& dir, std::string project_dir) {
  // Built outside the lambda, so the factory keeps its own options and holds no reference to the
  // TempDir.
  const quillnest::project::Options o =
      quillnest::project::boot::FolderOptions(std::filesystem::path(std::string(dir / "pstore")));
  return [o, project_dir]() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("holder", std::make_shared<wt::Journal>());
    // A weak pointer, so this slot does not keep the project actor alive.
    auto made = std::make_shared<std::weak_ptr<quillnest::project::Actor>>();
    a->on_init = [o, project_dir, made](const wa::ContextPtr& ctx) {
      return quillnest::project::boot::SpawnProject(ctx, project_dir, o, kProjectID, made);
    };
    return a;
  };
}

void Write(const std::string& path, std::string_view content) {
  // Makes the parent folders first, so that callers can name files in folders that do not exist
  // yet.
  fs::create_directories(fs::path(path).parent_path());
  persist::testing::WriteFile(path, std::string(content));
}

// A script app in a project folder: what the reader keeps and leaves out.
void SeedScriptApp(const std::string& app, const domain::AppManifest& m) {
  // Expected from this folder: ".zarvo" and ".zs" files become modules, other files become assets,
  // and the manifest is given separately. The lines below add one file for each exception.
  Write(app + "/app.manifest.json", *zarvo::transport::MarshalJSON(m));
  Write(app + "/main.zarvo", std::string(kMain));
  Write(app + "/lib/util.zs", "export fun two(): int { return 2 }\n");
  // An empty module is left out, while the empty "web/empty.css" below stays as an asset.
  Write(app + "/lib/empty.zarvo", "");
  // The extension is matched by letter case, so this file is an asset.
  Write(app + "/UPPER.ZARVO", "not a module");
  Write(app + "/go.mod", "module x\n");
  Write(app + "/app.appdef", "app x");
  // Left out at the app's root, while the file of the same name under web/ is kept: the place
  // decides, not the name alone.
  Write(app + "/client.gen.ts", "// generated");
  Write(app + "/web/client.gen.ts", "// kept");
  Write(app + "/web/empty.css", "");
  // This folder, the library file and the dot file appear in neither list. "Helper.DLL" also shows
  // that the library extension is matched in any letter case.
  Write(app + "/node_modules/dep/index.js", "x");
  Write(app + "/Helper.DLL", "MZ");
  Write(app + "/.secret", "hidden");
}

Registry::Setup WithProject(const persist::testing::TempDir& dir) {
  Registry::Setup setup = Running(dir);
  // The project actor works on the "project" folder inside the test's folder, where the tests seed
  // their apps.
  setup.services.emplace_back("projects", RealProject(dir, dir / "project"));
  return setup;
}

TEST(ProjectPackageTest, TheReaderClassifiesTheFolderAsAnArchiveWould) {
  persist::testing::TempDir dir;
  domain::AppManifest m = ScriptManifest("notes");
  SeedScriptApp(dir / "project/apps/notes", m);
  Registry r(dir, WithProject(dir));

  domain::AppManagerProjectPackageReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = "apps/notes";
  auto [got, err] = r.Call<domain::AppManagerProjectPackageResp>(kCallProjectPackage, req);
  ASSERT_EQ(err, "");
  EXPECT_EQ(got.Manifest.ID, "notes");
  EXPECT_EQ(got.EntryModule, "main.zarvo");
  std::vector<std::string> modules, assets;
  for (const auto& [k, _] : got.Modules) modules.push_back(k);
  for (const auto& [k, _] : got.Assets) assets.push_back(k);
  // "lib/empty.zarvo" is missing from the modules because it is empty, and it does not turn up
  // among the assets either.
  EXPECT_EQ(modules, (std::vector<std::string>{"lib/util.zs", "main.zarvo"}));
  EXPECT_EQ(assets,
            (std::vector<std::string>{"UPPER.ZARVO", "app.appdef", "go.mod", "web/client.gen.ts", "web/empty.css"}));
  EXPECT_TRUE(got.SchemaDescriptors.empty());
  // Computed with null descriptors, since the folder has no descriptors file. An export of the
  // same app hashes with an empty map instead.
  EXPECT_EQ(got.PackageHash, *packages::CanonicalPackageHash(got.Manifest, got.EntryModule, got.Modules, got.Assets,
                                                             nullptr, nullptr, ""));

  struct Case {
    std::string name;
    std::string project, app_dir, app_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"id with spaces", " " + std::string(kProjectID) + " ", "apps/notes", "", "appmanager: invalid project id: "},
      {"other app id", std::string(kProjectID), "apps/notes", "Notes",
       "appmanager: requested app id \"Notes\" does not match manifest \"notes\""},
      {"climbing folder", std::string(kProjectID), "../notes", "", "appmanager: invalid AppDir: "},
      {"no manifest at the root", std::string(kProjectID), "", "", "appmanager: read manifest: "},
  };
  // Only the beginning of each error is compared, because the rest can carry ids, causes or lists
  // of projects. The case "Notes" shows that app ids are compared by letter case.
  for (const Case& c : cases) {
    domain::AppManagerProjectPackageReq q;
    q.ProjectID = c.project;
    q.AppDir = c.app_dir;
    q.AppID = c.app_id;
    auto [_, e] = r.Call<domain::AppManagerProjectPackageResp>(kCallProjectPackage, q);
    EXPECT_TRUE(e.starts_with(c.error)) << c.name << ": " << e;
  }
  // A runtime named "native" only in other letter case keeps the script
  // entry module.
  m.Runtime = "Native";
  // Overwrites the manifest while the registry runs; the next call reads the folder again and sees
  // the new runtime.
  Write(dir / "project/apps/notes/app.manifest.json", *zarvo::transport::MarshalJSON(m));
  auto [native_case, err2] = r.Call<domain::AppManagerProjectPackageResp>(kCallProjectPackage, req);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(native_case.EntryModule, "main.zarvo");
}

// A "\" in a file's name reads as "/", as it does when the same files come
// as an archive or a package folder, so the three hash alike; a name that
// then meets another is refused, as an archive holding both would be.
TEST(ProjectPackageTest, ABackslashInANameReadsAsASlashAsInAnArchive) {
  persist::testing::TempDir dir;
  const domain::AppManifest m = ScriptManifest("notes");
  const std::string app = dir / "project/apps/notes";
  const std::vector<packages::PackageEntry> files = {{"app.manifest.json", *zarvo::transport::MarshalJSON(m)},
                                                     {"main.zarvo", std::string(kMain)},
                                                     {"lib\\util.zs", "export fun two(): int { return 2 }\n"},
                                                     {"img\\logo.png", "png"}};
  for (const packages::PackageEntry& f : files) Write(app + "/" + f.name, f.content);
  Registry r(dir, WithProject(dir));

  domain::AppManagerProjectPackageReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = "apps/notes";
  auto [got, err] = r.Call<domain::AppManagerProjectPackageResp>(kCallProjectPackage, req);
  ASSERT_EQ(err, "");
  std::vector<std::string> modules, assets;
  for (const auto& [k, _] : got.Modules) modules.push_back(k);
  for (const auto& [k, _] : got.Assets) assets.push_back(k);
  // One file with a backslash is a module and the other an asset, so both kinds are shown to be
  // renamed.
  EXPECT_EQ(modules, (std::vector<std::string>{"lib/util.zs", "main.zarvo"}));
  EXPECT_EQ(assets, (std::vector<std::string>{"img/logo.png"}));

  archive::ZipWriter zip;
  for (const packages::PackageEntry& f : files) ASSERT_TRUE(zip.Add(f.name, f.content));
  zb::Result<packages::PackageFiles> zipped = packages::ParseZipPackage(*zip.Finish());
  ASSERT_TRUE(zipped) << zipped.error().Text();
  // The same files are hashed by three routes: the project reader, an archive, and a walk over the
  // folder. All three have to agree.
  EXPECT_EQ(got.PackageHash, *zipped->Hash());
  zb::Result<std::vector<packages::PackageEntry>> walked = packages::WalkPackageDir(app);
  ASSERT_TRUE(walked) << walked.error().Text();
  zb::Result<packages::PackageFiles> folder = packages::ParsePackageEntries(std::move(*walked));
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(got.PackageHash, *folder->Hash());

  // Now "img\logo.png" and "img/logo.png" both exist on disk and read as the same name, so neither
  // can be chosen and the package is refused.
  Write(app + "/img/logo.png", "other png");
  auto [_, twice] = r.Call<domain::AppManagerProjectPackageResp>(kCallProjectPackage, req);
  EXPECT_EQ(twice, "appmanager: package contains duplicate entry \"img/logo.png\"");
  zb::Result<std::vector<packages::PackageEntry>> walked_twice = packages::WalkPackageDir(app);
  ASSERT_FALSE(walked_twice);
  // The folder walk gives the bare text; the project reader's answer above has "appmanager:" in
  // front.
  EXPECT_EQ(walked_twice.error().Text(), "package contains duplicate entry \"img/logo.png\"");
}

// Listing lines: detailed lines give their names, folders lose their
// slash, notes are left out, and the truncation note is seen.
TEST(ProjectPackageTest, ListingLinesAndTheTruncationNote) {
  // Starts as true, so that the check for false proves the parser writes the flag on every call.
  bool truncated = true;
  // Four of these lines are entries; the note in brackets and the empty line are not. In "web/a
  // b.css 2024-05-01 10:00:00 +02:00 Size:12" the date, time, offset and size are cut off while
  // the blank inside the name stays.
  const std::vector<project::ListLine> lines = project::ParseListLines(
      "main.zarvo\n  web/ \nweb/a b.css 2024-05-01 10:00:00 +02:00 Size:12\nlog 2024-05-01 10:00:00 -07:00\n"
      "(empty directory)\n\n",
      &truncated);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].name, "main.zarvo");
  EXPECT_TRUE(lines[1].is_dir);
  EXPECT_EQ(lines[1].name, "web");
  EXPECT_EQ(lines[2].name, "web/a b.css");
  EXPECT_EQ(lines[3].name, "log");
  (void)project::ParseListLines("a\n\n[truncated: showing first 5000 entries]", &truncated);
  EXPECT_TRUE(truncated);
}

// Gives "ok" for exit status zero and otherwise what the command printed, error output included,
// so a failed check shows the tool's message. A command that fails silently gives an empty text,
// which still differs from "ok".
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  return rc == 0 ? "ok" : out;
}

// An export of a project's script app installs anywhere under the hash it
// returned, signed by the registry's key; other tools agree with the
// archive and the signature.
TEST(AppExportTest, AnExportedAppInstallsSignedByTheExportKey) {
  persist::testing::TempDir dir;
  SeedScriptApp(dir / "project/apps/notes", ScriptManifest("notes"));
  Registry r(dir, WithProject(dir));
  domain::AppManagerAppExportReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = "apps/notes";
  // The export runs twice to show that it is repeatable: the hash, the key and the archive's bytes
  // must all be the same.
  auto [first, err] = r.Call<domain::AppManagerAppExportResp>(kCallAppExport, req);
  ASSERT_EQ(err, "");
  auto [second, err2] = r.Call<domain::AppManagerAppExportResp>(kCallAppExport, req);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(first.PackageHash, second.PackageHash);
  EXPECT_EQ(first.PublicKey, second.PublicKey);
  EXPECT_EQ(first.PackageData.str(), second.PackageData.str());
  // The key made for the first export is kept in the registry's document, which is why the second
  // export has the same public key.
  EXPECT_FALSE(Stored(r).ExportSigKey.empty());

  // Independent readers: the archive tests clean, the signature verifies
  // over the hash text with the public key.
  const std::string zip = dir / "notes.zip";
  persist::testing::WriteFile(zip, first.PackageData.str());
  EXPECT_EQ(Shell("unzip -tq " + zip), "ok");
  const std::string pub = *zb::Base64Decode(first.PublicKey);
  // The response carries the key as base64 of its 32 raw bytes.
  ASSERT_EQ(pub.size(), 32u);
  // The length is given because the literal ends in a zero byte, which a plain C string conversion
  // would drop.
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + pub;
  persist::testing::WriteFile(dir / "pub.der", der);
  // The signature covers the hash as text, so the file must hold just that text; an added newline
  // would make the check fail.
  persist::testing::WriteFile(dir / "hash.txt", first.PackageHash);
  // PACKAGE.sig holds base64, which is decoded before openssl compares it with the hash file.
  EXPECT_EQ(Shell("cd " + std::string(dir / "") +
                  " && unzip -p notes.zip PACKAGE.sig | base64 -d > sig.bin && "
                  "openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -rawin -in hash.txt -sigfile sig.bin"),
            "ok");
  // A second zip reader checks the entries, and also that the descriptors file is present although
  // this app has no schemas.
  EXPECT_EQ(Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                  "sys.exit(0 if z.testzip() is None and 'app.descriptors.json' in z.namelist() else 1)\" " +
                  zip),
            "ok");

  // Installed elsewhere (a second registry), it keeps the export's hash.
  persist::testing::TempDir other;
  // This registry has its own folder and has never seen the project, so the install can rely only
  // on the archive.
  Registry elsewhere(other, Running(other));
  auto [status, err3] = InstallBytes(elsewhere, first.PackageData.str());
  ASSERT_EQ(err3, "");
  EXPECT_EQ(status.PackageHash, first.PackageHash);
  // The signer recorded there is the exporting registry's key, taken from the archive.
  EXPECT_EQ(status.SignedBy, packages::KeyFingerprint(pub));
  EXPECT_EQ(status.State, "running");

  domain::AppManagerAppExportReq by_agent = req;
  // The request is the one that worked above; only the role differs.
  EXPECT_EQ(r.Call<domain::AppManagerAppExportResp>(kCallAppExport, by_agent, "agent").second,
            "forbidden: requires admin role, got \"agent\"");
}

// The plug-in host as an export meets it: builds answered from a file.
class BuildingHost final : public wa::Host {
 public:
  // Answers the build call only, which is all an export asks of the host; `artifact` is the path
  // it reports as the build's output.
  BuildingHost(std::string artifact, std::function<zb::Status(const wa::ContextPtr&)> then)
      : artifact_(std::move(artifact)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The handler captures this copy of the path, not the host object.
    const std::string artifact = artifact_;
    wt::MustRegister(ctx, "pluginhost.native_build", [artifact](const wa::PureContextPtr&, domain::NativeBuildReq r) {
      domain::NativeBuildResp out;
      out.Result.Success = true;
      out.Result.ArtifactPath = artifact;
      // Takes the name from the request, so the "nat" checked later shows that the export sent the
      // manifest's app id.
      out.Abi.Name = r.AppID;
      out.Abi.Version = 1;
      return out;
    });
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    return then_(ctx);
  }

 private:
  std::string artifact_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

void SeedNativeApp(const std::string& app) {
  domain::AppManifest m = ScriptManifest("nat");
  m.Runtime = "native";
  Write(app + "/app.manifest.json", *zarvo::transport::MarshalJSON(m));
  Write(app + "/main.gen.go", "package main");
  // A project file under the ABI's own name. The value "stale" makes it easy to tell from the ABI
  // the host returns.
  Write(app + "/abi.json", "{\"Name\":\"stale\"}");
  Write(app + "/web/index.html", "<p>");
}

TEST(AppExportTest, ANativeExportCarriesTheBuiltBinaryAndAbi) {
  persist::testing::TempDir dir;
  SeedNativeApp(dir / "project/apps/nat");
  // Lies outside the project's folder, so it can reach the package only as the build's result,
  // never as an asset.
  Write(dir / "build/plugin.so", "built binary");
  Registry::Setup setup = WithProject(dir);
  const std::string artifact = dir / "build/plugin.so";
  setup.host = [artifact](std::function<zb::Status(const wa::ContextPtr&)> then) {
    return std::make_shared<BuildingHost>(artifact, std::move(then));
  };
  Registry r(dir, setup);
  domain::AppManagerAppExportReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = "apps/nat";
  auto [got, err] = r.Call<domain::AppManagerAppExportResp>(kCallAppExport, req);
  ASSERT_EQ(err, "");
  // Reads the export back as an installer would, so the checks cover what the archive holds rather
  // than what the call answered.
  zb::Result<packages::PackageFiles> read = packages::ParseZipPackage(got.PackageData.str());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Artifact(), "built binary");
  EXPECT_EQ(read->ArtifactName, "plugin.so");
  ASSERT_TRUE(read->Abi);
  EXPECT_EQ(read->Abi->Name, "nat");  // the built ABI, not the project's file
  // Recomputed from the archive's content. It matches only if the export hashed the same ABI,
  // binary and assets that it packed.
  EXPECT_EQ(*read->Hash(), got.PackageHash);

  // A build output named like an asset is refused before anything is signed.
  persist::testing::TempDir dir2;
  SeedNativeApp(dir2 / "project/apps/nat");
  Write(dir2 / "project/apps/nat/web/index.html", "<p>");
  // The last path element is "index.html". The seeded "web/index.html" does not collide with it,
  // since whole package names are compared; the file at the app's root below does.
  Write(dir2 / "build/index.html", "binary named like an asset");
  Registry::Setup setup2 = WithProject(dir2);
  const std::string clash = dir2 / "build/index.html";
  setup2.host = [clash](std::function<zb::Status(const wa::ContextPtr&)> then) {
    return std::make_shared<BuildingHost>(clash, std::move(then));
  };
  Write(dir2 / "project/apps/nat/index.html", "asset");
  Registry r2(dir2, setup2);
  // The same request works here, because the second registry has a project under the same id and
  // app folder.
  auto [_, refused] = r2.Call<domain::AppManagerAppExportResp>(kCallAppExport, req);
  EXPECT_EQ(refused, "appmanager: native artifact name \"index.html\" collides with a packaged asset");
  // The refusal comes before the export key is asked for, so the registry has not made one.
  EXPECT_EQ(r2.Document().find("exportSigKey"), std::string::npos);
}

// A store whose writes fail while `fail` is set.
class FlakyStore final : public persist::Persist {
 public:
  // Deleting and loading succeed without doing anything: the test looks only at the records in
  // memory and at whether a save succeeds.
  persist::Status Delete(std::string_view) override { return {}; }
  persist::Status Load(std::string_view, persist::ValueRef) override { return {}; }
  persist::Status Save(std::string_view, persist::ConstValueRef) override {
    if (fail) return zb::Fail("disk full");
    return {};
  }
  bool fail = false;
};

// Handing a zip-installed app back to its project removes the stored
// archive only once the record without it is written; a failed write
// keeps both the record's path and the archive.
TEST(HandBackTest, TheArchiveGoesOnlyOnceTheRecordIsWritten) {
  persist::testing::TempDir dir;
  auto store = std::make_shared<FlakyStore>();
  // Used without a running actor, so that the test can put in its own store. The lifecycle and the
  // installer keep references to it, so it has to be declared before them.
  Actor::Impl impl;
  impl.actor_id = "0000000000000000000000000000a99a";
  impl.options.opened = store;
  impl.options.key_file = dir / "k";
  const packages::Inventory inventory(dir / "inventory");
  lifecycle::Lifecycle life(impl, StatusFromRecord, {}, inventory);
  // The hand-back never signs, so the key callback is there only because the constructor requires
  // one.
  installer::Installer installer(impl, life, inventory, [] { return packages::NewSigningKey(); });
  // The content does not have to be a real archive: the hand-back removes the file without reading
  // it.
  const std::string zip = *inventory.StorePackageZip("z", packages::Sha256Hex("zip"), "zip");
  state::AppRecord rec = Record("z", "zarvo", "running");
  rec.PackagePath = zip;
  impl.records["z"] = rec;

  store->fail = true;
  // The failed save gives an empty answer, and the record names the archive again, so the app can
  // still be restored from it.
  EXPECT_EQ(installer.HandBackToProject("z", "reload_project"), "");
  EXPECT_EQ(impl.records["z"].PackagePath, zip);
  EXPECT_TRUE(fs::exists(zip));

  store->fail = false;
  // With saving possible again the same call succeeds and returns the path it removed, which shows
  // that the failed attempt left nothing half done.
  EXPECT_EQ(installer.HandBackToProject("z", "reload_project"), zip);
  EXPECT_EQ(impl.records["z"].PackagePath, "");
  EXPECT_FALSE(fs::exists(zip));
  const auto audits = impl.audit.Ordered();
  // Fatal, because calling back() on an empty list is undefined.
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().Callable, "reload_project");
  // The runtime was copied together with the path while the record was locked.
  EXPECT_EQ(audits.back().Runtime, "zarvo");
  EXPECT_EQ(audits.back().Reason, "zip-install authority superseded: removed stored zip " + zb::Quote(zip));
  // Nothing to hand back: nothing happens.
  EXPECT_EQ(installer.HandBackToProject("z", "reload_project"), "");
  EXPECT_EQ(installer.HandBackToProject("unknown", "reload_project"), "");
}

}  // namespace
}  // namespace quillnest::appmanager
