/*
 * Runs the client against small local servers that record what reaches them, so a refused request
 * is judged by the server's count as well as by the returned error. The guarded cases cover a
 * direct request and a redirect from an allowed host, since the client screens each hop anew. The
 * rest pin down which answer's body and headers survive a redirect, where the body limit lies and
 * which URL schemes are spoken. A null context is passed throughout, leaving the client's
 * five-second timeout as the bound on each exchange.
 */
#include "pkg/actor/websearch/net/http_client.h"

#include <gtest/gtest.h>

#include "pkg/actor/websearch/testing/http_server.h"
#include "pkg/netguard/netguard.h"
#include "pkg/netguard/testing/address_server.h"

namespace quillnest::websearch::net {
namespace {

namespace zb = zarvo::base;

using netguard::AddressGuard;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

// A server on this machine's own interface address is no outside page: a
// guarded request reaches it neither directly nor through a redirect.
TEST(ClientTest, AGuardedRequestNeverReachesThisMachinesOwnAddress) {
  const std::string own = netguard::testing::FirstOwnAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback interface address";
  netguard::testing::AddressServer server(own, "secret");
  ASSERT_TRUE(server.Listening()) << own;
  const Client client(std::chrono::seconds(5));
  // Unguarded, the server is there to be reached.
  auto open = client.Read(nullptr, Request{.url = server.URL() + "/"}, 100);
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->body, "secret");
  // Taken after the unguarded read, which the server has already counted; the guarded requests
  // must leave this number as it is.
  const int reached = server.Requests();

  const AddressGuard guard({"127.0.0.1"});
  auto direct = client.Read(nullptr, Request{.url = server.URL() + "/", .guard = &guard}, 100);
  ASSERT_FALSE(direct);
  // The error has to name the address, which tells a refusal from a timeout or a failed
  // connection.
  EXPECT_NE(direct.error().Text().find(own), std::string::npos) << direct.error().Text();
  HttpServer hop([&](const Received&) { return Reply{.status = 302, .headers = {{"Location", server.URL() + "/"}}}; });
  auto redirected = client.Read(nullptr, Request{.url = hop.URL() + "/", .guard = &guard}, 100);
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.error().Text().find(own), std::string::npos) << redirected.error().Text();
  // The one request shows that the first hop was really sent and that the refusal came at the
  // second.
  EXPECT_EQ(hop.Requests().size(), 1u);
  EXPECT_EQ(server.Requests(), reached);
}

TEST(ClientTest, FollowsRedirectsAndKeepsOnlyTheLastBody) {
  HttpServer server([](const Received& r) {
    // The redirect has a body of its own. Were it passed to the sink, the result would read
    // "movedarrived".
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
  // With no exceptions listed, the guard refuses the loopback address the server listens on.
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

// The two bodies lie on either side of the limit of 10. Ten bytes fit the room left, so `exceeded`
// stays false; of eleven, ten are kept and the sink stops the transfer. That stop still counts as
// a success, which is why `longer` holds a value.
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

// No guard is given, so the refusal comes from the protocols allowed to curl. Without that setting
// curl could read a local file through such a URL.
TEST(ClientTest, SpeaksOnlyHttpAndHttps) {
  const Client client(std::chrono::seconds(5));
  EXPECT_FALSE(client.Read(nullptr, Request{.url = "file:///etc/hostname"}, 100));
}

}  // namespace
}  // namespace quillnest::websearch::net
