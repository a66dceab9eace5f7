// The skills' pure parts: ids and titles, card and front-matter reading,
// argument substitution, the card lookup order, the manifest and its
// summary, over wikis given as functions.
#include "pkg/actor/agent/skills/skills.h"

#include <gtest/gtest.h>

#include <map>

namespace quillnest::agent::skills {
namespace {

namespace zs = zarvo::schema;

TEST(SkillIDsTest, ExternalNamesAndTitles) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string title;
  };
  const Case cases[] = {
      {"ext-skill:repo:review", "review", "review"},
      {"ext-skill:repo:a:b", "a:b", "a:b"},
      {"ext-skill::review", std::nullopt, "ext-skill::review"},
      {"ext-skill:repo:", std::nullopt, "ext-skill:repo:"},
      {"ext-skill:repo", std::nullopt, "ext-skill:repo"},
      {"skill:deploy", std::nullopt, "deploy"},
      {"builtin:bundle:x", std::nullopt, "builtin:bundle:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtSkillNameFromID(c.id), c.name) << c.id;
    EXPECT_EQ(SkillMountTitle(c.id), c.title) << c.id;
  }
  EXPECT_EQ(SkillCardID("deploy"), "skill:deploy");
  EXPECT_EQ(SkillCardID("ext-skill:repo:review"), "ext-skill:repo:review");
}

TEST(SkillCardTest, FrontMatterAndBodyAreRead) {
  const std::string raw =
      "---\nname: Deploy\ndescription: \"Ship it\"\nprojectId: abc\ntags: [a, b,,c]\ntools: x\nname: Deploy2\n"
      "no colon here\n---\n\n---\ninner: 1\n---\nDo ${args} then $args.\n";
  const SkillCard card = ParseSkillCard("deploy", raw);
  EXPECT_EQ(card.Id, "deploy");
  EXPECT_EQ(card.Name, "Deploy2");
  EXPECT_EQ(card.Description, "Ship it");
  EXPECT_EQ(card.ProjectID, "abc");
  EXPECT_EQ(card.Tags, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(card.Tools, (std::vector<std::string>{"x"}));
  EXPECT_EQ(card.Body, "Do ${args} then $args.");

  const SkillCard plain = ParseSkillCard("p", "  just text \n");
  EXPECT_EQ(plain.Name, "p");
  EXPECT_EQ(plain.Body, "just text");
}

TEST(SkillCardTest, ArgumentsReplaceBothPlaceholders) {
  struct Case {
    std::string body, args, want;
  };
  const Case cases[] = {
      {"Do ${args} then $args.", "X", "Do X then X."},
      {"Do ${args} then $args.", "", "Do ${args} then $args."},
      {"Run ${args}", "$args!", "Run $args!!"},  // the second replacement expands the first's result
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteArgs(c.body, c.args), c.want) << c.args;
}

TEST(SkillFrontmatterTest, StringsAndLists) {
  const std::string text =
      "---\ndescription: \"[Quoted]\"\narguments: [\"a\", b , \"\"]\nflow: plain\nblock:\n  - one\n  - \"two\"\n  -\n"
      "  - three\nafter: x\n---\nbody";
  EXPECT_EQ(ParseFrontmatterString(text, "description"), "Quoted");
  EXPECT_EQ(ParseFrontmatterString(text, "missing"), "");
  EXPECT_EQ(ParseFrontmatterString("no front matter", "description"), "");
  EXPECT_EQ(ParseFrontmatterList(text, "arguments"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseFrontmatterList(text, "flow").empty());
  EXPECT_EQ(ParseFrontmatterList(text, "block"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(ParseFrontmatterList(text, "missing").empty());
}

// Wikis over two maps of raw texts and two item lists.
struct FakeWikis {
  std::map<std::string, std::string> workspace, project;
  std::optional<std::vector<domain::DadaVaveListItem>> workspace_list, project_list;
  std::vector<std::string> asked;

  Wikis Get() {
    Wikis w;
    w.has_planner = true;
    w.get_card = [this](std::string_view service, std::string_view id) -> std::optional<WikiCard> {
      asked.push_back(std::string(service));
      auto& m = service == kWorkspaceService ? workspace : project;
      auto it = m.find(std::string(id));
      if (it == m.end()) return std::nullopt;
      return WikiCard{it->first, it->second};
    };
    w.list_cards = [this](std::string_view service) {
      return service == kWorkspaceService ? workspace_list : project_list;
    };
    return w;
  }
};

domain::DadaVaveListItem Item(std::string id, std::string source = {}, std::string raw = {},
                              std::map<std::string, zs::Any> data = {}) {
  domain::DadaVaveListItem i;
  i.ID = std::move(id);
  i.Source = std::move(source);
  i.Raw = std::move(raw);
  i.Data = std::move(data);
  return i;
}

TEST(SkillLookupTest, TheProjectIsAskedFirstForOtherThanBuiltinNames) {
  FakeWikis f;
  f.workspace["skill:deploy"] = "ws";
  zarvo::base::Result<WikiCard> card = GetCardFromStore(f.Get(), "skill:deploy");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->raw, "ws");
  EXPECT_EQ(f.asked, (std::vector<std::string>{"project", "workspace"}));

  f.asked.clear();
  zarvo::base::Result<SkillCard> missing = GetProjectSkillCard(f.Get(), "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "card \"skill:nowhere\" not found");

  if (!BuiltinSkillNames().empty()) {
    f.asked.clear();
    const std::string builtin = *BuiltinSkillNames().begin();
    (void)GetCardFromStore(f.Get(), "skill:" + builtin);
    EXPECT_EQ(f.asked, (std::vector<std::string>{"workspace", "project"}));
  }
}

TEST(SkillManifestTest, OneEntryPerNameSortedByID) {
  FakeWikis f;
  f.workspace_list = std::vector<domain::DadaVaveListItem>{
      Item("skill:zeta", "", "", {{"description", zs::Any(std::string("ws zeta"))}}),
      Item("skill:alpha", "", "---\ndescription: ws alpha\n---\n"),
      Item("skill:beta", "", "", {{"description", zs::Any(std::string("ws beta"))}}),
      Item("ext-skill:repo:review"),
      Item("ext-skill::broken"),
      Item("prompt:other"),
  };
  f.project_list = std::vector<domain::DadaVaveListItem>{
      Item("skill:alpha", "user", "---\ndescription: mine\narguments: [target]\n---\n"),
      Item("skill:beta", "builtin", "", {{"description", zs::Any(std::string("project beta"))}}),
      Item("skill:zeta", "", "",
           {{"source", zs::Any(std::string("project"))},
            {"arguments", zs::Any(std::vector<zs::Any>{zs::Any(std::string("p")), zs::Any(1.0)})}}),
      Item("skill:review", "project"),
  };
  zarvo::base::Result<std::vector<domain::SkillManifest>> m = FetchFilteredSkillManifest(f.Get());
  ASSERT_TRUE(m);
  std::vector<std::string> ids, descriptions;
  for (const domain::SkillManifest& e : *m) {
    ids.push_back(e.ID);
    descriptions.push_back(e.Description);
  }
  // The project skill "review" wins over the external one of its name.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "review", "zeta"}));
  EXPECT_EQ(descriptions, (std::vector<std::string>{"mine", "ws beta", "", ""}));
  EXPECT_EQ((*m)[0].Params, (std::vector<std::string>{"target"}));
  EXPECT_EQ((*m)[3].Params, (std::vector<std::string>{"p"}));

  Wikis none;
  zarvo::base::Result<std::vector<domain::SkillManifest>> failed = FetchFilteredSkillManifest(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "planner unavailable");
}

TEST(SkillManifestTest, TheSummaryListsEveryIDAndCutsTheDetails) {
  EXPECT_EQ(SkillManifestSummary({}), "");
  std::vector<domain::SkillManifest> small(2);
  small[0].ID = "a";
  small[0].Description = "does a";
  small[0].Params = {"x", "y"};
  small[1].ID = "b";
  EXPECT_EQ(SkillManifestSummary(small),
            "Use mounted skills via agent_skill_use(SkillId) when their workflow applies.\nSkills: a, b\n\n"
            "Skill details:\n- a \u2014 does a (params: x, y)\n- b");

  std::vector<domain::SkillManifest> many(100);
  for (int i = 0; i < 100; ++i) {
    many[i].ID = "skill-" + std::to_string(100 + i);
    many[i].Description = std::string(60, 'd');
  }
  const std::string text = SkillManifestSummary(many);
  EXPECT_NE(text.find("skill-199\n\nSkill details:"), std::string::npos);  // the id line is whole
  EXPECT_TRUE(text.ends_with("\n- ..."));
  const std::size_t details = text.find("Skill details:");
  EXPECT_LE(text.size() - std::string("\n- ...").size(), kManifestDetailLimit);
  EXPECT_GT(text.size(), details);
}

}  // namespace
}  // namespace quillnest::agent::skills
