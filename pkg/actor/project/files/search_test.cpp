/*
 * Pins the search helpers with tables of inputs and expected answers. Pattern text is split and
 * classified first, then matched against paths and texts, and GrepFile is run on a real temporary
 * file with and without a prefilter. The last test covers the watcher's mapping from event bits to
 * a kind. The tests share no state, so a row can be added to a table without touching the others.
 */
#include "pkg/actor/project/files/search.h"

#include "pkg/actor/project/files/dir_watcher.h"
#include "pkg/persist/testing/test_support.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace quillnest::project::files {
namespace {

TEST(GlobLanguageTest, SplitPatterns) {
  // Braces are expanded and the comma inside them separates no patterns; outside braces, blanks
  // are trimmed and empty pieces dropped.
  EXPECT_EQ(SplitPatterns("{a,b}.txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(SplitPatterns(" *.txt , ,*.md "), (std::vector<std::string>{"*.txt", "*.md"}));
  EXPECT_EQ(SplitPatterns("*.txt,!tmp/**"), (std::vector<std::string>{"*.txt", "!tmp/**"}));
  EXPECT_EQ(SplitPatterns(""), std::vector<std::string>{});
}

TEST(GlobLanguageTest, SplitPatternPath) {
  struct Case {
    const char* in;
    const char* folder;
    const char* rest;
  } cases[] = {
      {"pkg/**/*.go", "pkg", "**/*.go"}, {"docs/*.md", "docs", "*.md"}, {"*.md", "", "*.md"},
      {"a/*/b.txt", "", "a/*/b.txt"},     {"(src)", "src", ""},          {"/x", "", "/x"},
  };
  for (const Case& c : cases) {
    PatternPath p = SplitPatternPath(c.in);
    EXPECT_EQ(p.folder, c.folder) << c.in;
    EXPECT_EQ(p.rest, c.rest) << c.in;
  }
}

TEST(GlobLanguageTest, RegexAndParentRefs) {
  // A repeat with a comma, such as "x{2,5}", makes a regex; "x{3}" and "{a,b}.txt" do not.
  for (const char* p : {"alpha|beta", "a+", "^x", "x$", "a\\d", "(a)", "x{2,5}", "x{2,}"}) {
    EXPECT_TRUE(IsRegexPattern(p)) << p;
  }
  for (const char* p : {"*.txt", "x{3}", "{a,b}.txt", "main"}) EXPECT_FALSE(IsRegexPattern(p)) << p;
  EXPECT_TRUE(PatternContainsParentRef("../x"));
  EXPECT_TRUE(PatternContainsParentRef("a\\..\\b"));
  EXPECT_FALSE(PatternContainsParentRef("a..b/c"));
}

TEST(GrepPatternTest, MatchAnyAndPreprocess) {
  EXPECT_TRUE(MatchAnyPattern("src/a/b.txt", "b.txt", {"*.txt"}));
  EXPECT_TRUE(MatchAnyPattern("src/a/b.txt", "b.txt", {"src/**/*.txt"}));
  EXPECT_TRUE(MatchAnyPattern("src/b.txt", "b.txt", {"src/**/*.txt"}));
  EXPECT_FALSE(MatchAnyPattern("lib/b.txt", "b.txt", {"src/**/*.txt"}));
  EXPECT_TRUE(MatchAnyPattern("x", "x", {"*"}));
  EXPECT_TRUE(MatchGlobPattern("**", "a/b"));
  EXPECT_FALSE(MatchGlobPattern("", "a"));
  struct Case {
    const char* pattern;
    bool word, multiline;
    const char* text;
    bool match;
  } cases[] = {
      {"[[:digit:]]+", false, false, "ab12", true},
      {"^[[:^space:]]+$", false, false, "abc", true},
      {"^[[:^space:]]+$", false, false, "a c", false},
      {"[[:punct:]]", false, false, "a]", true},
      {"[[:punct:]]", false, false, "a b", false},
      {"^[[:upper:]]$", false, false, "Q", true},
      {"foo", true, false, "foobar", false},
      {"foo", true, false, "a foo b", true},
      {"a.b", false, true, "a\nb", true},
      {"a.b", false, false, "a\nb", false},
  };
  for (const Case& c : cases) {
    re2::RE2 re(PreprocessPattern(c.pattern, c.word, c.multiline));
    // A pattern that fails to compile matches nothing, which would satisfy the rows that expect no
    // match.
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, re), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(GrepFileTest, TheWholeTextPrefilterKeepsLineAnchors) {
  persist::testing::TempDir tmp;
  persist::testing::WriteFile(tmp / "f", "x\nfoo bar\nbaz\n");
  struct Case {
    const char* pattern;
    std::int64_t hits;
  } cases[] = {{"^foo", 1}, {"bar$", 1}, {"^baz$", 1}, {"zebra", 0}, {"\\bbar", 1}};
  for (const Case& c : cases) {
    const re2::RE2 re(c.pattern);
    // Without (?m), "^foo" would match only at the start of the text and miss the second line, so
    // the prefilter would reject a file that has a hit.
    const re2::RE2 prefilter(std::string("(?m)") + c.pattern);
    for (const char* mode : {"files", "count", "content"}) {
      GrepFileResult with = GrepFile(tmp / "f", re, 10, {.mode = mode, .prefilter = &prefilter});
      GrepFileResult without = GrepFile(tmp / "f", re, 10, {.mode = mode});
      EXPECT_EQ(with.hits, c.hits) << c.pattern << " " << mode;
      EXPECT_EQ(without.hits, c.hits) << c.pattern << " " << mode;
      // Holds for "zebra" too: a file the prefilter rules out still counts as searched.
      EXPECT_TRUE(with.searched);
    }
  }
}

TEST(WatchEventKindTest, BitsToKind) {
  // When several bits are set one kind wins, here remove over create; attrib alone gives an empty
  // kind.
  EXPECT_EQ(WatchEventKind({.create = true, .remove = true}), "remove");
  EXPECT_EQ(WatchEventKind({.create = true, .rename = true}), "rename");
  EXPECT_EQ(WatchEventKind({.create = true, .write = true}), "create");
  EXPECT_EQ(WatchEventKind({.write = true, .attrib = true}), "write");
  EXPECT_EQ(WatchEventKind({.attrib = true}), "");
}

}  // namespace
}  // namespace quillnest::project::files
