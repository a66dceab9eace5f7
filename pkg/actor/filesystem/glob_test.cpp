// The glob language: splitting, brace expansion, escapes, the expressions
// and the folder split of a pattern.
#include "pkg/actor/filesystem/glob.h"

#include <gtest/gtest.h>

#include "zarvo/base/text.h"

namespace quillnest::filesystem {
namespace {

using Strings = std::vector<std::string>;

// Results are compared in order, so the table also fixes the sequence: in "{a,{b,c}}d" the outer
// group gives "ad" and "{b,c}d", and the second is expanded again to "bd" and "cd". A backslash
// before any character other than a comma, a brace or a backslash stays, as in "a\qb".
TEST(ExpandBraces, ExpandsEveryGroupAndResolvesEscapesLast) {
  struct Case {
    std::string_view in;
    Strings out;
  } cases[] = {
      {"*.{ts,md}", {"*.ts", "*.md"}},          {"{a,b}\\{x\\}", {"a{x}", "b{x}"}}, {"{a,{b,c}}d", {"ad", "bd", "cd"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}}, {"a\\,b.txt", {"a,b.txt"}},         {"a\\qb", {"a\\qb"}},
  };
  for (const Case& c : cases) {
    auto got = ExpandBraces(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  auto bad = ExpandBraces("{a,b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unmatched '{' in glob pattern \"{a,b\"");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExpandBraces, StopsAtTheLimits) {
  // Ten groups of two make exactly the most patterns a piece may stand for.
  auto most = ExpandBraces(Repeat("{a,b}", 10));
  // Two to the tenth is 1024 results, reached through 2047 texts, well below kMaxBraceSteps.
  ASSERT_TRUE(most) << most.error().Text();
  EXPECT_EQ(most->size(), kMaxBraceExpansions);
  EXPECT_EQ(most->front(), Repeat("a", 10));
  EXPECT_EQ(most->back(), Repeat("b", 10));
  // The nest and the 10000 single-choice groups would each yield one pattern at most, but their
  // group count is past kMaxBraceSteps, so the first scan refuses them. The 11 and 20 pairs pass
  // that scan and stop at result 1025.
  const std::string deep = Repeat("{", 10000) + "a" + Repeat("}", 10000);
  for (const std::string& piece : {Repeat("{a,b}", 11), Repeat("{a,b}", 20), deep, Repeat("{a}", 10000)}) {
    auto got = ExpandBraces(piece);
    ASSERT_FALSE(got) << piece.size();
    EXPECT_EQ(got.error().Text(), "glob pattern " + zarvo::base::Quote(piece) + " expands to more than 1024 patterns");
  }
  // A brace left open is named as such, however deep the nest before it.
  for (const std::string& piece : {deep + "{", "{" + deep}) {
    auto got = ExpandBraces(piece);
    ASSERT_FALSE(got) << piece.size();
    // Both pieces also hold 10000 closed groups, so this text holds only while the open brace is
    // tested before the group count.
    EXPECT_EQ(got.error().Text(), "unmatched '{' in glob pattern " + zarvo::base::Quote(piece));
  }
}

TEST(SplitAlternatives, CommasOutsideBracesAndEscapes) {
  // The backslash must survive the split, since ExpandBraces resolves escapes later.
  EXPECT_EQ(SplitAlternatives("*.ts,{a,b},c\\,d"), (Strings{"*.ts", "{a,b}", "c\\,d"}));
  EXPECT_EQ(SplitAlternatives(""), (Strings{""}));
}

TEST(GlobToRegex, Translation) {
  EXPECT_EQ(GlobToRegex("**/*.ts"), "^(?:.*/)?[^/]*\\.ts$");
  EXPECT_EQ(GlobToRegex("src/**"), "^src/.*$");
  EXPECT_EQ(GlobToRegex("a?[b]"), "^a[^/]\\[b\\]$");
}

TEST(MatchGlob, NegationAndLists) {
  struct Case {
    std::string_view list, path;
    bool want;
  } cases[] = {
      {"*.ts,!*.spec.ts", "a.ts", true},
      {"*.ts,!*.spec.ts", "a.spec.ts", false},
      {"!*.spec.ts", "a.ts", false},
      {"a\\,b.txt", "a,b.txt", true},
      {"**/*.ts", "x.ts", true},
      {"**/*.ts", "a/b/x.ts", true},
      {"*.ts", "a/x.ts", false},
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt", true},
      {"[", "[", true},
      {"**/node_modules", "node_modules", true},
      {"**/node_modules", "a/node_modules", true},
  };
  for (const Case& c : cases) {
    auto m = CompileGlobPatterns(c.list);
    ASSERT_TRUE(m) << c.list;
    EXPECT_EQ(MatchGlob(*m, c.path), c.want) << c.list << " " << c.path;
  }
  auto grep = CompileGlobPatterns("*.ts");
  ASSERT_TRUE(grep);
  EXPECT_TRUE(MatchGrepGlob(*grep, "deep/down/x.ts", "x.ts"));
  auto by_path = CompileGlobPatterns("src/*.ts");
  ASSERT_TRUE(by_path);
  // The slash in the pattern selects the whole path, where "*" cannot cross "sub/".
  EXPECT_FALSE(MatchGrepGlob(*by_path, "src/sub/x.ts", "x.ts"));
  EXPECT_TRUE(MatchGrepGlob(*by_path, "src/x.ts", "x.ts"));
}

// A wildcard before the last slash keeps the pattern whole, and a slash at position 0 gives no
// folder. Parentheses around text without wildcards make all of it the folder.
TEST(SplitPatternPath, LeadingLiteralFolder) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string_view in;
    P out;
  } cases[] = {
      {"src/**", {"src", "**"}},
      {"src/components/*.tsx", {"src/components", "*.tsx"}},
      {"**/x/*.ts", {"", "**/x/*.ts"}},
      {"*.ts", {"", "*.ts"}},
      {"/x", {"", "/x"}},
      {"(some dir)", {"some dir", ""}},
      {"  ", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPatternPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillnest::filesystem
