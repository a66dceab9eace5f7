// The workbench published through a relay, end to end: the real program
// with its gateway on loopback, a tunnel instance made through the
// gateway's route, the loopback relay, and a visitor at the relay that
// reaches the gateway (its health route: this test program serves no page
// files), over a tcp port and over an HTTPS virtual host whose TLS ends in
// this program with the user's certificate.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/frp/socket.h"
#include "pkg/frp/testing/relay.h"
#include "pkg/frp/tls.h"
#include "pkg/runtime/testing/booted_runtime.h"

namespace quillnest::runtime {
namespace {

using testing::kAdminPassword;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace gwt = wendrel::gateway::testing;

// The loopback CA and the certificate it signed for example.test.
constexpr char kCa[] = "../frp/testing/testdata/ca.pem";
constexpr char kCert[] = "../frp/testing/testdata/relay.pem";
constexpr char kKey[] = "../frp/testing/testdata/relay_key.pem";

std::string ReadFile(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Everything a visitor reads until the far end closes.
std::string ReadAll(frp::Socket& s) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto got = s.ReadSome(buf, sizeof(buf));
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

class FrpRoadTest : public testing::BootedRuntime {
 protected:
  ~FrpRoadTest() override { ::unsetenv("QUILLNEST_GATEWAY_ADDR"); }

  // The instance's view once `ok` holds for it; the bound only keeps a
  // broken tunnel from hanging the test.
  json::object WaitFor(const std::string& token, const std::string& id, bool (*ok)(const json::object&)) {
    json::object last;
    std::string body;
    for (int i = 0; i < 500; ++i) {
      gwt::RawResponse r = Call("frpmanager.list", "{}", token);
      EXPECT_EQ(r.status, 200) << r.body;
      body = r.body;
      if (r.status != 200) break;
      const json::value parsed = json::parse(r.body);
      for (const json::value& item : parsed.at("Items").as_array()) {
        if (item.at("Config").at("Id").as_string() == id) last = item.as_object();
      }
      if (!last.empty() && ok(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "instance " << id << " never reached the expected state: " << body;
    return last;
  }
  static bool Connected(const json::object& v) {
    const json::value* c = v.at("Status").as_object().if_contains("Connected");
    return c != nullptr && c->as_bool();
  }
};

TEST_F(FrpRoadTest, TheGatewayIsReachedThroughTheRelayByPortAndByHttpsHost) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ::setenv("QUILLNEST_GATEWAY_ADDR", fmt::format("127.0.0.1:{}", port_).c_str(), 1);
  frp::testing::RelayOptions options;
  options.token = "relay-token";
  options.open_ports = true;
  auto relay = frp::testing::LoopbackRelay::Start(options);
  ASSERT_TRUE(relay.has_value());
  const std::string admin = SignIn("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  const int remote = testing::FreePort();
  json::object web{{"Enabled", true}, {"Name", "page"}, {"Mode", "tcp"}, {"RemotePort", remote}};
  json::object req{{"Name", "by-port"},  {"ServerAddr", (*relay)->Addr()}, {"Token", "relay-token"},
                   {"LegacyMode", true}, {"Proxies", json::array{}},       {"WebProxy", web}};
  gwt::RawResponse made = Call("frpmanager.create", json::serialize(req), admin);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(json::parse(made.body).at("Config").at("Id").as_string());
  const json::object view = WaitFor(admin, id, Connected);
  EXPECT_EQ(view.at("Config").as_object().if_contains("Token"), nullptr);

  // The gateway, from the relay's port, for a visitor who names the relay
  // as a browser does: the running instance publishes that name, so the
  // gateway's guard against DNS rebinding admits it, as Host and as Origin.
  const std::string relay_name = fmt::format("127.0.0.1:{}", remote);
  gwt::RawResponse health = gwt::Request(remote, "GET", "/healthz", "Origin: http://" + relay_name + "\r\n", {});
  EXPECT_EQ(health.status, 200) << health.head << health.body;
  // A name nobody published is still refused.
  gwt::RawResponse foreign = gwt::Request(remote, "GET", "/healthz", {}, {}, "rebound.example:80");
  EXPECT_EQ(foreign.status, 403) << foreign.head;

  json::object https{{"Enabled", true},
                     {"Name", "secure-page"},
                     {"Mode", "https"},
                     {"CustomDomains", json::array{"example.test"}},
                     {"CertPem", ReadFile(kCert)},
                     {"KeyPem", ReadFile(kKey)}};
  json::object req2{{"Name", "by-host"},  {"ServerAddr", (*relay)->Addr()}, {"Token", "relay-token"},
                    {"LegacyMode", true}, {"Proxies", json::array{}},       {"WebProxy", https}};
  gwt::RawResponse made2 = Call("frpmanager.create", json::serialize(req2), admin);
  ASSERT_EQ(made2.status, 200) << made2.body;
  const std::string id2(json::parse(made2.body).at("Config").at("Id").as_string());
  const json::object view2 = WaitFor(admin, id2, Connected);
  EXPECT_EQ(view2.at("Config").at("WebProxy").as_object().if_contains("KeyPem"), nullptr);

  // A request for the custom domain is answered under the user's
  // certificate, which the visitor verifies against the CA that signed it.
  auto sock = frp::Dial("127.0.0.1", (*relay)->VhostHttpsPort(), 5s);
  ASSERT_TRUE(sock.has_value());
  auto tls = frp::TlsClient(std::move(*sock), "example.test", kCa, 5s);
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  ASSERT_TRUE((*tls)->WriteAll("GET /healthz HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n"));
  const std::string answer = ReadAll(**tls);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);

  // A stopped instance withdraws what it published. The manager pushes
  // the stop to the instance and answers at once, so the withdrawal is
  // awaited rather than expected with the answer.
  ASSERT_EQ(Call("frpmanager.stop", json::serialize(json::object{{"Id", id2}}), admin).status, 200);
  ASSERT_EQ(Call("frpmanager.stop", json::serialize(json::object{{"Id", id}}), admin).status, 200);
  gwt::RawResponse after;
  for (int i = 0; i < 500; ++i) {
    after = gwt::Request(port_, "GET", "/healthz", {}, {}, "example.test");
    if (after.status == 403) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.status, 403) << after.head;
}

}  // namespace
}  // namespace quillnest::runtime
