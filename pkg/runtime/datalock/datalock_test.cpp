/*
 * Runs the lock against real files in a temporary folder and the lock line's parser against plain
 * strings. The lock tests need no second process: flock ties a lock to the open file description,
 * so a second Acquire in the same process opens the file anew and is refused just as another
 * process would be. This is also why the expected holder id is the test's own process id.
 */
#include "pkg/runtime/datalock/datalock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillnest::datalock {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty root folder of its own and removes it with everything in it afterwards.
// The data folders lie below the root and do not exist at first, so Acquire has to create them.
class DataDirLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qn-datalock-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `pattern` is the real folder name only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
};

TEST_F(DataDirLockTest, AFirstStartCreatesTheFolderAndNamesItselfInTheLock) {
  const fs::path data = root_ / "data";
  auto lock = DataDirLock::Acquire(data.string(), "127.0.0.1:18080");
  ASSERT_TRUE(lock) << lock.error().Text();
  // The mask leaves only the permission bits to compare; the expected value is 0700, set by
  // Acquire's chmod whatever the umask is.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Read(data / std::string(kLockFileName)), fmt::format("{} 127.0.0.1:18080\n", ::getpid()));
}

TEST_F(DataDirLockTest, ASecondStartIsRefusedNamingTheHolderAndChangesNothing) {
  const fs::path data = root_ / "data";
  auto first = DataDirLock::Acquire(data.string(), "127.0.0.1:18080");
  ASSERT_TRUE(first) << first.error().Text();
  const fs::path file = data / std::string(kLockFileName);
  const std::string before = Read(file);
  const auto mtime = fs::last_write_time(file);

  // With 200 ms to wait and 100 ms between tries, the lock is tried at about 0, 100 and 200 ms
  // before the refusal.
  auto second = DataDirLock::Acquire(data.string(), "127.0.0.1:18081", std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), fmt::format(kFmtHeld, ::getpid(), "127.0.0.1:18080", data.string()));
  EXPECT_EQ(Read(file), before);
  // An unchanged time also rules out a rewrite with the same bytes, which comparing the contents
  // would miss.
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

  // Once the holder has gone, the next start holds the folder, whatever the
  // dead holder's file said.
  first->reset();
  // Uses the default wait of zero, so the first try has to succeed: the destructor must have
  // released the lock by the time reset() returned.
  auto third = DataDirLock::Acquire(data.string(), "127.0.0.1:18082");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(Read(file), fmt::format("{} 127.0.0.1:18082\n", ::getpid()));
}

TEST_F(DataDirLockTest, AStartOnAMissingFolderCreatesItWithTheLockOnly) {
  // Two missing levels, so creating just the last folder would not be enough.
  const fs::path data = root_ / "a" / "b";
  auto lock = DataDirLock::Acquire(data.string(), ":1");
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST(ParseHolderTest, ReadsWhatTheHolderWroteAndNothingElse) {
  struct Case {
    std::string_view bytes;
    std::string_view pid;
    std::string_view addr;
  };
  const Case cases[] = {
      {"123 127.0.0.1:18080\n", "123", "127.0.0.1:18080"},
      {"123 :18080\n", "123", ":18080"},
      {"123\n", "123", kUnknownHolder},
      {"", kUnknownHolder, kUnknownHolder},
      {"123 127.0.0.1:1", kUnknownHolder, kUnknownHolder},  // not written whole yet
      {"x12 127.0.0.1:18080\n", kUnknownHolder, kUnknownHolder},
  };
  for (const Case& c : cases) {
    const Holder h = ParseHolder(c.bytes);
    EXPECT_EQ(h.pid, c.pid) << c.bytes;
    EXPECT_EQ(h.gateway_addr, c.addr) << c.bytes;
  }
}

}  // namespace
}  // namespace quillnest::datalock
