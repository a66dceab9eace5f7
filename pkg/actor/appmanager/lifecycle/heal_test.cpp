// Which records a start heals, and what healing one writes or refuses.
#include "pkg/actor/appmanager/lifecycle/heal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::appmanager::lifecycle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBinary =
    "\x7f"
    "ELF native plug-in";

// A native package archive holding `binary`.
std::string NativeZip(std::string_view binary) {
  domain::AppManifest m;
  m.ID = "n";
  m.Name = "n";
  m.Version = "1.0.0";
  m.Runtime = "native";
  domain::PluginAbi abi;
  abi.Name = "n";
  abi.Version = 1;
  packages::ModuleMap modules;
  packages::AssetMap assets;
  packages::ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Assets = &assets;
  c.Abi = &abi;
  c.ArtifactName = "n.so";
  c.Artifact = binary;
  zarvo::base::Result<std::string> zip = packages::BuildExportZip(c);
  EXPECT_TRUE(zip) << zip.error().Text();
  return zip ? *zip : std::string();
}

struct Fixture {
  persist::testing::TempDir dir;
  packages::Inventory inventory{dir / "inv"};
  state::AppRecord record;
  Fixture() {
    record.Manifest.ID = "n";
    record.Manifest.Runtime = "native";
    record.State = "running";
    record.Abi.emplace();
    record.ArtifactPath = dir / "inv/artifacts/n-abc.so";
    record.PackagePath = dir / "inv/packages/n-abc.zip";
    record.ArtifactHash = packages::Sha256Hex(kBinary);
    fs::create_directories(dir / "inv/packages");
    persist::testing::WriteFile(record.PackagePath, NativeZip(kBinary));
  }
};

TEST(HealTest, OnlyMissingArtifactsOfLiveNativeRecordsWithAPackageAreCandidates) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<void(state::AppRecord&)> change;
    bool candidate;
  };
  const Case cases[] = {
      {"missing artifact", [](state::AppRecord&) {}, true},
      {"artifact present, zip or not",
       [&](state::AppRecord& r) {
         r.PackagePath = f.dir / "gone.zip";
         fs::create_directories(fs::path(r.ArtifactPath).parent_path());
         persist::testing::WriteFile(r.ArtifactPath, "x");
       },
       false},
      {"script app", [](state::AppRecord& r) { r.Manifest.Runtime = "zarvo"; }, false},
      {"no package path", [](state::AppRecord& r) { r.PackagePath.clear(); }, false},
      {"no abi", [](state::AppRecord& r) { r.Abi.reset(); }, false},
      {"unloading", [](state::AppRecord& r) { r.State = "unloading"; }, false},
      {"unload failed", [](state::AppRecord& r) { r.State = "unload_failed"; }, false},
      {"cleanup pending", [](state::AppRecord& r) { r.State = "cleanup_pending"; }, false},
      {"protocol cleanup pending", [](state::AppRecord& r) { r.State = "protocol_cleanup_pending"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::AppRecord r = f.record;
    c.change(r);
    EXPECT_EQ(IsHealCandidate(r), c.candidate);
    std::error_code ec;
    fs::remove(r.ArtifactPath, ec);
  }
}

TEST(HealTest, OnlyARecordedHashAndAnArtifactInTheInventoryCanBeVerified) {
  Fixture f;
  EXPECT_TRUE(IsVerifiableHeal(f.record, f.inventory));
  state::AppRecord no_hash = f.record;
  no_hash.ArtifactHash.clear();
  EXPECT_FALSE(IsVerifiableHeal(no_hash, f.inventory));
  state::AppRecord elsewhere = f.record;
  elsewhere.ArtifactPath = f.dir / "project/build/n.so";
  EXPECT_FALSE(IsVerifiableHeal(elsewhere, f.inventory));
}

TEST(HealTest, AHealedArtifactIsWrittenIntoARecreatedFolder) {
  Fixture f;
  // A hash differing only in letter case is the same hash.
  std::string upper = f.record.ArtifactHash;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  f.record.ArtifactHash = upper;
  ASSERT_FALSE(fs::exists(fs::path(f.record.ArtifactPath).parent_path()));
  zarvo::base::Status st = HealArtifactFromPackage(f.record);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(persist::testing::ReadFile(f.record.ArtifactPath), kBinary);
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(f.record.ArtifactPath.c_str(), &file), 0);
  ASSERT_EQ(::stat(fs::path(f.record.ArtifactPath).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  EXPECT_EQ(folder.st_mode & 0777, 0755u) << std::oct << folder.st_mode;
}

TEST(HealTest, AnArtifactThatDoesNotReproduceTheHashIsRefusedAndNothingIsWritten) {
  Fixture f;
  f.record.ArtifactHash = std::string(64, 'e');
  zarvo::base::Status st = HealArtifactFromPackage(f.record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "package artifact hash " + packages::Sha256Hex(kBinary) +
                                   " does not reproduce recorded artifact hash " + std::string(64, 'e') +
                                   "; refusing self-heal");
  EXPECT_FALSE(fs::exists(f.record.ArtifactPath));
}

TEST(HealTest, AMissingZipIsRecognisedApartFromOtherFailures) {
  Fixture f;
  f.record.PackagePath = f.dir / "inv/packages/gone.zip";
  zarvo::base::Status st = HealArtifactFromPackage(f.record);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMissingPackageZip(st.error())) << st.error().Text();
  EXPECT_EQ(st.error().Text().rfind("package zip missing (no self-heal possible): ", 0), 0u) << st.error().Text();

  Fixture broken;
  persist::testing::WriteFile(broken.record.PackagePath, "not a zip");
  st = HealArtifactFromPackage(broken.record);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsMissingPackageZip(st.error()));
  EXPECT_EQ(st.error().Text().rfind("parse package zip: ", 0), 0u) << st.error().Text();
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle
