// The views of a pool's units and the dispatch activity.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/status/status.h"
#include "pkg/actor/aiaggregator/testing/units.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aiaggregator::status_test {
namespace {

namespace zb = zarvo::base;

using aiaggregator::testing::Unit;

// Runs five configured units and a health table with extra rows through BuildUnitViews once, then
// checks one expected row per view. Views are compared by position, so the input list, the want
// table and the index checks at the end have to change together.
TEST(Status, UnitViewsShowHealthAsItStandsNow) {
  const zb::Time now = zb::Time::Now();
  CallableUnit cooling = Unit("a", "cool");
  CallableUnit ended = Unit("a", "ended");
  CallableUnit off = Unit("a", "off");
  off.Disabled = true;
  CallableUnit fresh = Unit("a", "fresh");
  CallableUnit child;
  child.ID = "agg:c";
  child.AggregatorID = "c";
  HealthTable health;
  health["a::cool"] = {.provider = "a",
                       .model = "cool",
                       .state = "cooling_down",
                       .reason = "rate_limit",
                       .cooldown_until = now.Add(std::chrono::seconds(20)),
                       .consecutive_failures = 2};
  // This cooldown ended a second before now, so the view must read healthy with no reason although
  // the row still says cooling_down. The failure count of 3 stays visible.
  health["a::ended"] = {.provider = "a",
                        .model = "ended",
                        .state = "cooling_down",
                        .reason = "availability",
                        .cooldown_until = now.Add(std::chrono::seconds(-1)),
                        .consecutive_failures = 3};
  health["a::off"] = {
      .provider = "a", .model = "off", .state = "disabled", .reason = "auth", .consecutive_failures = 1};
  // The z rows belong to no configured unit. Of them only z::down may add a view: the cooldown of
  // z::over is past and z::ok is healthy.
  health["z::down"] = {
      .provider = "z", .model = "down", .state = "disabled", .reason = "auth", .consecutive_failures = 4};
  health["z::over"] = {.provider = "z",
                       .model = "over",
                       .state = "cooling_down",
                       .reason = "x",
                       .cooldown_until = now.Add(std::chrono::seconds(-1))};
  health["z::ok"] = {.provider = "z", .model = "ok", .state = "healthy"};
  std::map<std::string, llmclient::AggregatorHealth> pools;
  pools["c"] = {.aggregator_id = "c", .state = "unavailable", .unavailable_until = now.Add(std::chrono::seconds(30))};
  domain::DispatchActivity act;
  act.State = "in_use";
  // The activity callback answers for a::fresh alone, and 77 is the call time, easy to recognise
  // in the on-demand view.
  const auto views = BuildUnitViews(
      {cooling, ended, off, fresh, child}, health, pools, [](const std::string& id) { return id == "c"; },
      [&](const CallableUnit& u) { return u.ID == "a::fresh" ? std::optional(act) : std::nullopt; }, now, 77);
  // Five configured units plus z::down make 6. This has to stop the test on failure, since the
  // loop below indexes want by i and would run past its six rows if more views came back.
  ASSERT_EQ(views.size(), 6u);
  struct Want {
    std::string id, state, reason, recovery;
    bool cooldown;
    int failures;
  };
  const Want want[] = {{"a::cool", "cooling_down", "rate_limit", "cooldown", true, 2},
                       {"a::ended", "healthy", "", "", false, 3},
                       {"a::off", "disabled", "auth", "manual_or_balance_refresh", false, 1},
                       {"a::fresh", "healthy", "", "", false, 0},
                       {"agg:c", "disabled", "availability", "cooldown", true, 0},
                       {"z::down", "disabled", "auth", "manual_or_balance_refresh", false, 4}};
  for (std::size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(views[i].ID, want[i].id);
    EXPECT_EQ(views[i].HealthState, want[i].state);
    EXPECT_EQ(views[i].HealthReason, want[i].reason);
    // The child pool at index 4 gives its reason in HealthReason only; in the other views both
    // fields hold the same text.
    EXPECT_EQ(views[i].CooldownReason, i == 4 ? "" : want[i].reason);
    EXPECT_EQ(views[i].RecoveryMode, want[i].recovery);
    EXPECT_EQ(views[i].CooldownUntil != 0, want[i].cooldown);
    EXPECT_EQ(views[i].ConsecutiveFailures, want[i].failures);
  }
  EXPECT_EQ(views[0].CooldownUntil, now.Add(std::chrono::seconds(20)).UnixSeconds());
  EXPECT_TRUE(views[2].Disabled);
  EXPECT_EQ(views[3].DispatchActivity->State, "in_use");
  EXPECT_EQ(views[4].AggregatorID, "c");
  EXPECT_EQ(views[4].Model, "");
  EXPECT_TRUE(views[5].OnDemand);
  // The on-demand view carries the call time passed in above as its last failure.
  EXPECT_EQ(views[5].LastFailureAt, 77);
  EXPECT_FALSE(views[5].DispatchActivity);
}

TEST(Status, ActivityEntriesAndTheDeepestChildActivity) {
  DispatchActivityTable t;
  domain::SendSessionMessageReq a{.SessionID = "s1", .AgentID = "ag"};
  domain::SendSessionMessageReq b{.SessionID = "s2"};
  t.Set("", "trying", 0, "", a, 1);
  t.Set("u", "trying", 0, "", a, 1);
  // A second Set on the same unit replaces the entry, so session s2 and start time 2 must be what
  // is left of the two calls.
  t.Set("u", "in_use", 0, "", b, 2);
  EXPECT_EQ(t.Snapshot("u")->SessionID, "s2");
  EXPECT_EQ(t.Snapshot("u")->StartedAt, 2);
  t.Clear("");
  t.Clear("u");
  EXPECT_FALSE(t.Snapshot("u"));

  domain::AIAggregatorStatusResp child;
  const auto view = [](std::string state, int depth, std::string session) {
    domain::AICallableUnitView v;
    domain::DispatchActivity d;
    d.State = std::move(state);
    d.Depth = depth;
    d.SessionID = std::move(session);
    v.DispatchActivity = d;
    return v;
  };
  EXPECT_FALSE(DeepestActivity(child));
  // The first view has the greatest depth, 5, but an empty state, so it must be passed over. Views
  // b and c tie at depth 1, and b wins because it comes first.
  child.Units = {view("", 5, "blank"), view("in_use", 0, "a"), view("in_use", 1, "b"), view("trying", 1, "c")};
  EXPECT_EQ(DeepestActivity(child)->SessionID, "b");
}

}  // namespace
}  // namespace quillnest::aiaggregator::status_test
