// The app folder check, case by case, and its two joins.
#include "pkg/codegen/appdir/appdir.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::codegen::appdir {
namespace {

TEST(AppDirTest, NormalizeAcceptsTheRootAndCanonicalFolders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {".", ""}, {" . ", ""}, {"apps/notes", "apps/notes"}, {"  apps/notes\t", "apps/notes"}};
  for (const auto& [in, want] : cases) {
    auto got = NormalizeAppDir(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(AppDirTest, NormalizeRefusesEachFaultWithItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("apps\0x", 6), R"(app dir "apps\x00x" contains NUL byte)"},
      {"apps\\notes", R"(app dir "apps\\notes" must use forward slashes, not backslashes)"},
      {"C:\\apps", R"(app dir "C:\\apps" must use forward slashes, not backslashes)"},
      {"/apps", R"(app dir "/apps" must be relative to the project root, not absolute)"},
      {"C:apps", R"(app dir "C:apps" must not contain ':' (drive letters are absolute paths))"},
      {"apps//notes", R"(app dir "apps//notes" has an empty path component)"},
      {"apps/notes/", R"(app dir "apps/notes/" has an empty path component)"},
      {"./apps", R"(app dir "./apps" must not contain "." components)"},
      {"apps/../x", R"(app dir "apps/../x" must not contain ".." components)"},
  };
  for (const auto& [in, want] : cases) {
    auto got = NormalizeAppDir(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(AppDirTest, JoinsWithTheRootAndTheFolder) {
  EXPECT_EQ(JoinAppDir("C:/proj/", "apps/x").value(), "C:/proj/apps/x");
  EXPECT_EQ(JoinAppDir("/home/u/proj", "apps/x").value(), "/home/u/proj/apps/x");
  EXPECT_EQ(JoinAppDir("/home/u/proj/", ".").value(), "/home/u/proj/");
  EXPECT_EQ(RelToRoot("apps/x", "main.gen.go").value(), "apps/x/main.gen.go");
  EXPECT_EQ(RelToRoot("", "main.gen.go").value(), "main.gen.go");
  EXPECT_EQ(JoinAppDir("/p", "/abs").error().Text(), NormalizeAppDir("/abs").error().Text());
  EXPECT_FALSE(RelToRoot("a//b", "x").has_value());
}

}  // namespace
}  // namespace quillnest::codegen::appdir
