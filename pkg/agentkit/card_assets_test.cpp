// Card files: parsing of front matter and body, the checks over a set of
// cards, the views, and slash matching of bundle names.
#include "pkg/agentkit/card_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillnest::agentkit {
namespace {

using zarvo::schema::Any;

// Parsing one file -----------------------------------------------------------

struct ParseCase {
  const char* name;
  const char* path;
  // The whole file as given; the test expects it back unchanged in Raw.
  const char* text;
  const char* id;
  const char* title;
  // Compared exactly, so the blanks at its ends count: "  plain text\n" must survive when there is
  // no front matter.
  const char* body;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseIdsTest : public ::testing::TestWithParam<ParseCase> {};

// Both the derived fields and the untouched input are checked. The ASSERT stops a failed parse
// before the result is dereferenced and prints the parser's error text.
TEST_P(ParseIdsTest, IdTitleAndBody) {
  const ParseCase& c = GetParam();
  auto card = ParseCardAsset(c.path, c.text);
  ASSERT_TRUE(card.has_value()) << card.error().Text();
  EXPECT_EQ(card->Title, c.id);
  EXPECT_EQ(card->BuiltinTitle, c.title);
  EXPECT_EQ(card->Body, c.body);
  EXPECT_EQ(card->Raw, c.text);
  EXPECT_EQ(card->Path, c.path);
}

// Without an "id" key the id is built from the path below "builtin/cards/". Skills and fragments
// join nested folders with "-", agent roles with ".", and the bundle path with ":". The title
// falls back from "title" to "name" to the file stem. "goal-mode" loses its suffix in the id, but
// "worktree-mode" keeps it. A body after front matter loses the blanks around it, line ends
// included, as "\r\n\n  body  \r\n" gives "body".
INSTANTIATE_TEST_SUITE_P(
    Cards, ParseIdsTest,
    ::testing::Values(
        ParseCase{"NoFrontMatter", "builtin/cards/bundle/tool-usage/x-tools.md", "  plain text\n",
                  "builtin:bundle:tool-usage:x-tools", "x-tools", "  plain text\n"},
        ParseCase{"GoalModeIsSpecial", "builtin/cards/mode/goal-mode.md", "---\ntype: mode\n---\nbody",
                  "builtin:mode:goal", "goal-mode", "body"},
        ParseCase{"OtherModesKeepTheirName", "builtin/cards/mode/worktree-mode.md", "---\n---\n",
                  "builtin:mode:worktree-mode", "worktree-mode", ""},
        ParseCase{"Skills", "builtin/cards/skills/a/b.md", "x", "skill:a-b", "b", "x"},
        ParseCase{"Fragments", "builtin/cards/fragments/a/b.md", "x", "prompt:fragment:a-b", "b", "x"},
        ParseCase{"Roles", "builtin/cards/agent-roles/a/b.md", "x", "prompt:profile:project.a.b", "b", "x"},
        ParseCase{"IdAndTitleWin", "builtin/cards/mode/goal-mode.md",
                  "---\nid: my:id\ntitle: Shown\nname: Ignored\n---\r\n\n  body  \r\n", "my:id", "Shown", "body"},
        ParseCase{"NameWhenNoTitle", "builtin/cards/skills/s.md", "---\nname: s-name\n---\n", "skill:s", "s-name", ""},
        // The front matter ends at the first "---" anywhere; what follows is body.
        ParseCase{"DashesInAValueEndTheFrontMatter", "builtin/cards/x.md", "---\ntitle: a---b\n---\nrest", "builtin:x",
                  "a", "b\n---\nrest"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value of the wrong kind leaves its field at the default and does not fail the card. Each such
// key sits here among well-formed ones, which must still be read.
TEST(ParseCardAssetTest, ReadsDataKeysIntoFieldsOnlyWhenOfTheirKind) {
  auto card = ParseCardAsset("builtin/cards/bundle/b.md", R"(---
id: builtin:bundle:b
type: bundle
description: From the front matter
tags: [a, b]
data:
  description: replaced
  source: builtin
  storage: 5
  visibility: "true"
  protected: true
  editable: "true"
  deletable: yes
  modeManaged: true
  icon: bug
  tools: [one, 2, two, {x: 1}]
  requires:
    - builtin:bundle:first
    - id: builtin:bundle:second
    - id: 7
    - other: x
  dependencies: [builtin:bundle:third]
  fork: {toolName: fork_x, childKind: explorer, description: d, maxIterations: 5.9}
  visual: {icon: bug, color: "#d97706", size: 2.7}
  priority: -1000
---
Body)");
  ASSERT_TRUE(card.has_value()) << card.error().Text();
  EXPECT_EQ(card->Type, "bundle");
  EXPECT_EQ(card->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(card->Source, "builtin");
  EXPECT_EQ(card->Storage, "");  // an integer is not text
  // Quoted in the YAML, so it is text and fits this string field; the same spelling under
  // "editable" leaves that flag false.
  EXPECT_EQ(card->Visibility, "true");
  EXPECT_TRUE(card->Protected);
  EXPECT_FALSE(card->Editable);   // quoted: text, not a flag
  EXPECT_FALSE(card->Deletable);  // "yes" is text
  EXPECT_TRUE(card->ModeManaged);
  EXPECT_EQ(card->Icon, "bug");
  // The integer 2 and the map {x: 1} drop out of the list, while the text entries around them keep
  // their order.
  EXPECT_EQ(card->Tools, (std::vector<std::string>{"one", "two"}));
  // A "requires" entry may be a plain id or a map with a text "id". The entries with id 7 and with
  // no id at all are skipped, and "dependencies" follows after the rest.
  EXPECT_EQ(card->Dependencies,
            (std::vector<std::string>{"builtin:bundle:first", "builtin:bundle:second", "builtin:bundle:third"}));
  ASSERT_TRUE(card->Fork.has_value());
  EXPECT_EQ(card->Fork->ToolName, "fork_x");
  EXPECT_EQ(card->Fork->ChildKind, "explorer");
  EXPECT_EQ(card->Fork->Description, "d");
  // 5.9 loses its fraction; rounding would give 6.
  EXPECT_EQ(card->Fork->MaxIterations, 5);
  ASSERT_TRUE(card->Visual.has_value());
  EXPECT_EQ(card->Visual->Color, "#d97706");
  // Truncated in the same way, from 2.7.
  EXPECT_EQ(card->Visual->Size, 2);
  ASSERT_TRUE(card->Data.contains("description"));
  // The description beside "data" replaces the one inside it, so "replaced" must not come through.
  EXPECT_EQ(*card->Data.at("description").Get<std::string>(), "From the front matter");
  // Get gives a pointer, null when the value is of another type, so the assertion also checks that
  // the number was stored as an integer and not as a double.
  const auto* priority = card->Data.at("priority").Get<zarvo::schema::Int>();
  ASSERT_NE(priority, nullptr);
  EXPECT_EQ(*priority, -1000);
  EXPECT_EQ(card->Body, "Body");
}

// A half-declared fork (no childKind) and a visual with nothing but empty and zero values both
// read as absent, so has_value() on these fields means there is something to use. The data map
// still holds the fork as written.
TEST(ParseCardAssetTest, ForkNeedsToolNameAndChildKindAndVisualNeedsAValue) {
  auto card = ParseCardAsset("builtin/cards/b.md",
                             "---\ndata:\n  fork: {toolName: fork_x}\n  visual: {icon: \"\", size: 0}\n---\n");
  ASSERT_TRUE(card.has_value()) << card.error().Text();
  EXPECT_FALSE(card->Fork.has_value());
  EXPECT_FALSE(card->Visual.has_value());
  EXPECT_TRUE(card->Data.contains("fork"));
}

TEST(ParseCardAssetTest, ACardWithoutDataHasAnEmptyMap) {
  auto card = ParseCardAsset("builtin/cards/b.md", "---\nid: x\n---\n");
  ASSERT_TRUE(card.has_value());
  EXPECT_TRUE(card->Data.empty());
}

// The exact text is pinned for the missing closing "---" alone; the malformed inputs below need
// only fail.
TEST(ParseCardAssetTest, Failures) {
  auto unterminated = ParseCardAsset("builtin/cards/b.md", "---\nid: x\n");
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_EQ(unterminated.error().Text(), "unterminated YAML frontmatter");

  // Each text closes its front matter, so the failure comes from the content: a list left open, a
  // scalar where a list or map belongs, a map as the id, and front matter that is no map. Unlike
  // the keys inside "data", a wrong kind at this level fails the card.
  for (const char* text : {"---\nid: [unclosed\n---\n", "---\ntags: plain\n---\n", "---\ndata: 5\n---\n",
                           "---\nid: {a: 1}\n---\n", "---\njust text\n---\n"}) {
    EXPECT_FALSE(ParseCardAsset("builtin/cards/b.md", text).has_value()) << text;
  }
}

// Loading sets of files ------------------------------------------------------

std::string Card(std::string_view id, std::string_view type) {
  // The id needs no quotes, since a colon inside a plain YAML scalar is text unless a blank
  // follows it. An empty type leaves the key without a value, which cards outside the builtin
  // bundle and mode prefixes may have.
  return "---\nid: " + std::string(id) + "\ntype: " + std::string(type) + "\n---\nbody\n";
}

// A tree holding one minimal card for every built-in id.
struct Tree {
  // Parallel lists: index i of both makes up one file, so entries must be added and removed in
  // pairs.
  std::vector<std::string> paths, texts;
  std::vector<EmbeddedFile> Files() const {
    std::vector<EmbeddedFile> out;
    for (std::size_t i = 0; i < paths.size(); ++i) out.push_back({paths[i], texts[i]});
    return out;
  }
  void Add(std::string path, std::string text) {
    paths.push_back(std::move(path));
    texts.push_back(std::move(text));
  }
};

Tree BuiltinTree() {
  Tree t;
  int n = 0;
  for (std::string_view id : kBuiltinCardIDs) {
    // The paths say nothing about the cards, so each id comes from the front matter. The type has
    // to follow the id's prefix or the loader rejects the whole set.
    t.Add("builtin/cards/c" + std::to_string(n++) + ".md",
          Card(id, id.starts_with("builtin:mode:") ? "mode" : "bundle"));
  }
  return t;
}

TEST(LoadCardAssetsTest, SortsByIdAndSkipsFilesOutsideTheCardFolder) {
  Tree t;
  // Path order and id order are opposed on purpose: sorted by path, "b:second" from a.md would
  // come first.
  t.Add("builtin/cards/z.md", Card("a:first", ""));
  t.Add("builtin/cards/a.md", Card("b:second", ""));
  // This file has the wrong extension and the next one the wrong folder. Neither has front matter
  // to go wrong, so the size check below is what shows they were skipped.
  t.Add("builtin/cards/notes.txt", "not a card");
  t.Add("prompts/p.md", "a prompt");
  // The temporary vector lives until the end of this full expression, which covers the call that
  // reads it through a span.
  auto cards = LoadCardAssets(t.Files());
  ASSERT_TRUE(cards.has_value()) << cards.error().Text();
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].Title, "a:first");
  EXPECT_EQ((*cards)[1].Title, "b:second");
}

TEST(LoadCardAssetsTest, FailuresLeaveNoList) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // The complete message. Only the parse failure among these cases carries the file path; the
    // checks over the set name the card id instead.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"duplicate",
       {{"builtin/cards/a.md", Card("x:same", "")}, {"builtin/cards/b.md", Card("x:same", "")}},
       "duplicate card asset id \"x:same\""},
      {"mode id with bundle type",
       {{"builtin/cards/a.md", Card("builtin:mode:m", "bundle")}},
       "builtin card \"builtin:mode:m\": frontmatter type \"bundle\" mismatches ID prefix (expected mode)"},
      {"bundle id without type",
       {{"builtin/cards/a.md", "---\nid: builtin:bundle:b\n---\n"}},
       "builtin card \"builtin:bundle:b\": frontmatter type \"\" mismatches ID prefix (expected bundle)"},
      {"unterminated",
       {{"builtin/cards/a.md", "---\nid: x"}},
       "card asset builtin/cards/a.md: unterminated YAML frontmatter"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, as files left from the one before would add failures of their own.
    Tree t;
    for (const auto& [path, text] : c.files) t.Add(path, text);
    auto cards = LoadCardAssets(t.Files());
    ASSERT_FALSE(cards.has_value()) << c.name;
    EXPECT_EQ(cards.error().Text(), c.error) << c.name;
  }
}

TEST(LoadBuiltinAssetsTest, NeedsEveryListedCard) {
  Tree t = BuiltinTree();
  // A valid bundle whose id is not on the fixed list: the built-in view must leave it out and
  // still succeed, while the full load at the end of this part counts it as the 37th card.
  t.Add("builtin/cards/extra.md", Card("builtin:bundle:extra", "bundle"));
  auto all = LoadBuiltinAssets(t.Files());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->size(), 36u);
  // The tree was filled in list order, which starts with project-wiki and is not sorted, so this
  // holds only if the loader sorts.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const CardAsset& a, const CardAsset& b) { return a.Title < b.Title; }));
  EXPECT_EQ(LoadCardAssets(t.Files())->size(), 37u);

  Tree missing = BuiltinTree();
  // Takes the card at index 3, image-gen, out of both lists, which leaves 35 of the 36 wanted.
  missing.paths.erase(missing.paths.begin() + 3);
  missing.texts.erase(missing.texts.begin() + 3);
  auto short_list = LoadBuiltinAssets(missing.Files());
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().Text(), "builtin card assets=35 want=36");
}

// Small tables ---------------------------------------------------------------

TEST(AgentKitTablesTest, ReadOnlyKindsAndDevOnlyBundles) {
  for (const char* kind : {"explorer", "scout", "dreamer", "reviewer"}) EXPECT_TRUE(IsReadOnlyAgentKind(kind));
  // Kinds match exactly, letter case included, so "Explorer" is not read-only; nor is an empty
  // kind.
  for (const char* kind : {"coder", "general", "worker", "Explorer", ""}) EXPECT_FALSE(IsReadOnlyAgentKind(kind));

  // The two-argument form fixes the build channel, so the results do not depend on how the test
  // itself was built.
  EXPECT_TRUE(IsDevOnlyBundle("builtin:bundle:coordinator-wearable", false));
  EXPECT_FALSE(IsDevOnlyBundle("builtin:bundle:coordinator-wearable", true));
  EXPECT_FALSE(IsDevOnlyBundle("builtin:bundle:file-tools", false));
}

// Runs of separators count as one, and those at the ends give no hyphen: "__a__b__" becomes "a-b".
// Other punctuation stays, so "&" forms a word of its own.
TEST(SlashSlugTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fork Explore", "fork-explore"},
      {"  Goal \t  Mode \n", "goal-mode"},
      {"file_tools", "file-tools"},
      {"Debug & Introspection", "debug-&-introspection"},
      {"web-search", "web-search"},
      {"__a__b__", "a-b"},
      {"", ""},
      {" \t", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SlashSlug(in), want) << in;
}

}  // namespace
}  // namespace quillnest::agentkit
