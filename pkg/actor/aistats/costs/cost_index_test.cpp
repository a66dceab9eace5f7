#include "pkg/actor/aistats/costs/cost_index.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::aistats {
namespace {

using domain::AIStatsCostRate;
using persist::testing::TempDir;

AIStatsCostRate Rate(std::string provider, std::string model, double input = 1) {
  AIStatsCostRate r;
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.CostInput = input;
  return r;
}

class CostIndexTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<persist::Persist> Open() {
    store_.reset();  // the key-value backend keeps its folder locked while open
    auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = "aistats"});
    EXPECT_TRUE(s) << s.error().Text();
    store_ = *s;
    return store_;
  }
  // A fresh index over the store, loaded as at a start.
  std::unique_ptr<CostIndex> Restart() {
    auto index = std::make_unique<CostIndex>(Open());
    EXPECT_TRUE(index->Load());
    return index;
  }
  static std::string Keys(const std::vector<AIStatsCostRate>& rates) {
    std::string out;
    for (const auto& r : rates) out += r.Provider + "|" + r.Model + " ";
    return out;
  }
  TempDir dir_;
  std::shared_ptr<persist::Persist> store_;
};

TEST_P(CostIndexTest, VersionsCountUpAcrossRestartsWhateverTheCallerSent) {
  auto index = Restart();
  AIStatsCostRate r = Rate("p", "m");
  r.Version = 41;
  r.UpdatedAt = "2000-01-01T00:00:00Z";
  EXPECT_EQ(*index->Configure(r), 1);
  EXPECT_EQ(*index->Configure(r), 2);
  const AIStatsCostRate got = *index->Get("p", "m");
  EXPECT_EQ(got.Version, 2);
  EXPECT_NE(got.UpdatedAt, r.UpdatedAt);
  EXPECT_TRUE(got.UpdatedAt.ends_with("Z")) << got.UpdatedAt;
  index.reset();
  index = Restart();
  EXPECT_EQ(index->Get("p", "m")->Version, 2);
  EXPECT_EQ(*index->Configure(r), 3);
}

TEST_P(CostIndexTest, ListsByProviderThenModelAndFiltersExactly) {
  auto index = Restart();
  for (const auto& r : {Rate("p10", "a"), Rate("p1", "z"), Rate("p1", "b"), Rate("q/x", "m")}) {
    ASSERT_TRUE(index->Configure(r));
  }
  EXPECT_EQ(Keys(index->List("p1", "")), "p1|b p1|z ");
  EXPECT_EQ(Keys(index->List("", "a")), "p10|a ");
  EXPECT_EQ(Keys(index->List("q/x", "")), "");  // the key splits at its first "/"
  EXPECT_EQ(Keys(index->List("", "")), "p1|b p1|z p10|a q/x|m ");
}

TEST_P(CostIndexTest, RatesThatOnceSharedADocumentBothSurviveARestart) {
  auto index = Restart();
  const std::vector<AIStatsCostRate> rates{Rate("a", "b--c", 1), Rate("a--b", "c", 2), Rate("x", "y/z", 3),
                                           Rate("x", "y_z", 4),  Rate("r", "v\\m", 5), Rate("r", "v/m", 6)};
  for (const auto& r : rates) ASSERT_TRUE(index->Configure(r));
  index.reset();
  index = Restart();
  for (const auto& r : rates) {
    auto got = index->Get(r.Provider, r.Model);
    ASSERT_TRUE(got) << r.Provider << " " << r.Model;
    EXPECT_EQ(got->CostInput, r.CostInput) << r.Provider << " " << r.Model;
  }
  EXPECT_EQ(RateDocumentName("router", "vendor/m1"), "costs/router--vendor%2Fm1");
  EXPECT_EQ(RateDocumentName("a-b", "c_%"), "costs/a%2Db--c%5F%25");
}

TEST_P(CostIndexTest, AnOlderNamedDocumentLoadsAndGoesWithTheNextSaveOfItsRate) {
  {
    auto store = Open();
    AIStatsCostRate old = Rate("router", "vendor/m1", 3);
    old.Version = 7;
    ASSERT_TRUE(store->Save(LegacyRateDocumentName("router", "vendor/m1"), old));
    ASSERT_EQ(LegacyRateDocumentName("router", "vendor/m1"), "costs/router--vendor_m1");
  }
  auto index = Restart();
  ASSERT_TRUE(index->Get("router", "vendor/m1"));
  EXPECT_EQ(index->Get("router", "vendor/m1")->CostInput, 3);
  EXPECT_EQ(*index->Configure(Rate("router", "vendor/m1", 4)), 8);
  auto names = persist::As<persist::Lister>(store_)->List("costs/");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"costs/router--vendor%2Fm1"}));
  index.reset();
  index = Restart();
  EXPECT_EQ(index->Get("router", "vendor/m1")->CostInput, 4);
}

INSTANTIATE_TEST_SUITE_P(Backends, CostIndexTest, ::testing::Values("fs", "leveldb"));

TEST(CostIndex, PricesByTheTierThePromptReaches) {
  TempDir dir;
  auto store = persist::New({.Backend = "fs", .DataDir = dir.path(), .Prefix = "aistats"});
  CostIndex index(*store);
  AIStatsCostRate r = Rate("hub", "org/m", 2);
  r.CostOutput = 8;
  r.Tiers = {{.InputTokensAbove = 100000, .CostInput = 3, .CostOutput = 0, .CostCacheRead = 0, .CostCacheWrite = 0}};
  ASSERT_TRUE(index.Configure(r));
  const struct {
    domain::UsageData usage;
    double input, output, cache_write, total;
  } cases[] = {
      {{.InputTokens = 500000, .OutputTokens = 250000, .CacheCreationInputTokens = 100000}, 1.5, 2, 0.6, 4.1},
      // Exactly at the tier's bound: the base prices.
      {{.InputTokens = 100000}, 0.2, 0, 0, 0.2},
      {{.InputTokens = 100001}, 0.300003, 0, 0, 0.300003},
  };
  for (const auto& c : cases) {
    const llmclient::Cost got = index.CostForUsage("hub", "org/m", c.usage);
    EXPECT_DOUBLE_EQ(got.input, c.input);
    EXPECT_DOUBLE_EQ(got.output, c.output);
    EXPECT_DOUBLE_EQ(got.cache_write, c.cache_write);
    EXPECT_DOUBLE_EQ(got.total, c.total);
  }
  EXPECT_EQ(index.CostForUsage("hub", "other", {.InputTokens = 5}).total, 0);
}

}  // namespace
}  // namespace quillnest::aistats
