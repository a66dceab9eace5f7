// A server's own working folder: fresh, empty, the user's alone, and gone
// with what the server left in it.
#include "pkg/util/work_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillnest::util {
namespace {

namespace fs = std::filesystem;

TEST(WorkFolderTest, AFreshOwnerOnlyFolderGoesWithWhatItHolds) {
  std::string path;
  {
    auto a = WorkFolder::Make("mcp");
    auto b = WorkFolder::Make("mcp");
    ASSERT_TRUE(a && b);
    path = (*a)->Path();
    EXPECT_NE(path, (*b)->Path());
    EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("quillnest-mcp-")) << path;
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(fs::path(path) / "cache");
    std::ofstream(fs::path(path) / "cache" / "index") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(WorkFolderTest, TheChildsPwdNamesItsFolder) {
  struct Case {
    std::vector<std::string> env, want;
  };
  const Case cases[] = {
      {{"HOME=/h", "PWD=/srv/app", "TERM=x"}, {"HOME=/h", "PWD=/tmp/w", "TERM=x"}},
      {{"PWD=/srv/app", "A=1", "PWD=/other"}, {"PWD=/tmp/w", "A=1"}},
      // Placed where a list sorted by name has it.
      {{"HOME=/h", "PATH=/bin", "USER=u"}, {"HOME=/h", "PATH=/bin", "PWD=/tmp/w", "USER=u"}},
      {{}, {"PWD=/tmp/w"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WithWorkingFolder(c.env, "/tmp/w"), c.want);
}

TEST(WorkFolderTest, AProgramPathNamesTheSameFileFromAnotherFolder) {
  const std::string here = fs::current_path().string();
  struct Case {
    std::string program, want;
  };
  const Case cases[] = {
      {"npx", "npx"},
      {"/usr/bin/node", "/usr/bin/node"},
      {"./bin/server", here + "/bin/server"},
      {"tools/../srv", here + "/srv"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramPath(c.program), c.want) << c.program;
}

}  // namespace
}  // namespace quillnest::util
