// The built-in grouping cards and the automatic links of the card tree.
#include "pkg/actor/project/mounts/card_mounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::project {
namespace {

namespace zs = zarvo::schema;

// Checks the built-in card list, the choice of a grouping card and the two passes that add links
// to a card tree, with cards built in memory and no store. Item fills in id, type and status, and
// a test sets other fields, such as Parent or Standalone, afterwards. The list test works by
// position, so its later checks rest on the order it compares first. The link tests pass a
// CardIndex and a list of cards to a mounting pass, then read the links back from children_of and
// parents_of.
domain::DadaVaveListItem Item(std::string id, std::string type, std::string status = {}) {
  domain::DadaVaveListItem i;
  i.ID = std::move(id);
  i.Type = std::move(type);
  i.Status = std::move(status);
  return i;
}

TEST(CardMountingTest, BuiltinListHoldsNamedThenGroupingCards) {
  const std::vector<BuiltinCard>& all = BuiltinCards();
  // The size is 6 named cards, 1 aggregator and the 17 table rows less skill and prompt, which are
  // already named: 6 + 1 + 17 - 2 = 22. It is asserted because the checks below index as far as
  // 16.
  ASSERT_EQ(all.size(), 22u);
  std::vector<std::string> ids;
  for (const BuiltinCard& c : all) ids.push_back(c.Title);
  const std::vector<std::string> want = {
      "toc",
      "__builtin_skill__",
      "__builtin_plugin__",
      "__builtin_agent__",
      "__builtin_component__",
      "__builtin_prompt__",
      "__builtin_task__",
      "__builtin_backlog__",
      "__builtin_todo__",
      "__builtin_doing__",
      "__builtin_pending_review__",
      "__builtin_done__",
      "__builtin_blocked__",
      "__builtin_cancelled__",
      "__builtin_failed__",
      "__builtin_agent__",
      "__builtin_concept__",
      "__builtin_callable__",
      "__builtin_capability_module__",
      "__builtin_scheduler__",
      "__builtin_bundle__",
      "__builtin_workflow__",
  };
  // Order counts as well as content: "__builtin_agent__" stands at 3 and again at 15, and a
  // project keeps the later one.
  EXPECT_EQ(ids, want);
  // The named agent card has no data; the grouping card that follows does.
  EXPECT_TRUE(all[3].Data.empty());
  EXPECT_EQ(*all[15].Data.at("builtinRole").Get<std::string>(), "mount");
  // Mount data merged into the named skill and prompt cards only.
  EXPECT_EQ(*all[1].Data.at("mountType").Get<std::string>(), "skill");
  EXPECT_EQ(*all[5].Data.at("mountType").Get<std::string>(), "prompt");
  EXPECT_EQ(all[5].Tags, std::vector<std::string>{"component"});
  // Index 2 is the plugin card, which has no row in the mount table and so gains no role.
  EXPECT_FALSE(all[2].Data.contains("builtinRole"));
  // Status cards hang under the aggregator and carry their status's look.
  EXPECT_EQ(all[9].Parent, "__builtin_task__");
  EXPECT_EQ(*all[9].Data.at("mountStatus").Get<std::string>(), "doing");
  const auto& visual = *all[9].Data.at("visual").Get<std::map<std::string, zs::Any>>();
  EXPECT_EQ(*visual.at("accent").Get<std::string>(), "amber");
  EXPECT_EQ(*visual.at("icon").Get<std::string>(), "refresh-cw");
  // Index 16 is the concept card. It groups a type and not a status, so it has no parent, and its
  // row is the one with auto_mount false.
  EXPECT_TRUE(all[16].Parent.empty());
  EXPECT_FALSE(*all[16].Data.at("autoMount").Get<bool>());
  // Index 6 is the aggregator, whose size is held as zs::Int and has to be read back as that type.
  const auto& task = *all[6].Data.at("visual").Get<std::map<std::string, zs::Any>>();
  EXPECT_EQ(static_cast<std::int64_t>(*task.at("size").Get<zs::Int>()), 32);
}

TEST(CardMountingTest, MountTargets) {
  cards::StatusAliasTable someday = cards::BuiltinStatusAliases();
  someday["someday"] = "backlog";
  // The table is held by pointer so that a case can pass null and get the built-in aliases.
  // `someday` is declared before the cases and outlives them.
  struct Case {
    std::string type, status;
    const cards::StatusAliasTable* aliases;
    std::string want;
  };
  // "in progress" reaches doing through an alias, while "whatever" is unknown and falls back to
  // backlog. A plan goes by its status as a task does, and "Skill" matches in spite of its
  // capital. "concept" has a row but is not mounted automatically, so it gives the same empty
  // answer as the types without a row.
  const std::vector<Case> cases = {
      {"task", "in progress", nullptr, "__builtin_doing__"},
      {"task", "whatever", nullptr, "__builtin_backlog__"},
      {"task", "someday", &someday, "__builtin_backlog__"},
      {"plan", "done", nullptr, "__builtin_done__"},
      {"Skill", "", nullptr, "__builtin_skill__"},
      {"workflow", "", nullptr, "__builtin_workflow__"},
      {"concept", "", nullptr, ""},
      {"wiki", "", nullptr, ""},
      {"crawl", "", nullptr, ""},
      {"mystery", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MountTargetForCard(c.type, c.status, c.aliases), c.want) << c.type << " " << c.status;
  }
}

TEST(CardMountingTest, TypeMountingUsesProjectAliasesAndIsIdempotent) {
  domain::DadaVaveListItem map = Item("__builtin_task_status_map__", "wiki");
  // One text holds one alias, with the alias before the colon and the status after it. Here
  // "someday" becomes "done" for this project.
  map.Data.emplace("aliases", zs::Any(std::vector<zs::Any>{zs::Any(std::string("someday: done"))}));
  std::vector<domain::DadaVaveListItem> items = {
      map,
      Item("a", "task", "in progress"),
      Item("b", "task", "whatever"),
      Item("c", "task", "someday"),
      Item("d", "concept"),
      Item("__builtin_doing__", "task", "doing"),
  };
  // The index starts without any card, which shows that links are made even when the grouping card
  // is not in by_id.
  CardIndex index;
  ApplyTypeMounting(index, items);
  // The second run has to find each link already there; otherwise "a" would be listed twice below.
  ApplyTypeMounting(index, items);
  EXPECT_EQ(index.children_of["__builtin_doing__"], std::vector<std::string>{"a"});
  EXPECT_EQ(index.children_of["__builtin_backlog__"], std::vector<std::string>{"b"});
  EXPECT_EQ(index.children_of["__builtin_done__"], std::vector<std::string>{"c"});
  EXPECT_EQ(index.parents_of["a"], std::vector<std::string>{"__builtin_doing__"});
  EXPECT_FALSE(index.parents_of.contains("d"));
  // contains is used for the absent entries because operator[] would insert an empty list for
  // them.
  EXPECT_FALSE(index.parents_of.contains("__builtin_doing__"));
}

TEST(CardMountingTest, LooseWikiPagesHangUnderTocOnlyWhenItExists) {
  // An empty type counts as a wiki page here, so this is the one card expected under "toc".
  domain::DadaVaveListItem loose = Item("loose", "");
  domain::DadaVaveListItem parented = Item("kid", "wiki");
  // The Parent field alone keeps the card out, though the index has no link to "p".
  parented.Parent = "p";
  domain::DadaVaveListItem listed = Item("listed", "note");
  domain::DadaVaveListItem standalone = Item("alone", "wiki");
  standalone.Standalone = true;
  domain::DadaVaveListItem component = Item("comp", "wiki");
  component.Visibility = "component";
  domain::DadaVaveListItem builtin = Item("b", "wiki");
  // The source marks this card as built-in, since its id lacks the "__builtin_" prefix.
  builtin.Source = "builtin";
  std::vector<domain::DadaVaveListItem> items = {Item("toc", "wiki"), loose,     parented, listed,
                                                 standalone,          component, builtin,  Item("c", "concept")};
  // The items do contain "toc", but by_id does not, and it is the index that decides whether the
  // pass does anything.
  CardIndex without;
  ApplyDefaultTocMounting(without, items);
  EXPECT_TRUE(without.children_of.empty());

  CardIndex index;
  for (const auto& i : items) index.by_id.emplace(i.ID, i);
  // A link is kept in both directions, so a test that sets one by hand fills both maps.
  index.children_of["p2"] = {"listed"};
  index.parents_of["listed"] = {"p2"};
  ApplyDefaultTocMounting(index, items);
  // The exact list also shows that "toc" is not hung under itself.
  EXPECT_EQ(index.children_of["toc"], std::vector<std::string>{"loose"});
  EXPECT_EQ(index.parents_of["loose"], std::vector<std::string>{"toc"});
}

}  // namespace
}  // namespace quillnest::project
