/*
 * Runs BuildHunks on pairs of texts and checks the hunks and the totals of added and removed
 * lines. A table of small texts fixes the numbering rules, with Text building the inputs and
 * WantHunk holding what is expected. Larger generated texts then probe the work budget from both
 * sides, and a last test fixes the JSON keys of a hunk.
 */
#include "pkg/textdiff/textdiff.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::textdiff {
namespace {

// A hunk written as (OldStart, OldLines, NewStart, NewLines) and its lines.
struct WantHunk {
  int32_t old_start, old_lines, new_start, new_lines;
  std::vector<std::string> lines;
};

// Ends every line with a line feed, the last one too, so cases about a missing final feed or a
// carriage return spell their text out instead.
std::string Text(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

TEST(BuildHunksTest, ProducesUnifiedDiffHunks) {
  struct Case {
    std::string name, old_text, new_text;
    std::vector<WantHunk> hunks;
    int added, removed;
  };
  // A side without lines is numbered by the lines before the hunk. Removing "2" from 1, 2, 3 gives
  // old start 2 with one line, and new start 1 with none, since one new line precedes it. For a
  // new file the old side is 0, 0.
  const std::vector<Case> cases = {
      {"identical", Text({"a", "b"}), Text({"a", "b"}), {}, 0, 0},
      {"final line feed only", "a\nb\n", "a\nb", {}, 0, 0},
      {"one line changed", Text({"a", "b"}), Text({"a", "c"}), {{2, 1, 2, 1, {"-b", "+c"}}}, 1, 1},
      {"two runs",
       Text({"a", "b", "c", "d"}),
       Text({"a", "x", "c", "y"}),
       {{2, 1, 2, 1, {"-b", "+x"}}, {4, 1, 4, 1, {"-d", "+y"}}},
       2,
       2},
      {"removal", Text({"1", "2", "3"}), Text({"1", "3"}), {{2, 1, 1, 0, {"-2"}}}, 0, 1},
      {"insertion",
       Text({"1", "2", "3", "4", "5"}),
       Text({"1", "2", "3", "X", "Y", "4", "5"}),
       {{3, 0, 4, 2, {"+X", "+Y"}}},
       2,
       0},
      {"both ends", Text({"a", "b", "c"}), Text({"b", "c", "d"}), {{1, 1, 0, 0, {"-a"}}, {3, 0, 3, 1, {"+d"}}}, 1, 1},
      {"new file", "", Text({"p", "q"}), {{0, 0, 1, 2, {"+p", "+q"}}}, 2, 0},
      {"removed file", Text({"p", "q", "r"}), "", {{1, 3, 0, 0, {"-p", "-q", "-r"}}}, 0, 3},
      {"line ends differ", "a\r\nb\r\n", Text({"a", "b"}), {{1, 2, 1, 2, {"-a\r", "-b\r", "+a", "+b"}}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hunks got = BuildHunks(c.old_text, c.new_text);
    EXPECT_EQ(got.added, c.added);
    EXPECT_EQ(got.removed, c.removed);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(got.hunks.size(), c.hunks.size());
    for (std::size_t i = 0; i < c.hunks.size(); ++i) {
      const domain::FileSystemEditHunk& h = got.hunks[i];
      EXPECT_EQ(h.OldStart, c.hunks[i].old_start);
      EXPECT_EQ(h.OldLines, c.hunks[i].old_lines);
      EXPECT_EQ(h.NewStart, c.hunks[i].new_start);
      EXPECT_EQ(h.NewLines, c.hunks[i].new_lines);
      EXPECT_EQ(h.Lines, c.hunks[i].lines);
    }
  }
}

TEST(BuildHunksTest, LargeTextsDifferingInFewLinesAreComparedInFull) {
  std::string old_text, new_text;
  for (int i = 0; i < 20000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i == 12345 ? std::string("changed") : "line " + std::to_string(i)) + "\n";
  }
  const Hunks got = BuildHunks(old_text, new_text);
  ASSERT_EQ(got.hunks.size(), 1u);
  EXPECT_EQ(got.hunks[0].OldStart, 12346);
  EXPECT_EQ(got.hunks[0].Lines, (std::vector<std::string>{"-line 12345", "+changed"}));
}

TEST(BuildHunksTest, GivesUpBeyondTheWorkBudget) {
  std::string old_text, new_text;
  // No line is shared, so a full script would take 6,000 passes. With 6,000 lines in all, pass 667
  // comes to 4,002,000 and ends the search.
  for (int i = 0; i < 3000; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
  }
  const Hunks got = BuildHunks(old_text, new_text);
  EXPECT_TRUE(got.hunks.empty());
  EXPECT_EQ(got.added, 3000);
  EXPECT_EQ(got.removed, 3000);

  // 1,000 lines against 1,000 other lines stay within the budget.
  const Hunks small =
      BuildHunks(old_text.substr(0, old_text.find("old 1000\n")), new_text.substr(0, new_text.find("new 1000\n")));
  // The last pass costs 2,000 times 2,000, exactly the budget, and only a larger product gives up.
  ASSERT_EQ(small.hunks.size(), 1u);
  EXPECT_EQ(small.hunks[0].OldLines, 1000);
}

TEST(BuildHunksTest, HunksEncodeUnderTheirWireKeys) {
  const Hunks got = BuildHunks(Text({"a", "b"}), Text({"a", "c"}));
  ASSERT_EQ(got.hunks.size(), 1u);
  auto json = zarvo::transport::MarshalJSON(got.hunks[0]);
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  // Readers of the encoded hunk depend on this spelling and order, so renaming a field's key shows
  // up here.
  EXPECT_EQ(*json, R"({"Old_start":2,"Old_lines":1,"New_start":2,"New_lines":1,"Lines":["-b","+c"]})");
}

}  // namespace
}  // namespace quillnest::textdiff
