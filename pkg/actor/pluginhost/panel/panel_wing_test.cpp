// The panel wing's calls through the plug-in host in the whole actor set:
// asset bundles and backends on a plug-in's own origin.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::PluginHostTest;

namespace gwt = wendrel::gateway::testing;

TEST_F(PluginHostTest, PanelBundlesAndBackendsShareTheRoute) {
  Start();
  const json::object bundle{{"index.html", zb::Base64Encode("<html><head></head><body>bundle</body></html>")},
                            {"app.css", zb::Base64Encode("body{}")}};
  EXPECT_EQ(Ask(kCallAssetsPut, {{"PluginId", "notes"}, {"Assets", bundle}}, admin_),
            json::parse(R"({"Registered":2})"));
  // The panel is served at its own origin only, never at the page's.
  EXPECT_EQ(gwt::Request(port_, "GET", "/plugin/notes/").status, 404);
  const std::string origin = actor_.lock()->PanelOrigin("notes");
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const int panel = std::stoi(origin.substr(origin.rfind(':') + 1));
  auto get = [&](std::string_view method, std::string_view path) { return gwt::Request(panel, method, path); };
  gwt::RawResponse page = get("GET", "/plugin/notes/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("quillnest:ready-for-bootstrap"), std::string::npos);
  EXPECT_NE(page.body.find("bundle"), std::string::npos);
  EXPECT_EQ(get("POST", "/plugin/notes/index.html").status, 405);
  // The page's API is not there either.
  EXPECT_EQ(get("POST", "/api/pluginhost.list_plugins").status, 404);

  // A backend attached takes the route; one that is not there is a 502.
  Ask(kCallProxyAttach, {{"PluginId", "notes"}, {"Addr", "127.0.0.1:1"}, {"Token", "t"}}, admin_);
  gwt::RawResponse down = get("GET", "/plugin/notes/");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "plugin backend unavailable\n");
  // A bundle put over it takes the route back; detaching keeps the bundle.
  Ask(kCallAssetsPut, {{"PluginId", "notes"}, {"Assets", bundle}}, admin_);
  EXPECT_EQ(get("GET", "/plugin/notes/app.css").body, "body{}");
  Ask(kCallProxyAttach, {{"PluginId", "notes"}, {"Addr", "127.0.0.1:1"}, {"Token", "t"}}, admin_);
  Ask(kCallProxyDetach, {{"PluginId", "notes"}}, admin_);
  EXPECT_EQ(get("GET", "/plugin/notes/app.css").body, "body{}");

  // Removing a bundle that is not there answers 0 and still drops the route.
  Ask(kCallProxyAttach, {{"PluginId", "bare"}, {"Addr", "127.0.0.1:1"}, {"Token", "t"}}, admin_);
  const std::string bare = actor_.lock()->PanelOrigin("bare");
  ASSERT_FALSE(bare.empty());
  // One plug-in's origin does not serve another's panel or backend.
  EXPECT_EQ(get("GET", "/plugin/bare/").status, 404);
  EXPECT_EQ(Ask(kCallAssetsRemove, {{"PluginId", "bare"}}, admin_), json::parse(R"({"Removed":0})"));
  EXPECT_EQ(actor_.lock()->PanelOrigin("bare"), "");
  EXPECT_EQ(ErrorText(Ask(kCallAssetsPut, {{"PluginId", ""}}, admin_, 500)), "pluginhost: plugin id is required");

  // Stored bundles come back as routes after a restart.
  Stop();
  Start();
  const std::string again = actor_.lock()->PanelOrigin("notes");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(gwt::Request(std::stoi(again.substr(again.rfind(':') + 1)), "GET", "/plugin/notes/app.css").body, "body{}");
}

}  // namespace
}  // namespace quillnest::pluginhost
