/*
 * Pins the name rules with tables of inputs and expected results: the exact error text of
 * ValidateName, the folded form from CleanName and JoinPath, and which prefixes ValidatePrefix
 * lets through. The functions are pure, so the tests need no set-up and may run in any order.
 */
#include "pkg/persist/name.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::persist {
namespace {

struct NameCase {
  std::string name;
  std::string error;  // empty: accepted
};

TEST(ValidateName, AppliesTheRulesInOrder) {
  // Names that break two rules fix the order: "\\host\share" also starts with a separator, and
  // "a/.." also holds a ".." segment. "..a/b.." passes because a segment must equal "..", not
  // merely contain it. The errors show the name quoted, so a backslash appears doubled in them.
  const NameCase cases[] = {
      {"", "persist: name must not be empty"},
      {"C:\\x", R"(persist: name must not be an absolute path: "C:\\x")"},
      {"c:/x", R"(persist: name must not be an absolute path: "c:/x")"},
      {"\\\\host\\share", R"(persist: name must not be an absolute path: "\\\\host\\share")"},
      {"/etc/passwd", R"(persist: name must not be a root-relative path: "/etc/passwd")"},
      {"\\x", R"(persist: name must not be a root-relative path: "\\x")"},
      {".", R"(persist: name must not resolve to the base directory: ".")"},
      {"a/..", R"(persist: name must not resolve to the base directory: "a/..")"},
      {"./", R"(persist: name must not resolve to the base directory: "./")"},
      {"../x", R"(persist: name must not contain parent-directory traversal: "../x")"},
      {"a/../b", R"(persist: name must not contain parent-directory traversal: "a/../b")"},
      {"a\\..\\b", R"(persist: name must not contain parent-directory traversal: "a\\..\\b")"},
      {"a/../../x", R"(persist: name must not contain parent-directory traversal: "a/../../x")"},
      {"agent/a1", ""},
      {"a/./b", ""},
      {"..a/b..", ""},
      {"with blank", ""},
      {"x:y", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // ASSERT, not EXPECT: reading the error of an accepted name would be invalid.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(CleanName, FoldsSegmentsLikeAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"a//b", "a/b"},  {"a/./b", "a/b"}, {"a\\b", "a/b"}, {"a/b/../c", "a/c"},
      {"../a", "../a"}, {"", "."},        {"/../a", "/a"}, {"a/b/", "a/b"},
  };
  // The input is printed on failure, since the loop gives no other hint which case broke.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanName(in), want) << in;
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("/data/.actors", "user"), "/data/.actors/user");
}

TEST(ValidatePrefix, KeepsPrefixesInsideTheStore) {
  EXPECT_TRUE(ValidatePrefix(""));
  EXPECT_TRUE(ValidatePrefix("logs/"));
  // A prefix may end in the middle of a segment; it need not name a whole folder.
  EXPECT_TRUE(ValidatePrefix("2024-01-"));
  for (const char* bad : {"..", "../other", "/abs", "a/../../b"}) EXPECT_FALSE(ValidatePrefix(bad)) << bad;
}

}  // namespace
}  // namespace quillnest::persist
