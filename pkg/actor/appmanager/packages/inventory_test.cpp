// Which paths the inventory owns, and that removals never leave it.
#include "pkg/actor/appmanager/packages/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;

// Checks which paths an Inventory owns and which files its store, remove and collect methods leave
// on disk. The ownership test works on path text alone, while the others build a real inventory in
// a temporary folder and look at the files afterwards. The collecting tests first store binaries
// or archives, then pass hand-made records and see which files survive. Several tests call a
// method twice with changed records, so the order of the steps inside them matters.
TEST(InventoryTest, OwnsOnlyWhatLiesStrictlyBelowTheRoot) {
  // The trailing slash is deliberate: the constructor has to clean it away for the cases below and
  // for InstalledAppDir's result.
  const Inventory inv("/data/appmanager/");
  struct Case {
    std::string path;
    bool owned;
  };
  // The cases cover a cleaned path below the root, the root in three spellings, siblings that
  // share its beginning, and paths that leave through "..": "/data/appmanager/packages/../../x"
  // becomes "/data/x". A relative path is not resolved against the working directory, so it is not
  // owned.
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
  // This path begins with the root's text but names the file beside it, so a comparison without
  // cleaning would delete outside.zip.
  inv.RemoveOwnedFile(root + "/../outside.zip");
  EXPECT_TRUE(fs::exists(dir / "outside.zip"));
  inv.RemoveOwnedFile(root + "/packages/demo-1.zip");
  EXPECT_FALSE(fs::exists(root + "/packages/demo-1.zip"));
  inv.RemoveOwnedFile(root + "/packages/missing.zip");  // nothing to remove, no fault

  // An id that climbs out of the apps folder removes nothing.
  inv.RemoveInstalledAppDir("../packages");
  // This id leads to the inventory root, the one above to a sibling of "apps"; both must fail
  // although neither leaves the root's parent.
  inv.RemoveInstalledAppDir("..");
  inv.RemoveInstalledAppDir("");
  EXPECT_TRUE(fs::exists(root + "/packages"));
  EXPECT_TRUE(fs::exists(root + "/apps"));
  inv.RemoveInstalledAppDir("demo");
  EXPECT_FALSE(fs::exists(root + "/apps/demo"));
  EXPECT_TRUE(fs::exists(root + "/apps"));
}

TEST(InventoryTest, StoresByOwnerAndHashWithoutRewriting) {
  persist::testing::TempDir dir;
  const Inventory inv(dir / "appmanager");
  // The hash goes in as upper case and is expected in the file name as lower case.
  const std::string hash(64, 'A');
  const std::string lower(64, 'a');
  zarvo::base::Result<std::string> first = inv.StorePackageZip("demo", hash, "first");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, dir / "appmanager/packages/demo-" + lower + ".zip");
  // Different bytes under the same id and hash show that the existing file wins: the call succeeds
  // with the old path, and the content stays "first".
  zarvo::base::Result<std::string> again = inv.StorePackageZip("demo", hash, "second");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(persist::testing::ReadFile(*first), "first");
  // The same hash under another id is a separate file, so removing one app's copy cannot take the
  // other's.
  EXPECT_NE(*inv.StorePackageZip("other", hash, "first"), *first);

  // The folder part is dropped, the extension keeps its letter case, and a dot inside a folder
  // name is no extension.
  struct Case {
    std::string artifact_name, file_name;
  };
  for (const Case& c : std::vector<Case>{{"bin/Plugin.DLL", "demo-" + lower + ".DLL"},
                                         {"plugin", "demo-" + lower},
                                         {"a.d/plugin", "demo-" + lower},
                                         {"lib/x.so", "demo-" + lower + ".so"}}) {
    EXPECT_EQ(Inventory::ArtifactFileName("demo", hash, c.artifact_name), c.file_name) << c.artifact_name;
  }
  zarvo::base::Result<std::string> bin = inv.StoreNativeArtifact("demo", hash, "bin/Plugin.DLL", "MZ");
  ASSERT_TRUE(bin) << bin.error().Text();
  EXPECT_EQ(*bin, dir / "appmanager/artifacts/demo-" + lower + ".DLL");
  EXPECT_EQ(persist::testing::ReadFile(*bin), "MZ");

  // An id holding a separator would put the file elsewhere.
  EXPECT_FALSE(inv.StorePackageZip("../x", hash, "zip"));
  // The separator is refused before any folder is made or file written.
  EXPECT_FALSE(inv.StoreNativeArtifact("a/b", hash, "p.so", "elf"));
}

TEST(InventoryTest, CollectsOnlyBinariesNoRecordNeeds) {
  persist::testing::TempDir dir;
  const Inventory inv(dir / "appmanager");
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3'), hb(64, 'b');
  // Four binaries, each with its own reason to stay or go: one that no record mentions, one named
  // by a record, one that shares only its hash with a record, and one of an app whose id begins
  // with "a-".
  const std::string old_bin = *inv.StoreNativeArtifact("a", h1, "p.so", "old");
  const std::string cur_bin = *inv.StoreNativeArtifact("a", h2, "p.so", "cur");
  const std::string shared = *inv.StoreNativeArtifact("a", h3, "p.so", "shared");
  const std::string foreign = *inv.StoreNativeArtifact("a-b", hb, "p.so", "other app");
  // The third record's path is never created on disk. It protects the shared binary by hash alone,
  // because that path lies in the artifacts folder.
  const std::vector<StoredFiles> records = {
      {"", cur_bin, h2},
      {"", foreign, hb},
      // Another app's record with the same binary hash, stored in the folder.
      {"", inv.ArtifactsDir() + "/c-" + h3 + ".so", h3},
  };
  // The kept hash is empty here, so the records alone decide. The binary of app "a-b" also begins
  // with "a-" and becomes a candidate; its own record saves it.
  inv.GcUnreferencedArtifacts("a", "", records);
  EXPECT_FALSE(fs::exists(old_bin));
  EXPECT_TRUE(fs::exists(cur_bin));
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(foreign)) << "app a must never remove app a-b's binary";
  // Without any record, only the kept hash stays.
  inv.GcUnreferencedArtifacts("a", h3, {});
  EXPECT_FALSE(fs::exists(cur_bin));
  EXPECT_TRUE(fs::exists(shared));
  // With an empty list even the other app's binary goes, which is why callers must pass the
  // records of all apps and not just those of the one being collected.
  EXPECT_FALSE(fs::exists(foreign));
}

TEST(InventoryTest, StaleFilesGoAfterAReinstallUnlessStillTheSame) {
  persist::testing::TempDir dir;
  const Inventory inv(dir / "appmanager");
  const std::string h1(64, '1'), h2(64, '2');
  const std::string zip1 = *inv.StorePackageZip("a", h1, "z1");
  const std::string zip2 = *inv.StorePackageZip("a", h2, "z2");
  const std::string bin1 = *inv.StoreNativeArtifact("a", h1, "p.so", "b");
  // Only the path matters here; no file is created under it.
  const std::string bin_moved = inv.ArtifactsDir() + "/elsewhere.so";
  // Same binary hash under another path: the old binary stays.
  inv.GcStalePackageFiles({zip1, bin1, h1}, {zip2, bin_moved, h1});
  // The archive's path changed, so it goes at once, while the binary needs a changed hash as well.
  EXPECT_FALSE(fs::exists(zip1));
  EXPECT_TRUE(fs::exists(bin1));
  EXPECT_TRUE(fs::exists(zip2));
  // Now the archive is the same in both records and stays, while the binary differs in path and
  // hash and is removed.
  inv.GcStalePackageFiles({zip2, bin1, h1}, {zip2, bin_moved, h2});
  EXPECT_TRUE(fs::exists(zip2));
  EXPECT_FALSE(fs::exists(bin1));
}

}  // namespace
}  // namespace quillnest::appmanager::packages
