// The sweep of superseded native builds: what it keeps beside the build in
// use, and when it removes nothing at all.
#include "pkg/actor/appmanager/packages/gc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;

// Returns a set because directory iteration has no fixed order; folders are listed along with
// files, so a surviving folder shows up in the comparison.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// With the prefix "plugin-demo-", the files numbered 0, 1 and 2 go, which makes the count 3.
// Number 3 is current, number 4 is recorded, and the notes file fails on its extension.
TEST(GcSupersededArtifactsTest, RemovesOnlyOtherBuildsOfThePluginThatNoRecordNames) {
  persist::testing::TempDir tmp;
  const fs::path dir = fs::path(tmp / "build");
  for (const char* f : {"plugin-demo-3.so", "plugin-demo-1.DLL", "plugin-demo-2.exe", "plugin-demo-0.so",
                        "plugin-demo-4.dll", "plugin-demo-notes.txt", "plugin-other-1.dll", "readme.md"}) {
    persist::testing::WriteFile((dir / f).string(), "x");
  }
  // Its name passes both the prefix and the extension test, so the directory check alone keeps it.
  fs::create_directories(dir / "plugin-demo-old.dll");  // a folder is never removed
  const std::string current = (dir / "plugin-demo-3.so").string();
  // Another record's artifact in the same folder stays; one elsewhere
  // protects nothing here.
  const int removed = GcSupersededArtifacts(current, "plugin-demo-", [&] {
    // The second path has the same file name as a build in `dir` but another parent, so the case
    // fails if records are matched by file name alone.
    return std::vector<std::string>{(dir / "plugin-demo-4.dll").string(), "/elsewhere/plugin-demo-1.DLL"};
  });
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"plugin-demo-3.so", "plugin-demo-4.dll", "plugin-demo-notes.txt",
                                               "plugin-other-1.dll", "readme.md", "plugin-demo-old.dll"}));
}

TEST(GcSupersededArtifactsTest, TheDerivedPrefixEndsAtTheLastDash) {
  persist::testing::TempDir tmp;
  const fs::path dir = fs::path(tmp / "build");
  for (const char* f : {"app-v-2.dll", "app-v-1.dll", "app-1.dll"})
    persist::testing::WriteFile((dir / f).string(), "x");
  // The last dash of "app-v-2.dll" gives the prefix "app-v-", so "app-v-1.dll" is the one file
  // removed; cutting at the first dash would also take "app-1.dll". The nullptr becomes an empty
  // std::function, which skips the record step.
  EXPECT_EQ(GcSupersededArtifacts((dir / "app-v-2.dll").string(), "", nullptr), 1);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"app-v-2.dll", "app-1.dll"}));
}

TEST(GcSupersededArtifactsTest, RemovesNothingWithoutAUsablePrefixOrFolder) {
  persist::testing::TempDir tmp;
  const fs::path dir = fs::path(tmp / "build");
  // "plugin-1.dll" is the file that would disappear if "plugin-" were accepted as a prefix while
  // "plugin.dll" is current.
  for (const char* f : {"plugin.dll", "-first.dll", "plugin-1.dll"})
    persist::testing::WriteFile((dir / f).string(), "x");
  struct Case {
    std::string name, current, prefix;
  };
  const Case cases[] = {
      {"empty path", "", ""},
      {"no dash", (dir / "plugin.dll").string(), ""},
      {"only a leading dash", (dir / "-first.dll").string(), ""},
      {"a prefix the name does not begin with", (dir / "plugin.dll").string(), "plugin-"},
      {"a folder that cannot be read", (fs::path(tmp / "missing") / "plugin-2.dll").string(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GcSupersededArtifacts(c.current, c.prefix, nullptr), 0) << c.name;
    // The return value alone could hide a deletion that was not counted, so the folder is also
    // checked to hold its three files after each case.
    EXPECT_EQ(Names(dir).size(), 3u) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::packages
