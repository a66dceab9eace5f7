// The chat texts: command reading, Markdown made plain, cuts and the turn's
// answer, each as a table of cases.
#include "pkg/actor/im/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::im::text {
namespace {

// The count is of units, not bytes: Repeat("中", 4096) is 12288 bytes long, which is how the cases
// below set code points apart from bytes.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The name comes back lower-cased and must follow the slash at once. The argument loses its outer
// blanks but keeps the inner ones, so "abc  def" still has two. A text that is no command leaves
// both strings empty.
TEST(ImTextTest, ParseCommandTellsCommandsFromChatText) {
  struct Case {
    std::string in;
    bool is_command;
    std::string name, argument;
  };
  const std::vector<Case> cases = {
      {"/BIND 2", true, "bind", "2"},
      {"  /bind   abc  def ", true, "bind", "abc  def"},
      {"/status", true, "status", ""},
      {"/unmount now", true, "unmount", "now"},
      {"/ bind", false, "", ""},
      {"/\tbind", false, "", ""},
      {"/", false, "", ""},
      {"hello /bind", false, "", ""},
  };
  for (const Case& c : cases) {
    Command got = ParseCommand(c.in);
    EXPECT_EQ(got.is_command, c.is_command) << c.in;
    EXPECT_EQ(got.name, c.name) << c.in;
    EXPECT_EQ(got.argument, c.argument) << c.in;
  }
}

// The limit is 4096 code points with the mark included: the mark is 12 code points long, so 4084
// of the text remain.
TEST(ImTextTest, TruncateReplyCountsCodePointsNotBytes) {
  const std::string exact = Repeat("a", 4096);
  EXPECT_EQ(TruncateReply(exact), exact);
  const std::string over = TruncateReply(Repeat("a", 4097));
  EXPECT_EQ(over, Repeat("a", 4084) + "…(truncated)");
  const std::string chinese = TruncateReply(Repeat("中", 5000));
  EXPECT_EQ(chinese, Repeat("中", 4084) + "…(truncated)");
  // These 12288 bytes pass uncut, which a limit counted in bytes would not allow.
  EXPECT_EQ(TruncateReply(Repeat("中", 4096)), Repeat("中", 4096));
}

// Here the mark comes on top of the limit: "abcd" cut at 3 gives six bytes.
TEST(ImTextTest, CutBytesMarksOnlyWhatItCuts) {
  EXPECT_EQ(CutBytes("abc", 3), "abc");
  EXPECT_EQ(CutBytes("abcd", 3), "abc...");
  EXPECT_EQ(CutBytes("", 3), "");
}

// Up to three blanks may stand before a heading mark; with four the line stays as it is. Fence
// lines are dropped while the text between them keeps its backticks and stars, and a fence that is
// never closed runs to the end.
TEST(ImTextTest, SimplifyMarkdownMakesRepliesPlain) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"# Title\n## Sub", "Title\nSub"},
      {"   ### three blanks", "three blanks"},
      {"    # four blanks", "    # four blanks"},
      {"see [the docs](https://x.test/a) now", "see the docs (https://x.test/a) now"},
      {"**bold** and __strong__ and *em*", "bold and strong and em"},
      {"snake_case_word stays", "snake_case_word stays"},
      {"run `make all` first", "run make all first"},
      {"before\n```cpp\nint *p = `x`; **y**\n```\nafter **b**", "before\nint *p = `x`; **y**\nafter b"},
      {"open\n```\n**kept** as is\n", "open\n**kept** as is"},
      {"trailing\n\n\n", "trailing"},
  };
  for (const Case& c : cases) EXPECT_EQ(SimplifyMarkdown(c.in), c.out) << c.in;
}

// Makes one text block per string, so an empty list gives a step with no content at all.
domain::Step TextStep(std::string turn, std::string role, std::string type, std::vector<std::string> texts,
                      bool discarded = false) {
  domain::Step s;
  s.TurnID = std::move(turn);
  s.Role = std::move(role);
  s.Type = std::move(type);
  s.Discarded = discarded;
  for (std::string& t : texts) {
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::move(t);
    s.Content.push_back(std::move(b));
  }
  return s;
}

// For turn-1 the last two steps are passed over, one being discarded and the other having no
// blocks, so the three-block step before them answers. A turn without steps gives an empty string.
TEST(ImTextTest, LastAssistantTextTakesTheTurnsLastCountingStep) {
  domain::AgentSessionSummaryResp summary;
  summary.Steps = {
      TextStep("turn-1", "assistant", "text", {"first"}),
      TextStep("turn-2", "assistant", "text", {"other turn"}),
      TextStep("turn-1", "user", "text", {"a question"}),
      TextStep("turn-1", "assistant", "tool_use", {"a tool"}),
      TextStep("turn-1", "assistant", "text", {"part one", "", "part two"}),
      TextStep("turn-1", "assistant", "text", {"thrown away"}, true),
      TextStep("turn-1", "assistant", "text", {}),
  };
  EXPECT_EQ(LastAssistantText(summary, "turn-1"), "part one\n\npart two");
  EXPECT_EQ(LastAssistantText(summary, "turn-2"), "other turn");
  EXPECT_EQ(LastAssistantText(summary, "turn-3"), "");
}

TEST(ImTextTest, LocalTimeTextShowsUnparsableTimesAsStored) {
  EXPECT_EQ(LocalTimeText("yesterday"), "yesterday");
  const std::string shown = LocalTimeText("2026-03-04T05:06:07Z");
  // The hour depends on the machine's time zone, so only the shape is checked. The size test comes
  // first to keep the indexing within the string.
  EXPECT_EQ(shown.size() > 20 && shown[4] == '-' && shown[10] == ' ' && shown[13] == ':', true) << shown;
}

}  // namespace
}  // namespace quillnest::im::text
