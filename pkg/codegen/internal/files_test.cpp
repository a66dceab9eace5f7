// Whole-file writes replace a link instead of writing through it.
#include "pkg/codegen/internal/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quillnest::codegen::internal {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder of its own, so files and links made by one test cannot be seen by
// another.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qn-codegen-files-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, WriteReplacesALinkAndLeavesItsTargetAlone) {
  const std::string target = dir_ + "/outside.txt";
  ASSERT_TRUE(WriteFile(target, "keep").has_value());
  fs::create_symlink(target, dir_ + "/go.mod");
  ASSERT_TRUE(IsSymlink(dir_ + "/go.mod"));

  ASSERT_TRUE(WriteFile(dir_ + "/go.mod", "module x\n").has_value());
  EXPECT_FALSE(IsSymlink(dir_ + "/go.mod"));
  EXPECT_EQ(ReadFile(dir_ + "/go.mod").value(), "module x\n");
  // Had the write gone through the link, this file would now hold the module text.
  EXPECT_EQ(ReadFile(target).value(), "keep");
  int leftovers = 0;
  // Each comparison adds 0 or 1, counting temporary files that the rename should have consumed.
  for (const auto& e : fs::directory_iterator(dir_)) leftovers += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(leftovers, 0);
}

TEST_F(FilesTest, WriteGivesTheModeAndReadTellsAMissingFile) {
  ASSERT_TRUE(WriteFile(dir_ + "/a", "x", 0644).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. A mask of 077 would make
  // the expected mode 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(NotFound(missing.error()));
  // With no parent folder the temporary file cannot be created, so the write fails before any
  // rename.
  EXPECT_FALSE(WriteFile(dir_ + "/no/such/dir/file", "x").has_value());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quillnest::codegen::internal
