// The agent and built-in card sources on their own: ids, archive files and
// the protected built-in cards. Listing agents from a workspace is tested
// with the project actor (card_handlers_test.cpp).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/mounts/builtin_component_card.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

// Exercises the agent and built-in card sources with a null context, so no workspace can supply
// agents and what is read comes from the archive folder or the built-in set. The agent tests use a
// fresh temporary folder as the data folder and check how ids become file names, then how save,
// get and delete act on those files. The built-in test lists the cards, reads one back and checks
// that changes are refused.
TEST(AgentCardTest, SanitizesRunsOfUnsafeCharacters) {
  EXPECT_EQ(SanitizePathSegment("my agent"), "my-agent");
  // Dots survive and each lone slash becomes a dash, so the result is a single path segment that
  // cannot climb out of a folder.
  EXPECT_EQ(SanitizePathSegment("a/../../b"), "a-..-..-b");
  // Two spaces and two slashes form one run and give one dash.
  EXPECT_EQ(SanitizePathSegment("x  //y~z_1.2"), "x-y~z_1.2");
}

TEST(AgentCardTest, IdsMustNameAnAgentAndStayInsideTheArchive) {
  TempDir dir;
  AgentExternalCardProvider p(dir.path());
  // The first id has the prefix but no name, the second has no prefix.
  for (std::string id : {"agent:", "x"}) {
    auto got = p.Get(nullptr, id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().Text(), "agent external card: invalid id " + id);
  }
  const std::string archive = dir.path() + "/data/agents";
  EXPECT_EQ(*p.ArchivePath("agent:a/../../b"), archive + "/a-..-..-b.md");
  // The two files differ in content, so the text returned shows which one was read.
  WriteFile(archive + "/a-..-..-b.md", "inside");
  WriteFile(dir.path() + "/b.md", "outside");
  EXPECT_EQ(*p.Get(nullptr, "agent:a/../../b"), "inside");
}

TEST(AgentCardTest, ArchiveFileWinsAndDeletingIsIdempotent) {
  TempDir dir;
  AgentExternalCardProvider p(dir.path());
  // No workspace: no agent to generate a card from.
  auto missing = p.Get(nullptr, "agent:gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "agent external card: agent not found");
  // Saving needs no existing agent: the archive file alone makes the next Get succeed.
  ASSERT_TRUE(p.Save(nullptr, "agent:gone", "---\nid: gone\n---\n"));
  EXPECT_EQ(*p.Get(nullptr, "agent:gone"), "---\nid: gone\n---\n");
  EXPECT_EQ((fs::status(dir.path() + "/data/agents/gone.md").permissions() & fs::perms::all), fs::perms(0644));
  ASSERT_TRUE(p.Delete(nullptr, "agent:gone"));
  // The file is already gone here, and a second delete still reports success.
  EXPECT_TRUE(p.Delete(nullptr, "agent:gone"));
  EXPECT_FALSE(p.Get(nullptr, "agent:gone"));
  auto list = p.List(nullptr);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(BuiltinCardTest, ListsTheKitsCardsAndRefusesChanges) {
  BuiltinComponentCardProvider p;
  auto list = p.List(nullptr);
  ASSERT_TRUE(list) << list.error().Text();
  // Points into *list, so it is valid as long as list is left unchanged.
  const domain::DadaVaveListItem* goal = nullptr;
  for (const auto& i : *list) {
    if (i.ID == "builtin:mode:goal") goal = &i;
  }
  ASSERT_NE(goal, nullptr);
  EXPECT_EQ(*goal->Data.at("componentKind").Get<std::string>(), goal->Type);
  EXPECT_FALSE(goal->Type.empty());
  auto text = p.Get(nullptr, "builtin:mode:goal");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("---"));
  auto unknown = p.Get(nullptr, "builtin:nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "builtin component \"builtin:nope\" not found");
  // One id exists and one does not, so the refusal does not depend on finding the card.
  for (std::string id : {"builtin:mode:goal", "builtin:nope"}) {
    EXPECT_EQ(p.Save(nullptr, id, "x").error().Text(), "builtin components are protected");
    EXPECT_EQ(p.Delete(nullptr, id).error().Text(), "builtin components are protected");
  }
}

}  // namespace
}  // namespace quillnest::project
