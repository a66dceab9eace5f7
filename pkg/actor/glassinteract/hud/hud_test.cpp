/*
 * Exercises the status line's state directly, with no actor or clock around it. The tests feed
 * reports through the setters, then check both the returned change flag and what the readers show.
 * The flag matters as much as the values, because publishing depends on it. Each test builds its
 * own Hud, since battery and run outcome depend on earlier reports.
 */
#include "pkg/actor/glassinteract/hud/hud.h"

#include <string>

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::glassinteract::hud {
namespace {

domain::AgentStatusResp Status(std::string state, std::string name = "协调者") {
  domain::AgentStatusResp s;
  s.State = std::move(state);
  s.DisplayName = std::move(name);
  return s;
}

TEST(HudTest, BeforeAnyReportTheHudIsOfflineWithAnEmptyBar) {
  Hud h;
  EXPECT_EQ(h.BatteryBar(), "░░░░░");
  EXPECT_EQ(h.ConnectionGlyph(), "○");
  const domain::GlassHudStatus s = h.Snapshot();
  EXPECT_EQ(s.Connection, "offline");
  EXPECT_EQ(s.BatteryLevel, 0);
  EXPECT_FALSE(s.Charging);
  EXPECT_TRUE(h.SetConnection(kOnline));
  EXPECT_FALSE(h.SetConnection(kOnline));
  EXPECT_EQ(h.ConnectionGlyph(), "●");
}

TEST(HudTest, TheBatteryBarFillsOneCellPerFifthAndMarksCharging) {
  const struct {
    int level;
    bool charging;
    std::string bar;
  } cases[] = {
      {0, false, "░░░░░"},  {1, false, "█░░░░"},  {3, false, "█░░░░"},   {39, false, "█░░░░"},  {40, false, "██░░░"},
      {50, true, "██░░░+"}, {99, false, "████░"}, {100, false, "█████"}, {250, false, "█████"}, {-5, true, "░░░░░"},
  };
  // A fresh Hud per case makes every report the first one, which counts as a change whatever its
  // level.
  for (const auto& c : cases) {
    Hud h;
    EXPECT_TRUE(h.SetBattery(c.level, c.charging, true));
    EXPECT_EQ(h.BatteryBar(), c.bar) << c.level;
  }
}

TEST(HudTest, ARepeatedBatteryReportIsNoChangeButAChargingFlipIs) {
  Hud h;
  EXPECT_FALSE(h.SetBattery(50, false, false));  // never reported: nothing to clear
  EXPECT_TRUE(h.SetBattery(0, false, true));     // the first report always counts
  const std::string json = *zarvo::transport::MarshalJSON(h.Snapshot());
  // A published level of 0 is left out of the JSON, so a reader of the JSON finds no BatteryLevel
  // at all.
  EXPECT_EQ(json.find("BatteryLevel"), std::string::npos) << json;
  EXPECT_FALSE(h.SetBattery(0, false, true));
  EXPECT_TRUE(h.SetBattery(0, true, true));
  // The stored level moves from 0 to -3, so this counts as a change although the snapshot shows 0
  // both times.
  EXPECT_TRUE(h.SetBattery(-3, true, true));
  EXPECT_EQ(h.Snapshot().BatteryLevel, 0);  // a negative level is published as 0
}

TEST(HudTest, TheCoordinatorsOutcomeFollowsTheEndOfEachRun) {
  Hud h;
  EXPECT_TRUE(h.SetAgent(Status("running")));
  EXPECT_TRUE(h.Snapshot().AgentRunning);
  EXPECT_TRUE(h.SetAgent(Status("error")));
  domain::GlassHudStatus s = h.Snapshot();
  EXPECT_FALSE(s.AgentRunning);
  EXPECT_EQ(s.AgentState, "error");
  EXPECT_EQ(s.AgentOutcome, "failed");
  EXPECT_TRUE(h.SetAgent(Status("running")));
  EXPECT_TRUE(h.SetAgent(Status("idle")));
  EXPECT_EQ(h.Snapshot().AgentOutcome, "completed");
  EXPECT_TRUE(h.SetAgent(Status("running")));
  s = h.Snapshot();
  EXPECT_TRUE(s.AgentRunning);
  EXPECT_EQ(s.AgentOutcome, "completed");  // kept while the next run goes on
  EXPECT_FALSE(h.SetAgent(Status("running")));
  // A new display name alone is a change, even while the run state stays the same.
  EXPECT_TRUE(h.SetAgent(Status("running", "另一个名字")));
}

}  // namespace
}  // namespace quillnest::glassinteract::hud
