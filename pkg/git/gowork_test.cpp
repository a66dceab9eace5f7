// The worktree's Go workspace file.
#include "pkg/git/gowork.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/git/testing/test_repo.h"

namespace quillnest::git {
namespace {

namespace fs = std::filesystem;

using GoWorkTest = testing::TempRepos;

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(GoWorkTest, WrittenOnlyWithAModuleFile) {
  const std::string repo = base_ + "/repo", wt = base_ + "/state/worktree/w1";
  fs::create_directories(repo);
  fs::create_directories(wt);
  // No "go.mod" exists yet: the call succeeds and writes nothing.
  ASSERT_TRUE(GenerateWorktreeGoWork(repo, wt).has_value());
  EXPECT_FALSE(fs::exists(wt + "/go.work"));

  // The worktree lies three folders below the base, so "../sibling" becomes "../../../sibling".
  // The indented line is still found, the one with a version is skipped, and the absolute path and
  // the module name pass unchanged.
  Write(repo + "/go.mod",
        "module example.com/m\n\ngo 1.22\n\nreplace example.com/sib => ../sibling\n"
        "  replace example.com/local => ./local/pkg  \nreplace example.com/abs => /opt/abs\n"
        "replace example.com/v v1.2.3 => ../skipped\nreplace example.com/mod => example.com/other\n");
  ASSERT_TRUE(GenerateWorktreeGoWork(repo, wt).has_value());
  EXPECT_EQ(Read(wt + "/go.work"),
            "go 1.22\n\nuse ./.\n\n"
            "replace example.com/sib => ../../../sibling\n"
            "replace example.com/local => ../../../repo/local/pkg\n"
            "replace example.com/abs => /opt/abs\n"
            "replace example.com/mod => example.com/other\n");
  EXPECT_EQ(fs::status(wt + "/go.work").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(GoWorkTest, UseLinesAndVersionFromTheRepository) {
  const std::string repo = base_ + "/repo", wt = base_ + "/wt";
  fs::create_directories(wt);
  Write(repo + "/go.mod", "module m\n");
  // Holds the three forms of "use": plain, indented and in a block. Its "go 1.21" must not appear
  // in the result.
  Write(repo + "/go.work", "go 1.21\n\nuse ./a\n  use ./b\nuse (\n\t./c\n)\n");
  // Old content has to be replaced, not added to.
  Write(wt + "/go.work", "stale\n");
  ASSERT_TRUE(GenerateWorktreeGoWork(repo, wt).has_value());
  EXPECT_EQ(Read(wt + "/go.work"), "go 1.25.0\n\nuse ./a\n\nuse ./b\n\nuse ./c\n\n");
}

TEST(GoWorkPaths, AdjustReplacePath) {
  struct Case {
    // For "./x" the folder is "/w/r/x": two steps up from "/w/s/t" reach "/w", which gives
    // "../../r/x". A target without a leading "./" or "../" is returned as it is.
    std::string target, want;
  } cases[] = {{"../sibling", "../../sibling"}, {"./x", "../../r/x"}, {"/abs", "/abs"}, {"mod/path", "mod/path"}};
  for (const Case& c : cases) EXPECT_EQ(AdjustReplacePath("/w/r", "/w/s/t", c.target), c.want) << c.target;
}

}  // namespace
}  // namespace quillnest::git
