/*
 * Checks the loopback decision and what is built on it: the TLS choice, the client key, the key
 * namespace and the refusal of clear-text credentials. All of it is computed from strings, so no
 * test opens a connection.
 */
#include "pkg/persist/net.h"

#include <gtest/gtest.h>

#include <tuple>

namespace quillnest::persist {
namespace {

TEST(IsLoopbackEndpoint, ReadsTheHostOfEveryEndpointForm) {
  // The cases cover letter case, blanks around the host, user information, paths and an IPv4
  // address in IPv6 form. An unclear text such as "::1" must come out false, which keeps TLS on.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:6379", true},
      {"localhost", true},
      {"LOCALHOST:2379", true},
      {"[::1]:5432", true},
      {"http://user:pw@localhost:8080/dav/", true},
      {"127.8.9.10", true},
      {"[::ffff:127.0.0.1]:80", true},
      {" localhost :1", true},
      {"db.example.com:3306", false},
      {"10.0.0.5:6379", false},
      {"https://example.com", false},
      {"::1", false},  // no brackets, no port: only the text before the first colon counts
      {"", false},
  };
  for (const auto& [endpoint, want] : cases) EXPECT_EQ(IsLoopbackEndpoint(endpoint), want) << endpoint;
}

TEST(TLSConfigFor, SkipsTLSOnlyForTunnelsAndLoopback) {
  EXPECT_FALSE(TLSConfigFor(PersistConfig{.Endpoint = "127.0.0.1:6379"}));
  // The same remote host as below; the tunnel alone turns TLS off.
  EXPECT_FALSE(TLSConfigFor(PersistConfig{.Endpoint = "db.example.com:6379", .TunnelRef = "host1"}));
  auto tls = TLSConfigFor(PersistConfig{.Endpoint = "db.example.com:6379"});
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->min_version, "1.2");
  EXPECT_TRUE(tls->verify_peer);
}

TEST(NetHandleKey, JoinsTheConnectionIdentity) {
  PersistConfig c{.Endpoint = "  redis.local:6379 "};
  EXPECT_EQ(NetHandleKey("u", true, c), "redis.local:6379|tls=1|cred=u|tun=");
  c.TunnelRef = "h2";
  // The length is given because the credential holds a NUL, which would cut the literal after
  // "cred=u", at 29 of its 38 characters. The key must keep the bytes on both sides of it.
  EXPECT_EQ(NetHandleKey(std::string("u\0p", 3), false, c), std::string("redis.local:6379|tls=0|cred=u\0p|tun=h2", 38));
}

TEST(BackendNamespace, KeepsDatabaseAndPrefixApart) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "user", "user"},
      {"db0", "", "db0"},
      {"db0", "user", "db0/user"},
      {"", "", ""},
  };
  for (const auto& [db, prefix, want] : cases) {
    EXPECT_EQ(BackendNamespace(PersistConfig{.Prefix = prefix, .Database = db}), want) << db << "|" << prefix;
  }
}

TEST(CheckCredentialTransport, RefusesOnlyClearTextCredentialsToOtherHosts) {
  // Each of the three accepted calls has a different reason to pass: no credential, TLS, or a
  // loopback address. The refused one below has none of them.
  EXPECT_TRUE(CheckCredentialTransport("redis", "10.1.2.3:6379", false, false));
  EXPECT_TRUE(CheckCredentialTransport("redis", "10.1.2.3:6379", true, true));
  EXPECT_TRUE(CheckCredentialTransport("redis", "127.0.0.1:40001", false, true));
  auto st = CheckCredentialTransport("etcd", "10.1.2.3:2379", false, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            R"(persist: etcd refuses to send credentials without TLS to non-loopback host "10.1.2.3:2379")");
}

}  // namespace
}  // namespace quillnest::persist
