// Content packages: digests, archives and the risk assessment, and app
// packages installed through the real app manager from a loopback stand-in
// of the content store.
#include "pkg/actor/cloudaccount/content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/testing/neighbour.h"
#include "pkg/actor/cloudaccount/api.h"
#include "pkg/actor/cloudaccount/cloud_http.h"
#include "pkg/actor/cloudaccount/cloudaccount.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/archive/zip.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/util/testing/http_server.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::cloudaccount {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wt = wendrel::app::testing;
namespace ut = quillnest::util::testing;
namespace nb = appmanager::neighbour;

std::string PackageZip(const std::vector<std::pair<std::string, std::string>>& files) {
  archive::ZipWriter w;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(w.Add(name, bytes));
  return *w.Finish();
}

TEST(Content, DigestIgnoresCaseAndRefusesEmpty) {
  const std::string digest = Sha256Hex("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifySHA256("abc", digest));
  EXPECT_TRUE(VerifySHA256("abc", upper));
  EXPECT_FALSE(VerifySHA256("abc", ""));
  EXPECT_FALSE(VerifySHA256("abd", digest));
}

TEST(Content, ManifestMustSitAtTheRoot) {
  auto nested = ExtractZip(PackageZip({{"pkg/manifest.json", R"({"content_type":"zarvo_app"})"}}));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "cloudaccount: zip missing manifest.json");
  auto ok = ExtractZip(PackageZip({{"manifest.json", R"({"content_type":"zarvo_app","entry_point":"x","extra":1})"},
                                   {"modules\\main.zs", "fn main() {}"}}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Manifest.ContentType, "zarvo_app");
  EXPECT_TRUE(ok->Files.contains("modules/main.zs"));
}

TEST(Content, RiskNamesTheSignatureStateAndTheType) {
  const struct {
    std::string item_signature, manifest_signature, type;
    bool present;
    std::vector<std::string> warnings;
  } cases[] = {
      {"",
       "",
       "native_plugin",
       false,
       {std::string(kWarnNoSignature), "Native plugin executes compiled code in-process."}},
      {"",
       "sig",
       "workflow_template",
       true,
       {std::string(kWarnUnverifiedSignature), "Workflow Template adds a new agent kind to the workspace."}},
      {"sig",
       "",
       "zarvo_app",
       true,
       {std::string(kWarnUnverifiedSignature), "Zarvo App registers new callables accessible to agents."}},
      {"", "", "mystery", false, {std::string(kWarnNoSignature)}},
  };
  for (const auto& c : cases) {
    domain::ContentDetailResp detail;
    detail.Item.Signature = c.item_signature;
    PackageManifest m;
    m.ContentType = c.type;
    m.Signature = c.manifest_signature;
    m.EntryPoint = "bin/p.so";
    const domain::ContentRiskAssessment r = AssessRisk(detail, m);
    EXPECT_EQ(r.SignaturePresent, c.present) << c.type;
    EXPECT_TRUE(r.Sha256Verified);
    EXPECT_EQ(r.EntryPoint, "bin/p.so");
    EXPECT_EQ(r.Warnings, c.warnings) << c.type;
  }
}

TEST(CloudHTTP, SearchQueryAndSlugEscaping) {
  EXPECT_EQ(ContentSearchQuery(domain::ContentSearchReq{}), "");
  domain::ContentSearchReq req;
  req.ContentType = "zarvo_app";
  req.Query = "a b&c";
  req.Sort = "popular";
  req.Page = 2;
  req.PageSize = 0;
  EXPECT_EQ(ContentSearchQuery(req), "page=2&q=a+b%26c&sort=popular&type=zarvo_app");
  EXPECT_EQ(EscapePathSegment("team/tool?x#y"), "team%2Ftool%3Fx%23y");
}

// ---- App packages from the content store, into the real app manager ----

// The content store's detail and download, for the packages put in it.
struct ContentStore {
  std::mutex mu;
  std::map<std::string, std::string> packages;  // slug -> bytes; guarded by mu

  ut::Reply Answer(const ut::Received& r) {
    std::lock_guard lk(mu);
    constexpr std::string_view kPrefix = "/store/content/";
    if (r.method != "GET" || !r.target.starts_with(kPrefix)) return ut::Reply{.status = 404, .body = "not found"};
    std::string slug = r.target.substr(kPrefix.size());
    const bool download = slug.ends_with("/download");
    if (download) slug.resize(slug.size() - std::string_view("/download").size());
    auto it = packages.find(slug);
    if (it == packages.end()) return ut::Reply{.status = 404, .body = "no such item"};
    if (download) return ut::Reply{.status = 200, .body = it->second};
    return ut::Reply{.status = 200,
                     .body = R"({"id":"i1","content_type":"zarvo_app","name":"N","slug":")" + slug +
                             R"(","version":"1","status":"published","sha256":")" + Sha256Hex(it->second) + R"("})"};
  }
};

// A zarvo_app package of the script app at `version`, signed when a key is
// given.
std::string AppPackage(const std::string& version, const std::string& key) {
  const domain::AppManifest m = nb::ScriptManifest("c", version);
  const std::string entry = "modules/main.zs";
  std::vector<std::pair<std::string, std::string>> files{
      {"manifest.json", R"({"content_type":"zarvo_app","name":"C","slug":"c","version":")" + version + R"("})"},
      {"app.json", R"({"manifest":)" + *zarvo::transport::MarshalJSON(m) + R"(,"entry_module":")" + entry + R"("})"},
      {entry, std::string(nb::kPingModule)}};
  if (!key.empty()) {
    const nb::Signed sig = nb::SignScriptPackage(m, entry, {{entry, std::string(nb::kPingModule)}}, key);
    files.emplace_back("PACKAGE.sig", sig.SigText());
    files.emplace_back("PACKAGE.pub", sig.PubText());
  }
  return PackageZip(files);
}

std::string Fingerprint(const std::string& key) {
  return appmanager::packages::KeyFingerprint(*appmanager::packages::SigningPublicKey(key));
}

class ContentSignerTest : public ::testing::Test {
 protected:
  ContentSignerTest() : server_([this](const ut::Received& r) { return store_.Answer(r); }) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir_.string(), .Prefix = "cloudaccount"};
    options.key_file = (dir_ / "cloudaccount.key").string();
    options.base_url = server_.URL();
    options.background_at_start = false;
    wt::BootSetup setup;
    setup.services.push_back({"appmanager", nb::RegistryMaker(dir_ / "apps"), std::string(nb::kRegistryID), true});
    setup.services.push_back({"cloudaccount", [options] { return std::make_shared<Actor>(options); },
                              "0c1a0d00000000000000000000000001", true});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    auto linked =
        booted_->Call(booted_->Lookup(kServiceName), kCallLink,
                      domain::CloudAccountLinkReq{
                          .AccountID = "acct", .AccessToken = "access", .RefreshToken = "refresh", .ExpiresIn = 3600},
                      "admin", "alice");
    EXPECT_TRUE(linked) << linked.error().Text();
  }
  ~ContentSignerTest() override { booted_->Stop(); }

  void Publish(std::string package) {
    std::lock_guard lk(store_.mu);
    store_.packages["c"] = std::move(package);
  }
  // The confirmed install of "c" by a caller of that role.
  zb::Result<domain::ContentInstallResp> Install(std::string_view role, std::string from = "", std::string to = "") {
    domain::ContentInstallReq req{
        .Slug = "c", .Confirm = true, .ConfirmSignerFrom = std::move(from), .ConfirmSignerTo = std::move(to)};
    zb::Result<zs::Any> v = booted_->Call(booted_->Lookup(kServiceName), kCallContentInstall, req, role, "alice");
    if (!v) return zb::Fail(v.error());
    return wt::As<domain::ContentInstallResp>(*v);
  }
  domain::AppStatus App() {
    zb::Result<zs::Any> v = booted_->Call(booted_->Lookup(appmanager::kServiceName), appmanager::kCallGet,
                                          domain::AppManagerGetReq{.ID = "c"}, "admin");
    EXPECT_TRUE(v) << v.error().Text();
    return v ? wt::As<domain::AppManagerGetResp>(*v).Status : domain::AppStatus{};
  }

  persist::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  ContentStore store_;
  ut::HttpServer server_;
  std::unique_ptr<wt::BootedServices> booted_;
  const std::string key_ = *appmanager::packages::NewSigningKey();
  const std::string stranger_key_ = *appmanager::packages::NewSigningKey();
  const std::string owner_ = Fingerprint(key_), stranger_ = Fingerprint(stranger_key_);
};

// The content store installs an app as an administrator whoever confirmed
// it, yet the app keeps its signer: another signer's package or an unsigned
// one is refused, the same signer's upgrade keeps it, and only an
// administrator's confirmation naming both signers lets another in.
TEST_F(ContentSignerTest, AnAppFromTheContentStoreIsReplacedOnlyByItsSigner) {
  Publish(AppPackage("1.0.0", key_));
  auto first = Install("admin");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Status, "installed");
  EXPECT_EQ(App().SignedBy, owner_);

  const std::string refused = "appmanager: app \"c\" was installed signed by " + owner_ + "; this package is ";
  const std::string hint = ": unregister the app to install it";
  struct Case {
    std::string name, package, role, from, to, error;
  };
  const std::vector<Case> refusals = {
      {"unsigned", AppPackage("6.6.6", ""), "admin", "", "", refused + "unsigned" + hint},
      {"another signer", AppPackage("6.6.6", stranger_key_), "admin", "", "",
       refused + "signed by " + stranger_ + hint},
      {"a developer's confirmation", AppPackage("6.6.6", stranger_key_), "developer", owner_, stranger_,
       refused + "signed by " + stranger_ + hint},
      {"an agent's confirmation", AppPackage("6.6.6", ""), "agent", owner_, "", refused + "unsigned" + hint},
  };
  for (const Case& c : refusals) {
    Publish(c.package);
    auto got = Install(c.role, c.from, c.to);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().ends_with(c.error)) << c.name << ": " << got.error().Text();
  }
  EXPECT_EQ(App().Version, "1.0.0");

  Publish(AppPackage("2.0.0", key_));
  ASSERT_TRUE(Install("developer"));
  EXPECT_EQ(App().Version, "2.0.0");
  EXPECT_EQ(App().SignedBy, owner_);

  Publish(AppPackage("3.0.0", stranger_key_));
  auto confirmed = Install("admin", owner_, stranger_);
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_EQ(App().Version, "3.0.0");
  EXPECT_EQ(App().SignedBy, stranger_);
}

// ---- Native plug-ins from the content store, into the real plug-in host ----

// Opens every artifact as an instance that answers each callable with its
// name; counts the opens.
class CountingOpener final : public pluginhost::ArtifactOpener {
 public:
  zb::Result<pluginhost::OpenedArtifact> Open(const domain::PluginAbi&, const std::string&, const std::string&,
                                              const std::string&, const std::set<std::string>&,
                                              std::string_view) override {
    opens.fetch_add(1);
    pluginhost::OpenedArtifact out;
    out.invoke = [](const wendrel::concurrency::ContextPtr&, std::string_view callable,
                    std::string_view) -> zb::Result<std::string> { return std::string(callable); };
    return out;
  }
  std::atomic<int> opens{0};
};

// A native_plugin package of plug-in "notes" whose binary is `binary`.
std::string NativePluginPackage(const std::string& binary) {
  domain::AppManifest m;
  m.ID = "notes";
  m.Name = "Notes";
  m.Version = "1.0.0";
  m.Runtime = "native";
  m.ProtocolVersion = 2;
  m.Namespace = "notes";
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  ping.RequestSchema = "Req";
  ping.ResponseSchema = "Resp";
  m.Callables.push_back(ping);
  domain::PluginAbi abi;
  abi.Name = "abi";
  abi.Version = 1;
  abi.Encoding = "binarycodec-v1";
  abi.InvokeSymbol = "PluginInvoke";
  abi.ContractVersion = "1";
  abi.Isolation = "subprocess";
  abi.TrustClass = "first_party";
  abi.Signer = "quillnest";
  return PackageZip({{"manifest.json", R"({"content_type":"native_plugin","entry_point":"bin/linux/notes.so"})"},
                     {"plugin.json", R"({"manifest":)" + *zarvo::transport::MarshalJSON(m) + R"(,"abi":)" +
                                         *zarvo::transport::MarshalJSON(abi) + "}"},
                     {"bin/linux/notes.so", binary}});
}

// The cloud account and the real plug-in host over stores in the test's
// folder, booted again by Restart as the program's next start would.
class NativeInstallTest : public ::testing::Test {
 protected:
  NativeInstallTest() : server_([this](const ut::Received& r) { return store_.Answer(r); }) { Boot(); }
  ~NativeInstallTest() override { booted_->Stop(); }

  void Boot() {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir_.string(), .Prefix = "cloudaccount"};
    options.key_file = (dir_ / "cloudaccount.key").string();
    options.apps_root = apps_.string();
    options.base_url = server_.URL();
    options.background_at_start = false;
    pluginhost::Options host;
    host.opened = persist::NewFSPersist((dir_ / "pluginhost").string());
    host.app_state_opened = persist::NewFSPersist((dir_ / "pluginhost_state").string());
    host.opener = opener_;
    wt::BootSetup setup;
    setup.services.push_back({"pluginhost", [host] { return std::make_shared<pluginhost::Actor>(host); },
                              "0c1a0d00000000000000000000000002", false});
    setup.services.push_back({"cloudaccount", [options] { return std::make_shared<Actor>(options); },
                              "0c1a0d00000000000000000000000001", true});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
  }
  void Restart() {
    booted_->Stop();
    Boot();
  }
  void Publish(std::string package) {
    std::lock_guard lk(store_.mu);
    store_.packages["notes"] = std::move(package);
  }
  zb::Result<domain::ContentInstallResp> Install() {
    zb::Result<zs::Any> v =
        booted_->Call(booted_->Lookup(kServiceName), kCallContentInstall,
                      domain::ContentInstallReq{.Slug = "notes", .Confirm = true}, "admin", "alice");
    if (!v) return zb::Fail(v.error());
    return wt::As<domain::ContentInstallResp>(*v);
  }
  // The plug-in's status as the host lists it, with its error.
  std::string Listed() {
    zb::Result<zs::Any> v = booted_->Call(booted_->Lookup(pluginhost::kServiceName), pluginhost::kCallListPlugins,
                                          pluginhost::ListPluginsReq{}, "admin");
    if (!v) return v.error().Text();
    for (const pluginhost::PluginDescriptor& d : wt::As<pluginhost::ListPluginsResp>(*v).Plugins) {
      if (d.ID == "notes") return d.Error.empty() ? d.Status : d.Status + ": " + d.Error;
    }
    return "not listed";
  }
  // The files of the plug-in's build folder.
  std::vector<std::string> Kept() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(apps_ / "notes" / ".vadaduvaz" / "build", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  persist::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  const fs::path apps_ = dir_ / "apps";
  ContentStore store_;
  ut::HttpServer server_;
  std::shared_ptr<CountingOpener> opener_ = std::make_shared<CountingOpener>();
  std::unique_ptr<wt::BootedServices> booted_;
};

// The binary stays in the plug-in's app folder, where the host's record of
// the load points, so the next start loads the plug-in again; the same
// bytes installed again are the same file, and new bytes replace it once
// the host has loaded them.
TEST_F(NativeInstallTest, APluginInstalledFromTheStoreLoadsAgainAfterARestart) {
  auto linked =
      booted_->Call(booted_->Lookup(kServiceName), kCallLink,
                    domain::CloudAccountLinkReq{
                        .AccountID = "acct", .AccessToken = "access", .RefreshToken = "refresh", .ExpiresIn = 3600},
                    "admin", "alice");
  ASSERT_TRUE(linked) << linked.error().Text();
  Publish(NativePluginPackage("binary v1"));
  auto installed = Install();
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(installed->Status, "installed");
  EXPECT_EQ(Listed(), "active");
  const std::string v1 = "notes-" + Sha256Hex("binary v1") + ".so";
  EXPECT_EQ(Kept(), std::vector<std::string>{v1});

  Restart();
  EXPECT_EQ(Listed(), "active");
  EXPECT_EQ(opener_->opens.load(), 2);

  auto again = Install();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Kept(), std::vector<std::string>{v1});

  // New bytes while the old ones run: the host refuses them, and the
  // binary it runs stays.
  Publish(NativePluginPackage("binary v2"));
  auto refused = Install();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("artifact already loaded with a different artifact"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(Kept(), std::vector<std::string>{v1});

  // Unloaded first, the new bytes load and the old binary goes.
  domain::PluginArtifactUnloadReq unload;
  unload.PluginID = "notes";
  ASSERT_TRUE(
      booted_->Call(booted_->Lookup(pluginhost::kServiceName), pluginhost::kCallArtifactUnload, unload, "admin"));
  auto upgraded = Install();
  ASSERT_TRUE(upgraded) << upgraded.error().Text();
  EXPECT_EQ(Kept(), std::vector<std::string>{"notes-" + Sha256Hex("binary v2") + ".so"});
  Restart();
  EXPECT_EQ(Listed(), "active");
}

}  // namespace
}  // namespace quillnest::cloudaccount
