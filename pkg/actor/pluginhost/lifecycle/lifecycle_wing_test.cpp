// The lifecycle wing through the plug-in host in the whole actor set: the
// order stored loads are restored in, failures listed as errors, and loads,
// reloads and unloads by call.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::AsObject;
using testing::PluginHostTest;
using testing::ScriptedOpener;

TEST(ArtifactLoadOrderTest, DependenciesFirstThenAscending) {
  const auto load = [](std::vector<std::string> deps) {
    domain::PluginArtifactLoadReq r;
    for (const std::string& d : deps) r.Manifest.Dependencies.push_back({d, "1", ""});
    return r;
  };
  struct Case {
    std::map<std::string, domain::PluginArtifactLoadReq> loads;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{{"a", load({})}, {"b", load({"a"})}, {"c", load({})}}, {"a", "c", "b"}},
      {{{"x", load({"y"})}, {"y", load({"x"})}, {"w", load({})}}, {"w", "x", "y"}},
      {{{"a", load({"ghost"})}, {"b", load({})}}, {"a", "b"}},
      {{{"z", load({})}, {"m", load({"z"})}, {"a", load({"m"})}}, {"z", "m", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ArtifactLoadOrder(c.loads), c.want);
}

TEST_F(PluginHostTest, RestoresStoredLoadsInDependencyOrderAndListsFailuresAsErrors) {
  PluginHostDocument doc;
  doc.ArtifactLoads["a"] = Stored("a");
  doc.ArtifactLoads["b"] = Stored("b", {"a"});
  doc.ArtifactLoads["c"] = Stored("c");
  doc.ArtifactLoads["broken"] = Stored("broken");
  doc.ArtifactLoads["broken"].ArtifactHash = std::string(64, '0');
  StartWith(doc);
  // The broken one fails its hash check before anything opens it.
  EXPECT_EQ(opener_->Opened(), (std::vector<std::string>{"a", "c", "b"}));
  const std::map<std::string, std::string> listed = Listed();
  EXPECT_EQ(listed.at("broken"), "error");
  EXPECT_EQ(listed.at("b"), "active");
  EXPECT_EQ(Reply(Invoke("b", "echo", "hello")), "hello");
  bool logged = false;
  for (const auto& entry : ring_->All()) {
    const std::string line = zarvo::transport::MarshalJSON(entry).value_or("");
    if (entry.Message == "pluginhost: restore artifact failed" &&
        line.find("artifact hash mismatch") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // The stored request stays for the next start.
  std::shared_ptr<Actor> actor = actor_.lock();
  ASSERT_TRUE(actor);
  EXPECT_TRUE(actor->ArtifactLoads().contains("broken"));
  ASSERT_TRUE(actor->Save());
  const std::string written = persist::testing::ReadFile(DocPath());
  EXPECT_NE(written.find(R"("artifactLoads":{)"), std::string::npos);
  EXPECT_EQ(written.find("assetStores"), std::string::npos);
  EXPECT_EQ(written.find("appDataGrants"), std::string::npos);
}

// Load, reload and unload by call: the dependency check, persisted loads,
// deferred in-process loads, stopped placeholders and the panel assets
// that travel with a reload.
TEST_F(PluginHostTest, LoadsReloadsAndUnloadsArtifactsByCall) {
  opener_ = std::make_shared<ScriptedOpener>();
  Start();
  EXPECT_EQ(ErrorText(Ask(kCallArtifactLoad, AsObject(Stored("c", {"a", "b"})), admin_, 500)),
            R"(pluginhost: dependencies not loaded for "c": a,b)");

  domain::PluginArtifactLoadReq a = Stored("a");
  json::value loaded = Ask(kCallArtifactLoad, AsObject(a), admin_);
  EXPECT_EQ(loaded.at("Status").at("State"), "active");
  EXPECT_EQ(actor_.lock()->ArtifactLoads().at("a").ArtifactHash, loaded.at("ArtifactHash").as_string());
  EXPECT_EQ(Reply(Invoke("a", "echo", "hi")), "hi");
  // A child-process plug-in over another artifact is a conflict, never
  // deferred.
  std::ofstream(a.ArtifactPath) << "another build";
  EXPECT_NE(ErrorText(Ask(kCallArtifactLoad, AsObject(a), admin_, 500))
                .find("pluginhost: artifact already loaded with a different artifact"),
            std::string::npos);

  // An in-process plug-in unloaded stays mapped: its callables say it is
  // stopped, and loading it again waits for the next start.
  domain::PluginArtifactLoadReq lib = Stored("lib");
  lib.Abi.Isolation = "inprocess";
  EXPECT_EQ(Ask(kCallArtifactLoad, AsObject(lib), admin_).at("Status").at("State"), "active");
  EXPECT_GT(Ask(kCallArtifactUnload, {{"PluginId", "lib"}}, admin_).at("Removed").as_int64(), 0);
  EXPECT_FALSE(actor_.lock()->ArtifactLoads().contains("lib"));
  EXPECT_EQ(Reply(Invoke("lib", "echo", "hi")),
            R"({"__host_error__":"plugin lib is stopped; call appmanager.plugin_load to start it"})");
  json::value deferred = Ask(kCallArtifactLoad, AsObject(lib), admin_);
  EXPECT_EQ(deferred.at("Status").at("State"), "restart_pending");
  EXPECT_EQ(deferred.at("Status").at("Runtime"), "native");
  EXPECT_EQ(actor_.lock()->ArtifactLoads().at("lib").ArtifactHash, deferred.at("ArtifactHash").as_string());
  // A deferred load counts for the dependency check.
  EXPECT_EQ(Ask(kCallArtifactLoad, AsObject(Stored("d", {"lib"})), admin_).at("Status").at("State"), "active");

  // A reload without assets keeps the panel's; an empty map drops them.
  const json::object bundle{{"index.html", zb::Base64Encode("<p>")}};
  Ask(kCallAssetsPut, {{"PluginId", "d"}, {"Assets", bundle}}, admin_);
  domain::PluginArtifactReloadPrepareReq prep;
  domain::PluginArtifactLoadReq d2 = Stored("d");
  std::ofstream(d2.ArtifactPath) << "d, second build";
  prep.Manifest = d2.Manifest;
  prep.Abi = d2.Abi;
  prep.ArtifactPath = d2.ArtifactPath;
  json::object body = json::parse(zarvo::transport::MarshalJSON(prep).value()).as_object();
  ASSERT_FALSE(body.contains("Assets"));
  json::value token = Ask(kCallArtifactReloadPrepare, body, admin_).at("Token");
  Ask(kCallArtifactReloadCommit, {{"Token", token}}, admin_);
  EXPECT_FALSE(actor_.lock()->PanelOrigin("d").empty());
  std::ofstream(d2.ArtifactPath) << "d, third build";
  body["Assets"] = json::object{};
  token = Ask(kCallArtifactReloadPrepare, body, admin_).at("Token");
  EXPECT_EQ(Ask(kCallArtifactReloadCommit, {{"Token", token}}, admin_).at("Status").at("State"), "active");
  EXPECT_TRUE(actor_.lock()->PanelOrigin("d").empty());
  EXPECT_EQ(ErrorText(Ask(kCallArtifactReloadCommit, {{"Token", token}}, admin_, 500)),
            "pluginhost: reload token not found");

  // The next start loads what was persisted, the deferred load included.
  Stop();
  Start();
  EXPECT_EQ(Listed()["lib"], "active");
  EXPECT_EQ(Listed()["d"], "active");
  EXPECT_EQ(Reply(Invoke("lib", "echo", "back")), "back");
}

// A stored document the host cannot read keeps it up failed (before, the
// file store moved it aside and the next start began without the user's
// plug-ins): its calls, a load included, answer the cause naming the file,
// /healthz says degraded naming it, and neither the calls nor the stop
// write over it.
TEST_F(PluginHostTest, AnUnreadableDocumentFailsTheHostAndIsNeverWrittenOver) {
  const std::string id = "0000000000000000000000000000a11c";
  runtime::Registry registry((dir_ / runtime::kRegistryFileName).string());
  ASSERT_TRUE(registry.Record(kServiceName, id));
  const std::string file = (dir_ / ".actors" / kStoreName / (id + ".json")).string();
  persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    Start();
    const json::value health = json::parse(runtime::testing::gwt::Request(port_, "GET", "/healthz").body);
    EXPECT_EQ(health.at("status"), "degraded") << health;
    EXPECT_NE(json::serialize(health).find(cause), std::string::npos) << health;
    for (const std::string& err : {ErrorText(Ask(kCallListPlugins, {}, admin_, 500)),
                                   ErrorText(Ask(kCallArtifactLoad, AsObject(Stored("a")), admin_, 500))}) {
      persist::document::testing::ExpectCause(err, cause);
    }
    Stop();
  });
}

// A load whose record cannot be saved is undone and withdrawn, so it is not
// replayed at the next start.
TEST_F(PluginHostTest, ALoadThatCannotBeSavedIsWithdrawn) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  store_ = std::make_shared<persist::testing::RefusingStore>(
      std::make_shared<persist::FSPersist>((dir_ / "hoststore").string()), refuse, "disk full");
  Start();
  refuse->store(true);
  EXPECT_EQ(ErrorText(Ask(kCallArtifactLoad, AsObject(Stored("a")), admin_, 500)),
            "pluginhost: persist artifact load: disk full");
  EXPECT_FALSE(actor_.lock()->ArtifactLoads().contains("a"));
  EXPECT_FALSE(Listed().contains("a"));
  refuse->store(false);
  EXPECT_EQ(Ask(kCallArtifactLoad, AsObject(Stored("b")), admin_).at("Status").at("State"), "active");
  EXPECT_EQ(actor_.lock()->ArtifactLoads().size(), 1u);
}

}  // namespace
}  // namespace quillnest::pluginhost
