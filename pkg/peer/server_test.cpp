// The peer routes through a real gateway server on loopback: who gets in,
// what a handshake registers and answers, and how calls are checked and run.
#include "pkg/peer/server.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/app/testing/test_actors.h"
#include "wendrel/gateway/router.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::peer {
namespace {

namespace gw = wendrel::gateway;
using std::chrono::seconds;
using ::testing::HasSubstr;

const std::string kP1Secret = "secret-of-p1";
const std::string kP2Secret = "secret-of-p2";

std::string Auth(std::string_view peer, std::string_view secret) {
  std::string h;
  if (!peer.empty()) h += "X-Peer-ID: " + std::string(peer) + "\r\n";
  if (!secret.empty()) h += "Authorization: Bearer " + std::string(secret) + "\r\n";
  return h;
}

class PeerServerTest : public ::testing::Test {
 protected:
  PeerServerTest() {
    auto m = protocol::Manager::New({}, {{"system", 500, "Ping", {}}}, {protocol::WithLocalVersion("1.2")});
    EXPECT_TRUE(m) << m.error().Text();
    manager_ = *m;
    auto auth = std::make_shared<SharedSecretAuthenticator>();
    auth->DefaultPeerID = "p1";
    auth->Secret = kP1Secret;
    auth->PeerSecrets = {{"p2", kP2Secret}};
    peer_ = Server::New(gw::NewAppHost(*b_.app), manager_, auth, ServerIDFor(7), "1.2");
    gateway_ = gw::Server::New(gw::NewAppHost(*b_.app));
    gateway_->SetAddr("127.0.0.1:0");
    gateway_->SetExtraRoutes([peer = peer_](gw::Router& r) { peer->RegisterRoutes(r); });
    run_ = std::async(std::launch::async, [this] { return gateway_->Run(ctx_); });
    EXPECT_TRUE(gateway_->ReadyChan().WaitFor(seconds(10)));
    port_ = gw::testing::PortOf(gateway_->Addr());
    EXPECT_TRUE(b_.app->Spawn(gw::testing::Callee("t"), "t"));
  }
  ~PeerServerTest() override {
    cancel_();
    if (run_.valid()) run_.wait();
  }
  gw::testing::RawResponse Post(std::string_view route, std::string headers, std::string body = {}) {
    return gw::testing::Request(port_, "POST", route, headers, body);
  }

  wendrel::app::testing::Booted b_{{}};
  std::shared_ptr<protocol::Manager> manager_;
  std::shared_ptr<Server> peer_;
  std::shared_ptr<gw::Server> gateway_;
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> ctx_pair_ =
      wendrel::concurrency::WithCancel(nullptr);
  wendrel::concurrency::ContextPtr ctx_ = ctx_pair_.first;
  wendrel::concurrency::CancelFunc cancel_ = ctx_pair_.second;
  std::future<zarvo::base::Status> run_;
  int port_ = 0;
};

TEST_F(PeerServerTest, RoutesRefuseWrongMethodsAndMissingOrForeignCredentials) {
  for (std::string_view route : {kRouteHandshake, kRouteInvoke}) {
    auto get = gw::testing::Request(port_, "GET", route, Auth("", kP1Secret));
    EXPECT_EQ(get.status, 405) << route;
    EXPECT_EQ(get.body, "{\"error\":\"method not allowed\"}\n");
    struct Case {
      std::string name, headers;
    };
    const Case cases[] = {
        {"no credentials", ""},
        {"wrong secret", Auth("", "guess")},
        {"secret with a suffix", Auth("", kP1Secret + "x")},
        {"p2's secret for p1", Auth("p1", kP2Secret)},
        {"p1's secret for p2", Auth("p2", kP1Secret)},
        {"unknown peer", Auth("p3", kP1Secret)},
        {"not a bearer", "Authorization: " + kP1Secret + "\r\n"},
    };
    for (const Case& c : cases) {
      auto r = Post(route, c.headers, R"({"version":"1.2"})");
      EXPECT_EQ(r.status, 401) << route << ": " << c.name;
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n") << c.name;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    }
  }
  EXPECT_FALSE(manager_->IsQuillnestPeer("p1").known) << "a refused request registers nothing";
  EXPECT_FALSE(manager_->IsQuillnestPeer("p2").known);
}

TEST_F(PeerServerTest, HandshakeRegistersTheAuthenticatedPeer) {
  auto ok = Post(kRouteHandshake, Auth("", kP1Secret), R"({"version":"1.2"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"serverID\":\"quillnest-7\",\"sharedSystem\":true,\"surface\":null}\n");
  EXPECT_EQ(manager_->IsQuillnestPeer("p1"), (protocol::QuillnestPeerInfo{"1.2", true, true}));

  ASSERT_TRUE(manager_->ExposeService({"t", "system", {{"Ping", 500}}}, {"p2"}));
  auto p2 = Post(kRouteHandshake, Auth("p2", kP2Secret), R"({"clientID":"p2","version":"0.9"})");
  EXPECT_EQ(p2.status, 200) << p2.body;
  EXPECT_EQ(p2.body,
            "{\"serverID\":\"quillnest-7\",\"sharedSystem\":false,\"surface\":[{\"ServiceName\":\"t\","
            "\"ProtocolNamespace\":\"system\",\"Schemas\":{\"Ping\":500}}]}\n");

  // p2 cannot register under p1's identity, even with a valid secret.
  auto takeover = Post(kRouteHandshake, Auth("p2", kP2Secret), R"({"clientID":"p1","version":"0.9"})");
  EXPECT_EQ(takeover.status, 403);
  EXPECT_EQ(takeover.body, "{\"error\":\"client id \\\"p1\\\" does not match peer \\\"p2\\\"\"}\n");
  EXPECT_EQ(manager_->IsQuillnestPeer("p1").version, "1.2");

  auto no_version = Post(kRouteHandshake, Auth("", kP1Secret));
  EXPECT_EQ(no_version.status, 400);
  EXPECT_EQ(no_version.body, "{\"error\":\"register peer: version cannot be empty\"}\n");
  EXPECT_EQ(Post(kRouteHandshake, Auth("", kP1Secret), "{").status, 400);
}

TEST_F(PeerServerTest, InvokeChecksTheCallAndRunsExposedServices) {
  ASSERT_TRUE(manager_->ExposeService({"t", "system", {{"Ping", 500}}}, {"p1"}));
  struct Case {
    std::string name, headers, body;
    int status;
    std::string answer;
  };
  const std::string p1 = Auth("", kP1Secret);
  const Case cases[] = {
      {"no call id", p1, "", 400, "{\"error\":\"missing callID\"}\n"},
      {"bad json", p1, "{", 400, "{\"error\":\"invalid json\"}\n"},
      {"no dot", p1, R"({"callID":"noservice"})", 400, "{\"error\":\"invalid callID\"}\n"},
      {"leading dot", p1, R"({"callID":".x"})", 400, "{\"error\":\"invalid callID\"}\n"},
      {"binary without call id", p1 + "Content-Type: application/octet-stream\r\n", "xx", 400,
       "{\"error\":\"missing callID\"}\n"},
      {"service is all before the last dot", p1, R"({"callID":"t.echo.more"})", 403,
       "{\"error\":\"service \\\"t.echo\\\" not exposed to peer \\\"p1\\\"\"}\n"},
      {"not exposed to p2", Auth("p2", kP2Secret), R"({"callID":"t.echo"})", 403,
       "{\"error\":\"service \\\"t\\\" not exposed to peer \\\"p2\\\"\"}\n"},
      {"unary", p1, R"({"callID":"t.echo","payload":"hi"})", 200, "\"hi\""},
      {"stream", p1, R"({"callID":"t.count"})", 200, "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: {\"done\":true}\n\n"},
      {"stream without chunks", p1, R"({"callID":"t.quiet"})", 200, "data: {\"done\":true}\n\n"},
  };
  for (const Case& c : cases) {
    auto r = Post(kRouteInvoke, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.answer)) << c.name;
  }
  auto events = Post(kRouteInvoke, p1, R"({"callID":"t.count"})");
  EXPECT_EQ(events.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(events.Header("Cache-Control"), "no-cache");
  // The callee sees a peer caller.
  auto who = Post(kRouteInvoke, p1, R"({"callID":"t.who"})");
  EXPECT_EQ(who.status, 200) << who.body;
  EXPECT_THAT(who.body, HasSubstr(R"("role":"peer")"));
}

// "w.wait" streams one chunk, then waits until the call is cancelled and
// says so; "w.fail" streams one chunk and fails.
wendrel::actor::Props Waiter(std::shared_ptr<wendrel::concurrency::Signal> cancelled) {
  return wendrel::app::testing::Scripted(
      "waiter", std::make_shared<wendrel::app::testing::Journal>(),
      [cancelled](wendrel::app::testing::ScriptedActor& a) {
        a.on_start = [cancelled](const wendrel::actor::ContextPtr& ctx) {
          wendrel::app::testing::MustRegister(
              ctx, "w.wait",
              [cancelled](wendrel::actor::PureContextPtr, wendrel::actor::EmitterPtr out) -> zarvo::base::Status {
                if (zarvo::base::Status st = out->Send(1); !st) return st;
                out->Done().Wait();
                cancelled->Notify();
                return {};
              },
              {wendrel::actor::WithVisibility(wendrel::actor::kVisibilityPublic), wendrel::actor::Streaming<int>()});
          wendrel::app::testing::MustRegister(
              ctx, "w.fail",
              [](wendrel::actor::PureContextPtr, wendrel::actor::EmitterPtr out) -> zarvo::base::Status {
                if (zarvo::base::Status st = out->Send(1); !st) return st;
                return zarvo::base::Fail("broke");
              },
              {wendrel::actor::WithVisibility(wendrel::actor::kVisibilityPublic), wendrel::actor::Streaming<int>()});
          return ctx->RegisterDomain("w").Expose();
        };
      });
}

TEST_F(PeerServerTest, StreamsEndWithTheirClientOrWithAnErrorEvent) {
  ASSERT_TRUE(manager_->ExposeService({"w", "system", {{"Ping", 500}}}, {"p1"}));
  auto cancelled = std::make_shared<wendrel::concurrency::Signal>();
  ASSERT_TRUE(b_.app->Spawn(Waiter(cancelled), "w"));
  const std::string body = R"({"callID":"w.wait"})";
  int fd = gw::testing::Dial(port_);
  gw::testing::WriteAll(fd, "POST /peer/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                                Auth("", kP1Secret) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body);
  // Read up to the first event, then go away.
  std::string got;
  char buf[512];
  while (got.find("data: 1\n\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  ::close(fd);
  EXPECT_TRUE(cancelled->WaitFor(seconds(10))) << "long before the 30 s limit";

  // A stream that fails ends with an error event and no done event.
  auto failed = Post(kRouteInvoke, Auth("", kP1Secret), R"({"callID":"w.fail"})");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "data: 1\n\ndata: {\"error\":\"wendrel.handler.error: broke\"}\n\n");
}

}  // namespace
}  // namespace quillnest::peer
