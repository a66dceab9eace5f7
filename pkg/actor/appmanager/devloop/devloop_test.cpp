// The developer calls in a booted container with the real project actor
// over a temporary project folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/impl.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/appmanager/testing/removal_reload.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/vendor/vendor.h"
#include "pkg/domain/gen/appmanager_dev.h"
#include "pkg/domain/gen/appmanager_project.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/pluginhost/native_build.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

constexpr std::string_view kProjectID = "0000000000000000000000000000d0d0";

std::function<wa::ActorPtr()> RealProject(const persist::testing::TempDir& dir, std::string project_dir) {
  const quillnest::project::Options o =
      quillnest::project::boot::FolderOptions(std::filesystem::path(std::string(dir / "pstore")));
  return [o, project_dir]() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("holder", std::make_shared<wt::Journal>());
    auto made = std::make_shared<std::weak_ptr<quillnest::project::Actor>>();
    a->on_init = [o, project_dir, made](const wa::ContextPtr& ctx) {
      return quillnest::project::boot::SpawnProject(ctx, project_dir, o, kProjectID, made);
    };
    return a;
  };
}

Registry::Setup WithProject(const persist::testing::TempDir& dir) {
  Registry::Setup s;
  s.services.emplace_back("projects", RealProject(dir, dir / "project"));
  return s;
}

domain::AppManagerSdkVendorResp Vendor(Registry& r, std::string project, std::string app_dir) {
  domain::AppManagerSdkVendorReq req;
  req.ProjectID = std::move(project);
  req.AppDir = std::move(app_dir);
  auto [got, err] = r.Call<domain::AppManagerSdkVendorResp>(devloop::kCallSdkVendor, req);
  EXPECT_EQ(err, "");  // failures travel in the reply
  return got;
}

domain::AppManagerDevGenerateResp Generate(Registry& r, std::string app_dir, bool tmpl) {
  domain::AppManagerDevGenerateReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = std::move(app_dir);
  req.Template = tmpl;
  auto [got, err] = r.Call<domain::AppManagerDevGenerateResp>(devloop::kCallDevGenerate, req);
  EXPECT_EQ(err, "");
  return got;
}

TEST(SdkVendorTest, CopiesIntoTheAppFolderAgainAndAgain) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/x");
  Registry r(dir, WithProject(dir));

  const domain::AppManagerSdkVendorResp first = Vendor(r, std::string(kProjectID), "apps/x");
  ASSERT_TRUE(first.Vendored) << first.Error;
  EXPECT_EQ(first.Path, "apps/x/vendor-sdk");
  const std::string stamp = codegen::vendor::ReadVendorStamp(dir / "project/apps/x");
  EXPECT_EQ(stamp.size(), 64u);
  persist::testing::WriteFile(dir / "project/apps/x/vendor-sdk/stray.txt", "left from an older copy");
  const domain::AppManagerSdkVendorResp second = Vendor(r, std::string(kProjectID), "apps/x");
  ASSERT_TRUE(second.Vendored) << second.Error;
  EXPECT_EQ(second.Path, first.Path);
  EXPECT_FALSE(fs::exists(dir / "project/apps/x/vendor-sdk/stray.txt"));  // a fresh copy
}

TEST(SdkVendorTest, FailuresTravelInTheReply) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps");
  fs::create_directories(dir / "outside");
  // A link inside the project that leads out of it.
  fs::create_directory_symlink(dir / "outside", dir / "project/apps/link");
  Registry r(dir, WithProject(dir));

  struct Case {
    std::string name, project, app_dir, error;
  };
  const std::vector<Case> cases = {
      {"backslash", std::string(kProjectID), "apps\\x", "invalid AppDir: "},
      {"climbing", std::string(kProjectID), "../x", "invalid AppDir: "},
      {"not an id", "not-an-id", "apps/x", "invalid project id: "},
      {"unknown project", "0000000000000000000000000000beef", "apps/x",
       "project \"0000000000000000000000000000beef\" not found"},
      {"through a link", std::string(kProjectID), "apps/link/x",
       "invalid AppDir: \"apps/link/x\" resolves outside the development root"},
  };
  for (const Case& c : cases) {
    const domain::AppManagerSdkVendorResp got = Vendor(r, c.project, c.app_dir);
    EXPECT_FALSE(got.Vendored) << c.name;
    EXPECT_EQ(got.Path, "") << c.name;
    EXPECT_TRUE(got.Error.starts_with(c.error)) << c.name << ": " << got.Error;
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(DevGenerateTest, TemplateIsRecordedUnderItsKeyAndSurvivesTheDocument) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/t");
  Registry r(dir, WithProject(dir));

  const domain::AppManagerDevGenerateResp got = Generate(r, "apps/t", true);
  ASSERT_EQ(got.Error, "");
  EXPECT_TRUE(got.Template);
  EXPECT_FALSE(got.FreshSDK);
  ASSERT_GE(got.Files.size(), 3u);
  EXPECT_EQ(got.Files[0].Path, "apps/t/app.appdef");
  EXPECT_EQ(got.Files[0].ContentHash, "");
  EXPECT_EQ(got.Files[1].Path, "apps/t/go.mod");
  EXPECT_EQ(got.Files[1].ContentHash, "");
  for (std::size_t i = 2; i < got.Files.size(); ++i) {
    EXPECT_TRUE(got.Files[i].Path.starts_with("apps/t/")) << got.Files[i].Path;
  }
  EXPECT_EQ(got.AppDefHash.size(), 64u);
  EXPECT_TRUE(fs::exists(dir / "project/apps/t/handlers.go"));

  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  const std::string key = std::string(kProjectID) + "::apps/t";
  ASSERT_EQ(doc.GeneratedManifests.count(key), 1u) << r.Document();
  EXPECT_EQ(doc.GeneratedManifests[key].AppDefHash, got.AppDefHash);

  // Without a definition and without Template the generator's own message
  // comes back behind the call's prefix.
  fs::create_directories(dir / "project/apps/empty");
  const domain::AppManagerDevGenerateResp none = Generate(r, "apps/empty", false);
  EXPECT_TRUE(none.Error.starts_with("codegen: codegen: no .appdef found in ")) << none.Error;
  EXPECT_TRUE(none.Files.empty());
}

TEST(DevGenerateTest, TheProjectRootIsKeptUnderTheBareID) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project");
  Registry r(dir, WithProject(dir));
  const domain::AppManagerDevGenerateResp got = Generate(r, "", true);
  ASSERT_EQ(got.Error, "");
  ASSERT_FALSE(got.Files.empty());
  EXPECT_EQ(got.Files[0].Path, "app.appdef");
  for (const auto& f : got.Files) EXPECT_EQ(f.Path.find('/'), std::string::npos) << f.Path;
  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  EXPECT_EQ(doc.GeneratedManifests.count(std::string(kProjectID)), 1u);
}

TEST(DevGenerateTest, KeysSetWorktreesApart) {
  EXPECT_EQ(devloop::GeneratedManifestKey("P", "apps/x", ""), "P::apps/x");
  EXPECT_EQ(devloop::GeneratedManifestKey("P", "", ""), "P");
  const std::string wt = devloop::GeneratedManifestKey("P", "apps/x", "/w/tree");
  ASSERT_EQ(wt.size(), 2 + 16 + 2 + 9);
  EXPECT_TRUE(wt.starts_with("wt"));
  EXPECT_TRUE(wt.ends_with("::P::apps/x"));
  EXPECT_EQ(wt.substr(2, 16), packages::Sha256Hex("/w/tree").substr(0, 16));
}

// A plug-in host that builds nothing: it answers the build as told, lists
// the plug-ins it was asked to load and records every call.
struct HostScript {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::set<std::string> loaded;    // guarded by mu
  bool build_fails = false;        // guarded by mu
  std::string artifact;            // guarded by mu; the build's artifact path when not empty
  int conflicts = 0;               // guarded by mu; loads refused as conflicting
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

struct ListedPlugin {
  std::string ID;
  std::vector<std::string> Callables;
};
ZARVO_RECORD(ListedPlugin, "test", ZARVO_FIELD(ID, "ID", R"(json:"ID")"),
             ZARVO_FIELD(Callables, "Callables", R"(json:"Callables")"));
struct ListedPlugins {
  std::vector<ListedPlugin> Plugins;
};
ZARVO_RECORD(ListedPlugins, "test", ZARVO_FIELD(Plugins, "Plugins", R"(json:"Plugins")"));
struct ListReq {};
ZARVO_RECORD_AS(ListReq, "listPluginsReq", "pluginhost");

class ScriptedHost final : public wa::Host {
 public:
  ScriptedHost(std::shared_ptr<HostScript> script, std::function<zb::Status(const wa::ContextPtr&)> then)
      : script_(std::move(script)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto s = script_;
    wt::MustRegister(ctx, "pluginhost.native_build", [s](const wa::PureContextPtr&, domain::NativeBuildReq r) {
      std::lock_guard lk(s->mu);
      s->lines.push_back("build " + r.AppID + " " + r.AppDir);
      domain::NativeBuildResp resp;
      resp.Result.Success = !s->build_fails;
      resp.Result.ArtifactPath = s->artifact.empty() ? "/artifacts/" + r.AppID : s->artifact;
      resp.Result.ArtifactHash = "h1";
      return resp;
    });
    wt::MustRegister(ctx, "pluginhost.list_plugins", [s](const wa::PureContextPtr&, ListReq) {
      std::lock_guard lk(s->mu);
      s->lines.push_back("list");
      ListedPlugins out;
      for (const std::string& id : s->loaded) out.Plugins.push_back({id, {"plugin." + id + ".ping"}});
      return out;
    });
    wt::MustRegister(
        ctx, "pluginhost.artifact_load",
        [s](const wa::PureContextPtr&, domain::PluginArtifactLoadReq r) -> zb::Result<domain::PluginArtifactLoadResp> {
          std::lock_guard lk(s->mu);
          s->lines.push_back("load " + r.Manifest.ID + " " + r.ArtifactHash);
          if (s->conflicts > 0) {
            --s->conflicts;
            return zb::Fail("pluginhost: artifact already loaded with a different artifact");
          }
          s->loaded.insert(r.Manifest.ID);
          domain::PluginArtifactLoadResp resp;
          resp.PluginID = r.Manifest.ID;
          resp.ArtifactHash = r.ArtifactHash;
          resp.Status.State = "running";
          return resp;
        });
    wt::MustRegister(
        ctx, "pluginhost.artifact_unload",
        [s](const wa::PureContextPtr&, domain::PluginArtifactUnloadReq r) -> domain::PluginArtifactUnloadResp {
          std::lock_guard lk(s->mu);
          s->lines.push_back("unload " + r.PluginID);
          s->loaded.erase(r.PluginID);
          return domain::PluginArtifactUnloadResp{.Removed = 1};
        });
    wt::MustRegister(ctx, "pluginhost.assets_put", [](const wa::PureContextPtr&, domain::PluginAssetsPutReq) {
      return domain::PluginAssetsPutResp{};
    });
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    return then_(ctx);
  }

 private:
  std::shared_ptr<HostScript> script_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

Registry::Setup WithHost(const persist::testing::TempDir& dir, const std::shared_ptr<HostScript>& script) {
  Registry::Setup setup = WithProject(dir);
  setup.host = [script](std::function<zb::Status(const wa::ContextPtr&)> then) {
    return std::make_shared<ScriptedHost>(script, std::move(then));
  };
  return setup;
}

domain::AppManagerDevGateResp Gate(Registry& r, std::string app_dir) {
  domain::AppManagerDevGateReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = std::move(app_dir);
  auto [got, err] = r.Call<domain::AppManagerDevGateResp>(devloop::kCallDevGate, req);
  EXPECT_EQ(err, "");
  return got;
}

std::string Failed(const domain::AppManagerDevGateResp& resp) {
  std::string out;
  for (const auto& g : resp.Results) {
    if (!g.Passed) out += g.Gate + ": " + (g.Error ? g.Error->Detail : std::string()) + "\n";
  }
  return out;
}

TEST(DevGateTest, AGeneratedTemplatePassesAndAnEditedDefinitionFailsConsistency) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/g");
  auto script = std::make_shared<HostScript>();
  Registry::Setup setup = WithProject(dir);
  setup.host = [script](std::function<zb::Status(const wa::ContextPtr&)> then) {
    return std::make_shared<ScriptedHost>(script, std::move(then));
  };
  Registry r(dir, setup);
  const domain::AppManagerDevGenerateResp gen = Generate(r, "apps/g", true);
  ASSERT_EQ(gen.Error, "");

  const domain::AppManagerDevGateResp ok = Gate(r, "apps/g");
  ASSERT_EQ(ok.Error, "");
  ASSERT_EQ(ok.Results.size(), 7u);
  const std::vector<std::string> order = {"build",       "stub_filling",     "manifest_consistency",
                                          "coverage",    "vendor_freshness", "frontend_transport",
                                          "bundle_drift"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(ok.Results[i].Gate, order[i]);
  EXPECT_TRUE(ok.Passed) << Failed(ok);
  // The plug-in was not running: loaded for the measurement, then unloaded.
  EXPECT_EQ(script->Lines(), (std::vector<std::string>{"build app.default apps/g", "list", "load app.default h1",
                                                       "list", "unload app.default"}));

  // An edit of the definition on disk shows in manifest_consistency only.
  const std::string def_path = dir / "project/apps/g/app.appdef";
  std::string def = persist::testing::ReadFile(def_path);
  const std::size_t at = def.find("version: \"0.1.0\"");
  ASSERT_NE(at, std::string::npos);
  def.replace(at, 16, "version: \"0.2.0\"");
  persist::testing::WriteFile(def_path, def);
  const domain::AppManagerDevGateResp edited = Gate(r, "apps/g");
  ASSERT_EQ(edited.Results.size(), 7u);
  EXPECT_FALSE(edited.Passed);
  ASSERT_TRUE(edited.Results[2].Error);
  EXPECT_EQ(edited.Results[2].Error->Detail,
            "app.manifest.json does not match .appdef: Version: expected \"0.2.0\", got \"0.1.0\"");
  EXPECT_EQ(Failed(edited), "manifest_consistency: " + edited.Results[2].Error->Detail + "\n");
}

// A generation whose record cannot be written answers as any other, and
// the gates still judge against the record it keeps in memory: an edit of
// the definition since then shows as a stale generation.
TEST(DevGateTest, AFailedSaveStillLeavesTheRecordForTheGates) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/g");
  auto script = std::make_shared<HostScript>();
  auto store = std::make_shared<FailingStore>(persist::NewFSPersist(dir / "appmanager"));
  Registry::Setup setup = WithHost(dir, script);
  setup.store = store;
  Registry r(dir, setup);
  store->ok_left = 0;

  const domain::AppManagerDevGenerateResp gen = Generate(r, "apps/g", true);
  ASSERT_EQ(gen.Error, "");
  EXPECT_TRUE(gen.Template);
  EXPECT_GE(gen.Files.size(), 3u);
  EXPECT_TRUE(gen.Warnings.empty()) << gen.Warnings.front();
  const std::string def_path = dir / "project/apps/g/app.appdef";
  EXPECT_EQ(gen.AppDefHash, codegen::generate::AppDefHash(persist::testing::ReadFile(def_path)));
  EXPECT_EQ(r.Document().find("::apps/g"), std::string::npos);  // nothing was written

  const domain::AppManagerDevGateResp fresh = Gate(r, "apps/g");
  ASSERT_EQ(fresh.Error, "");
  EXPECT_TRUE(fresh.Passed) << Failed(fresh);

  // The same definition to the manifest, another text: only the record
  // tells that it changed since the generation.
  persist::testing::WriteFile(def_path, persist::testing::ReadFile(def_path) + "\n");
  const std::string now = codegen::generate::AppDefHash(persist::testing::ReadFile(def_path));
  const domain::AppManagerDevGateResp stale = Gate(r, "apps/g");
  ASSERT_EQ(stale.Results.size(), 7u);
  ASSERT_TRUE(stale.Results[2].Error) << Failed(stale);
  EXPECT_EQ(stale.Results[2].Error->Detail,
            ".appdef has changed since last dev_generate (stored hash " + gen.AppDefHash + ", current " + now + ")");
  EXPECT_EQ(Failed(stale), "manifest_consistency: " + stale.Results[2].Error->Detail + "\n");
}

TEST(DevGateTest, FolderProblemsEndTheCall) {
  persist::testing::TempDir dir;
  persist::testing::WriteFile(dir / "project/two/app.appdef", "app x {}");
  persist::testing::WriteFile(dir / "project/two/sub/y.appdef", "app y {}");
  persist::testing::WriteFile(dir / "project/deep/a/b/z.appdef", "app z {}");
  Registry r(dir, WithProject(dir));
  EXPECT_EQ(Gate(r, "two").Error,
            "resolve .appdef: multiple .appdef files found: app.appdef, sub/y.appdef; gate requires a single "
            "authoritative .appdef");
  EXPECT_EQ(Gate(r, "deep").Error, "resolve .appdef: no .appdef file found in project root");
  EXPECT_TRUE(Gate(r, "a\\b").Error.starts_with("invalid AppDir: "));
}

TEST(DevGateTest, AScriptAppNeverReachesThePluginHost) {
  persist::testing::TempDir dir;
  persist::testing::WriteFile(dir / "project/s/app.appdef", "app s {}");
  domain::AppManifest m;
  m.ID = "s";
  m.Runtime = "zarvo";
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  m.Callables.push_back(ping);
  persist::testing::WriteFile(dir / "project/s/app.manifest.json", *zarvo::transport::MarshalJSON(m));
  persist::testing::WriteFile(dir / "project/s/main.go", "package main // sdk.ErrNotImplemented");
  persist::testing::WriteFile(dir / "project/s/vendor-sdk/x.go", "package sdk // ErrNotImplemented");
  Registry r(dir, WithProject(dir));  // no plug-in host at all
  const domain::AppManagerDevGateResp got = Gate(r, "s");
  ASSERT_EQ(got.Error, "");
  ASSERT_EQ(got.Results.size(), 7u);
  ASSERT_TRUE(got.Results[0].Error);
  EXPECT_EQ(got.Results[0].Error->Detail, "c-shared build failed with no diagnostic");
  ASSERT_TRUE(got.Results[1].Error);
  EXPECT_EQ(got.Results[1].Error->Detail, "ErrNotImplemented found in main.go");  // not the SDK copy's
  EXPECT_FALSE(got.Results[3].Passed);  // ping is declared and nothing registered it
}

std::pair<domain::AppManagerRegisterProjectResp, std::string> RegisterProject(Registry& r, std::string app_dir) {
  domain::AppManagerRegisterProjectReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = std::move(app_dir);
  return r.Call<domain::AppManagerRegisterProjectResp>(devloop::kCallRegisterProject, req);
}

TEST(RegisterProjectTest, AGatedTemplateRegistersAndIsBoundToItsProject) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/g");
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(dir, script));
  ASSERT_EQ(Generate(r, "apps/g", true).Error, "");

  auto [got, err] = RegisterProject(r, "apps/g");
  ASSERT_EQ(err, "");
  EXPECT_EQ(got.Status.ID, "app.default");
  EXPECT_TRUE(got.Warnings.empty());
  const std::vector<std::string> lines = script->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "build app.default apps/g");
  EXPECT_EQ(lines[1], "load app.default h1");
  EXPECT_EQ(lines[2], "list");
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("unload")) << l;
  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  ASSERT_EQ(doc.Records.count("app.default"), 1u);
  EXPECT_EQ(doc.Records["app.default"].ProjectID, std::string(kProjectID));
  EXPECT_EQ(doc.Records["app.default"].Origin, "project");
  EXPECT_EQ(doc.Records["app.default"].ArtifactHash, "h1");
}

TEST(RegisterProjectTest, FailedGatesUnloadTheFreshArtifact) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/g");
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(dir, script));
  ASSERT_EQ(Generate(r, "apps/g", true).Error, "");
  persist::testing::WriteFile(dir / "project/apps/g/extra.go", "package main\n// return sdk.ErrNotImplemented\n");

  auto [_, err] = RegisterProject(r, "apps/g");
  EXPECT_EQ(err,
            "registration gate check failed: stub_filling: ErrNotImplemented found in extra.go (fix: Implement every "
            "remaining callable stub in handlers.go (or remove ErrNotImplemented) before registering.)");
  ASSERT_FALSE(script->Lines().empty());
  EXPECT_EQ(script->Lines().back(), "unload app.default");
  EXPECT_TRUE(r.List().empty());
}

TEST(RegisterProjectTest, BuildAndLoadOutcomes) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/g");
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(dir, script));
  ASSERT_EQ(Generate(r, "apps/g", true).Error, "");
  {
    std::lock_guard lk(script->mu);
    script->build_fails = true;
  }
  EXPECT_EQ(RegisterProject(r, "apps/g").second, "appmanager: native build returned invalid result");
  {
    std::lock_guard lk(script->mu);
    script->build_fails = false;
    script->conflicts = 1;
    script->lines.clear();
  }
  // A differing artifact under the same id is unloaded, audited and
  // replaced.
  auto [got, err] = RegisterProject(r, "apps/g");
  ASSERT_EQ(err, "");
  const std::vector<std::string> lines = script->Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "load app.default h1");
  EXPECT_EQ(lines[2], "unload app.default");
  EXPECT_EQ(lines[3], "load app.default h1");
  EXPECT_NE(r.Document().find("auto-replaced differing artifact for same plugin id"), std::string::npos);
}

// Each build leaves a binary of its own beside the earlier ones: a
// registration keeps the new one and whatever is not this plug-in's.
TEST(RegisterProjectTest, OlderBuildsOfThePluginAreSweptAfterTheLoad) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/g");
  auto script = std::make_shared<HostScript>();
  Registry r(dir, WithHost(dir, script));
  ASSERT_EQ(Generate(r, "apps/g", true).Error, "");
  domain::AppManifest manifest;
  ASSERT_TRUE(
      zarvo::transport::UnmarshalJSON(persist::testing::ReadFile(dir / "project/apps/g/app.manifest.json"), manifest));
  const std::string prefix = pluginhost::PluginArtifactSweepPrefix(manifest.Name);
  ASSERT_FALSE(prefix.empty());
  const fs::path builds = dir / "builds";
  const fs::path fresh = builds / (prefix + "2222.so");
  for (const std::string& name :
       {prefix + "1111.so", prefix + "2222.so", prefix + "notes.txt", std::string("plugin-other--1111.so")}) {
    persist::testing::WriteFile(builds / name, "bytes");
  }
  {
    std::lock_guard lk(script->mu);
    script->artifact = fresh;
  }

  auto [got, err] = RegisterProject(r, "apps/g");
  ASSERT_EQ(err, "");
  EXPECT_FALSE(fs::exists(builds / (prefix + "1111.so")));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(builds / (prefix + "notes.txt")));
  EXPECT_TRUE(fs::exists(builds / "plugin-other--1111.so"));
}

// An app installed from a package and then reloaded from its project: the
// stored archive no longer speaks for it and goes, once the record without
// it is written, and so do the app's stored binaries no record names.
TEST(ReloadProjectTest, AReloadHandsAZipInstalledAppBackToItsProject) {
  persist::testing::TempDir dir;
  Registry::Setup setup = WithProject(dir);
  setup.own_runtime_start = true;
  setup.script_apps = RealScriptApps(dir);
  setup.inventory_root = dir / "inventory";
  const std::string zip = dir / "inventory/packages/notes-abc.zip";
  const std::string stale = dir / "inventory/artifacts/notes-0ld.so";
  const std::string others = dir / "inventory/artifacts/other-0ld.so";
  for (const std::string& f : {zip, stale, others}) persist::testing::WriteFile(f, "bytes");
  Registry r(dir, setup);

  domain::AppManagerRegisterReq installed;
  installed.Manifest.ID = "notes";
  installed.Manifest.Name = "notes";
  installed.Manifest.Namespace = "ns.notes";
  installed.Manifest.Version = "1.0.0";
  installed.Manifest.Runtime = "zarvo";
  installed.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  installed.Manifest.Callables.push_back(ping);
  installed.EntryModule = "main.zarvo";
  installed.Modules = {{"main.zarvo", "export fun ping(): string { return \"v1\" }\n"}};
  installed.PackagePath = zip;
  ASSERT_EQ(r.Call<domain::AppStatus>(kCallRegister, installed).second, "");

  persist::testing::WriteFile(dir / "project/apps/notes/app.manifest.json",
                              *zarvo::transport::MarshalJSON(installed.Manifest));
  persist::testing::WriteFile(dir / "project/apps/notes/main.zarvo", "export fun ping(): string { return \"v2\" }\n");
  domain::AppManagerReloadProjectReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppID = "notes";
  req.AppDir = "apps/notes";
  auto [got, err] = r.Call<domain::AppManagerReloadProjectResp>(devloop::kCallReloadProject, req);
  ASSERT_EQ(err, "");
  EXPECT_EQ(got.Status.State, "running");

  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(others));
  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  EXPECT_EQ(doc.Records["notes"].PackagePath, "");
  EXPECT_EQ(doc.Records["notes"].ProjectID, std::string(kProjectID));
}

}  // namespace
}  // namespace quillnest::appmanager
