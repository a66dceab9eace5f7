// The relay probe against the loopback relay in its modes, and the address
// splitter.
#include "pkg/actor/frpinstance/detect/detect.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/frp/socket.h"
#include "pkg/frp/testing/relay.h"

namespace quillnest::frpinstance::detect {
namespace {

namespace zb = zarvo::base;

frp::testing::RelayOptions Relay(std::string token, bool legacy = false, bool silent = false,
                                 std::string plain_login_error = "") {
  frp::testing::RelayOptions o;
  o.token = std::move(token);
  o.legacy = legacy;
  o.silent = silent;
  o.plain_login_error = std::move(plain_login_error);
  return o;
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string addr;
    std::string host;
    int port;
    std::string err;  // empty: succeeds
  };
  const Case cases[] = {
      {"relay.example:7000", "relay.example", 7000, ""},
      {"[::1]:7000", "::1", 7000, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"h:99999", "h", 99999, ""},
      {":7000", "", 7000, ""},
      {"relay.example", "", 0, "address relay.example: missing port in address"},
      {"::1:7000", "", 0, "address ::1:7000: too many colons in address"},
      {"[::1:7000", "", 0, "address [::1:7000: missing ']' in address"},
      {"h:abc", "", 0, "invalid port \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"h:", "", 0, "invalid port \"\": strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.addr);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.addr << ": " << got.error().Text();
      EXPECT_EQ(got->first, c.host) << c.addr;
      EXPECT_EQ(got->second, c.port) << c.addr;
    } else {
      ASSERT_FALSE(got.has_value()) << c.addr;
      EXPECT_EQ(got.error().Text(), c.err) << c.addr;
    }
  }
}

TEST(IsVersionMismatchErrorTest, Phrases) {
  const zb::Error shutdown("login to the server failed: Session Shutdown");
  const zb::Error proto("bad PROTOCOL header");
  const zb::Error mismatch("version mismatch");
  const zb::Error token("token in login doesn't match token from configuration");
  EXPECT_FALSE(IsVersionMismatchError(nullptr));
  EXPECT_TRUE(IsVersionMismatchError(&shutdown));
  EXPECT_TRUE(IsVersionMismatchError(&proto));
  EXPECT_TRUE(IsVersionMismatchError(&mismatch));
  EXPECT_FALSE(IsVersionMismatchError(&token));
}

TEST(DetectTest, AddressWithoutPortFailsWithoutNetwork) {
  auto got = DetectServerCompatibility("relay.invalid", "", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid serverAddr: address relay.invalid: missing port in address");
}

TEST(DetectTest, ClosedPortIsUnreachable) {
  // A port that was just free: listen, note it, close.
  int port = 0;
  {
    auto l = frp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    port = (*l)->Port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto got = DetectServerCompatibility(addr, "", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("server \"" + addr + "\" unreachable: dial tcp " + addr, 0), 0u)
      << got.error().Text();
}

TEST(DetectTest, ClassifiesRelays) {
  struct Case {
    const char* name;
    frp::testing::RelayOptions relay;
    std::string token;
    bool legacy;
    int mux_sessions;  // trials the relay saw multiplexed
    int logins;        // logins it accepted
  };
  const Case cases[] = {
      {"current", Relay("t"), "t", false, 1, 1},
      {"legacy", Relay("t", true), "t", true, 1, 1},
      {"legacy whose plain login fails otherwise", Relay("t", true, false, "quota"), "t", true, 1, 0},
      {"silent counts as current", Relay("t", false, true), "t", false, 1, 0},
  };
  for (const auto& c : cases) {
    auto relay = frp::testing::LoopbackRelay::Start(c.relay);
    ASSERT_TRUE(relay.has_value());
    auto got = DetectServerCompatibility((*relay)->Addr(), c.token, false);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.legacy) << c.name;
    EXPECT_EQ((*relay)->MuxSessions(), c.mux_sessions) << c.name;
    EXPECT_EQ((*relay)->Logins(), c.logins) << c.name;
  }
}

TEST(DetectTest, RefusedTokenEndsAfterTheFirstTrial) {
  auto relay = frp::testing::LoopbackRelay::Start(Relay("right"));
  ASSERT_TRUE(relay.has_value());
  auto got = DetectServerCompatibility((*relay)->Addr(), "wrong", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "login to the server failed: token in login doesn't match token from configuration. With loginFailExit "
            "enabled, no additional retries will be attempted");
  EXPECT_EQ((*relay)->MuxSessions(), 1);
  EXPECT_EQ((*relay)->Logins(), 0);
}

TEST(DetectTest, TwoProtocolFailuresAreIncompatible) {
  auto relay = frp::testing::LoopbackRelay::Start(Relay("", true, false, "protocol version mismatch"));
  ASSERT_TRUE(relay.has_value());
  auto got = DetectServerCompatibility((*relay)->Addr(), "", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind(
                "server incompatible with frpc v0.67.0: login to the server failed: protocol version mismatch. ", 0),
            0u)
      << got.error().Text();
}

}  // namespace
}  // namespace quillnest::frpinstance::detect
