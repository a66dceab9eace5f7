#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/remotefs/remote_fs.h"

namespace quillnest::sshmanager::remotefs {
namespace {

TEST(LsParseTest, ReadsLongListingLines) {
  struct Case {
    std::string line;
    std::string name;
    bool is_dir;
    std::int64_t size;
    std::string mode, modified;
  };
  const Case cases[] = {
      {"drwxr-xr-x 2 root root 4096 2024-05-01 10:20 my  dir", "my dir", true, 4096, "drwxr-xr-x", "2024-05-01 10:20"},
      {"lrwxrwxrwx 1 u g 7 May  1 10:20 link -> target", "link", false, 7, "lrwxrwxrwx", "May 1 10:20"},
      {"-rw-r--r--. 1 u g 12 Jan 3 2023 old.txt", "old.txt", false, 12, "-rw-r--r--.", "Jan 3 2023"},
      {"drwxrwxrwt 9 root root 180 2024-05-01 10:20 tmp", "tmp", true, 180, "drwxrwxrwt", "2024-05-01 10:20"},
  };
  for (const Case& c : cases) {
    auto e = ParseLsLongLine(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->Name, c.name);
    EXPECT_EQ(e->IsDir, c.is_dir);
    EXPECT_EQ(e->Size, c.size);
    EXPECT_EQ(e->Mode, c.mode);
    EXPECT_EQ(e->Modified, c.modified);
    EXPECT_EQ(e->FullPath, "");
  }
}

TEST(LsParseTest, LeavesOutWhatIsNotAPlainEntry) {
  for (const std::string line : {
           "total 12",
           "crw-rw-rw- 1 root root 1, 3 2024-05-01 10:20 null",
           "brw-rw---- 1 root disk 8, 0 2024-05-01 10:20 sda",
           "-rwsr-xr-x 1 root root 100 2024-05-01 10:20 su",
           "-rw-r--r-- 1 u g 5 1 mai 10:20 french",
           "drwxr-xr-x 2 u g 4096 2024-05-01 10:20 .",
           "",
       }) {
    EXPECT_FALSE(ParseLsLongLine(line)) << line;
  }
}

TEST(LsParseTest, QuotesPathsForTheShell) {
  EXPECT_EQ(QuoteShellPath("it's"), "'it'\\''s'");
  EXPECT_EQ(QuoteShellPath("a b$c"), "'a b$c'");
}

TEST(LsParseTest, ModeTextsNameTypeAndPermissions) {
  EXPECT_EQ(ModeText(0040755), "drwxr-xr-x");
  EXPECT_EQ(ModeText(0100644), "-rw-r--r--");
  EXPECT_EQ(ModeText(0120777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeText(0104755), "urwxr-xr-x");
  EXPECT_EQ(ModeText(0010644), "prw-r--r--");
  EXPECT_EQ(ModeText(0140755), "Srwxr-xr-x");
  EXPECT_EQ(ModeText(0020666), "Dcrw-rw-rw-");
}

}  // namespace
}  // namespace quillnest::sshmanager::remotefs
