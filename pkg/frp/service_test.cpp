// The relay client against the loopback relay: logins with and without
// multiplexing, refused tokens, proxy phases, close and the log sink.
#include "pkg/frp/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/frp/socket.h"
#include "pkg/frp/testing/relay.h"
#include "pkg/frp/tls.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::frp {
namespace {

namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

testing::RelayOptions Relay(std::string token, bool legacy = false) {
  testing::RelayOptions o;
  o.token = std::move(token);
  o.legacy = legacy;
  return o;
}

ProxyConfig Tcp(std::string name, int remote) {
  ProxyConfig p;
  p.name = std::move(name);
  p.local_ip = "127.0.0.1";
  p.local_port = 1;
  p.remote_port = remote;
  return p;
}

// Runs a service on a task of its own; Result waits for Run's outcome.
struct Running {
  std::shared_ptr<Service> svc;
  wc::CancelFunc cancel;
  std::shared_ptr<wc::BoundedQueue<zarvo::base::Status>> result =
      std::make_shared<wc::BoundedQueue<zarvo::base::Status>>(1);

  static Running Start(ClientSettings s, std::vector<ProxyConfig> proxies) {
    Running r;
    auto svc = Service::Create(std::move(s), std::move(proxies));
    EXPECT_TRUE(svc.has_value());
    r.svc = *svc;
    auto [ctx, cancel] = wc::WithCancel(wc::Background());
    r.cancel = cancel;
    wc::Go([svc = r.svc, ctx = ctx, q = r.result] { (void)q->TryPush(svc->Run(ctx)); });
    return r;
  }
  zarvo::base::Status Result() {
    auto got = result->PopFor(30s);
    EXPECT_TRUE(got.has_value()) << "the run did not end";
    return got ? *got : zarvo::base::Status{};
  }
  // Polls until the proxy reaches the phase; the bound only keeps a broken
  // client from hanging the test.
  bool WaitPhase(const std::string& name, const std::string& phase) {
    for (int i = 0; i < 3000; ++i) {
      auto st = svc->State(name);
      if (st && st->phase == phase) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

ClientSettings To(const testing::LoopbackRelay& relay, std::string token, bool mux) {
  ClientSettings s;
  s.server_host = "127.0.0.1";
  s.server_port = relay.Port();
  s.token = std::move(token);
  s.tcp_mux = mux;
  return s;
}

TEST(ServiceTest, LoginsAndRefusals) {
  struct Case {
    const char* name;
    bool legacy;
    bool mux;
    std::string token;
    bool logs_in;
    std::string cause;
  };
  const Case cases[] = {
      {"multiplexed on a current relay", false, true, "tok", true, ""},
      {"plain on a current relay", false, false, "tok", true, ""},
      {"plain on a legacy relay", true, false, "tok", true, ""},
      {"multiplexed on a legacy relay", true, true, "tok", false, "session shutdown"},
      {"wrong token", false, true, "nope", false, "token in login doesn't match token from configuration"},
  };
  for (const auto& c : cases) {
    auto relay = testing::LoopbackRelay::Start(Relay("tok", c.legacy));
    ASSERT_TRUE(relay.has_value());
    auto r = Running::Start(To(**relay, c.token, c.mux), {Tcp("a", 7001)});
    if (c.logs_in) {
      EXPECT_TRUE(r.WaitPhase("a", kPhaseRunning)) << c.name;
      EXPECT_EQ(r.svc->State("a")->remote_addr, ":7001") << c.name;
      r.svc->GracefulClose(500ms);
      EXPECT_TRUE(r.Result().has_value()) << c.name;
      EXPECT_EQ(r.svc->State("a")->phase, kPhaseClosed) << c.name;
    } else {
      auto st = r.Result();
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), "login to the server failed: " + c.cause +
                                       ". With loginFailExit enabled, no additional retries will be attempted")
          << c.name;
    }
    r.cancel();
  }
}

TEST(ServiceTest, HeldProxyWaitsWhileTheOtherRuns) {
  testing::RelayOptions opts = Relay("");
  opts.hold_proxies = {"late"};
  auto relay = testing::LoopbackRelay::Start(opts);
  ASSERT_TRUE(relay.has_value());
  auto r = Running::Start(To(**relay, "", true), {Tcp("early", 7002), Tcp("late", 7003)});
  ASSERT_TRUE(r.WaitPhase("early", kPhaseRunning));
  EXPECT_EQ(r.svc->State("late")->phase, kPhaseWaitStart);
  EXPECT_FALSE(r.svc->State("unknown").has_value());
  r.cancel();  // the context's end, not a close, ends this one
  EXPECT_TRUE(r.Result().has_value());
}

TEST(ServiceTest, LostSessionLogsInAgain) {
  auto relay = testing::LoopbackRelay::Start(Relay("t"));
  ASSERT_TRUE(relay.has_value());
  const int port = (*relay)->Port();
  auto r = Running::Start(To(**relay, "t", true), {Tcp("a", 7004)});
  ASSERT_TRUE(r.WaitPhase("a", kPhaseRunning));
  (*relay)->Stop();
  ASSERT_TRUE(r.WaitPhase("a", kPhaseWaitStart));
  // A relay on the same port again: the client comes back by itself.
  relay->reset();
  auto again = testing::LoopbackRelay::StartOn(port, Relay("t"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(r.WaitPhase("a", kPhaseRunning));
  r.svc->GracefulClose(500ms);
  EXPECT_TRUE(r.Result().has_value());
}

TEST(ServiceTest, CloseBeforeRunEndsTheRunAtOnce) {
  auto relay = testing::LoopbackRelay::Start(Relay(""));
  ASSERT_TRUE(relay.has_value());
  auto svc = Service::Create(To(**relay, "", true), {Tcp("a", 7005)});
  ASSERT_TRUE(svc.has_value());
  (*svc)->GracefulClose(0ms);
  EXPECT_TRUE((*svc)->Run(wc::Background()).has_value());
  EXPECT_EQ((*relay)->Logins(), 0);
}

TEST(ServiceTest, CreateRefusesBadSettings) {
  ClientSettings s;
  s.server_port = 7000;
  EXPECT_FALSE(Service::Create(s, {}).has_value());
  s.server_host = "127.0.0.1";
  ProxyConfig https = Tcp("web", 0);
  https.kind = ProxyKind::kHttps;
  EXPECT_FALSE(Service::Create(s, {https}).has_value());
}

// Sends `text` through 127.0.0.1:port and reads as many bytes back.
std::string RoundTrip(int port, const std::string& text) {
  auto sock = Dial("127.0.0.1", port, 5s);
  if (!sock) return "dial: " + sock.error().Text();
  if (!(*sock)->WriteAll(text)) return "write failed";
  std::string back(text.size(), '\0');
  if (auto st = (*sock)->ReadFull(back.data(), back.size()); !st) return "read: " + st.error().Text();
  return back;
}

int RemotePort(const std::string& remote_addr) { return remote_addr.size() > 1 ? std::stoi(remote_addr.substr(1)) : 0; }

TEST(ServiceTest, TcpProxyCarriesVisitorsToTheLocalPort) {
  for (bool mux : {true, false}) {
    auto echo = testing::EchoServer::Start();
    ASSERT_TRUE(echo.has_value());
    testing::RelayOptions opts = Relay("tok");
    opts.open_ports = true;
    auto relay = testing::LoopbackRelay::Start(opts);
    ASSERT_TRUE(relay.has_value());
    ProxyConfig p = Tcp("echo", 0);
    p.local_port = (*echo)->Port();
    auto r = Running::Start(To(**relay, "tok", mux), {p});
    ASSERT_TRUE(r.WaitPhase("echo", kPhaseRunning)) << mux;
    const int port = RemotePort(r.svc->State("echo")->remote_addr);
    ASSERT_GT(port, 0);
    // Two visitors at once, each with its own work connection, and a
    // payload larger than any one buffer.
    const std::string big(3 * 1024 * 1024 + 7, 'x');
    std::string second;
    std::thread other([&] { second = RoundTrip(port, "second visitor"); });
    EXPECT_EQ(RoundTrip(port, big), big) << mux;
    other.join();
    EXPECT_EQ(second, "second visitor") << mux;
    r.svc->GracefulClose(500ms);
    EXPECT_TRUE(r.Result().has_value());
    r.cancel();
  }
}

TEST(ServiceTest, VisitorOfAProxyWithoutLocalServiceIsClosed) {
  testing::RelayOptions opts = Relay("");
  opts.open_ports = true;
  auto relay = testing::LoopbackRelay::Start(opts);
  ASSERT_TRUE(relay.has_value());
  auto closed = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(closed.has_value());
  ProxyConfig p = Tcp("nowhere", 0);
  p.local_port = (*closed)->Port();
  closed->reset();  // nothing listens there any more
  auto r = Running::Start(To(**relay, "", true), {p});
  ASSERT_TRUE(r.WaitPhase("nowhere", kPhaseRunning));
  auto sock = Dial("127.0.0.1", RemotePort(r.svc->State("nowhere")->remote_addr), 5s);
  ASSERT_TRUE(sock.has_value());
  char c = 0;
  EXPECT_FALSE((*sock)->ReadFull(&c, 1).has_value());
  r.cancel();
  EXPECT_TRUE(r.Result().has_value());
}

TEST(ServiceTest, UdpProxyCarriesDatagramsBothWays) {
  testing::RelayOptions opts = Relay("");
  opts.open_ports = true;
  auto relay = testing::LoopbackRelay::Start(opts);
  ASSERT_TRUE(relay.has_value());
  // A local UDP service that answers each datagram with "re: " and it.
  auto local = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(local.has_value());
  std::atomic<bool> stop{false};
  std::thread answer([&] {
    std::string from;
    while (!stop) {
      auto got = (*local)->Recv(50ms, &from);
      if (got && *got) (void)(*local)->SendTo("re: " + **got, from);
    }
  });
  ProxyConfig p = Tcp("dns", 0);
  p.kind = ProxyKind::kUdp;
  p.local_port = (*local)->Port();
  auto r = Running::Start(To(**relay, "", true), {p});
  ASSERT_TRUE(r.WaitPhase("dns", kPhaseRunning));
  const int port = RemotePort(r.svc->State("dns")->remote_addr);
  // Two visitors, each answered on its own address.
  for (const std::string text : {"first", "second"}) {
    auto visitor = UdpSocket::Connect("127.0.0.1", port);
    ASSERT_TRUE(visitor.has_value());
    ASSERT_TRUE((*visitor)->Send(text));
    auto back = (*visitor)->Recv(5s, nullptr);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->has_value()) << text;
    EXPECT_EQ(**back, "re: " + text);
  }
  r.svc->GracefulClose(500ms);
  EXPECT_TRUE(r.Result().has_value());
  r.cancel();
  stop = true;
  answer.join();
}

// The loopback CA and the certificate it signed for 127.0.0.1, localhost
// and example.test; tests run in this folder.
constexpr char kCa[] = "testing/testdata/ca.pem";
constexpr char kCert[] = "testing/testdata/relay.pem";
constexpr char kKey[] = "testing/testdata/relay_key.pem";

TEST(ServiceTest, TlsToTheRelayIsVerifiedAndCarriesTraffic) {
  testing::RelayOptions opts = Relay("tok");
  opts.open_ports = true;
  opts.tls_cert_file = kCert;
  opts.tls_key_file = kKey;
  auto relay = testing::LoopbackRelay::Start(opts);
  ASSERT_TRUE(relay.has_value());
  auto echo = testing::EchoServer::Start();
  ASSERT_TRUE(echo.has_value());
  ProxyConfig p = Tcp("echo", 0);
  p.local_port = (*echo)->Port();
  for (bool mux : {true, false}) {
    ClientSettings s = To(**relay, "tok", mux);
    s.tls = true;
    s.tls_ca_file = kCa;
    auto r = Running::Start(s, {p});
    ASSERT_TRUE(r.WaitPhase("echo", kPhaseRunning)) << mux;
    EXPECT_EQ(RoundTrip(RemotePort(r.svc->State("echo")->remote_addr), "sealed"), "sealed");
    r.svc->GracefulClose(500ms);
    EXPECT_TRUE(r.Result().has_value());
    r.cancel();
  }
  // A relay whose certificate does not chain to the trusted roots is
  // refused before the login.
  ClientSettings untrusted = To(**relay, "tok", true);
  untrusted.tls = true;
  auto r = Running::Start(untrusted, {p});
  auto st = r.Result();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("certificate"), std::string::npos) << st.error().Text();
  EXPECT_EQ((*relay)->Logins(), 2);
  r.cancel();
}

TEST(ServiceTest, HttpsProxyEndsTlsHereWithTheUsersCertificate) {
  testing::RelayOptions opts = Relay("");
  opts.open_ports = true;
  auto relay = testing::LoopbackRelay::Start(opts);
  ASSERT_TRUE(relay.has_value());
  // The echo server sends back each request as the local side received it.
  auto echo = testing::EchoServer::Start();
  ASSERT_TRUE(echo.has_value());
  ProxyConfig web;
  web.name = "web";
  web.kind = ProxyKind::kHttps;
  web.custom_domains = {"example.test"};
  web.plugin_local_addr = "127.0.0.1:" + std::to_string((*echo)->Port());
  web.host_header_rewrite = "inside.local";
  web.crt_path = kCert;
  web.key_path = kKey;
  auto r = Running::Start(To(**relay, "", true), {web});
  ASSERT_TRUE(r.WaitPhase("web", kPhaseRunning));
  EXPECT_EQ(r.svc->State("web")->remote_addr, "example.test");

  auto sock = Dial("127.0.0.1", (*relay)->VhostHttpsPort(), 5s);
  ASSERT_TRUE(sock.has_value());
  // Verified against the CA that signed the user's certificate.
  auto tls = TlsClient(std::move(*sock), "example.test", kCa, 5s);
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  const std::string first = "POST /a HTTP/1.1\r\nHost: example.test\r\nContent-Length: 4\r\n\r\nbody";
  const std::string second = "GET /b HTTP/1.1\r\nhost: example.test\r\n\r\n";
  ASSERT_TRUE((*tls)->WriteAll(first + second));
  const std::string want =
      "POST /a HTTP/1.1\r\nHost: inside.local\r\nContent-Length: 4\r\n\r\nbody"
      "GET /b HTTP/1.1\r\nHost: inside.local\r\n\r\n";
  std::string got(want.size(), '\0');
  ASSERT_TRUE((*tls)->ReadFull(got.data(), got.size()));
  EXPECT_EQ(got, want);
  tls->reset();
  r.svc->GracefulClose(500ms);
  EXPECT_TRUE(r.Result().has_value());
  r.cancel();
}

class Lines final : public LogSink {
 public:
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ServiceTest, LogLinesCarryTimeAndLevel) {
  auto sink = std::make_shared<Lines>();
  SetLogSink(sink, false);
  auto relay = testing::LoopbackRelay::Start(Relay("x"));
  ASSERT_TRUE(relay.has_value());
  auto r = Running::Start(To(**relay, "y", true), {Tcp("a", 7006)});
  ASSERT_FALSE(r.Result().has_value());
  SetLogSink(nullptr, false);
  std::lock_guard<std::mutex> lk(sink->mu);
  ASSERT_FALSE(sink->lines.empty());
  const std::string& line = sink->lines.back();
  // "2006-01-02 15:04:05.000 [W] login to the server failed: ..."
  ASSERT_GT(line.size(), 28u);
  EXPECT_EQ(line.substr(23, 5), " [W] ");
  EXPECT_EQ(line.substr(28, 28), "login to the server failed: ");
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace quillnest::frp
