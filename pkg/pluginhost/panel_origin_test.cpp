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

// An instance secret, and view-session cookies signed with it (HMAC-SHA-256
// computed apart, with Python's hmac module).
constexpr std::string_view kSecret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kCookie =
    "3f2a5c1e-0000-4000-8000-000000000001.c378e1c1bcdcc701299222f7b1ab576a08e1d7eab5766f56a9b7fa5ec6379323";
const std::string kOtherCookie = "other-session.c7075dc8582784e61d75837de87b2bd06991024b5f3fe8773d975ae7cffd8df6";
// The first session signed with another secret (32 bytes of 0xff).
const std::string kForeignCookie =
    "3f2a5c1e-0000-4000-8000-000000000001.6cf6106c84d6892c74caceb0f8a3a40507d130ddb22957a7713113866b4c551a";

TEST(PanelOriginsTest, ASessionCookieIsTheSubjectAndItsSignatureUnderTheSecret) {
  struct Case {
    std::string secret, cookie;
    bool valid;
  };
  const Case cases[] = {
      {std::string(kSecret), kCookie, true},
      {std::string(kSecret), kOtherCookie, true},
      {std::string(kSecret), kForeignCookie, false},
      {std::string(kSecret),
       "3f2a5c1e-0000-4000-8000-000000000001.C378E1C1BCDCC701299222F7B1AB576A08E1D7EAB5766F56A9B7FA5EC6379323", false},
      {std::string(kSecret), kCookie.substr(0, kCookie.size() - 1), false},
      {std::string(kSecret), kCookie.substr(kCookie.find('.')), false},
      {std::string(kSecret), "no-signature", false},
      {"", kCookie, false},
      {"not hex", kCookie, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSessionCookie(c.secret, c.cookie), c.valid) << c.secret << " " << c.cookie;
}

TEST(PanelOriginsTest, ABackendWithASecretIsServedOnlyToPanelsHoldingAViewSession) {
  auto router = std::make_shared<Router>();
  router->Register("a", OwnAnswer("A"));
  PanelOrigins origins(router);
  auto a = origins.Ensure("a", std::string(kSecret));
  ASSERT_TRUE(a);
  const int port = OriginPort(*a);
  auto get = [&](const std::string& target, const std::string& cookie) {
    return gwt::Request(port, "GET", target, cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n");
  };
  struct Case {
    std::string target, cookie;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/plugin/a/index.html", "", 401, "unauthorized\n"},
      {"/plugin/a/invoke/x", "zarvo_session=" + kForeignCookie, 401, "unauthorized\n"},
      {"/plugin/a/index.html", "zarvo_session=" + kCookie, 200, "A/index.html"},
      {"/plugin/a/events", "theme=dark; zarvo_session=" + kForeignCookie + "; zarvo_session=" + kCookie, 200,
       "A/events"},
      // The session path takes only a well-formed token signed with the
      // secret, and never serves the panel itself.
      {"/plugin/a/__session?token=" + kForeignCookie, "", 401, "unauthorized\n"},
      {"/plugin/a/__session?token=a%0D%0ASet-Cookie:%20x=y", "", 400, "bad session token\n"},
      {"/plugin/a/__session", "", 400, "bad session token\n"},
      {"/plugin/a/__session?token=" + kCookie + "&token=" + kOtherCookie, "", 400, "bad session token\n"},
  };
  for (const Case& c : cases) {
    gwt::RawResponse r = get(c.target, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.cookie;
    EXPECT_EQ(r.body, c.body) << c.target << " " << c.cookie;
  }

  // The session path sets the cookie for the plug-in's paths alone and
  // sends the frame on to its panel.
  gwt::RawResponse given = get("/plugin/a/__session?token=" + kCookie, "");
  EXPECT_EQ(given.status, 303);
  EXPECT_NE(given.head.find("Location: /plugin/a/\r\n"), std::string::npos) << given.head;
  EXPECT_NE(given.head.find("Set-Cookie: zarvo_session=" + kCookie + "; Path=/plugin/a; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos)
      << given.head;
  EXPECT_NE(given.head.find("Cache-Control: no-store\r\n"), std::string::npos) << given.head;

  // Without a secret (the plug-in's own files) nothing is asked.
  ASSERT_EQ(*origins.Ensure("a"), *a);
  EXPECT_EQ(get("/plugin/a/index.html", "").status, 200);
  EXPECT_EQ(get("/plugin/a/__session?token=" + kForeignCookie, "").status, 303);
}

}  // namespace
}  // namespace quillnest::pluginhost
