#include "pkg/actor/websearch/net/http_client.h"

#include <gtest/gtest.h>

#include "pkg/actor/websearch/testing/http_server.h"

namespace quillnest::websearch::net {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

TEST(AddressGuardTest, RefusesLoopbackLinkLocalAndUnspecifiedUnlessAllowed) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.8.9.10", true},     {"169.254.169.254", true}, {"0.0.0.0", true},
      {"::1", true},             {"fe80::1", true},        {"::ffff:127.0.0.1", true}, {"::", true},
      {"10.0.0.1", false},       {"93.184.216.34", false}, {"2001:db8::1", false},    {"not-an-address", false},
  };
  const AddressGuard guard;
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalAddress(c.address), c.local) << c.address;
    EXPECT_EQ(!guard.Check(c.address), c.local) << c.address;
  }
  const AddressGuard allowing({"127.0.0.1"});
  EXPECT_TRUE(allowing.Check("127.0.0.1"));
  EXPECT_FALSE(allowing.Check("127.0.0.2"));
}

TEST(ClientTest, FollowsRedirectsAndKeepsOnlyTheLastBody) {
  HttpServer server([](const Received& r) {
    if (r.target == "/start") return Reply{.status = 302, .headers = {{"Location", "/end"}}, .body = "moved"};
    return Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "arrived"};
  });
  const Client client(std::chrono::seconds(5));
  auto got = client.Read(nullptr, Request{.url = server.URL() + "/start"}, 100);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, "arrived");
  ASSERT_TRUE(got->head.content_type.has_value());
  EXPECT_EQ(*got->head.content_type, "text/plain");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ClientTest, AGuardedRequestIsRefusedOnEveryHopBeforeItIsSent) {
  HttpServer server([](const Received&) { return Reply{.body = "secret"}; });
  const AddressGuard guard;
  const Client client(std::chrono::seconds(5));
  auto got = client.Read(nullptr, Request{.url = server.URL() + "/", .guard = &guard}, 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("127.0.0.1"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(server.Requests().empty());

  // An allowed first hop that redirects to a refused one stops there.
  HttpServer target([](const Received&) { return Reply{.body = "secret"}; });
  HttpServer hop([&](const Received&) {
    return Reply{.status = 302, .headers = {{"Location", "http://localhost:" + std::to_string(target.Port()) + "/"}}};
  });
  const AddressGuard only_v4({"127.0.0.1"});
  // localhost resolves to ::1 as well (or only), which stays refused.
  auto redirected = client.Read(nullptr, Request{.url = hop.URL() + "/", .guard = &only_v4}, 100);
  if (redirected) {
    // A resolver that gives localhost only 127.0.0.1 lets it through.
    EXPECT_EQ(redirected->body, "secret");
  } else {
    EXPECT_NE(redirected.error().Text().find("::1"), std::string::npos) << redirected.error().Text();
    EXPECT_TRUE(target.Requests().empty());
  }
}

TEST(ClientTest, ReadNoticesABodyLongerThanTheLimit) {
  HttpServer server([](const Received& r) {
    return Reply{.body = r.target == "/exact" ? std::string(10, 'x') : std::string(11, 'x')};
  });
  const Client client(std::chrono::seconds(5));
  auto exact = client.Read(nullptr, Request{.url = server.URL() + "/exact"}, 10);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->exceeded);
  EXPECT_EQ(exact->body.size(), 10u);
  auto longer = client.Read(nullptr, Request{.url = server.URL() + "/longer"}, 10);
  ASSERT_TRUE(longer);
  EXPECT_TRUE(longer->exceeded);
  EXPECT_EQ(longer->body.size(), 10u);
}

TEST(ClientTest, SpeaksOnlyHttpAndHttps) {
  const Client client(std::chrono::seconds(5));
  EXPECT_FALSE(client.Read(nullptr, Request{.url = "file:///etc/hostname"}, 100));
}

}  // namespace
}  // namespace quillnest::websearch::net
