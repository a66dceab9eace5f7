/*
 * Drives the session rules with hand-made times, so no test has to sleep to see a time limit pass.
 * Most tests build their own Sessions, change it through Claim, Check or Import, and read the
 * outcome from the returned value, ActiveIdentity, NextDeadline or Snapshot. The order of calls
 * matters: a claim made while the session is online keeps its generation, while one made after
 * Check has reported it offline gets the next.
 */
#include "pkg/actor/glassinteract/session/session.h"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace quillnest::glassinteract::session {
namespace {

using namespace std::chrono_literals;
using zarvo::base::Time;

// The Snapshot test depends on this exact second, because it compares the formatted form
// 2023-11-14T22:13:20Z.
const Time kT0 = Time::Unix(1'700'000'000);

TEST(SessionTest, AClaimOfTheOnlineSessionReconnectsWithTheSameGeneration) {
  Sessions s;
  ClaimResult first = s.Claim(kT0, "gs_a", "dev1", {});
  EXPECT_TRUE(first.Fresh);
  EXPECT_EQ(first.Current.Generation, 1u);
  ClaimResult again = s.Claim(kT0.Add(10s), "gs_a", "dev2", {{"camera", "", {}}});
  EXPECT_TRUE(again.Reconnected);
  EXPECT_FALSE(again.Fresh);
  EXPECT_EQ(again.Current.Generation, 1u);
  EXPECT_EQ(again.Current.DeviceID, "dev2");  // the claim's device id wins
  // The reconnect restarts the 30 s grace: the claim came at 10 s, so the deadline is 40 s and no
  // longer 30 s.
  EXPECT_EQ(s.NextDeadline(), kT0.Add(40s));
}

TEST(SessionTest, TheGraceRunsOutAt30sAndTheNextClaimStartsANewGeneration) {
  Sessions s;
  (void)s.Claim(kT0, "gs_a", "dev", {});
  // The limit is inclusive: 29 s is still online, and exactly 30 s is already offline.
  EXPECT_FALSE(s.Check(kT0.Add(29s)));
  std::optional<SessionDurable> off = s.Check(kT0.Add(30s));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Status, "offline");
  EXPECT_EQ(off->Generation, 1u);
  EXPECT_FALSE(s.NextDeadline());
  EXPECT_FALSE(s.Check(kT0.Add(60s)));  // only once
  ClaimResult back = s.Claim(kT0.Add(61s), "gs_a", "dev", {});
  EXPECT_TRUE(back.Fresh);
  EXPECT_FALSE(back.Reconnected);
  EXPECT_EQ(back.Current.Generation, 2u);
}

TEST(SessionTest, ANewIdReplacesTheActiveOneWhichStaysRefusedFor300s) {
  Sessions s;
  (void)s.Claim(kT0, "gs_a", "dev", {});
  ClaimResult b = s.Claim(kT0.Add(1s), "gs_b", "dev", {});
  EXPECT_TRUE(b.Fresh);
  EXPECT_TRUE(b.Replaced);
  ASSERT_TRUE(b.Previous);
  EXPECT_EQ(b.Previous->SessionID, "gs_a");
  EXPECT_EQ(b.Previous->Status, "replaced");
  EXPECT_EQ(b.Current.Generation, 2u);
  // gs_a was replaced at 1 s, so at 200 s only 199 s of its refusal have passed. The refused claim
  // must also leave gs_b active.
  ClaimResult refused = s.Claim(kT0.Add(200s), "gs_a", "dev", {});
  EXPECT_EQ(refused.Rejected, "session was replaced; re-bootstrap to start a new session");
  EXPECT_EQ(s.ActiveIdentity().SessionID, "gs_b");
  // 302 s is 301 s after the replacement, just past the refusal. No Check has run since gs_b's
  // claim, so gs_b is still there to be replaced and the counter goes from 2 to 3.
  ClaimResult later = s.Claim(kT0.Add(302s), "gs_a", "dev", {});
  EXPECT_TRUE(later.Replaced);
  EXPECT_EQ(later.Current.Generation, 3u);
}

TEST(SessionTest, OnlyAnOnlineStoredSessionIsRestoredAndTheCounterAlwaysIs) {
  SessionDurable stored;
  stored.SessionID = "gs_a";
  stored.DeviceID = "dev";
  stored.Generation = 7;
  stored.LastSeen = kT0;
  const Time load = kT0.Add(3600s);
  for (std::string_view status : {kStatusOnline, kStatusOffline}) {
    stored.Status = std::string(status);
    Sessions s;
    s.Import(load, {stored, 7, {{"gs_old", kT0}}});
    const Identity id = s.ActiveIdentity();
    if (status == kStatusOnline) {
      EXPECT_EQ(id.SessionID, "gs_a");
      EXPECT_EQ(id.Generation, 7u);
      EXPECT_TRUE(id.Online);
      // The grace counts from the load, not from LastSeen, which lies an hour earlier and would
      // have run out long ago.
      EXPECT_EQ(s.NextDeadline(), load.Add(30s));
    } else {
      EXPECT_TRUE(id.SessionID.empty());
    }
    // Both statuses give 8, the stored counter 7 plus one, so a generation is not reused after a
    // restart even when no session was restored.
    EXPECT_EQ(s.Claim(load, "gs_new", "dev", {}).Current.Generation, 8u);
  }
}

TEST(SessionTest, WithoutASessionTheStateIsEmpty) {
  Sessions s;
  auto [active, st] = s.Snapshot();
  EXPECT_FALSE(active);
  EXPECT_TRUE(st.SessionID.empty());
  EXPECT_EQ(st.Generation, 0);
  EXPECT_FALSE(st.Online);
  (void)s.Claim(kT0, "gs_a", "dev", {});
  auto [now_active, now] = s.Snapshot();
  EXPECT_TRUE(now_active);
  EXPECT_EQ(now.LastSeen, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(now.LastFrame.has_value());
}

TEST(SessionTest, ChecksNameWhatDoesNotMatch) {
  Sessions s;
  EXPECT_EQ(s.AuthorizeTarget("", 0).error().Text(), "no active online glass session");
  (void)s.Claim(kT0, "gs_a", "dev", {});
  (void)s.Check(kT0.Add(30s));
  (void)s.Claim(kT0.Add(31s), "gs_a", "dev", {});  // generation 2
  const Identity active = s.ActiveIdentity();
  // Each of the first three rows breaks one condition and names its error; the last row matches
  // everything and expects no error.
  const struct {
    std::string role, subject, session;
    std::uint64_t gen;
    std::string want;
  } frames[] = {
      {"admin", "gs_a", "gs_a", 2, "requires a glass-authenticated /ws session (role=glass)"},
      {"glass", "gs_b", "gs_a", 2, "token subject does not match session id"},
      {"glass", "gs_a", "gs_a", 1, "stale frame: active session/generation mismatch (session=gs_a gen=2)"},
      {"glass", "gs_a", "gs_a", 2, ""},
  };
  for (const auto& f : frames) {
    zarvo::base::Status st = AuthorizeGlassFrame(f.role, f.subject, active, f.session, f.gen);
    EXPECT_EQ(st ? std::string() : st.error().Text(), f.want);
  }
  ASSERT_TRUE(s.AuthorizeTarget("", 0));
  // An empty session id with generation 0 stands for whatever session is active, so the answer
  // carries its real generation.
  EXPECT_EQ(s.AuthorizeTarget("", 0)->Generation, 2u);
  EXPECT_EQ(s.AuthorizeTarget("gs_b", 0).error().Text(), R"(session "gs_b" does not match active session "gs_a")");
  EXPECT_EQ(s.AuthorizeTarget("gs_a", 1).error().Text(), "generation 1 does not match active generation 2");
}

TEST(SessionTest, SessionIdsAreGsAnd16HexDigits) {
  const std::string a = NewSessionID();
  EXPECT_TRUE(std::regex_match(a, std::regex("gs_[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, NewSessionID());
}

}  // namespace
}  // namespace quillnest::glassinteract::session
