#include "pkg/fileops/gitignore.h"

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::fileops {
namespace {

struct Case {
  const char* gitignore;
  std::vector<std::string> domain;
  const char* path;
  bool is_dir;
  bool ignored;
};

TEST(GitignoreTest, Cases) {
  const Case cases[] = {
      {"*.log", {}, "a.log", false, true},
      {"*.log", {}, "sub/a.log", false, true},
      {"*.log", {}, "a.txt", false, false},
      {"logs", {}, "logs/x/y.txt", false, true},  // below an ignored folder
      {"out/", {}, "out", false, false},          // folder-only, a file named so
      {"out/", {}, "out", true, true},
      {"out/", {}, "out/a.txt", false, true},
      {"/top.txt", {}, "top.txt", false, true},  // anchored
      {"/top.txt", {}, "sub/top.txt", false, false},
      {"doc/*.md", {}, "doc/a.md", false, true},
      {"doc/*.md", {}, "x/doc/a.md", false, false},  // an inner "/" anchors too
      {"a/**/b", {}, "a/x/y/b", false, true},
      {"a/**/b", {}, "a/b", false, true},
      {"**/gen", {}, "x/y/gen", true, true},
      {"logs/**", {}, "logs", true, false},  // read as logs/**/*: contents only
      {"logs/**", {}, "logs/a.txt", false, true},
      {"*.txt\n!keep.txt", {}, "keep.txt", false, false},  // the last match decides
      {"!keep.txt\n*.txt", {}, "keep.txt", false, true},
      {"# c\n\n  *.tmp  ", {}, "a.tmp", false, true},  // comments, blanks, trimming
      {"*.txt", {"sub"}, "a.txt", false, false},       // only below its folder
      {"*.txt", {"sub"}, "sub/a.txt", false, true},
      {"[ab].c", {}, "b.c", false, true},
      {"[^ab].c", {}, "b.c", false, false},
      {"[a.c", {}, "[a.c", false, false},  // malformed: matches nothing
  };
  for (const Case& c : cases) {
    GitignoreList list = ParseGitignore(c.gitignore, c.domain);
    EXPECT_EQ(IsGitignored(list, c.path, c.is_dir), c.ignored) << c.gitignore << " / " << c.path;
  }
}

TEST(GitignoreTest, LoadsWithTheFolderAsDomain) {
  persist::testing::TempDir tmp;
  persist::testing::WriteFile(tmp / "sub/.gitignore", "*.o\n");
  GitignoreList list = LoadGitignorePatterns(tmp / "sub", tmp.path());
  EXPECT_TRUE(IsGitignored(list, "sub/a.o", false));
  EXPECT_FALSE(IsGitignored(list, "a.o", false));
  EXPECT_TRUE(LoadGitignorePatterns(tmp / "missing", tmp.path()).empty());
}

TEST(MatchNameTest, Cases) {
  EXPECT_EQ(MatchName("*", ".env"), true);  // a leading dot is an ordinary character
  EXPECT_EQ(MatchName("a?c", "abc"), true);
  EXPECT_EQ(MatchName("a\\*", "a*"), true);
  EXPECT_EQ(MatchName("a\\*", "ab"), false);
  EXPECT_EQ(MatchName("[z-a]", "b"), std::nullopt);
  EXPECT_EQ(MatchName("[", "["), std::nullopt);
}

// Patterns whose stars could split a name in exponentially many ways: the
// line of a ".gitignore" is read and matched against the long name.
TEST(MatchNameTest, ManyStarsAgainstALongName) {
  const std::string as(200, 'a');
  struct StarCase {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*a*a*a*ab", as, false},
      {"*a*a*a*a*ab", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*ab", as, false},
      {"*a*a*a*ab", as + "b", true},
      {"*a*?*[a]*a\\b", as + "b", true},
      {"a*a*b*", "aab", true},
      {"a**b", "ab", true},
      {"*ab*", "aaaaaaba", true},
      {"*b", "", false},
      {"**", "", true},
  };
  for (const StarCase& c : cases) {
    EXPECT_EQ(MatchName(c.pattern, c.name), c.want) << c.pattern << " / " << c.name.size();
    if (c.name.empty()) continue;
    EXPECT_EQ(IsGitignored(ParseGitignore(c.pattern, {}), c.name, false), c.want)
        << c.pattern << " / " << c.name.size();
  }
}

}  // namespace
}  // namespace quillnest::fileops
