#include "pkg/actor/aiaggregator/core/unit_selector.h"

#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/core/pool_config.h"

namespace quillnest::aiaggregator {
namespace {

namespace zb = zarvo::base;

domain::ManualCallableUnit SelectorEntry(std::string provider, std::string model) {
  return domain::ManualCallableUnit{
      .Model = std::move(model), .Endpoint = "http://e", .ProviderName = std::move(provider), .Protocol = "openai"};
}

struct SelectorFixture {
  explicit SelectorFixture(std::string pool_id) {
    config.SetSelfID("self");
    (void)config.Apply({.ID = std::move(pool_id),
                        .Units = {SelectorEntry("selA", "m"), SelectorEntry("selB", "m"),
                                  domain::ManualCallableUnit{.AggregatorID = "self"}}},
                       NewStrategy(""));
  }
  PoolConfig config;
  int resolved = 0;
  UnitSelector selector{config,
                        [this](const domain::ModelUnit& u) -> zb::Result<CallableUnit> {
                          ++resolved;
                          return zb::Fail(NoMatchError(u));
                        },
                        [] { return zb::Time::Now(); }};
};

TEST(UnitSelectorTest, FailsOverPastTriedUnitsAndNeverToItself) {
  SelectorFixture f("pool-sel");
  const zb::Result<CallableUnit> next = f.selector.SelectExcluding({"selA::m"}, SelectRequest{});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->ID, "selB::m");
  EXPECT_FALSE(f.selector.SelectExcluding({"selA::m", "selB::m"}, SelectRequest{}));
}

TEST(UnitSelectorTest, OnlyTheAutomaticPoolAsksForAnOnDemandUnit) {
  struct Case {
    std::string pool;
    int want_resolved;
  };
  const Case cases[] = {{"pool-sel", 0}, {std::string(kSystemPoolKey), 1}};
  for (const Case& c : cases) {
    SelectorFixture f(c.pool);
    SelectRequest req;
    req.Unit = domain::ModelUnit{.Model = "other", .Provider = "elsewhere"};
    EXPECT_FALSE(f.selector.Select(req)) << c.pool;
    EXPECT_EQ(f.resolved, c.want_resolved) << c.pool;
  }
}

}  // namespace
}  // namespace quillnest::aiaggregator
