// Reading a local package by path or bytes, and staging installed assets.
#include "pkg/actor/appmanager/packages/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

// Builds small packages and takes them through loading, staging and registration to check what
// each step hands to the next. AppNamed and ZipOf make the inputs: a manifest that differs by id,
// and the archive bytes built from it. The load test feeds the same kind of package in as bytes,
// as a zip file and as a folder, while the asset tests stage files into an Inventory under a
// temporary folder and then commit or discard them. A stage has to come before the commit that is
// meant to publish it. The last test parses archives back into PackageFiles and turns those into
// registration requests.
domain::AppManifest AppNamed(std::string id) {
  domain::AppManifest m;
  m.ID = std::move(id);
  m.Name = "Demo";
  m.Version = "1.0.0";
  m.Runtime = "zarvo";
  m.Namespace = "demo";
  return m;
}

// An asset name with NUL bytes inside it, as a package may carry.
std::string AssetNameWithNul() {
  // The path is relative, so the test has to run from the folder that holds testdata. The stream
  // iterators copy every byte as it is, NULs and white space included, which formatted reading or
  // a C string would not.
  std::ifstream in("testdata/asset_name_with_nul.bin", std::ios::binary);
  EXPECT_TRUE(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ExportContent holds pointers, not copies. All three arguments outlive the BuildExportZip call
// here, so passing a temporary manifest from AppNamed is fine.
std::string ZipOf(const domain::AppManifest& m, const ModuleMap& modules, const AssetMap& assets) {
  ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Assets = &assets;
  return *BuildExportZip(c);
}

TEST(LoadLocalPackageTest, BytesWinAndFoldersAndFilesRead) {
  persist::testing::TempDir dir;
  const ModuleMap modules{{"main.zarvo", "export fn main() {}"}};
  const AssetMap assets{{"web/index.html", zarvo::schema::Bytes("<p>")}};
  // The two archives differ only in the manifest id, so the id read back tells which source was
  // used.
  const std::string from_bytes = ZipOf(AppNamed("bytes"), modules, assets);
  const std::string on_disk = ZipOf(AppNamed("file"), modules, assets);
  persist::testing::WriteFile(dir / "p.zip", on_disk);

  // With both given, only the bytes count.
  zb::Result<LocalPackage> p = LoadLocalPackage(dir / "p.zip", from_bytes);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Files.Manifest.ID, "bytes");
  EXPECT_EQ(p->Zip, from_bytes);

  // Empty bytes count as not given, so the same path that was ignored above is now read.
  p = LoadLocalPackage(dir / "p.zip", "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Files.Manifest.ID, "file");
  EXPECT_EQ(p->Zip, on_disk);

  // The folder mirrors the archive's layout: the manifest and the module at the top, the asset
  // under web, so that its name becomes "web/index.html".
  fs::create_directories(dir / "folder/web");
  persist::testing::WriteFile(dir / "folder/app.manifest.json", *zarvo::transport::MarshalJSON(AppNamed("folder")));
  persist::testing::WriteFile(dir / "folder/main.zarvo", "export fn main() {}");
  persist::testing::WriteFile(dir / "folder/web/index.html", "<p>");
  p = LoadLocalPackage(dir / "folder", "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Files.Manifest.ID, "folder");
  // A folder has no archive bytes of its own, so Zip stays unset and a copy to keep has to be
  // built from the parsed files.
  EXPECT_FALSE(p->Zip.has_value());
  // The copy kept of a folder install reads back as the same package.
  zb::Result<std::string> kept = UnsignedPackageZip(p->Files);
  ASSERT_TRUE(kept) << kept.error().Text();
  zb::Result<LocalPackage> again = LoadLocalPackage("", *kept);
  ASSERT_TRUE(again) << again.error().Text();
  // Equal hashes show that the package hash depends on the content and not on whether it came from
  // a folder or an archive.
  EXPECT_EQ(*again->Files.Hash(), *p->Files.Hash());
  EXPECT_FALSE(again->Files.HasSig);

  // A path of blanks alone counts as no path.
  zb::Result<LocalPackage> none = LoadLocalPackage("  ", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Path or PackageData is required");
  none = LoadLocalPackage(dir / "missing.zip", "");
  ASSERT_FALSE(none);
  // Only the start of the message is compared; the rest is printed on failure but not pinned.
  EXPECT_TRUE(none.error().Text().starts_with("stat \"")) << none.error().Text();
}

// Backslashes count as separators, leading slashes go, and ".." cannot climb above the top: in
// "a/../../b" the first ".." cancels "a", the second has nothing left to cancel, and "b" remains.
// A name that leaves nothing, or that holds a NUL byte, gives nullopt.
TEST(InstalledAssetsTest, SanitizesNamesToStayInside) {
  struct Case {
    std::string name;
    std::optional<std::string> rel;
  };
  // The names with a NUL need an explicit length, since a plain literal would end at the NUL:
  // "web/a" is 5 bytes, the NUL 1 and ".html" 5, which makes 11.
  for (const Case& c : std::vector<Case>{{"web/index.html", "web/index.html"},
                                         {"web\\css\\a.css", "web/css/a.css"},
                                         {"/abs/x", "abs/x"},
                                         {"../../etc/passwd", "etc/passwd"},
                                         {"a/../../b", "b"},
                                         {"./a//b/", "a/b"},
                                         {"..", std::nullopt},
                                         {".", std::nullopt},
                                         {"", std::nullopt},
                                         {std::string("web/a\0.html", 11), std::nullopt},
                                         {std::string("\0", 1), std::nullopt},
                                         {AssetNameWithNul(), std::nullopt}}) {
    EXPECT_EQ(SanitizeAssetRelPath(c.name), c.rel) << c.name;
  }
}

// A name with a NUL byte would write the file its part before the NUL
// names; the asset is left out instead.
TEST(InstalledAssetsTest, AnAssetNamedWithANulByteIsNotWritten) {
  persist::testing::TempDir dir;
  const Inventory inv(dir / "appmanager");
  // Staging succeeds although one asset is dropped; an unusable name does not fail the whole
  // install.
  ASSERT_TRUE(StageInstalledAssets(
      inv, "demo",
      {{AssetNameWithNul(), zarvo::schema::Bytes("hidden")}, {"index.html", zarvo::schema::Bytes("<p>")}}));
  ASSERT_TRUE(CommitInstalledAssets(inv, "demo"));
  // The whole folder is listed, rather than one name looked up, so a file written under a
  // shortened name would show up too.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inv.InstalledAppDir("demo"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"index.html"});
}

TEST(InstalledAssetsTest, StagedAssetsReplaceTheFolderOnlyOnCommit) {
  persist::testing::TempDir dir;
  const Inventory inv(dir / "appmanager");
  const std::string installed = inv.InstalledAppDir("demo");
  ASSERT_TRUE(StageInstalledAssets(inv, "demo", {{"old.txt", zarvo::schema::Bytes("old")}}));
  ASSERT_TRUE(CommitInstalledAssets(inv, "demo"));
  EXPECT_EQ(persist::testing::ReadFile(installed + "/old.txt"), "old");

  // A failed registration discards what was staged; the served folder stays.
  ASSERT_TRUE(StageInstalledAssets(inv, "demo", {{"new.txt", zarvo::schema::Bytes("new")}}));
  EXPECT_TRUE(fs::exists(installed + "/old.txt"));
  DiscardStagedAssets(inv, "demo");
  // With nothing staged, a commit still succeeds and leaves the installed folder as it was.
  ASSERT_TRUE(CommitInstalledAssets(inv, "demo"));
  EXPECT_TRUE(fs::exists(installed + "/old.txt"));

  // The commit swaps the whole folder instead of merging into it: old.txt is gone afterwards
  // because this stage does not contain it. The climbing name is reduced to "escape.txt" and lands
  // inside the app's folder.
  ASSERT_TRUE(StageInstalledAssets(
      inv, "demo",
      {{"web/new.txt", zarvo::schema::Bytes("new")}, {"../../escape.txt", zarvo::schema::Bytes("inside")}}));
  ASSERT_TRUE(CommitInstalledAssets(inv, "demo"));
  EXPECT_FALSE(fs::exists(installed + "/old.txt"));
  EXPECT_EQ(persist::testing::ReadFile(installed + "/web/new.txt"), "new");
  EXPECT_EQ(persist::testing::ReadFile(installed + "/escape.txt"), "inside");
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));

  // An id is refused where an asset name would be cleaned: "../x" would resolve to a folder beside
  // "apps".
  zb::Status bad = StageInstalledAssets(inv, "../x", {{"a", zarvo::schema::Bytes("a")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with("is outside the inventory root")) << bad.error().Text();
}

// The request carries what was read; a script package's hash is the one
// the registration recomputes, a native one's waits for the plug-in host.
TEST(LocalRegisterReqTest, CarriesThePackageAndHashesOnlyScriptPackages) {
  const ModuleMap modules{{"main.zarvo", "export fn main() {}"}};
  const AssetMap assets{{"web/index.html", zarvo::schema::Bytes("<p>")}};
  const DescriptorMap descriptors{{"Note", domain::AppObjectDescriptor{}}};
  const domain::AppManifest script = AppNamed("notes");
  ExportContent c;
  c.Manifest = &script;
  c.Modules = &modules;
  c.Assets = &assets;
  c.Descriptors = &descriptors;
  // Building and parsing an archive gives LocalRegisterReq the same kind of input as a real zip
  // install.
  zb::Result<PackageFiles> files = ParseZipPackage(*BuildExportZip(c));
  ASSERT_TRUE(files) << files.error().Text();
  zb::Result<domain::AppManagerRegisterReq> req = LocalRegisterReq(*files);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Manifest.ID, "notes");
  // AppNamed sets no entry module, yet the request names the package's module "main.zarvo".
  EXPECT_EQ(req->EntryModule, "main.zarvo");
  EXPECT_EQ(req->Modules, modules);
  EXPECT_EQ(req->Assets, assets);
  EXPECT_EQ(req->SchemaDescriptors.size(), 1u);
  EXPECT_EQ(req->Origin, "user");
  EXPECT_FALSE(req->Abi.has_value());
  EXPECT_EQ(req->PackageHash, *files->Hash());
  EXPECT_TRUE(req->PackagePath.empty());

  domain::AppManifest native = AppNamed("tool");
  native.Runtime = "native";
  domain::PluginAbi abi;
  abi.Name = "tool";
  abi.Version = 1;
  // The maps are empty but still passed, so the native package differs by its runtime, ABI and
  // artifact and not by null pointers.
  const ModuleMap no_modules;
  const AssetMap no_assets;
  ExportContent n;
  n.Manifest = &native;
  n.Modules = &no_modules;
  n.Assets = &no_assets;
  n.Abi = &abi;
  n.ArtifactName = "bin/tool.so";
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "E" of "ELF" would be read as part of the escape.
  n.Artifact =
      "\x7f"
      "ELF binary";
  zb::Result<PackageFiles> nfiles = ParseZipPackage(*BuildExportZip(n));
  ASSERT_TRUE(nfiles) << nfiles.error().Text();
  zb::Result<domain::AppManagerRegisterReq> nreq = LocalRegisterReq(*nfiles);
  ASSERT_TRUE(nreq) << nreq.error().Text();
  ASSERT_TRUE(nreq->Abi.has_value());
  EXPECT_EQ(nreq->Abi->Name, "tool");
  // Both hashes stay empty for a native package, so code that receives this request must not
  // expect LocalRegisterReq to have filled them.
  EXPECT_TRUE(nreq->PackageHash.empty());
  EXPECT_TRUE(nreq->ArtifactHash.empty());
  EXPECT_EQ(nreq->Origin, "user");
}

}  // namespace
}  // namespace quillnest::appmanager::packages
