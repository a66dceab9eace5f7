// Whole-file replacement: contents, permission bits, and nothing left behind.
#include "pkg/fileops/replace_file.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// A path's lock keeps a second caller of the same path waiting, not one of
// another path; an entry stays while its path is held or waited for and
// goes with its last user, so the map does not grow with every path ever
// written.
TEST(FileLockMap, ExcludesPerPathAndDropsEntriesOnceLetGo) {
  FileLockMap locks;
  {
    FileLockMap::Guard a = locks.Lock("/p/a");
    FileLockMap::Guard b = locks.Lock("/p/b");
    EXPECT_EQ(locks.Size(), 2u);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      FileLockMap::Guard again = locks.Lock("/p/a");
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    a.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(a.owns_lock());
    EXPECT_EQ(locks.Size(), 1u);  // only /p/b, still held
  }
  EXPECT_EQ(locks.Size(), 0u);

  // Assigning over a guard lets its lock go; a moved-from guard holds nothing.
  FileLockMap::Guard g;
  g = locks.Lock("/p/x");
  g = locks.Lock("/p/y");
  EXPECT_EQ(locks.Size(), 1u);
  FileLockMap::Guard moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  FileLockMap::Guard relock = locks.Lock("/p/x");  // free again
  EXPECT_EQ(locks.Size(), 2u);
}

}  // namespace
}  // namespace quillnest::fileops
