// The text rules of the filesystem service: bracket classes, the skip set,
// line ends and the edit's line diff.
#include "pkg/actor/filesystem/vars/vars.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/actor/filesystem/service.h"

namespace quillnest::filesystem {
namespace {

TEST(PreprocessPattern, RewritesWholeClassReferences) {
  struct Case {
    std::string_view in;
    bool word;
    std::string_view out;
  } cases[] = {
      {"[[:alpha:]]+", false, "[a-zA-Z]+"},
      {"[[:^digit:]]+", false, "[^0-9]+"},
      {"[[:nosuch:]]", false, "[[:nosuch:]]"},
      {"[[:alpha:]_]", false, "[[:alpha:]_]"},
      {"a[[:space:]]b[[:upper:]]", false, "a[ \\t\\n\\r\\f\\v]b[A-Z]"},
      {"foo", true, "(?:\\bfoo\\b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(PreprocessPattern(c.in, c.word), c.out) << c.in;
}

TEST(PreprocessPattern, PunctCoversAsciiPunctuation) {
  const re2::RE2 re(PreprocessPattern("^[[:punct:]]+$", false));
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(re2::RE2::FullMatch("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", re));
  EXPECT_FALSE(re2::RE2::FullMatch("a", re));
  EXPECT_FALSE(re2::RE2::FullMatch(" ", re));
}

TEST(BuildSkipSet, AddsTrimmedNames) {
  const auto skip = BuildSkipSet("  tmp , , out  ");
  EXPECT_EQ(skip.size(), DefaultSkipNames().size() + 2);
  EXPECT_TRUE(skip.contains("tmp"));
  EXPECT_TRUE(skip.contains("out"));
  EXPECT_TRUE(skip.contains("node_modules"));
  EXPECT_FALSE(skip.contains(""));
}

TEST(NormalizeLineEndings, CrLfThenLoneCr) { EXPECT_EQ(NormalizeLineEndings("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n"); }

std::string Lines(int from, int to, int changed = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i == changed ? "changed" : "line" + std::to_string(i)) + "\n";
  return out;
}

TEST(BuildHunks, OneChangedLineWithThreeLinesOfContext) {
  const Hunks h = BuildHunks(Lines(1, 20), Lines(1, 20, 10));
  ASSERT_EQ(h.hunks.size(), 1u);
  const domain::FileSystemEditHunk& k = h.hunks[0];
  EXPECT_EQ(k.OldStart, 7);
  EXPECT_EQ(k.OldLines, 1);
  EXPECT_EQ(k.NewStart, 7);
  EXPECT_EQ(k.NewLines, 1);
  EXPECT_EQ(k.Lines, (std::vector<std::string>{" line7", " line8", " line9", "-line10", "+changed", " line11",
                                               " line12", " line13"}));
  EXPECT_EQ(h.additions, 1);
  EXPECT_EQ(h.deletions, 1);
}

TEST(BuildHunks, NearbyChangesAreNeverMerged) {
  std::string changed = Lines(1, 10);
  changed.replace(changed.find("line3"), 5, "x3");
  changed.replace(changed.find("line5"), 5, "x5");
  const Hunks h = BuildHunks(Lines(1, 10), changed);
  ASSERT_EQ(h.hunks.size(), 2u);
  // The first hunk's trailing context repeats the second's change.
  EXPECT_EQ(h.hunks[0].Lines.back(), " line6");
  EXPECT_EQ(h.hunks[1].Lines[3], "-line5");
}

TEST(BuildHunks, NoSyncWithinReachRunsToTheEnd) {
  std::string a = "same\n", b = "same\n";
  for (int i = 0; i < 150; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  const Hunks h = BuildHunks(a, b);
  // The texts' final empty lines lie beyond reach too.
  ASSERT_EQ(h.hunks.size(), 1u);
  EXPECT_EQ(h.deletions, 151);
  EXPECT_EQ(h.additions, 151);
}

TEST(BuildHunks, InsertionWinsOverDeletionAtEqualDistance) {
  const Hunks h = BuildHunks("a\nb\nc\n", "a\nx\nb\nc\n");
  ASSERT_EQ(h.hunks.size(), 1u);
  EXPECT_EQ(h.additions, 1);
  EXPECT_EQ(h.deletions, 0);
}

}  // namespace
}  // namespace quillnest::filesystem
