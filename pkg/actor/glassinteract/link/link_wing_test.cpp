// The link wing's calls through the glasses link in a real container: the
// claim that makes the session live or reconnects it, who may claim, the
// connection check's grace, the stored session at a start, and the
// bootstrap that hands out a session id and a glasses token.
#include "pkg/actor/glassinteract/testing/glass_fixture.h"

#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/auth/jwt.h"

namespace quillnest::glassinteract {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;
using testing::As;
using testing::GlassInteractTest;
using testing::Harness;

TEST_F(GlassInteractTest, AClaimGoesOnlineThenReconnectsWithTheSameGeneration) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventOnline);
  h.Subscribe(kEventReconnected);
  auto [first, err] = h.Claim("gs_a", "dev1");
  ASSERT_EQ(err, "");
  EXPECT_EQ(first.Generation, 1);
  EXPECT_TRUE(first.Online);
  EXPECT_TRUE(first.LastFrame.has_value());
  clock_->Advance(20s);
  auto [again, err2] = h.Claim("gs_a", "dev2");
  ASSERT_EQ(err2, "");
  EXPECT_TRUE(again.Reconnected);
  EXPECT_EQ(again.Generation, 1);
  EXPECT_EQ(again.DeviceID, "dev2");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventReconnected).size() == 1; }));
  const auto ev = As<domain::GlassLifecycleEvent>(h.seen().Of(kEventReconnected)[0].Payload);
  EXPECT_EQ(ev.Kind, "reconnected");
  EXPECT_EQ(ev.Generation, 1);
  EXPECT_EQ(ev.Timestamp, "2027-01-15T08:00:20Z");
  EXPECT_EQ(h.seen().Of(kEventOnline).size(), 1u);
  const domain::GlassGetStateResp st = h.State();
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.Session->DeviceID, "dev2");
}

TEST_F(GlassInteractTest, AClaimNeedsTheGlassRoleAndItsOwnSessionAsSubject) {
  Harness h(dir_.path(), clock_);
  domain::GlassSessionClaimReq req;
  req.SessionID = "gs_a";
  const struct {
    std::string role, subject, want;
  } cases[] = {
      {"admin", "gs_a", "glass_interact.session_claim: requires a glass-authenticated /ws session (role=glass)"},
      {"glass", "gs_b", "glass_interact.session_claim: token subject does not match session id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((h.Call<domain::GlassSessionClaimResp>(kCallSessionClaim, req, c.role, c.subject).second), c.want);
  }
  EXPECT_FALSE(h.State().Active);
}

TEST_F(GlassInteractTest, AnUnclaimedSessionGoesOffline30sLater) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventOffline);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  clock_->Advance(29s);
  EXPECT_TRUE(h.State().Session->Online);
  clock_->Advance(1s);
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventOffline).size() == 1; }));
  const auto ev = As<domain::GlassLifecycleEvent>(h.seen().Of(kEventOffline)[0].Payload);
  EXPECT_EQ(ev.Reason, "reconnect grace elapsed");
  EXPECT_EQ(ev.Generation, 1);
  EXPECT_FALSE(h.State().Session->Online);
  EXPECT_EQ(h.Claim("gs_a").first.Generation, 2);
}

TEST_F(GlassInteractTest, AStoredOnlineSessionIsActiveAgainAndGoesOfflineUnlessClaimed) {
  WriteDoc(StoredSession("online", 5));
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventOffline);
  domain::GlassGetStateResp st = h.State();
  EXPECT_TRUE(st.Active);
  EXPECT_TRUE(st.Session->Online);
  EXPECT_EQ(st.Session->Generation, 5);
  EXPECT_EQ(st.Session->LastSeen, "2027-01-15T08:00:00Z");  // the moment of loading
  clock_->Advance(30s);
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventOffline).size() == 1; }));
  EXPECT_FALSE(h.State().Session->Online);
}

TEST_F(GlassInteractTest, AStoredOfflineSessionIsDroppedButItsCounterContinues) {
  WriteDoc(StoredSession("offline", 9));
  Harness h(dir_.path(), clock_);
  EXPECT_FALSE(h.State().Active);
  EXPECT_EQ(h.Claim("gs_new").first.Generation, 10);
  const std::string doc = ReadDoc();
  EXPECT_NE(doc.find(R"("Counter":4)"), std::string::npos) << doc;  // the stored inbox is kept
}

domain::GlassBootstrapReq Boot(std::string key, std::string user = "", std::string password = "",
                               std::string device = "") {
  domain::GlassBootstrapReq req;
  req.Key = std::move(key);
  req.Username = std::move(user);
  req.Password = std::move(password);
  req.DeviceID = std::move(device);
  return req;
}

TEST_F(GlassInteractTest, TheRightKeyGivesASessionIdAndA300sGlassesToken) {
  Harness h(dir_.path(), clock_, "k3y");
  auto [resp, err] = h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("k3y"), "anonymous");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(std::regex_match(resp.SessionID, std::regex("gs_[0-9a-f]{16}"))) << resp.SessionID;
  EXPECT_EQ(resp.DeviceID, "unknown");
  EXPECT_EQ(resp.Kind, "glass");
  EXPECT_EQ(resp.Scope, "glass");
  EXPECT_EQ(resp.ExpiresAt, "2027-01-15T08:05:00Z");
  zb::Result<auth::GlassClaims> claims = h.jwt().VerifyGlass(resp.Token);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->SessionID, resp.SessionID);
  EXPECT_EQ(claims->Registered.Subject, resp.SessionID);
  EXPECT_EQ(claims->DeviceID, "unknown");
  clock_->Advance(301s);
  EXPECT_FALSE(h.jwt().VerifyGlass(resp.Token));  // past its 300 s
}

TEST_F(GlassInteractTest, CredentialsAreDecidedByTheAdministratorCheckAndTheKeyOtherwise) {
  const struct {
    std::string configured;
    domain::GlassBootstrapReq req;
    std::string want;  // the error, or "" for success
  } cases[] = {
      {"k3y", Boot("wrong"), "glass_interact.bootstrap: invalid key"},
      {"k3y", Boot(""), "glass_interact.bootstrap: invalid key"},
      {"k3y", Boot("k3", "", ""), "glass_interact.bootstrap: invalid key"},
      {"k3y", Boot("wrong", "root", "pw"), ""},  // the key is not looked at
      {"k3y", Boot("k3y", "alice", "pw"), "glass_interact.bootstrap: admin role required"},
      {"", Boot("", "root", "pw"), ""},
      {"", Boot("", "", ""),
       "glass_interact.bootstrap: no credentials provided and no bootstrap key configured (set QUILLNEST_GLASS_KEY "
       "or supply Username/Password)"},
  };
  for (const auto& c : cases) {
    Harness h(dir_.path(), clock_, c.configured);
    EXPECT_EQ((h.Call<domain::GlassBootstrapResp>(kCallBootstrap, c.req, "anonymous").second), c.want)
        << c.req.Key << " " << c.req.Username;
  }
  Harness h(dir_.path(), clock_, "");
  const std::string wrong =
      h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("", "root", "nope"), "anonymous").second;
  EXPECT_TRUE(wrong.starts_with("glass_interact.bootstrap: auth failed: ")) << wrong;
  EXPECT_NE(wrong.find("invalid credentials"), std::string::npos) << wrong;
}

TEST_F(GlassInteractTest, TwoBootstrapsGiveTwoIdsAndLeaveTheActiveSessionAlone) {
  Harness h(dir_.path(), clock_, "k3y");
  ASSERT_EQ(h.Claim("gs_a").second, "");
  const auto a = h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("k3y", "", "", "dev"), "anonymous").first;
  const auto b = h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("k3y", "", "", "dev"), "anonymous").first;
  EXPECT_NE(a.SessionID, b.SessionID);
  EXPECT_EQ(a.DeviceID, "dev");
  const domain::GlassGetStateResp st = h.State();
  EXPECT_EQ(st.Session->SessionID, "gs_a");
  EXPECT_EQ(st.Session->Generation, 1);
}

}  // namespace
}  // namespace quillnest::glassinteract
