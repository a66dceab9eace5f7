// A panel answers only at its own plug-in's origin.
#include "pkg/pluginhost/panel_origin.h"

#include <gtest/gtest.h>

#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::pluginhost {
namespace {

namespace gw = wendrel::gateway;
namespace gwt = wendrel::gateway::testing;

gw::HttpHandler OwnAnswer(std::string tag) {
  return [tag](gw::HttpRequest& req, gw::Responder respond) {
    gw::HttpResponse r;
    r.body = tag + req.path;
    respond(std::move(r));
  };
}

int OriginPort(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

TEST(PanelOriginsTest, EachPluginAnswersOnlyAtItsOwnOrigin) {
  auto router = std::make_shared<Router>();
  router->Register("a", OwnAnswer("A"));
  router->Register("b", OwnAnswer("B"));
  PanelOrigins origins(router);
  auto a = origins.Ensure("a");
  auto b = origins.Ensure("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*origins.Ensure("a"), *a);
  EXPECT_EQ(origins.Origin("a"), *a);
  const int pa = OriginPort(*a);
  const std::string host = a->substr(7);

  struct Case {
    std::string target;
    std::string host;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/plugin/a/index.html", host, 200, "A/index.html"},
      {"/plugin/a", host, 200, "A"},
      // Another plug-in's panel or backend, the page's API and its
      // WebSocket are not served at this origin.
      {"/plugin/b/", host, 404, "404 page not found\n"},
      {"/api/user.auth_login", host, 404, "404 page not found\n"},
      {"/ws", host, 404, "404 page not found\n"},
      {"/plugin/ab/", host, 404, "404 page not found\n"},
      // Another name for this address is not this origin.
      {"/plugin/a/", "evil.example:" + std::to_string(pa), 403, "request denied\n"},
  };
  for (const auto& c : cases) {
    gwt::RawResponse r = gwt::Request(pa, "GET", c.target, {}, {}, c.host);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }

  // Once panels keep to their own origins, the page's origin serves none.
  gw::HttpRequest req;
  req.method = "GET";
  req.path = "/plugin/a/";
  router->KeepPanelsToOwnOrigins();
  gw::HttpResponse main;
  router->Serve(req, [&](gw::HttpResponse r) { main = std::move(r); });
  EXPECT_EQ(main.status, 404);
  EXPECT_EQ(gwt::Request(pa, "GET", "/plugin/a/x", {}, {}, host).body, "A/x");

  origins.Close("a");
  EXPECT_EQ(origins.Origin("a"), "");
}

}  // namespace
}  // namespace quillnest::pluginhost
