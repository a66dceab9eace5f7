// The URL authentication hook: each kind of token gives the role and subject
// it must, alone and through a real gateway server on loopback.
#include "pkg/gateway/url_auth.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/app/testing/test_actors.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::gateway {
namespace {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;
using std::chrono::seconds;
using ::testing::HasSubstr;

const auth::Time kT0 = auth::Time::Unix(1'800'000'000, 0);

// A manager whose clock stands still at `t`. The secret and issuer are the same each time, so a
// token issued by one manager can be verified by another set to a later moment.
std::shared_ptr<const auth::Manager> TokensAt(auth::Time t) {
  return std::make_shared<const auth::Manager>(auth::JWTConfig{.Secret = std::string(64, 'k'),
                                                               .Issuer = std::string(auth::kDefaultIssuer),
                                                               .ExpiryTime = auth::kDefaultExpiry,
                                                               .RefreshExpiry = auth::kDefaultRefreshExpiry},
                                               [t] { return t; });
}

// Above 1, so that the tests can use the two earlier generations, 1 and 0, as outdated ones.
constexpr std::int64_t kGeneration = 2;

std::string Access(const std::vector<std::string>& roles, std::int64_t generation = kGeneration,
                   std::string_view user = "u7") {
  // Issued at kT0 whatever moment the test verifies at. If issuing fails, the test is marked
  // failed and the empty string returned, which the hook would read as no token.
  auth::Result<auth::TokenPair> pair = TokensAt(kT0)->Issue(user, "ann", roles, generation);
  EXPECT_TRUE(pair);
  return pair ? pair->AccessToken : "";
}

// u7 active at kGeneration, u8 disabled.
std::shared_ptr<auth::AccountLedger> Accounts() {
  auto ledger = std::make_shared<auth::AccountLedger>();
  // u8 is disabled at generation 1, so a token of generation 1 for it can fail only because the
  // account is inactive.
  ledger->Replace({{"u7", {.generation = kGeneration, .active = true}}, {"u8", {.generation = 1, .active = false}}});
  return ledger;
}

std::string Glass() {
  // Valid for 60 s from kT0; the tests verify it at kT0 + 10 s.
  auth::Result<auth::GlassTokenPair> pair = TokensAt(kT0)->IssueGlass("sess9", "dev1", seconds(60));
  EXPECT_TRUE(pair);
  return pair ? pair->Token : "";
}

TEST(URLAuth, TokensGiveRoleAndSubject) {
  // The app is booted only to supply the host that the hook's signature asks for; the hook does
  // not use it.
  wendrel::app::testing::Booted b{{}};
  std::shared_ptr<gw::AppHost> host = gw::NewAppHost(*b.app);
  gw::URLAuth hook = NewURLAuth(TokensAt(kT0.Add(seconds(10))), Accounts());
  struct Case {
    std::string name;
    gw::QueryValues query;
    gw::CallerIdentity want;
  };
  // The anonymous and glasses rows name no generation, so the default value is expected there. The
  // two rows with "admin" and "viewer" swapped show that the first role decides, not the
  // strongest.
  const Case cases[] = {
      {"no token", {}, {"anonymous", ""}},
      {"empty token", {{"token", {""}}}, {"anonymous", ""}},
      {"glasses", {{"token", {Glass()}}}, {"glass", "sess9"}},
      {"two roles", {{"token", {Access({"admin", "viewer"})}}}, {"admin", "u7", kGeneration}},
      {"admin behind another role", {{"token", {Access({"viewer", "admin"})}}}, {"viewer", "u7", kGeneration}},
      {"no roles", {{"token", {Access({})}}}, {"viewer", "u7", kGeneration}},
  };
  for (const Case& c : cases) {
    zb::Result<gw::CallerIdentity> got = hook(nullptr, c.query, *host);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Expired, forged and garbage tokens refuse the connection, keeping the
  // verifier's reason reachable.
  gw::URLAuth late = NewURLAuth(TokensAt(kT0.Add(std::chrono::hours(3))), Accounts());
  // The token is issued at kT0 and verified three hours later, past its lifetime. The account is
  // still active at the token's generation, so time alone makes it fail.
  zb::Result<gw::CallerIdentity> expired = late(nullptr, {{"token", {Access({"admin"})}}}, *host);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "invalid token: auth: token expired");
  // The hook puts "invalid token" in front of the verifier's error, and this checks that the
  // original can still be recognised behind the prefix.
  EXPECT_TRUE(expired.error().Is(auth::kErrTokenExpired));
  zb::Result<gw::CallerIdentity> junk = hook(nullptr, {{"token", {"not.a.token"}}}, *host);
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error().Text(), HasSubstr("invalid token: auth: invalid token"));
  EXPECT_TRUE(junk.error().Is(auth::kErrInvalidToken));

  // A token its account has outlived reads as expired: issued before a
  // change of the account, of a disabled account, of a removed one.
  for (const std::string& retired : {Access({"admin"}, kGeneration - 1), Access({"admin"}, 0),
                                     Access({"admin"}, 1, "u8"), Access({"admin"}, kGeneration, "u9")}) {
    // Each token is in date and well signed, so the refusal comes from the ledger: generations 1
    // and 0 against u7's 2, the disabled u8 at its own generation, and u9, which the ledger does
    // not hold.
    zb::Result<gw::CallerIdentity> got = hook(nullptr, {{"token", {retired}}}, *host);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid token: auth: token expired");
  }
}

TEST(URLAuth, AnIdentityHoldsWhileItsAccountStaysAsItWas) {
  auto ledger = Accounts();
  // The check shares this ledger, so the Replace calls below reach it without building a new one.
  gw::IdentityCheck check = NewIdentityCheck(ledger);
  EXPECT_TRUE(check({"admin", "u7", kGeneration}));
  EXPECT_TRUE(check({"glass", "sess9"})) << "a glasses link is no account";
  ledger->Replace({{"u7", {.generation = kGeneration + 1, .active = true}}});
  zb::Status changed = check({"admin", "u7", kGeneration});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "invalid token: auth: token expired");
  // With the ledger emptied, even the generation that was current a moment ago no longer holds.
  ledger->Replace({});
  EXPECT_FALSE(check({"admin", "u7", kGeneration + 1}));
}

TEST(URLAuth, GatewayCallsCarryTheTokensIdentity) {
  wendrel::app::testing::Booted b{{}};
  auto server = gw::Server::New(gw::NewAppHost(*b.app));
  auto ledger = Accounts();
  server->WithURLAuth(NewURLAuth(TokensAt(kT0.Add(seconds(10))), ledger));
  // Port 0 lets the system pick a free port. The real one is read from Addr() further down, after
  // the server has reported that it is ready.
  server->SetAddr("127.0.0.1:0");
  auto [ctx, cancel] = wendrel::concurrency::WithCancel(nullptr);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return server->Run(ctx); });
  ASSERT_TRUE(server->ReadyChan().WaitFor(seconds(10)));
  ASSERT_TRUE(b.app->Spawn(gw::testing::Callee("t"), "t"));
  const int port = gw::testing::PortOf(server->Addr());

  // The role "user" has no special handling in the hook and must arrive at the called actor as it
  // stands in the token.
  auto who = gw::testing::Request(port, "POST", "/api/t.who?token=" + Access({"user"}), {});
  EXPECT_EQ(who.status, 200) << who.body;
  EXPECT_THAT(who.body, HasSubstr(R"("role":"user","subject":"u7")"));
  auto glass = gw::testing::Request(port, "POST", "/api/t.who?token=" + Glass(), {});
  EXPECT_EQ(glass.status, 200) << glass.body;
  EXPECT_THAT(glass.body, HasSubstr(R"("role":"glass","subject":"sess9")"));
  // One extra character at the end spoils an otherwise valid admin token.
  auto forged = gw::testing::Request(port, "POST", "/api/t.who?token=" + Access({"admin"}) + "x", {});
  EXPECT_EQ(forged.status, 401);
  // The account changes: the same token is refused on the very next call.
  ledger->Replace({{"u7", {.generation = kGeneration + 1, .active = true}}});
  // Issued at generation 2 while the ledger now holds u7 at 3. The running server was given the
  // same ledger object, so it sees the change without a restart.
  auto retired = gw::testing::Request(port, "POST", "/api/t.who?token=" + Access({"user"}), {});
  EXPECT_EQ(retired.status, 401) << retired.body;
  EXPECT_THAT(retired.body, HasSubstr("token expired"));
  // Cancelling comes first: Run was given this context and is meant to return when it ends, and
  // the wait below lasts until then.
  cancel();
  run.wait();
}

}  // namespace
}  // namespace quillnest::gateway
