/*
 * Exercises PoolConfig through its public calls: which of two applies wins by revision, when the
 * strategy object survives, and how self-references and learned marks shape the unit list. The two
 * helpers build small configurations whose names and models tell them apart. Every apply is handed
 * a newly made strategy, so comparing pointers shows whether the old one was kept.
 */
#include "pkg/actor/aiaggregator/core/pool_config.h"

#include <gtest/gtest.h>

namespace quillnest::aiaggregator {
namespace {

domain::ManualCallableUnit ConfigEntry(std::string provider, std::string model) {
  return domain::ManualCallableUnit{
      .Model = std::move(model), .Endpoint = "http://e", .ProviderName = std::move(provider), .Protocol = "openai"};
}

domain::AIManagerAggregatorResolveResp Revision(std::int64_t revision, std::string model) {
  // Initialisers run in order, so Name copies model before Units moves it away.
  return {.ID = "pool1", .Name = model, .Units = {ConfigEntry("p", std::move(model))}, .Revision = revision};
}

TEST(PoolConfigTest, AnOlderApplyIsDroppedWhicheverComesLast) {
  struct Case {
    std::int64_t first, second;
    bool second_applied;
    std::string name;
  };
  // In the second case revision 4 is below 7, so Apply returns none and m7 stays.
  const Case cases[] = {
      {4, 7, true, "m7"},
      {7, 4, false, "m7"},
      {7, 7, true, "m7"},
  };
  for (const Case& c : cases) {
    PoolConfig config;
    config.SetSelfID("self");
    ASSERT_TRUE(config.Apply(Revision(c.first, "m" + std::to_string(c.first)), NewStrategy("")));
    EXPECT_EQ(config.Apply(Revision(c.second, "m" + std::to_string(c.second)), NewStrategy("")).has_value(),
              c.second_applied)
        << c.first << " then " << c.second;
    EXPECT_EQ(config.Name(), c.name) << c.first << " then " << c.second;
    ASSERT_EQ(config.Units().size(), 1u);
    EXPECT_EQ(config.Units()[0].Model, c.name);
  }
}

TEST(PoolConfigTest, KeepsTheStrategyWhileNameAndUnitIDsStay) {
  PoolConfig config;
  const domain::AIManagerAggregatorResolveResp base{.ID = "pool1", .Units = {ConfigEntry("p", "a")}};
  ASSERT_TRUE(config.Apply(base, NewStrategy("")));
  const StrategyPtr first = config.Strategy();

  domain::AIManagerAggregatorResolveResp same = base;
  // Only the endpoint differs. Apply compares the strategy name and the unit ids, so the first
  // pointer has to remain.
  same.Units[0].Endpoint = "http://other";
  ASSERT_TRUE(config.Apply(same, NewStrategy("")));
  EXPECT_EQ(config.Strategy(), first);

  domain::AIManagerAggregatorResolveResp other = base;
  other.Units.push_back(ConfigEntry("p", "b"));
  ASSERT_TRUE(config.Apply(other, NewStrategy("")));
  EXPECT_NE(config.Strategy(), first);
}

TEST(PoolConfigTest, LeavesItselfOutAndKeepsWhatItLearned) {
  PoolConfig config;
  config.SetSelfID("self");
  EXPECT_EQ(config.HealthKey(), "self");
  EXPECT_FALSE(config.Present());
  // Marked while no unit is held, so the mark can reach the unit only when Apply builds it.
  config.MarkReasoning("p::a");
  // The second entry names the configuration's id and the third the health key from before the
  // apply, still "self"; only p's unit is left.
  const domain::AIManagerAggregatorResolveResp c{
      .ID = "pool1",
      .Units = {ConfigEntry("p", "a"), domain::ManualCallableUnit{.AggregatorID = "pool1"},
                domain::ManualCallableUnit{.AggregatorID = "self"}}};
  const std::optional<std::string> key = config.Apply(c, NewStrategy(""));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "pool1");
  EXPECT_TRUE(config.Present());
  ASSERT_EQ(config.Units().size(), 1u);
  EXPECT_TRUE(config.Units()[0].IsReasoning);
}

}  // namespace
}  // namespace quillnest::aiaggregator
