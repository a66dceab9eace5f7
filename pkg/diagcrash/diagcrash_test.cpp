/*
 * Runs the crash log functions against real files in a temporary folder. The tests build a logs
 * folder, call Pending or MarkReplayed on it, and then compare the returned paths or the files
 * left on disk. SplitCrashBody needs no files and is checked from a table of texts.
 */
#include "pkg/diagcrash/diagcrash.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::diagcrash {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

TEST(DiagcrashTest, PendingTakesCrashLogsOnlyInNameOrder) {
  TempDir dir;
  const fs::path logs = fs::path(dir.path()) / "logs";
  // Two names that match and two that each miss one end of the pattern; "crash-b.log" is written
  // first so that creation order differs from name order.
  for (const char* name : {"crash-b.log", "crash-a.log", "crash-x.txt", "mycrash-1.log"}) {
    WriteFile((logs / name).string(), "x");
  }
  // A folder whose name matches the pattern must still be left out, and so must a matching log one
  // level down.
  fs::create_directories(logs / "crash-old.log");
  WriteFile((logs / kReplayedFolder / "crash-c.log").string(), "x");
  EXPECT_EQ(*Pending(logs.string()),
            (std::vector<std::string>{(logs / "crash-a.log").string(), (logs / "crash-b.log").string()}));
  EXPECT_EQ(*Pending((logs / "absent").string()), std::vector<std::string>{});
}

TEST(DiagcrashTest, MarkReplayedKeepsAnOlderFileOfTheSameName) {
  TempDir dir;
  const fs::path logs = fs::path(dir.path()) / "logs";
  const fs::path replayed = logs / kReplayedFolder;
  // Each pass writes the same name again, which is free because the previous pass moved its file
  // away. The bodies differ so that the checks below can tell which file ended under which name.
  for (const char* body : {"first", "second", "third"}) {
    WriteFile((logs / "crash-2.log").string(), body);
    ASSERT_TRUE(MarkReplayed((logs / "crash-2.log").string()));
  }
  EXPECT_FALSE(fs::exists(logs / "crash-2.log"));
  EXPECT_EQ(ReadFile((replayed / "crash-2.log").string()), "first");
  EXPECT_EQ(ReadFile((replayed / "crash-2-1.log").string()), "second");
  EXPECT_EQ(ReadFile((replayed / "crash-2-2.log").string()), "third");
  // Gone, or nothing named: nothing to do.
  EXPECT_TRUE(MarkReplayed((logs / "crash-2.log").string()));
  EXPECT_TRUE(MarkReplayed(""));
}

TEST(DiagcrashTest, SplitCrashBody) {
  const struct {
    std::string text, header;
  } cases[] = {
      {"  panic: boom  \nstack\n", "panic: boom"},
      {"\t no line feed \t", "no line feed"},
      {"", ""},
  };
  // The header is trimmed, but the body must equal the input byte for byte, first line and outer
  // blanks included.
  for (const auto& c : cases) {
    CrashBody b = SplitCrashBody(c.text);
    EXPECT_EQ(b.header, c.header) << c.text;
    EXPECT_EQ(b.body, c.text);
  }
}

}  // namespace
}  // namespace quillnest::diagcrash
