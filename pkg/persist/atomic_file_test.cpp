#include "pkg/persist/atomic_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/persist/sys_error.h"
#include "pkg/persist/test_support.h"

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
  EXPECT_TRUE(open_failed.error().Text().starts_with("persist: write: open " + path + ".tmp: ")) << open_failed.error().Text();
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

struct RenameScript {
  int calls = 0;
  std::vector<std::chrono::milliseconds> waits{};
  zarvo::base::Error failure;
  detail::AtomicWriteOps Ops() {
    return detail::AtomicWriteOps{
        .rename = [this](const std::string&, const std::string&) -> zarvo::base::Status {
          ++calls;
          return zarvo::base::Fail(failure);
        },
        .sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); },
    };
  }
};

TEST(WriteFileAtomic, RetriesARenameOnlyWhileTheTargetIsHeldOpen) {
  TempDir dir;
  const std::string path = dir / "doc.json";
  WriteFile(path, "old");

  RenameScript shared{.failure = WindowsSysError("rename", path, "The process cannot access the file", 32)};
  auto st = detail::WriteFileAtomicWith(path, "new", 0644, shared.Ops());
  ASSERT_FALSE(st);
  EXPECT_EQ(shared.calls, 5);
  using std::chrono::milliseconds;
  EXPECT_EQ(shared.waits, (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(30),
                                                      milliseconds(40)}));
  EXPECT_EQ(st.error().Text(), "persist: rename: " + shared.failure.Text());
  EXPECT_TRUE(st.error().Is(shared.failure));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_FALSE(Exists(path + ".tmp"));

  RenameScript other{.failure = SysError("rename", path, EXDEV)};
  EXPECT_FALSE(detail::WriteFileAtomicWith(path, "new", 0644, other.Ops()));
  EXPECT_EQ(other.calls, 1);
  EXPECT_TRUE(other.waits.empty());
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(PathLock, OneLockPerAbsolutePath) {
  TempDir dir;
  EXPECT_EQ(&PathLock(dir / "a/../b.json"), &PathLock(dir / "b.json"));
  EXPECT_NE(&PathLock(dir / "b.json"), &PathLock(dir / "c.json"));
}

}  // namespace
}  // namespace quillnest::persist
