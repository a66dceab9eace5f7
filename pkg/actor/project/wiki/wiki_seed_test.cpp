// Seeding a real card store with the built-in cards, and the renderings
// and tag rules it rests on.
#include "pkg/actor/project/wiki/wiki_seed.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::project {
namespace {

using persist::testing::TempDir;

// Runs the seeding on a file-backed store in a temporary directory, fresh for each fixture test,
// and compares the stored text with exact expected strings. The remaining tests need no store:
// they check tag enforcement, the skill description and that each built-in rendering passes the
// card check.
class WikiSeedTest : public ::testing::Test {
 protected:
  // Saves without the card check, so tests can plant whatever text they need. A failed assertion
  // here leaves only this helper, not the test that called it.
  void Put(std::string_view id, std::string text) {
    cards::CardRecord r;
    r.Title = std::string(id);
    r.Raw = std::move(text);
    ASSERT_TRUE(store_.Save(r));
  }
  // A missing card reads as a marker text, so a comparison fails with a clear message instead of
  // reading a failed result.
  std::string Raw(std::string_view id) {
    auto c = store_.Get(id);
    return c ? c->Raw : "<missing>";
  }
  // Has to stand before store_, whose initializer reads its path; it also outlives the store on
  // destruction.
  TempDir dir_;
  cards::FSCardStore store_{dir_.path() + "/wiki"};
};

TEST_F(WikiSeedTest, AnEmptyStoreGetsEveryBuiltinCard) {
  ASSERT_EQ(BuiltinCards().size(), 22u);
  SeedBuiltinCardStore(store_, false);
  auto all = store_.List();
  ASSERT_TRUE(all);
  std::set<std::string> ids;
  for (const auto& c : *all) {
    ids.insert(c.Title);
    EXPECT_EQ(c.Created, "1970-01-01T00:00:00Z") << c.Title;
  }
  EXPECT_EQ(ids.size(), 21u);
  // Checked next to the set of ids, this shows that no card is listed twice. Adding a built-in
  // card changes the counts in this test.
  EXPECT_EQ(all->size(), 21u);
  EXPECT_NE(Raw("__builtin_agent__").find("builtinRole: mount"), std::string::npos);
  EXPECT_EQ(
      Raw("toc"),
      "---\nid: toc\ntags: []\nlist: []\ncreated: \"1970-01-01T00:00:00Z\"\nmodified: "
      "\"1970-01-01T00:00:00Z\"\ndata:\n  visual:\n    accent: slate\n    emphasis: normal\n    icon: list\n---\n\n");
}

TEST_F(WikiSeedTest, AStartUndoesEditsKeepsListsAndTidiesOldCards) {
  SeedBuiltinCardStore(store_, false);
  std::string toc = Raw("toc");
  // The 8 is the length of "list: []".
  toc.replace(toc.find("list: []"), 8, "list: [a, b]");
  // One edit changes both the list and the body, so a single seeding shows that the first is kept
  // and the second undone.
  Put("toc", toc + "my own body\n");
  Put("__builtin_kanban__", "---\nid: __builtin_kanban__\n---\n");
  Put("user", "---\nid: user\ntags: [builtin, notes, __builtin_x]\n---\nbody\n");
  Put("plain", "---\nid: plain\ntags: [notes]\n---\nbody\n");
  const std::string skill_id = BuiltinSkillCards().empty() ? "skill:none" : BuiltinSkillCards().front().Title;
  // This copy carries no protected mark, so its removal has to come from the match on its id.
  Put(skill_id, "---\nid: " + skill_id + "\n---\ncopy\n");
  Put("skill:mine", "---\nid: skill:mine\n---\nmine\n");
  SeedBuiltinCardStore(store_, false);

  auto again = store_.Get("toc");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->List, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(again->Raw.find("my own body"), std::string::npos);
  EXPECT_FALSE(store_.Get("__builtin_kanban__"));
  EXPECT_EQ(Raw("user"), "---\nid: user\ntags: [notes]\n---\nbody\n");
  EXPECT_EQ(Raw("plain"), "---\nid: plain\ntags: [notes]\n---\nbody\n");
  if (!BuiltinSkillCards().empty()) {
    EXPECT_FALSE(store_.Get(skill_id));
  }
  EXPECT_TRUE(store_.Get("skill:mine"));
}

TEST(WikiSeedTagsTest, EnforcedTagsOfBuiltinCards) {
  struct Case {
    std::string id, text, want;
  };
  // In turn: a tags line replaced, one inserted, one emptied because toc has no tags, an id that
  // is not built in, and a text with no line to insert after.
  const Case cases[] = {
      {"__builtin_prompt__", "---\nid: x\ntags: [a, b]\n---\n", "---\nid: x\ntags: [component]\n---\n"},
      {"__builtin_prompt__", "---\nid: x\n---\n", "---\ntags: [component]\nid: x\n---\n"},
      {"toc", "---\ntags: [a]\n---\n", "---\ntags: []\n---\n"},
      {"not-builtin", "---\ntags: [a]\n---\n", "---\ntags: [a]\n---\n"},
      {"toc", "no line feed", "no line feed"},
  };
  for (const Case& c : cases) EXPECT_EQ(EnforceBuiltinTags(c.id, c.text), c.want) << c.id << " " << c.text;
}

TEST(WikiSeedTagsTest, SkillDescriptionsLoseQuotes) {
  BuiltinCard c = BuiltinSkillCard("k", "---\nname: k\ndescription: \"Does [things]\"\n---\nbody");
  EXPECT_EQ(c.Title, "skill:k");
  EXPECT_EQ(*c.Data.at("description").Get<std::string>(), "Does [things");
  EXPECT_TRUE(ToCardRecord(c).Raw.ends_with("---\n\n---\nname: k\ndescription: \"Does [things]\"\n---\nbody"));
}

// Seeding drops a refused built-in text without a word, so this test is where such a text shows
// up, along with the reason.
TEST(WikiSeedTagsTest, EveryBuiltinTextPassesTheCardCheck) {
  for (const auto* list : {&BuiltinCards(), &PromptBuiltinCards(), &BuiltinSkillCards()}) {
    for (const BuiltinCard& c : *list) {
      auto valid = ValidateCard(c.Title, ToCardRecord(c).Raw);
      EXPECT_TRUE(valid) << c.Title << ": " << valid.error().Text();
    }
  }
}

}  // namespace
}  // namespace quillnest::project
