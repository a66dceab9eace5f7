// The locale catalogue: name parsing, the default, and registration.
#include "pkg/i18n/i18n.h"

#include <gtest/gtest.h>

namespace quillnest::i18n {
namespace {

// Checks locale parsing, the default and table merging against the one process-wide catalogue,
// whose changes outlast the test that makes them.
TEST(ParseLocale, KnownNamesAndTheDefault) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The rows for zh-TW, zh-hant, fr, en-in and the empty text match no listed form; they expect
  // zh-CN only because that is the default at this point.
  const Case cases[] = {
      {"EN_gb", kEnUS}, {"en", kEnUS},    {"en-CA", kEnUS},   {"zh_CN", kZhCN}, {"ZH-cn", kZhCN}, {"zh-Hans", kZhCN},
      {"zh-SG", kZhCN}, {"zh-TW", kZhCN}, {"zh-hant", kZhCN}, {"fr", kZhCN},    {"en-in", kZhCN}, {"", kZhCN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLocale(c.text), c.want) << c.text;
  // Names outside the two families follow the default.
  SetDefault(kEnUS);
  EXPECT_EQ(ParseLocale("fr"), kEnUS);
  EXPECT_EQ(ParseLocale(""), kEnUS);
  EXPECT_EQ(ParseLocale("zh"), kZhCN);
  // Puts the shared default back, since other tests in the process read the same one.
  SetDefault(kZhCN);
  EXPECT_EQ(Default(), kZhCN);
}

TEST(Catalogue, CoreTextsAndRegistration) {
  ASSERT_TRUE(TableOf(kZhCN));
  EXPECT_EQ(TableOf(kZhCN)->at("common.save"), "保存");
  EXPECT_EQ(TableOf(kEnUS)->at("common.open"), "Open");
  // Must run before the Register of en-US below, which replaces one text and adds one key: 8
  // becomes 9.
  EXPECT_EQ(TableOf(kEnUS)->size(), 8u);

  EXPECT_FALSE(TableOf("fr-FR"));
  Register("fr-FR", {{"common.save", "Enregistrer"}});
  ASSERT_TRUE(TableOf("fr-FR")) << "a third locale gets a table of its own";
  EXPECT_EQ(TableOf("fr-FR")->at("common.save"), "Enregistrer");

  Register(kEnUS, {{"common.save", "Store"}, {"extra.key", "x"}});
  EXPECT_EQ(TableOf(kEnUS)->at("common.save"), "Store") << "a key already there takes the new text";
  EXPECT_EQ(TableOf(kEnUS)->at("common.open"), "Open");
  EXPECT_EQ(TableOf(kEnUS)->size(), 9u);
}

}  // namespace
}  // namespace quillnest::i18n
