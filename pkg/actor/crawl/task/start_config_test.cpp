// The start configuration: card, inline configuration and overrides merged
// in that order, with the start defaults and the rate-limit rules.
#include "pkg/actor/crawl/task/start_config.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::crawl {
namespace {

namespace zs = zarvo::schema;

// The card's values differ from the start defaults and from what the tests put inline, so a result
// shows which source won: max_pages is 20 here, 100 by default and 5 inline. The rate limit
// carries its unit, since a card's bare number is refused.
constexpr const char* kCard =
    "---\ntype: crawl\ndata:\n  seeds: [http://a.test/, http://b.test/]\n  max_pages: 20\n  same_domain: true\n"
    "  rate_limit: 2s\n---\nbody\n";

// Config is optional in the request, so it has to be emplaced before its seeds can be set.
domain::BrowserCrawlStartReq Inline(std::vector<std::string> seeds) {
  domain::BrowserCrawlStartReq r;
  r.Config.emplace();
  r.Config->Seeds = std::move(seeds);
  return r;
}

// With seeds alone, the page limit becomes 100 and the mode hidden_window. A MaxDepth of 0 means
// no depth bound, and a RateLimit of 0 means no wait between pages.
TEST(StartConfigTest, OneInlineSeedGetsTheDefaults) {
  auto cfg = ResolveStartConfig(Inline({"http://a.test/"}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->MaxPages, 100);
  EXPECT_EQ(cfg->Mode, "hidden_window");
  EXPECT_EQ(cfg->RateLimit, 0);
  EXPECT_EQ(cfg->MaxDepth, 0);
}

TEST(StartConfigTest, InlineValuesWinOverTheCardAndOverridesWinOverBoth) {
  domain::BrowserCrawlStartReq r;
  r.Card = kCard;
  r.Config.emplace();
  r.Config->MaxPages = 5;
  r.Config->SameDomain = false;  // a zero value never overrides
  auto cfg = ResolveStartConfig(r);
  ASSERT_TRUE(cfg);
  // The inline configuration set no seeds, so the card's two stay.
  EXPECT_EQ(cfg->Seeds, (std::vector<std::string>{"http://a.test/", "http://b.test/"}));
  EXPECT_EQ(cfg->MaxPages, 5);
  EXPECT_TRUE(cfg->SameDomain);
  EXPECT_EQ(cfg->RateLimit, 2);
  // An override counts by its key being present, so false replaces the card's true here, while the
  // inline false above could not.
  r.Overrides["same_domain"] = zs::Any(false);
  r.Overrides["rate_limit"] = zs::Any(3.0);
  cfg = ResolveStartConfig(r);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->SameDomain);
  EXPECT_EQ(cfg->RateLimit, 3);
}

// This card has no seeds either, yet the error names the type.
TEST(StartConfigTest, ACardOfAnotherTypeIsRefused) {
  domain::BrowserCrawlStartReq r;
  r.Card = "---\ntype: note\n---\n";
  auto cfg = ResolveStartConfig(r);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), R"(crawl: card type is "note", expected crawl)");
}

TEST(StartConfigTest, RateLimitsReadAsDurationsAndFractionsRoundUp) {
  // An empty error marks a case that must read. For the others, seconds is not looked at.
  struct Case {
    zs::Any value;
    int seconds;        // when it reads
    std::string error;  // when it does not
  };
  // Part of a second counts as a whole one: 500ms gives 1 and 1.5s gives 2. The number 2.0 is
  // taken as seconds, but the text "2" fails for want of a unit, and "0" is the one text here that
  // may go without.
  const Case cases[] = {
      {zs::Any(std::string("2s")), 2, ""},
      {zs::Any(std::string("500ms")), 1, ""},
      {zs::Any(std::string("1.5s")), 2, ""},
      {zs::Any(std::string("1m")), 60, ""},
      {zs::Any(std::string("0")), 0, ""},
      {zs::Any(2.0), 2, ""},
      {zs::Any(std::string("-1s")), 0, "crawl: rate_limit must be >= 0"},
      {zs::Any(std::string("2")), 0, R"(crawl: invalid rate_limit "2": time: invalid duration "2")"},
      {zs::Any(std::string("soon")), 0, R"(crawl: invalid rate_limit "soon": time: invalid duration "soon")"},
  };
  for (const auto& c : cases) {
    domain::BrowserCrawlStartReq r = Inline({"http://a.test/"});
    r.Overrides["rate_limit"] = c.value;
    auto cfg = ResolveStartConfig(r);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Text();
      EXPECT_EQ(cfg->RateLimit, c.seconds);
    } else {
      // The ASSERT comes first because it leaves the test on failure, so error() is not read from
      // a result that holds a configuration.
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), c.error);
    }
  }
  // A card's bare number has no unit and does not read as a duration.
  domain::BrowserCrawlStartReq card;
  card.Card = "---\ntype: crawl\ndata:\n  seeds: [http://a.test/]\n  rate_limit: 2\n---\n";
  EXPECT_FALSE(ResolveStartConfig(card));
}

// The card nests schema and selectors under extract, and they arrive in the flat fields
// ExtractSchema and ExtractSelectors. Selector values are held as Any, hence the typed Get at the
// end.
TEST(StartConfigTest, ExtractSettingsComeFromTheNestedMap) {
  domain::BrowserCrawlStartReq r;
  r.Card =
      "---\ntype: crawl\ndata:\n  seeds: [http://a.test/]\n  extract:\n    schema: BrowserCrawlPageResult\n"
      "    selectors:\n      title: h2\n---\n";
  auto cfg = ResolveStartConfig(r);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ExtractSchema, "BrowserCrawlPageResult");
  ASSERT_TRUE(cfg->ExtractSelectors.contains("title"));
  EXPECT_EQ(*cfg->ExtractSelectors.at("title").Get<std::string>(), "h2");
}

}  // namespace
}  // namespace quillnest::crawl
