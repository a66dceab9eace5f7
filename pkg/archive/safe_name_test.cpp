/*
 * Checks the lexical path rules that keep archive entries inside their target, using tables of
 * inputs and expected results. SafeName is tested for both the cleaned name and the exact error
 * text, ContainsPath for separator boundaries and special bases, and the two helpers for joining
 * and splitting. No file system is involved.
 */
#include "pkg/archive/safe_name.h"

#include <gtest/gtest.h>

namespace quillnest::archive {
namespace {

// A case expects a refusal when error is non-empty. The views point at string literals, which
// outlive the table.
struct NameCase {
  std::string_view name;
  std::string_view cleaned;  // empty when refused
  std::string_view error;
};

TEST(SafeNameTest, CleansOrRefusesEachName) {
  // The name with a NUL needs an explicit length of 3, as the view would otherwise end at "a".
  // "a/../b" is refused although it would clean to "b".
  const NameCase cases[] = {
      {"a/b", "a/b", ""},
      {"a//b", "a/b", ""},
      {"./a/b", "a/b", ""},
      {"dir/", "dir", ""},
      {"a\\b.txt", "a/b.txt", ""},
      {"a/b/./c/", "a/b/c", ""},
      {"", "", "archive entry name is empty"},
      {std::string_view("a\0b", 3), "", "archive entry name contains NUL byte: \"a\\x00b\""},
      {"/etc/passwd", "", "archive entry name is absolute: \"/etc/passwd\""},
      {"\\etc\\x", "", "archive entry name is absolute: \"/etc/x\""},
      {"../x", "", "archive entry name contains parent traversal: \"../x\""},
      {"a/../b", "", "archive entry name contains parent traversal: \"a/../b\""},
      {"a\\..\\b", "", "archive entry name contains parent traversal: \"a/../b\""},
      {".", "", "archive entry name resolves to current directory: \".\""},
      {"./", "", "archive entry name resolves to current directory: \"./\""},
      {"C:/x", "", "archive entry name has a drive prefix: \"C:/x\""},
      {"c:x", "", "archive entry name has a drive prefix: \"c:x\""},
      {"D:\\x", "", "archive entry name has a drive prefix: \"D:/x\""},
      {"1:x", "1:x", ""},  // not a drive letter
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = SafeName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.cleaned);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ContainsPathTest, IsLexicalAndBoundedBySeparators) {
  struct Case {
    std::string_view base, target;
    bool want;
  };
  // "/tx" shares the prefix "/t" but no separator follows it, and "/t/../x" cleans to "/x". An
  // empty base acts like ".", so it holds "a".
  const Case cases[] = {
      {"/t", "/t", true},       {"/t/", "/t", true},      {"/t", "/t/a/b", true},   {"/t", "/tx", false},
      {"/t", "/t/../x", false}, {"/", "/anything", true}, {"/", "relative", false}, {"t", "t/a", true},
      {"t", "u/a", false},      {".", "a/b", true},       {".", "../a", false},     {".", "/a", false},
      {"", "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsPath(c.base, c.target), c.want) << c.base << " " << c.target;
  }
}

TEST(SlashPathTest, JoinAndDirFollowSlashRules) {
  EXPECT_EQ(JoinSlashPath("/t", "a/b"), "/t/a/b");
  EXPECT_EQ(JoinSlashPath(".", "a"), "a");
  EXPECT_EQ(SlashDir("a/b/c"), "a/b");
  EXPECT_EQ(SlashDir("c"), ".");
  // The slash is kept when the last element is cut off, so a file in the root yields "/" and not
  // an empty path.
  EXPECT_EQ(SlashDir("/c"), "/");
}

}  // namespace
}  // namespace quillnest::archive
