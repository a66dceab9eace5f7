// The plug-in, outside-skill and tool-server card sources over real
// folders and fake services.
#include "pkg/actor/project/mounts/outside_cards.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/project/testing/wiki_testing.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::project {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;
using testing::FakeCardContext;

// Runs the three outside card sources against temporary folders, fake services and a fake clock.
// The plug-in tests share a fixture whose services answer with fixed JSON, the skill test builds a
// folder tree with links leading out of it, and the server tests pass in a list function or leave
// the service silent. SourceIDs reduces a listing to its ids, so that one comparison checks both
// content and order.
std::vector<std::string> SourceIDs(const std::vector<domain::DadaVaveListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

// Wraps the raw text as bytes without parsing it, so a fake reply reaches the source as an
// undecoded payload.
zs::Any JSON(std::string_view text) { return zs::Any(zs::Bytes(text)); }

class OutsideCardsTest : public ::testing::Test {
 protected:
  // Sets up overlapping answers: "tools" is both a loaded plug-in and a dev app whose folder is
  // dev_, while "newapp" is a dev app with a folder that need not exist. The hidden project and
  // the one with an empty AppKind are there to be left out.
  OutsideCardsTest() {
    auto host = ctx_->AddService("pluginhost");
    host->replies["pluginhost.list_plugins"] = JSON(
        R"([{"ID":"tools","Name":"Tool Kit","Version":"1.2","Namespace":"ns","Status":"ok","LoadedAt":"0001-01-01T00:00:00Z"},)"
        R"({"ID":"my plugin","Name":"Spaced","Version":"1","Namespace":"n","Status":"ok"}])");
    auto ws = ctx_->AddService("workspace");
    ws->replies["workspace.list_project"] =
        JSON(R"({"Items":[{"Name":"tools","Path":")" + dev_.path() +
             R"(","AppKind":"dev-app"},{"Name":".hidden","Path":"/x","AppKind":"dev-app"},)"
             R"({"Name":"newapp","Path":"/nowhere","AppKind":"dev-app"},{"Name":"plain","Path":"/p","AppKind":""}]})");
  }
  // Declared before use in the constructor body, which needs dev_.path() for the workspace reply.
  TempDir data_, dev_;
  std::shared_ptr<FakeCardContext> ctx_ = std::make_shared<FakeCardContext>();
};

TEST_F(OutsideCardsTest, PluginsAndDevAppsBecomeOneItemEach) {
  PluginExternalCardProvider p(data_.path());
  auto list = p.List(ctx_);
  ASSERT_TRUE(list);
  // Two plug-ins and two accepted dev apps give three items, because "tools" is merged. "my
  // plugin" is listed under its sanitized id, and the order is by id.
  EXPECT_EQ(SourceIDs(*list), (std::vector<std::string>{"plugin:my-plugin", "plugin:newapp", "plugin:tools"}));
  // The merged item has both "installed" and "dev"; "newapp" below has just "dev".
  EXPECT_EQ((*list)[2].Tags, (std::vector<std::string>{"plugin", "component", "capability", "installed", "dev"}));
  EXPECT_EQ((*list)[1].Tags, (std::vector<std::string>{"plugin", "component", "capability", "dev"}));
  EXPECT_TRUE((*list)[2].Protected);
  EXPECT_FALSE((*list)[2].Editable);

  // The id must already be in sanitized form: the space is refused as invalid, not looked up and
  // reported as missing.
  EXPECT_EQ(p.Get(ctx_, "plugin:my plugin").error().Text(), "plugin external card: invalid id plugin:my plugin");
  EXPECT_EQ(p.Get(ctx_, "plugin:gone").error().Text(), "plugin external card: plugin not found");
  // No card file has been written for this plug-in, so the text is generated. Its front matter
  // takes the id from the plug-in's name, "Spaced".
  auto text = p.Get(ctx_, "plugin:my-plugin");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_TRUE(
      text->starts_with("---\nid: Spaced\ntags: [__builtin_plugin__, plugin, component, capability, installed]"))
      << *text;

  // The dev folder's file wins; a save goes there and replaces the file.
  ASSERT_TRUE(p.Save(ctx_, "plugin:tools", "dev text"));
  EXPECT_EQ(ReadFile(dev_.path() + "/plugin-tools.md"), "dev text");
  EXPECT_EQ((fs::status(dev_.path() + "/plugin-tools.md").permissions() & fs::perms::all), fs::perms(0644));
  // Both folders now hold a file with different text, so the next read proves that the dev folder
  // comes first.
  WriteFile(data_.path() + "/data/plugins/tools/plugin-tools.md", "data text");
  EXPECT_EQ(*p.Get(ctx_, "plugin:tools"), "dev text");
  ASSERT_TRUE(p.Delete(ctx_, "plugin:tools"));
  EXPECT_FALSE(fs::exists(dev_.path() + "/plugin-tools.md"));
  // Both copies must go; a leftover in the data folder could otherwise supply the card after the
  // dev file was deleted.
  EXPECT_FALSE(fs::exists(data_.path() + "/data/plugins/tools/plugin-tools.md"));
  EXPECT_TRUE(p.Delete(ctx_, "plugin:tools"));
}

TEST(SkillCardsTest, ListsNamedAndPathNamedSkillsButNoLinksOut) {
  TempDir project, outside;
  const std::string skills = project.path() + "/.claude/skills";
  // The first skill takes its name from the front matter; the second has none and is named by its
  // path below the skills folder.
  WriteFile(skills + "/sub/named.md", "---\nname: Foo Bar\n---\nbody\n");
  WriteFile(skills + "/sub/plain.md", "no front matter\n");
  WriteFile(skills + "/node_modules/dep/hidden.md", "---\nname: hidden\n---\n");
  WriteFile(outside.path() + "/secret.md", "---\nname: secret\n---\nkey\n");
  // One link is a file inside a real skills folder, the other replaces a whole skills folder, so
  // both ways of leading outside the project are covered.
  fs::create_symlink(outside.path() + "/secret.md", skills + "/link.md");
  fs::create_directories(project.path() + "/.codex");
  fs::create_directory_symlink(outside.path(), project.path() + "/.codex/skills");
  ExternalSkillCardProvider p(project.path());
  auto list = p.List(nullptr);
  ASSERT_TRUE(list);
  // "Foo Bar" becomes "Foo-Bar" and "sub/plain" becomes "sub-plain" in the ids, while the item's
  // data keeps the name with its slash.
  EXPECT_EQ(SourceIDs(*list), (std::vector<std::string>{"ext-skill:claude:Foo-Bar", "ext-skill:claude:sub-plain"}));
  EXPECT_EQ(*(*list)[1].Data.at("name").Get<std::string>(), "sub/plain");
  // The skill under node_modules is absent from the listing but can still be read by id. The
  // linked files below are found by neither.
  EXPECT_EQ(*p.Get(nullptr, "ext-skill:claude:hidden"), "---\nname: hidden\n---\n");
  for (std::string id : {"ext-skill:claude:secret", "ext-skill:codex:secret"}) {
    EXPECT_EQ(p.Get(nullptr, id).error().Text(), "external skill card: \"" + id + "\" not found");
  }
  // This id names the tool but no skill, so it is invalid and not merely unknown.
  EXPECT_EQ(p.Get(nullptr, "ext-skill:claude").error().Text(), "external skill card: invalid id \"ext-skill:claude\"");
  EXPECT_EQ(p.Save(nullptr, "ext-skill:claude:Foo-Bar", "x").error().Text(), "external skill cards are read-only");
}

TEST(McpCardsTest, ServersBecomeBundleCards) {
  McpExternalCardProvider p([](const wendrel::actor::PureContextPtr&) {
    // Given out of order and with one empty name, so that the checks below cover the sorting and
    // the title falling back to the id.
    return std::vector<McpServerInfo>{{"b/x", "", "stdio"}, {"a", "Alpha", "http"}};
  });
  auto list = p.List(nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(SourceIDs(*list), (std::vector<std::string>{"mcp:a", "mcp:b-x"}));
  EXPECT_EQ(*(*list)[1].Data.at("title").Get<std::string>(), "b/x");
  auto text = p.Get(nullptr, "mcp:b-x");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("title: \"b/x\"\n"), std::string::npos) << *text;
  EXPECT_EQ(p.Get(nullptr, "mcp:b/x").error().Text(), "mcp external card: invalid id \"mcp:b/x\"");
  EXPECT_EQ(p.Get(nullptr, "mcp:zz").error().Text(), "mcp external card: server \"zz\" not found");
  EXPECT_EQ(p.Delete(nullptr, "mcp:a").error().Text(),
            "mcp external cards are read-only: derived from mcpmanager server config");
}

TEST(McpCardsTest, ASilentManagerGivesNoCardsAfterItsTimeLimit) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  auto ctx = std::make_shared<FakeCardContext>();
  ctx->clock = clock;
  ctx->AddService("mcp");  // it never answers
  McpExternalCardProvider p;
  zb::Result<std::vector<domain::DadaVaveListItem>> list;
  // List blocks until a reply or the time limit, so it runs on its own thread while this one moves
  // the clock.
  std::thread t([&] { list = p.List(ctx); });
  while (clock->PendingTimers() == 0) std::this_thread::yield();
  // The wait above ensures that the timer exists first; advancing earlier could leave it pending
  // and the join stuck. Five seconds is the default limit of QueryServiceJSON.
  clock->Advance(std::chrono::seconds(5));
  // The thread writes list by reference, so it must finish before list is read.
  t.join();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace quillnest::project
