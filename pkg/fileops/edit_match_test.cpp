// The match cascade and the content edit of "project.edit".
#include "pkg/fileops/edit_match.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillnest::fileops {
namespace {

// Checks the edit functions from the inside out: first the match cascade and its helpers, then the
// refusal listing, then ApplyEdit as a whole with its diff, its behaviour on a million-line text
// and its errors. Most checks are tables of named cases run in a loop, the name being printed on
// failure. Edit and EditError wrap ApplyEdit for the expected success and the expected refusal.
// The tests share no state and touch no files.
TEST(EditMatchTest, CascadeFindsTheTextTheModelMeant) {
  struct Case {
    std::string name, content, wanted;
    // The text as it stands in the content, not as it was wanted. For the trailing run, "a  b   c"
    // collapses to "a b c"; "a b " matches its bytes 0 to 4, and collapsed byte 4 came from offset
    // 7, so the span is "a  b   " with all three blanks.
    std::optional<std::string> want;
  } cases[] = {
      {"exact", "say \"hi\" now", "\"hi\"", "\"hi\""},
      {"typographic quotes", "say \"hi\" it's", "\u201chi\u201d it\u2019s", "\"hi\" it's"},
      {"escaped line break", "one\ntwo\n", "one\\ntwo", "one\ntwo"},
      {"escaped tab and quote", "a\t\"b\"", "a\\t\\\"b\\\"", "a\t\"b\""},
      {"unknown escape stays", "a\\qb", "a\\qb", "a\\qb"},
      {"blank run", "int  x =\t1;", "int x = 1;", "int  x =\t1;"},
      {"blank run takes the whole trailing run", "a  b   c", "a b ", "a  b   "},
      {"blank never matches none", "ab", "a b", std::nullopt},
      {"blanks after decoding", "x  =\n1", "x =\\n1", "x  =\n1"},
      {"quotes are not combined with blanks", "say  \"hi\"", "say \u201chi\u201d", std::nullopt},
      {"only blanks stand for one run", "a \t b", "  ", " \t "},
      {"absent", "abc", "xyz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindActualString(c.content, c.wanted), c.want) << c.name;
}

TEST(EditMatchTest, PiecesOfTheCascade) {
  EXPECT_EQ(UnescapeC("plain"), (std::pair<std::string, bool>{"plain", false}));
  // An unknown escape and a backslash at the very end both stay, so nothing counts as decoded.
  EXPECT_EQ(UnescapeC("a\\x\\"), (std::pair<std::string, bool>{"a\\x\\", false}));
  // The input is two backslashes and an n. The pair is consumed first, so the n is not read again
  // as a line feed.
  EXPECT_EQ(UnescapeC("\\\\n"), (std::pair<std::string, bool>{"\\n", true}));
  auto [text, map] = CollapseWhitespaceWithMap("a \t b\n  c");
  EXPECT_EQ(text, "a b\n c");
  // The run at offsets 1 to 3 maps to its first byte, 1. The line feed at 5 is no blank: it keeps
  // its own entry and the run after it starts anew at 6.
  EXPECT_EQ(map, (std::vector<std::size_t>{0, 1, 4, 5, 6, 8}));
  EXPECT_EQ(FindAllIndexes("aaaa", "aa"), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(GetMismatchContext(""), "(first 3 lines of file)\n1: ");
  EXPECT_EQ(GetMismatchContext("a\nb\nc\nd\n"), "(first 3 lines of file)\n1: a\n2: b\n3: c");
  // The empty piece after the last line feed is shown as a line of its own, and the heading says 3
  // however few lines follow.
  EXPECT_EQ(GetMismatchContext("a\n"), "(first 3 lines of file)\n1: a\n2: ");
  // Two occurrences on one line give two entries with the same number.
  EXPECT_EQ(FmtMismatchMultiple("f.txt", 3, "x=1\ny\nx=2 x=3\n", "x="),
            "project.edit: old_string occurs 3 times in f.txt; set replace_all=true to replace all, or narrow to one "
            "occurrence. Occurrences:\nline 1: x=1\nline 3: x=2 x=3\nline 3: x=2 x=3");
}

TEST(EditMatchTest, TheRefusalOfManyOccurrencesListsAFewExcerpts) {
  const std::string a(300, 'a'), b(300, 'b');
  // Four lines longer than the 200 byte limit, with the occurrence at the start, in the middle, at
  // the end, and just behind a two-byte character.
  std::string content = "x=" + b + "\n" + a + "x=" + b + "\n" + a + "x=\n\u00e9" + std::string(197, 'c') + "x=\n";
  // Eight more bring the count to 12, two past the ten that are listed.
  for (int i = 0; i < 8; ++i) content += "x=\n";
  const std::string head =
      "project.edit: old_string occurs 12 times in f.txt; set replace_all=true to replace all, or narrow to one "
      "occurrence. Occurrences:\n";
  std::string want = head + "line 1: x=" + std::string(198, 'b') + "...\n" +  // from the line's start
                     "line 2: ..." + std::string(50, 'a') + "x=" + std::string(148, 'b') + "...\n" + "line 3: ..." +
                     std::string(198, 'a') + "x=\n" +  // up to the line's end
                     // A cut never splits a character: the "\u00e9" is left out whole.
                     "line 4: ..." + std::string(197, 'c') + "x=";
  for (int line = 5; line <= 10; ++line) want += fmt::format("\nline {}: x=", line);
  want += "\n... and 2 more";
  EXPECT_EQ(FmtMismatchMultiple("f.txt", 12, content, "x="), want);
}

EditOutcome Edit(std::string raw, const EditRequest& req) {
  zarvo::base::Result<EditOutcome> r = ApplyEdit(std::move(raw), req);
  // Not fatal: a refusal is reported with its text and the caller goes on with an empty outcome.
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : EditOutcome{};
}

std::string EditError(std::string raw, const EditRequest& req) {
  zarvo::base::Result<EditOutcome> r = ApplyEdit(std::move(raw), req);
  // An edit that wrongly succeeds shows up as "ok" in the comparison with the expected text.
  return r ? "ok" : r.error().Text();
}

TEST(EditMatchTest, ReplacementsAndTheirDiff) {
  struct Case {
    std::string name, raw;
    // Holds views only; the literals they point to outlive the loop.
    EditRequest req;
    // The new text is decoded only if the match needed more than straight quotes: "a b" against "a
    // b" turns the "\\t" of the new text into a tab, while against an exact "a b" it stays two
    // characters.
    std::string want;
    int replacements;
  } cases[] = {
      {"one line", "a\nb\nc\n", {.old_string = "b", .new_string = "B"}, "a\nB\nc\n", 1},
      {"typographic match keeps the new text as sent",
       "say \"hi\"\n",
       {.old_string = "\u201chi\u201d", .new_string = "\u201cyo\u201d"},
       "say \u201cyo\u201d\n",
       1},
      {"escaped match decodes the new text",
       "one\ntwo\n",
       {.old_string = "one\\ntwo", .new_string = "1\\n2"},
       "1\n2\n",
       1},
      {"blank match decodes a tab", "a  b\n", {.old_string = "a b", .new_string = "a\\tb"}, "a\tb\n", 1},
      {"exact match keeps escapes", "a b\n", {.old_string = "a b", .new_string = "a\\tb"}, "a\\tb\n", 1},
      {"replace all", "x x x\n", {.old_string = "x", .new_string = "y", .replace_all = true}, "y y y\n", 3},
      // Only exact copies of the span found first are replaced.
      {"replace all after blank match",
       "a  b\na b\na  b\n",
       {.old_string = "a\tb", .new_string = "c", .replace_all = true},
       "c\na b\nc\n",
       2},
      {"crlf stays crlf", "a\r\nb\r\n", {.old_string = "b", .new_string = "B\nC"}, "a\r\nB\r\nC\r\n", 1},
      {"one crlf makes all crlf", "a\nb\r\nc\n", {.old_string = "c", .new_string = "C"}, "a\r\nb\r\nC\r\n", 1},
      {"crlf old string matches lf file",
       "a\nb\nc\n",
       {.old_string = "a\r\nb", .new_string = "x\r\ny"},
       "x\ny\nc\n",
       1},
      {"a lone cr stays", "a\rb\n", {.old_string = "b", .new_string = "c\r"}, "a\rc\n", 1},
      {"overwrite ignores old_string",
       "old\n",
       {.old_string = "", .new_string = "new\n", .overwrite = true},
       "new\n",
       1},
      {"overwrite with equal strings", "old\n", {.old_string = "s", .new_string = "s", .overwrite = true}, "s", 1},
  };
  for (const Case& c : cases) {
    EditOutcome out = Edit(c.raw, c.req);
    EXPECT_EQ(out.content, c.want) << c.name;
    EXPECT_EQ(out.replacements, c.replacements) << c.name;
  }
  // Hunks count line ends as "\n" whatever the file holds.
  EditOutcome out = Edit("a\r\nb\r\nc\r\n", {.old_string = "b", .new_string = "B1\nB2"});
  EXPECT_EQ(out.additions, 2);
  EXPECT_EQ(out.deletions, 1);
  ASSERT_EQ(out.hunks.size(), 1u);
  EXPECT_EQ(out.hunks[0].OldStart, 2);
  EXPECT_EQ(out.hunks[0].NewLines, 2);
  EXPECT_EQ(out.hunks[0].Lines, (std::vector<std::string>{"-b", "+B1", "+B2"}));
}

// A file far past the line diff's work budget: the change is still
// reported as the lines it touched, at their place in the file.
TEST(EditMatchTest, AnEditOfALargeFileReportsTheLinesItTouched) {
  constexpr int kLines = 1000000;
  std::string big;
  big.reserve(kLines * 12);
  // The width is a minimum: the last line has seven digits. That makes it the tenth line ending in
  // "00000", after 100000 to 900000.
  for (int i = 1; i <= kLines; ++i) big += fmt::format("line {:06}\n", i);
  struct Case {
    std::string name;
    EditRequest req;
    int additions, deletions;
    std::size_t hunks;
    // The old and new starts of the first hunks, the last pair the last
    // hunk's.
    std::vector<std::pair<int, int>> starts;
    std::vector<std::vector<std::string>> lines;
  } cases[] = {
      {"one line",
       {.old_string = "line 700000", .new_string = "LINE 700000"},
       1,
       1,
       1,
       {{700000, 700000}},
       {{"-line 700000", "+LINE 700000"}}},
      {"a line split in two",
       {.old_string = "line 000002\n", .new_string = "line\n000002\n"},
       2,
       1,
       1,
       {{2, 2}},
       {{"-line 000002", "+line", "+000002"}}},
      {"two lines joined",
       {.old_string = "line 999999\n", .new_string = "joined "},
       1,
       2,
       1,
       {{999999, 999999}},
       {{"-line 999999", "-line 1000000", "+joined line 1000000"}}},
      {"ten lines far apart",
       {.old_string = "00000\n", .new_string = "00000!\n", .replace_all = true},
       10,
       10,
       10,
       {{100000, 100000}, {200000, 200000}, {1000000, 1000000}},
       {{"-line 100000", "+line 100000!"}}},
  };
  for (const Case& c : cases) {
    EditOutcome out = Edit(big, c.req);
    EXPECT_EQ(out.additions, c.additions) << c.name;
    EXPECT_EQ(out.deletions, c.deletions) << c.name;
    // Fatal, because the loops below index the hunks.
    ASSERT_EQ(out.hunks.size(), c.hunks) << c.name;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      // With three pairs and ten hunks, pairs 0 and 1 go to hunks 0 and 1, and pair 2 goes to hunk
      // 9.
      const std::size_t h = i + 1 == c.starts.size() ? out.hunks.size() - 1 : i;
      EXPECT_EQ(out.hunks[h].OldStart, c.starts[i].first) << c.name << " hunk " << h;
      EXPECT_EQ(out.hunks[h].NewStart, c.starts[i].second) << c.name << " hunk " << h;
    }
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(out.hunks[i].Lines, c.lines[i]) << c.name;
  }
  // A blank line put after each line 100, 200 ... 99900: each hunk adds
  // one line, so each new start is one further on than the one before.
  EditOutcome out = Edit(big, {.old_string = "00\nline 0", .new_string = "00\n\nline 0", .replace_all = true});
  EXPECT_EQ(out.additions, 999);
  EXPECT_EQ(out.deletions, 0);
  ASSERT_EQ(out.hunks.size(), 999u);
  EXPECT_EQ(out.hunks[0].OldStart, 100);
  EXPECT_EQ(out.hunks[0].NewStart, 101);
  EXPECT_EQ(out.hunks[1].OldStart, 200);
  // The stretch has 199 line feeds before it and gained one from the first hunk; the blank line is
  // its second line, so 199 + 1 + 2 = 202.
  EXPECT_EQ(out.hunks[1].NewStart, 202);
  EXPECT_EQ(out.hunks[998].NewStart, 99900 + 999);
  EXPECT_EQ(out.hunks[998].Lines, std::vector<std::string>{"+"});
}

TEST(EditMatchTest, Refusals) {
  EXPECT_EQ(EditError("a\n", {.path = "f", .old_string = "", .new_string = "x"}), std::string(kEditEmptyOld));
  // Carriage returns are dropped before the test for emptiness, so a string of them alone counts
  // as empty.
  EXPECT_EQ(EditError("a\n", {.path = "f", .old_string = "\r\r", .new_string = "x"}), std::string(kEditEmptyOld));
  EXPECT_EQ(EditError("a\n", {.path = "f", .old_string = "a", .new_string = "a"}),
            "project.edit: old_string and new_string must differ");
  // The old string is quoted and escaped in the message, and an empty file still shows one empty
  // line.
  EXPECT_EQ(EditError("", {.path = "d/f.txt", .old_string = "q\"", .new_string = "x"}),
            "project.edit: old_string=\"q\\\"\" not found in d/f.txt\n(first 3 lines of file)\n1: ");
  // The context comes from the text after its line ends were made "\n", so no carriage return
  // reaches the message.
  EXPECT_EQ(EditError("1\r\n2\r\n3\r\n4\r\n", {.path = "f", .old_string = "5", .new_string = "x"}),
            "project.edit: old_string=\"5\" not found in f\n(first 3 lines of file)\n1: 1\n2: 2\n3: 3");
  EXPECT_EQ(EditError("k\nk\nk\n", {.path = "f", .old_string = "k", .new_string = "x"}),
            "project.edit: old_string occurs 3 times in f; set replace_all=true to replace all, or narrow to one "
            "occurrence. Occurrences:\nline 1: k\nline 2: k\nline 3: k");
}

}  // namespace
}  // namespace quillnest::fileops
