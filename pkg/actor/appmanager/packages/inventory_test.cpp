// Which paths the inventory owns, and that removals never leave it.
#include "pkg/actor/appmanager/packages/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;

TEST(InventoryTest, OwnsOnlyWhatLiesStrictlyBelowTheRoot) {
  const Inventory inv("/data/appmanager/");
  struct Case {
    std::string path;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"/data/appmanager/packages/a-1.zip", true},
      {"/data/appmanager/apps/a", true},
      {"/data/appmanager//artifacts/./a-1.so", true},
      {"/data/appmanager", false},
      {"/data/appmanager/", false},
      {"/data/appmanager/.", false},
      {"/data/appmanager-other/a.zip", false},
      {"/data/appmanagerx", false},
      {"/data/appmanager/../elsewhere/a.zip", false},
      {"/data/appmanager/packages/../../x", false},
      {"", false},
      {"relative/appmanager/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inv.Owned(c.path), c.owned) << c.path;
  EXPECT_FALSE(Inventory("").Owned("/anything"));
  EXPECT_EQ(inv.InstalledAppDir("demo"), "/data/appmanager/apps/demo");
}

TEST(InventoryTest, RemovesOwnedFilesAndFoldersOnly) {
  persist::testing::TempDir dir;
  const std::string root = dir / "appmanager";
  const Inventory inv(root);
  fs::create_directories(root + "/packages");
  fs::create_directories(root + "/apps/demo/sub");
  persist::testing::WriteFile(root + "/packages/demo-1.zip", "zip");
  persist::testing::WriteFile(root + "/apps/demo/sub/index.html", "x");
  persist::testing::WriteFile(dir / "outside.zip", "keep");

  inv.RemoveOwnedFile(dir / "outside.zip");
  inv.RemoveOwnedFile(root + "/../outside.zip");
  EXPECT_TRUE(fs::exists(dir / "outside.zip"));
  inv.RemoveOwnedFile(root + "/packages/demo-1.zip");
  EXPECT_FALSE(fs::exists(root + "/packages/demo-1.zip"));
  inv.RemoveOwnedFile(root + "/packages/missing.zip");  // nothing to remove, no fault

  // An id that climbs out of the apps folder removes nothing.
  inv.RemoveInstalledAppDir("../packages");
  inv.RemoveInstalledAppDir("..");
  inv.RemoveInstalledAppDir("");
  EXPECT_TRUE(fs::exists(root + "/packages"));
  EXPECT_TRUE(fs::exists(root + "/apps"));
  inv.RemoveInstalledAppDir("demo");
  EXPECT_FALSE(fs::exists(root + "/apps/demo"));
  EXPECT_TRUE(fs::exists(root + "/apps"));
}

}  // namespace
}  // namespace quillnest::appmanager::packages
