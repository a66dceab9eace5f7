// The signed envelope and the session table: what a token must be to pass,
// and how sessions expire, go stale and are revoked.
#include <gtest/gtest.h>

#include <string>

#include "pkg/actor/appmanager/access/sessions.h"
#include "pkg/actor/appmanager/access/token.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::access {
namespace {

namespace zb = zarvo::base;

const std::string kKey(32, 'k');
// Same length as kKey, so a mismatch comes from the key's content alone.
const std::string kOtherKey(32, 'o');

// Success maps to the empty string, so a case that expects an error text fails if the token is
// accepted.
std::string Error(const zb::Result<std::string>& r) { return r ? std::string() : r.error().Text(); }

TEST(SignedTokenTest, RefusesEveryMalformedOrForeignToken) {
  const std::string good = EncodeSignedToken(R"({"a":1})", NewSignedMAC(kKey, R"({"a":1})"));
  const std::size_t dot = good.find('.');
  struct Case {
    std::string name, token, key, error;
  };
  // The payload is 7 bytes long, one more than a multiple of 3, so its padded form really carries
  // "=" signs. substr(dot) keeps the dot and drops the payload, while substr(0, dot + 1) keeps the
  // dot and drops the signature.
  const Case cases[] = {
      {"no key", good, "", "appmanager: signing key not initialized"},
      {"no dot", "abc", kKey, "appmanager: malformed token"},
      {"empty payload", good.substr(dot), kKey, "appmanager: malformed token"},
      {"empty signature", good.substr(0, dot + 1), kKey, "appmanager: malformed token"},
      {"three parts", good + ".x", kKey, "appmanager: decode token signature: illegal base64 data"},
      {"padded", zb::Base64UrlEncode(R"({"a":1})", true) + good.substr(dot), kKey,
       "appmanager: decode token payload: illegal base64 data"},
      {"signed by another key (an earlier run)", good, kOtherKey, "appmanager: invalid token signature"},
      {"payload changed", zb::Base64UrlEncode(R"({"a":2})") + good.substr(dot), kKey,
       "appmanager: invalid token signature"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(DecodeAndVerify(c.token, c.key)), c.error) << c.name;
  EXPECT_EQ(*DecodeAndVerify(good, kKey), R"({"a":1})");
  // A 32-byte MAC is 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(good.size() - dot - 1, 43u);
}

TEST(SignedTokenTest, RouteTokenCarriesItsFourFieldsAndASessionTokenReadsAsNone) {
  zb::Result<std::string> route = IssueRouteToken(kKey, {"src app", "dst", "ping", 1234});
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_EQ(*DecodeAndVerify(*route, kKey), R"({"src":"src app","dst":"dst","fn":"ping","exp":1234})");
  zb::Result<RouteToken> parsed = ParseRouteToken(*route, kKey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->TargetAppID, "dst");
  EXPECT_EQ(parsed->Callable, "ping");
  EXPECT_FALSE(ParseRouteToken(*route, kOtherKey));

  SessionTable t(kKey);
  auto made = t.Create("app", "main", "", "user", 0, 1000);
  ASSERT_TRUE(made);
  // Both kinds of token are signed under the same key here, so verification passes and only the
  // empty target tells them apart.
  zb::Result<RouteToken> as_route = ParseRouteToken(made->second, kKey);
  ASSERT_TRUE(as_route);
  EXPECT_EQ(as_route->TargetAppID, "");
  EXPECT_EQ(as_route->ExpiresAt, 1000 + kSessionTTLSeconds);
  // And a route token presented as a session names no session.
  EXPECT_EQ(t.Resolve(*route, {}, 1235).error().Text(), "appmanager: session token expired");
  // An expiry of 0 is not refused as past at time 1000, so this token gets as far as the table
  // lookup and fails there.
  zb::Result<std::string> lasting = IssueRouteToken(kKey, {"a", "b", "c", 0});
  EXPECT_EQ(t.Resolve(*lasting, {}, 1000).error().Text(), "appmanager: app session not found");
}

TEST(SessionTableTest, SessionLivesADayThroughItsLastSecond) {
  SessionTable t(kKey);
  // The origin is matched by exact letter case: "Builtin" is not "builtin" and ends up as "user".
  auto made = t.Create("app", "main", "agent-1", "Builtin", 7, 1000);
  ASSERT_TRUE(made);
  const Session& s = made->first;
  EXPECT_EQ(s.ExpiresAt, 1000 + 86400);
  EXPECT_EQ(s.Origin, "user");
  EXPECT_EQ(s.Nonce.size(), 32u);
  EXPECT_EQ(s.ID.size(), 36u);
  state::RecordTable records;
  records["app"].Generation = 7;
  // The bound is inclusive: a session issued at 1000 still resolves at 87400 and is refused at
  // 87401.
  EXPECT_TRUE(t.Resolve(made->second, records, s.ExpiresAt));
  EXPECT_EQ(t.Resolve(made->second, records, s.ExpiresAt + 1).error().Text(), "appmanager: session token expired");
  records["app"].Generation = 8;
  // Time 1000 is well within the session's life, so the step from generation 7 to 8 is the sole
  // reason for refusal.
  EXPECT_EQ(t.Resolve(made->second, records, 1000).error().Text(),
            "appmanager: [generation_stale] session generation stale");
  EXPECT_TRUE(t.Resolve(made->second, {}, 1000)) << "an app without a record skips the generation check";
}

TEST(SessionTableTest, RevokesAnExpiredSessionOnceAndSweepsExpiredOnCreate) {
  SessionTable t(kKey);
  auto old = t.Create("app", "main", "", "project", 0, 1000);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->first.Origin, "project");
  EXPECT_EQ(old->first.AgentID, "");
  EXPECT_EQ(DecodeAndVerify(old->second, kKey)->find("agent"), std::string::npos) << "no agent key when empty";
  // Revoke takes no time argument, so expiry plays no part in it; the second call fails because
  // the first removed the session.
  EXPECT_TRUE(t.Revoke(old->second)) << "an expired session can still be revoked";
  EXPECT_EQ(t.Revoke(old->second).error().Text(), "appmanager: app session not found");

  auto a = t.Create("app", "main", "", "", 0, 1000);
  ASSERT_TRUE(a);
  EXPECT_EQ(t.size(), 1u);
  // 87401 is one second past the expiry of `a`, so creating `b` removes `a` first and the count
  // stays at 1.
  auto b = t.Create("app", "main", "", "", 0, 1000 + 86401);
  ASSERT_TRUE(b);
  EXPECT_EQ(t.size(), 1u) << "the expired session was swept";
  t.DropApp("app");
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace quillnest::appmanager::access
