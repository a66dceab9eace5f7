// The configuration check's rules, the gateway port rule and the log lines.
#include "pkg/actor/frpinstance/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "pkg/domain/gen/frp.h"

namespace quillnest::frpinstance::config {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

domain::FrpProxy Proxy(std::string name, int local = 8080, int remote = 7000, std::string kind = "tcp") {
  return domain::FrpProxy{std::move(name), std::move(kind), "", local, remote};
}

domain::FrpInstanceConfig Base() {
  domain::FrpInstanceConfig c;
  c.ID = "inst-1";
  c.ServerAddr = "relay.example:7000";
  c.Proxies = {Proxy("a")};
  return c;
}

domain::FrpWebProxy Web(std::string mode) {
  domain::FrpWebProxy w;
  w.Enabled = true;
  w.Name = "web";
  w.Mode = std::move(mode);
  w.RemotePort = 8443;
  return w;
}

TEST(ValidateConfigTest, Rules) {
  const std::string cert = ReadFile("testdata/cert.pem");
  const std::string key = ReadFile("testdata/key.pem");
  const std::string other_key = ReadFile("testdata/other_key.pem");
  ASSERT_FALSE(cert.empty());
  struct Case {
    const char* name;
    std::function<void(domain::FrpInstanceConfig&)> change;
    std::string err;  // empty: valid
  };
  const Case cases[] = {
      {"base", [](auto&) {}, ""},
      {"empty address", [](auto& c) { c.ServerAddr.clear(); }, "serverAddr is required"},
      {"relay port 0", [](auto& c) { c.ServerAddr = "relay.example:0"; }, ""},
      {"port not a number", [](auto& c) { c.ServerAddr = "relay.example:x"; },
       "invalid serverAddr \"relay.example:x\": invalid port \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"no port", [](auto& c) { c.ServerAddr = "relay.example"; },
       "invalid serverAddr \"relay.example\": address relay.example: missing port in address"},
      {"no proxies", [](auto& c) { c.Proxies.clear(); }, ""},
      {"unnamed proxy", [](auto& c) { c.Proxies[0].Name.clear(); }, "proxies[0].name is required"},
      {"duplicate proxy", [](auto& c) { c.Proxies.push_back(Proxy("a")); }, "duplicate proxy name \"a\""},
      {"bad kind", [](auto& c) { c.Proxies[0].Kind = "TCP"; }, "proxies[0].kind must be tcp or udp, got \"TCP\""},
      {"udp", [](auto& c) { c.Proxies[0].Kind = "udp"; }, ""},
      {"local port 0", [](auto& c) { c.Proxies[0].LocalPort = 0; }, "proxies[0].localPort out of range"},
      {"local port 65536", [](auto& c) { c.Proxies[0].LocalPort = 65536; }, "proxies[0].localPort out of range"},
      {"remote port 65536", [](auto& c) { c.Proxies.push_back(Proxy("b", 1, 65536)); },
       "proxies[1].remotePort out of range"},
      {"ports 1 and 65535", [](auto& c) { c.Proxies[0] = Proxy("a", 1, 65535); }, ""},
      {"disabled web proxy is not checked",
       [](auto& c) {
         c.Proxies.clear();
         c.WebProxy = domain::FrpWebProxy{};
         c.WebProxy->Mode = "ftp";
       },
       ""},
      {"tcp web proxy", [](auto& c) { c.WebProxy = Web(""); }, ""},
      {"unnamed web proxy", [](auto& c) { c.WebProxy = Web("tcp"), c.WebProxy->Name.clear(); },
       "webProxy.name is required when enabled"},
      {"web proxy named like a port proxy, checked first",
       [](auto& c) { c.WebProxy = Web("ftp"), c.WebProxy->Name = "a"; },
       "duplicate proxy name \"a\" (collides with webProxy)"},
      {"tcp web proxy port 65536", [](auto& c) { c.WebProxy = Web("tcp"), c.WebProxy->RemotePort = 65536; },
       "webProxy.remotePort out of range"},
      {"tcp web proxy port 0", [](auto& c) { c.WebProxy = Web("tcp"), c.WebProxy->RemotePort = 0; },
       "webProxy.remotePort out of range"},
      {"unknown mode", [](auto& c) { c.WebProxy = Web("ftp"); },
       "webProxy.mode \"ftp\" unsupported (want tcp or https)"},
      {"https without domains", [](auto& c) { c.WebProxy = Web("https"); },
       "webProxy.customDomains is required for https mode"},
      {"https with an empty domain",
       [](auto& c) {
         c.WebProxy = Web("https"), c.WebProxy->CustomDomains = {"tunnel.test", ""};
       },
       "webProxy.customDomains[1] is empty"},
      {"https without certificate",
       [](auto& c) { c.WebProxy = Web("https"), c.WebProxy->CustomDomains = {"tunnel.test"}; },
       "webProxy.certPem is required for https mode"},
      {"https without key",
       [&](auto& c) {
         c.WebProxy = Web("https"), c.WebProxy->CustomDomains = {"tunnel.test"}, c.WebProxy->CertPem = cert;
       },
       "webProxy.keyPem is required for https mode"},
      {"https with a foreign key",
       [&](auto& c) {
         c.WebProxy = Web("https"), c.WebProxy->CustomDomains = {"tunnel.test"};
         c.WebProxy->CertPem = cert, c.WebProxy->KeyPem = other_key;
       },
       "webProxy cert/key invalid: tls: private key does not match public key"},
      {"https with a key that is no PEM",
       [&](auto& c) {
         c.WebProxy = Web("https"), c.WebProxy->CustomDomains = {"tunnel.test"};
         c.WebProxy->CertPem = cert, c.WebProxy->KeyPem = "not a key";
       },
       "webProxy cert/key invalid: tls: failed to find any PEM data in key input"},
      {"https with its own key",
       [&](auto& c) {
         c.WebProxy = Web("https"), c.WebProxy->CustomDomains = {"tunnel.test"};
         c.WebProxy->CertPem = cert, c.WebProxy->KeyPem = key;
       },
       ""},
  };
  for (const auto& c : cases) {
    domain::FrpInstanceConfig cfg = Base();
    c.change(cfg);
    auto st = ValidateConfig(cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.err) << c.name;
    }
  }
}

TEST(GatewayPortTest, EnvironmentFirstThenSettingThenDefault) {
  struct Case {
    const char* env;
    const char* setting;
    int port;
  };
  const Case cases[] = {
      {":9000", "127.0.0.1:18090", 9000},
      {"gateway.local", "127.0.0.1:18090", 18080},
      {"", "127.0.0.1:18090", 18090},
      {"", "[::1]:18091", 18091},
      {"", "127.0.0.1:", 18080},
      {"", "127.0.0.1:0", 18080},
      {"", "", 18080},
      {"127.0.0.1:x", "127.0.0.1:18090", 18080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GatewayPortFrom(c.env, c.setting), c.port) << c.env << " / " << c.setting;
  }
}

TEST(ParseLogLineTest, Levels) {
  struct Case {
    std::string line;
    LogLevel level;
    std::string message;
  };
  const Case cases[] = {
      {"2026-12-29 10:00:00.000 [W] relay slow\n", LogLevel::kWarn, "relay slow"},
      {"2026-12-29 10:00:00.000 [E] lost\n\n", LogLevel::kError, "lost"},
      {"2026-12-29 10:00:00.000 [I] ok", LogLevel::kInfo, "ok"},
      {"2026-12-29 10:00:00.000 [D] detail", LogLevel::kDebug, "detail"},
      {"2026-12-29 10:00:00.000 [T] trace", LogLevel::kDebug, "trace"},
      {"2026-12-29 10:00:00.000 [X] other", LogLevel::kInfo, "other"},
      {"no level here at all\n", LogLevel::kInfo, "no level here at all"},
      {"] starts with the bracket", LogLevel::kInfo, "] starts with the bracket"},
      {"a message too long before its bracket [W] late", LogLevel::kInfo,
       "a message too long before its bracket [W] late"},
  };
  for (const auto& c : cases) {
    const LogLine got = ParseLogLine(c.line);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.message, c.message) << c.line;
  }
}

}  // namespace
}  // namespace quillnest::frpinstance::config
