#include "pkg/persist/atomic_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/persist/sys_error.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(WriteFileAtomic, ReplacesTheWholeFile) {
  TempDir dir;
  const std::string path = dir / "doc.json";
  WriteFile(path, "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_FALSE(Exists(path + ".tmp"));
}

// Real failures of the write: the temporary file cannot be opened (a folder
// sits where it goes) or the disk is full (it points at /dev/full). Either
// way the old document stays as it was.
TEST(WriteFileAtomic, AFailedWriteLeavesTheOldContent) {
  TempDir dir;
  const std::string path = dir / "doc.json";
  WriteFile(path, "old");

  std::filesystem::create_directory(path + ".tmp");
  auto open_failed = WriteFileAtomic(path, "new", 0644);
  ASSERT_FALSE(open_failed);
  EXPECT_TRUE(open_failed.error().Text().starts_with("persist: write: open " + path + ".tmp: "))
      << open_failed.error().Text();
  EXPECT_EQ(ReadFile(path), "old");
  std::filesystem::remove(path + ".tmp");

  if (Exists("/dev/full")) {
    std::filesystem::create_symlink("/dev/full", path + ".tmp");
    auto full = WriteFileAtomic(path, std::string(1 << 16, 'x'), 0644);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().Text().starts_with("persist: write: write ")) << full.error().Text();
    EXPECT_TRUE(HasErrno(full.error(), ENOSPC));
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_FALSE(Exists(path + ".tmp"));
  }
}

// Every rename fails with `failure`; the waits are recorded, not slept.
struct RenameScript final : detail::AtomicWriteOps {
  explicit RenameScript(zarvo::base::Error f) : failure(std::move(f)) {}
  zarvo::base::Status Rename(const std::string&, const std::string&) override {
    ++calls;
    return zarvo::base::Fail(failure);
  }
  void Sleep(std::chrono::milliseconds d) override { waits.push_back(d); }
  int calls = 0;
  std::vector<std::chrono::milliseconds> waits{};
  zarvo::base::Error failure;
};

TEST(WriteFileAtomic, RetriesARenameOnlyWhileTheTargetIsHeldOpen) {
  TempDir dir;
  const std::string path = dir / "doc.json";
  WriteFile(path, "old");

  RenameScript shared{WindowsSysError("rename", path, "The process cannot access the file", 32)};
  auto st = detail::WriteFileAtomicWith(path, "new", 0644, shared);
  ASSERT_FALSE(st);
  EXPECT_EQ(shared.calls, 5);
  using std::chrono::milliseconds;
  EXPECT_EQ(shared.waits,
            (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(30), milliseconds(40)}));
  EXPECT_EQ(st.error().Text(), "persist: rename: " + shared.failure.Text());
  EXPECT_TRUE(st.error().Is(shared.failure));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_FALSE(Exists(path + ".tmp"));

  RenameScript other{SysError("rename", path, EXDEV)};
  EXPECT_FALSE(detail::WriteFileAtomicWith(path, "new", 0644, other));
  EXPECT_EQ(other.calls, 1);
  EXPECT_TRUE(other.waits.empty());
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(WriteFilesAtomic, WritesEveryFileOnceWithTheLastBytesGiven) {
  TempDir dir;
  WriteFile(dir / "a.md", "old a");
  const std::vector<FileWrite> files = {
      {dir / "a.md", "new a"}, {dir / "b.md", "first b"}, {dir / "c.md", ""}, {dir / "b.md", "last b"}};
  ASSERT_TRUE(WriteFilesAtomic(files, 0644));
  EXPECT_EQ(ReadFile(dir / "a.md"), "new a");
  EXPECT_EQ(ReadFile(dir / "b.md"), "last b");
  EXPECT_EQ(ReadFile(dir / "c.md"), "");
  for (const char* name : {"a.md.tmp", "b.md.tmp", "c.md.tmp"}) EXPECT_FALSE(Exists(dir / name)) << name;
  EXPECT_TRUE(WriteFilesAtomic({}, 0644));
}

// A failure while the temporary files are written changes no file; a failed
// rename keeps the files renamed before it, as single saves would. Either
// way no temporary file is left.
TEST(WriteFilesAtomic, AFailureLeavesNoTemporaryFile) {
  TempDir dir;
  WriteFile(dir / "a.md", "old a");
  WriteFile(dir / "c.md", "old c");

  std::filesystem::create_directory(dir / "b.md.tmp");
  auto write_failed = WriteFilesAtomic(
      std::vector<FileWrite>{{dir / "a.md", "new a"}, {dir / "b.md", "new b"}, {dir / "c.md", "new c"}}, 0644);
  ASSERT_FALSE(write_failed);
  EXPECT_TRUE(write_failed.error().Text().starts_with("persist: write: open " + (dir / "b.md.tmp")))
      << write_failed.error().Text();
  EXPECT_EQ(ReadFile(dir / "a.md"), "old a");
  EXPECT_FALSE(Exists(dir / "a.md.tmp"));
  std::filesystem::remove(dir / "b.md.tmp");

  // A folder (not empty) where the second file goes cannot be renamed onto.
  std::filesystem::create_directories(dir / "b.md/inside");
  auto rename_failed = WriteFilesAtomic(
      std::vector<FileWrite>{{dir / "a.md", "new a"}, {dir / "b.md", "new b"}, {dir / "c.md", "new c"}}, 0644);
  ASSERT_FALSE(rename_failed);
  EXPECT_TRUE(rename_failed.error().Text().starts_with("persist: rename: ")) << rename_failed.error().Text();
  EXPECT_EQ(ReadFile(dir / "a.md"), "new a");
  EXPECT_EQ(ReadFile(dir / "c.md"), "old c");
  for (const char* name : {"a.md.tmp", "b.md.tmp", "c.md.tmp"}) EXPECT_FALSE(Exists(dir / name)) << name;
}

TEST(PathLock, OneLockPerAbsolutePath) {
  TempDir dir;
  const auto b = PathLock(dir / "b.json");
  EXPECT_EQ(PathLock(dir / "a/../b.json"), b);
  EXPECT_NE(PathLock(dir / "c.json"), b);
}

// A writer of a new file per turn must not leave a lock behind per file:
// the table keeps only what is held (and what the next sweep drops), and a
// lock still held survives the sweeps as the one lock of its path.
TEST(PathLock, ForgetsPathsNoLongerHeld) {
  TempDir dir;
  const auto kept = PathLock(dir / "kept.json");
  for (int i = 0; i < 20000; ++i) (void)PathLock(dir / ("turn-" + std::to_string(i) + ".json"));
  EXPECT_LE(detail::PathLockEntries(), 1024u);
  EXPECT_EQ(PathLock(dir / "kept.json"), kept);
}

}  // namespace
}  // namespace quillnest::persist
