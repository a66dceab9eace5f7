// Tests of the file-change records of the project's file calls.
#include "pkg/actor/agent/tools/file_changes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/actor/agent/testing/tool_fixture.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::tools {
namespace {

namespace zs = zarvo::schema;

PendingToolCall FileCall(std::string callable, std::string input) {
  PendingToolCall c;
  c.CallableID = std::move(callable);
  c.Input = std::move(input);
  return c;
}

zs::Any JSONReply(std::string text) { return zs::Any(zs::Bytes(std::move(text))); }

// `n` numbered lines, each ending in a line feed, `tag` before each number.
std::string Lines(int n, std::string_view tag) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}\n", tag, i);
  return out;
}

// The input of a write of `content`, whose only escapes are line feeds.
std::string WriteInput(std::string_view path, std::string_view content) {
  std::string text;
  for (char c : content) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  return fmt::format(R"({{"Path":"{}","Content":"{}"}})", path, text);
}

// The diff recorded for `new_lines` lines written over `old_lines` others:
// one hunk that removes every old line and adds every new one.
std::string Replaced(int old_lines, std::string_view old_tag, int new_lines, std::string_view new_tag) {
  std::string out = fmt::format("@@ -1,{} +1,{} @@", old_lines, new_lines);
  for (int i = 1; i <= old_lines; ++i) out += fmt::format("\n-{}{}", old_tag, i);
  for (int i = 1; i <= new_lines; ++i) out += fmt::format("\n+{}{}", new_tag, i);
  return out;
}

TEST(FileChangesTest, RecordsPerCall) {
  struct Case {
    std::string name;
    PendingToolCall call;
    zs::Any reply;
    std::optional<std::string> before;
    std::vector<domain::TurnFileChange> want;
  };
  const std::string edit_reply =
      R"({"Additions":1,"Deletions":1,"Hunks":[{"Old_start":2,"Old_lines":1,"New_start":2,"New_lines":1,"Lines":["-a","+b"]}]})";
  const Case cases[] = {
      {"new file",
       FileCall("project.write", R"({"path":"a.txt","Content":"x\ny\nz\n"})"),
       {},
       std::nullopt,
       {{"a.txt", 3, 0, "@@ -0,0 +1,3 @@\n+x\n+y\n+z"}}},
      {"line endings only",
       FileCall("project.write", R"({"Path":"a.txt","Content":"x\r\ny\r\n"})"),
       {},
       std::string("x\ny\n"),
       {}},
      {"same content", FileCall("project.write", R"({"Path":"a.txt","Content":"x\n"})"), {}, std::string("x\n"), {}},
      {"changed line",
       FileCall("project.write", R"({"Path":"a.txt","Content":"x\nq\n"})"),
       {},
       std::string("x\ny\n"),
       {{"a.txt", 1, 1, "@@ -2,1 +2,1 @@\n-y\n+q"}}},
      {"edit with hunks",
       FileCall("project.edit", R"({"Path":"b.c"})"),
       JSONReply(edit_reply),
       std::nullopt,
       {{"b.c", 1, 1, "@@ -2,1 +2,1 @@\n-a\n+b"}}},
      {"edit without change",
       FileCall("project.edit", R"({"Path":"b.c"})"),
       JSONReply(R"({"Additions":0})"),
       std::nullopt,
       {}},
      {"removed file",
       FileCall("project.rm", R"({"Path":"d/f.txt"})"),
       JSONReply(R"({"Removed":["f.txt"]})"),
       std::string("1\r\n2\n"),
       {{"d/f.txt", 0, 2, "@@ -1,2 +0,0 @@\n-1\n-2"}}},
      {"removed folder",
       FileCall("project.rm", R"({"Path":"d"})"),
       JSONReply(R"({"Removed":["a","b/c"]})"),
       std::string("ignored"),
       {{"d/a", 0, 0, ""}, {"d/b/c", 0, 0, ""}}},
      {"rm other reply",
       FileCall("project.rm", R"({"Path":"d"})"),
       zs::Any(std::string("done")),
       std::nullopt,
       {{"d", 0, 0, ""}}},
      // Past the diff's work budget (more than 2,000 lines in all, every one
      // changed) the write is still recorded, as the whole file replaced.
      {"large write over a small file",
       FileCall("project.write", WriteInput("big.txt", Lines(1998, "new "))),
       {},
       Lines(3, "old "),
       {{"big.txt", 1998, 3, Replaced(3, "old ", 1998, "new ")}}},
      {"large write over a large file",
       FileCall("project.write", WriteInput("big.txt", Lines(1001, "new "))),
       {},
       Lines(1000, "old "),
       {{"big.txt", 1001, 1000, Replaced(1000, "old ", 1001, "new ")}}},
      {"other callable", FileCall("project.read", R"({"Path":"d"})"), {}, std::nullopt, {}},
      {"no path", FileCall("project.write", R"({"Content":"x"})"), {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<domain::TurnFileChange> got = FileChangesFromResult(c.reply, c.before, c.call);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Path, c.want[i].Path) << c.name;
      EXPECT_EQ(got[i].Additions, c.want[i].Additions) << c.name;
      EXPECT_EQ(got[i].Deletions, c.want[i].Deletions) << c.name;
      EXPECT_EQ(got[i].DiffContent, c.want[i].DiffContent) << c.name;
    }
  }
}

TEST(FileChangesTest, HelpersReadInputsLoosely) {
  EXPECT_EQ(NormalizeLineEndings("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(FilePathFromInput(R"({"PATH":"x"})"), "x");
  EXPECT_EQ(FilePathFromInput(R"({"Path":7})"), "");
  EXPECT_EQ(FilePathFromInput("not json"), "");
  EXPECT_EQ(HunksToUnifiedDiff({}), "");
  EXPECT_TRUE(NeedsPreRead(FileCall("project.rm", R"({"Path":"x"})")));
  EXPECT_FALSE(NeedsPreRead(FileCall("project.edit", R"({"Path":"x"})")));
  EXPECT_FALSE(NeedsPreRead(FileCall("project.write", R"({"Content":"x"})")));
}

TEST(FileChangesTest, ReadsTheOldContentFromTheProject) {
  auto actors = std::make_shared<testing::FakeActors>([](const testing::SeenCall& c) -> zarvo::base::Result<zs::Any> {
    if (c.payload == R"({"Path":"gone.txt"})") return zarvo::base::Fail(zarvo::base::Error("[warning] file not found"));
    return zs::Any(zs::Bytes(R"({"Content":"old\n"})"));
  });
  auto project = std::make_shared<testing::NamedRef>("project");
  wendrel::concurrency::testing::FakeClock clock;
  EXPECT_EQ(ReadFileContent(nullptr, actors, project, "a.txt", clock), std::optional<std::string>("old\n"));
  EXPECT_EQ(ReadFileContent(nullptr, actors, project, "gone.txt", clock), std::nullopt);
  EXPECT_EQ(ReadFileContent(nullptr, actors, project, "", clock), std::nullopt);
  ASSERT_EQ(actors->Calls().size(), 2u);
  EXPECT_EQ(actors->Calls()[0].call_id, "project.read");
  EXPECT_EQ(actors->Calls()[0].payload, R"({"Path":"a.txt"})");
}

}  // namespace
}  // namespace quillnest::agent::tools
