#include "pkg/actor/glassinteract/monitor/monitor.h"

#include <gtest/gtest.h>

namespace quillnest::glassinteract::monitor {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;

domain::AgentListItem Item(std::string id, std::string state, std::string name = "", std::string kind = "worker") {
  domain::AgentListItem it;
  it.ActorID = std::move(id);
  it.DisplayName = name.empty() ? it.ActorID : std::move(name);
  it.AgentKind = std::move(kind);
  if (!state.empty()) {
    it.Runtime.emplace();
    it.Runtime->State = std::move(state);
  }
  return it;
}

const zb::Time kT0 = zb::Time::Unix(1'800'000'000);

std::vector<std::string> Outcomes(const Monitor& m) {
  std::vector<std::string> out;
  for (const FinishedAgent& f : m.RecentHistory()) out.push_back(f.ActorID + ":" + f.Outcome);
  return out;
}

// Each case feeds successive lists, one a minute, and reads the history.
TEST(MonitorTest, SuccessiveListsGiveTheFinishedAgents) {
  const struct {
    const char* name;
    std::vector<std::vector<domain::AgentListItem>> lists;
    std::vector<std::string> history;  // newest first
  } cases[] = {
      {"running then idle, then running then failed",
       {{Item("a", "running")}, {Item("a", "idle")}, {Item("a", "running")}, {Item("a", "failed")}},
       {"a:failed", "a:completed"}},
      {"completing twice keeps one entry",
       {{Item("a", "running")}, {Item("a", "idle")}, {Item("a", "running")}, {Item("a", "idle")}},
       {"a:completed"}},
      {"a running agent that vanishes failed", {{Item("a", "running")}, {}}, {"a:failed"}},
      {"first seen idle, then gone while idle", {{Item("a", "idle")}, {}}, {}},
      {"no runtime is not running", {{Item("a", "")}, {Item("a", "idle")}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor m;
    zb::Time now = kT0;
    for (const auto& list : c.lists) {
      m.Update(1, true, list, now);
      now = now.Add(1min);
    }
    EXPECT_EQ(Outcomes(m), c.history);
  }
}

TEST(MonitorTest, ARepeatedOutcomeIsRefreshedInItsPlace) {
  Monitor m;
  m.Update(1, true, {Item("a", "running"), Item("b", "running")}, kT0);
  m.Update(2, true, {Item("a", "idle"), Item("b", "running")}, kT0.Add(1min));
  m.Update(3, true, {Item("a", "running"), Item("b", "idle")}, kT0.Add(2min));
  m.Update(4, true, {Item("a", "idle", "renamed"), Item("b", "idle")}, kT0.Add(3min));
  const std::vector<FinishedAgent> h = m.RecentHistory();
  ASSERT_EQ(h.size(), 2u);
  // "a" was recorded first and keeps that place: b is still the newest.
  EXPECT_EQ(h[0].ActorID, "b");
  EXPECT_EQ(h[1].ActorID, "a");
  EXPECT_EQ(h[1].DisplayName, "renamed");
  EXPECT_EQ(h[1].FinishedAt, kT0.Add(3min));
}

TEST(MonitorTest, EntriesOlderThan30MinutesGoAtTheNextUpdateOnly) {
  Monitor m;
  m.Update(1, true, {Item("a", "running")}, kT0);
  m.Update(2, true, {Item("a", "idle")}, kT0);
  EXPECT_EQ(m.RecentHistory().size(), 1u);
  m.Update(3, true, {Item("a", "idle")}, kT0.Add(30min));
  EXPECT_TRUE(m.RecentHistory().empty());
}

TEST(MonitorTest, TheCoordinatorIsNotActiveAndGivesTheIdleState) {
  Monitor m;
  EXPECT_TRUE(m.CoordinatorIdle());
  EXPECT_EQ(m.CoordinatorDisplayName(), "coordinator");
  m.Update(1, true,
           {Item("z", "running", "zed"), Item("c", "running", "Coord", "coordinator"), Item("b", "running", "bee")},
           kT0);
  EXPECT_FALSE(m.CoordinatorIdle());
  EXPECT_EQ(m.CoordinatorDisplayName(), "Coord");
  const std::vector<domain::AgentListItem> active = m.Active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].DisplayName, "bee");
  EXPECT_EQ(active[1].DisplayName, "zed");
}

}  // namespace
}  // namespace quillnest::glassinteract::monitor
