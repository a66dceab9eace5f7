// Whole-file replacement: contents, permission bits, and nothing left behind.
#include "pkg/fileops/replace_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::fileops {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReplaceFileTest, ReplacesWholeWithTheGivenBitsAndLeavesNoTemporary) {
  persist::testing::TempDir dir;
  const std::string path = dir / "a.sh";
  persist::testing::WriteFile(path, "old and longer\n");
  // A file of the user's named like a temporary one is never touched.
  persist::testing::WriteFile(dir / "a.sh.tmp", "mine");
  ASSERT_TRUE(ReplaceFile(path, "new\n", 0750).has_value());
  EXPECT_EQ(persist::testing::ReadFile(path), "new\n");
  EXPECT_EQ(Mode(path), 0750u);
  ASSERT_TRUE(ReplaceFile(dir / "b.txt", "", 0644).has_value());
  EXPECT_EQ(Mode(dir / "b.txt"), 0644u);
  EXPECT_EQ(persist::testing::ReadFile(dir / "a.sh.tmp"), "mine");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3);
  // A folder that is gone fails, and the target is not made.
  EXPECT_FALSE(ReplaceFile(dir / "gone/c.txt", "x", 0644).has_value());
}

}  // namespace
}  // namespace quillnest::fileops
