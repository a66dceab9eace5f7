/*
 * Tests path cleaning and containment at two levels. The lexical rules get plain text, so drive
 * paths and case folding can be checked on any platform, while RealPathTest builds folders and
 * links on disk to show that containment follows the links and not the spelling. The public tests
 * join both: they resolve each path first and then apply the lexical rule.
 */
#include "pkg/util/path.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/util/internal/path_rules.h"

namespace quillnest::util {
namespace {

namespace fs = std::filesystem;

TEST(NormalizePathTest, CleansByWindowsRulesIntoSlashForm) {
  // The drive or share is split off before cleaning, so ".." cannot remove it: "C:\..\x" leaves
  // "/../x" to clean, which gives "/x" and then "C:/x".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"a\\b\\..\\c", "a/c"},
      {"C:\\Work\\a\\..\\b\\", "C:/Work/b"},
      {"C:\\", "C:/"},
      {"C:\\..\\x", "C:/x"},
      {"\\\\host\\share\\x\\..\\y", "//host/share/y"},
      {"/a/./b//c/", "/a/b/c"},
      {"../a/../../b", "../../b"},
      {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizePath(in), want) << in;
}

TEST(CleanSlashPathTest, CleansByPosixRulesWhereOnlySlashSeparates) {
  // No drive is known here: "C:" is an ordinary element, so "C:/x/.." ends as "C:" without a
  // slash.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},         {"/../a//b/./", "/a/b"}, {"../../a", "../../a"}, {"a/b/../../..", ".."},
      {"/", "/"},        {"a/..", "."},           {"a\\b/../c", "c"},  // a backslash is part of a name
      {"C:/x/..", "C:"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanSlashPath(in), want) << in;
}

// "~" is the home folder only as a whole first element; without a home
// folder known it is a name like any other.
TEST(ExpandUserPathTest, TheHomeFolderStandsForATildeOnly) {
  struct Case {
    std::string_view path;
    std::string_view home;
    std::string_view want;
  };
  // The tilde is looked for before cleaning, so "./~" comes out as "~" and stays a name; expanding
  // a result a second time would turn it into the home folder.
  const Case cases[] = {
      {"~", "/home/u", "/home/u"},
      {"~/.ssh/id_rsa", "/home/u/", "/home/u/.ssh/id_rsa"},
      {"~/../v/x", "/home/u", "/home/v/x"},
      {"~bob/x", "/home/u", "~bob/x"},
      {"a/~/x", "/home/u", "a/~/x"},
      {"./~", "/home/u", "~"},
      {"src/../a.c", "/home/u", "a.c"},
      {"/etc//passwd", "/home/u", "/etc/passwd"},
      {"~/x", "", "~/x"},
      {"~/x", "relative", "~/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandUserPath(c.path, c.home), c.want) << c.path << " " << c.home;
}

TEST(ContainmentTest, LexicalRulesOfBothTests) {
  struct Case {
    std::string_view path, base;
    bool sub, within_folding;
  };
  // One trailing slash is dropped from both sides and one is then added for the prefix test. So ""
  // and "/" both become the prefix "/", which holds "/a" but not "C:/a", and "C:/wx/" does not
  // start with "C:/w/".
  const Case cases[] = {
      {"C:/w/x", "C:/w", true, true},    {"C:/w", "C:/w/", false, true},   // equal once the trailing "/" goes
      {"C:/wx", "C:/w", false, false},   {"C:/W/x", "C:/w", false, true},  // case counts for IsSubPath only
      {"C:/ÄB/x", "c:/äb", false, true}, {"/a", "", true, true},          {"/a", "/", true, true},
      {"/", "/", false, true},           {"C:/a", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.base));
    EXPECT_EQ(internal::IsSubPathLexical(NormalizePath(c.path), NormalizePath(c.base)), c.sub);
    EXPECT_EQ(internal::PathWithinLexical(NormalizePath(c.path), NormalizePath(c.base), true), c.within_folding);
  }
  EXPECT_FALSE(internal::PathWithinLexical("C:/W/x", "C:/w", false));
  // The public tests agree on paths that name nothing on this machine.
  EXPECT_TRUE(IsSubPath("C:\\w\\x", "C:/w"));
  EXPECT_FALSE(IsSubPath("C:/wx", "C:/w"));
  EXPECT_TRUE(PathWithin("C:/w", "C:/w"));
  EXPECT_FALSE(PathWithin("", "C:/w"));
  EXPECT_FALSE(PathWithin("C:/w", ""));
}

class RealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folders; the
    // removal below clears what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("qn_util_path_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root" / "inside");
    fs::create_directories(dir_ / "outside" / "deep");
    std::ofstream(dir_ / "outside" / "secret") << "x";
    // The link leads to outside/deep, so "root/jump/../secret" is outside/secret, though its text
    // alone would clean to root/secret.
    fs::create_directory_symlink(dir_ / "outside" / "deep", dir_ / "root" / "jump");
    fs::create_directory_symlink(dir_ / "root" / "inside", dir_ / "elsewhere");
  }
  // Removes the links themselves and not what they point to.
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(std::string_view rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
};

TEST_F(RealPathTest, LinksAreFollowedBeforeTheTest) {
  // Lexically inside the root, really outside it.
  EXPECT_FALSE(PathWithin(P("root/jump/file"), P("root")));
  EXPECT_FALSE(IsSubPath(P("root/jump/file"), P("root")));
  // ".." after a link climbs from the link's target, as opening it would.
  EXPECT_FALSE(PathWithin(P("root/jump/../secret"), P("root")));
  // Lexically outside, really inside.
  EXPECT_TRUE(PathWithin(P("elsewhere/new-file"), P("root")));
  EXPECT_TRUE(IsSubPath(P("elsewhere"), P("root")));
  // Neither "not-yet" nor "x" exists, so that tail is cleaned as text after the part on disk is
  // resolved, giving root/inside/x.
  EXPECT_TRUE(PathWithin(P("root/inside/not-yet/../x"), P("root")));
}

TEST_F(RealPathTest, CaseIsFoldedOnlyWhereTheFileSystemFoldsIt) {
  const bool folds = internal::FoldsCase(P("root"));
  // Where case counts, "ROOT" names nothing on disk and keeps its spelling, so the comparison with
  // "root" fails.
  EXPECT_EQ(PathWithin(P("ROOT/inside"), P("root")), folds);
  EXPECT_TRUE(PathWithin(P("root/inside"), P("root")));
#if defined(__linux__)
  EXPECT_FALSE(folds) << "the test folder's file system treats case as equal";
#endif
}

}  // namespace
}  // namespace quillnest::util
