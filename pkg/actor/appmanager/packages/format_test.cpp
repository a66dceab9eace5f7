// The package reader: how entries are classified, what it refuses, and
// that the hash it yields depends on content, not on the archive's form.
#include "pkg/actor/appmanager/packages/format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/archive/testing/heap_watch.h"
#include "pkg/archive/zip.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;

using Entries = std::vector<PackageEntry>;

// Feeds the reader archives built in memory, entry lists passed in directly, stored test archives
// and folders written to disk, then compares the record, the error text or the hash that comes
// back. ManifestJSON and AbiJSON supply valid metadata, Zip packs an entry list, and HashOf
// reduces a parse result to a comparable string. Tests for size limits and overlapping entries
// patch the bytes of a finished archive at fixed ZIP field offsets. Tests that write folders clear
// their own directory under TempDir first, so leftovers of a stopped run do no harm.
std::string ManifestJSON(std::string_view runtime = "zarvo") {
  domain::AppManifest m;
  m.ID = "demo";
  m.Name = "Demo";
  m.Version = "1.0.0";
  m.Runtime = std::string(runtime);
  m.Namespace = "demo";
  m.ProtocolVersion = 1;
  return *zarvo::transport::MarshalJSON(m);
}

// Entries are added in list order, so a test changes the archive's order by reordering its list.
std::string Zip(const Entries& entries) {
  archive::ZipWriter w;
  for (const PackageEntry& e : entries) EXPECT_TRUE(w.Add(e.name, e.content));
  return *w.Finish();
}

// A failed parse fails the test and yields an empty string, so two failed parses compare equal
// without hiding the failure.
std::string HashOf(const zarvo::base::Result<PackageFiles>& p) {
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p->Hash() : std::string();
}

std::string AbiJSON() {
  domain::PluginAbi abi;
  abi.Name = "demo";
  abi.Version = 1;
  return *zarvo::transport::MarshalJSON(abi);
}

TEST(PackageReaderTest, ClassifiesEntriesByName) {
  const Entries entries = {
      {"app.manifest.json", ManifestJSON()},
      {"main.zarvo", "export fn main() {}"},
      {"lib/util.zs", "fn u() {}"},
      {"schemas_gen.go", "package x"},
      {"go.sum", "root sum"},
      {"sub/go.sum", "sub sum"},
      {"client.gen.ts", "ts"},
      {"sub/.hidden", "kept in a zip"},
      {".git/config", "ignored"},
      {"sub\\icon.png", "png"},
      {"PACKAGE.pub", "ignored without a signature"},
  };
  // Goes through an archive because "\" becomes "/" while entries are gathered;
  // ParsePackageEntries takes names as they are.
  zarvo::base::Result<PackageFiles> p = ParseZipPackage(Zip(entries));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->EntryModule, "main.zarvo");
  std::vector<std::string> modules, assets;
  for (const auto& [k, v] : p->Modules) modules.push_back(k);
  for (const auto& [k, v] : p->Assets) assets.push_back(k);
  // The expected names stand in key order, not in the order of the entries above.
  EXPECT_EQ(modules, (std::vector<std::string>{"lib/util.zs", "main.zarvo", "schemas_gen.go"}));
  // The root "go.sum" is dropped by its exact name, while "sub/go.sum" is a different whole name
  // and stays.
  EXPECT_EQ(assets, (std::vector<std::string>{"sub/.hidden", "sub/go.sum", "sub/icon.png"}));
  EXPECT_FALSE(p->SchemaDescriptors.has_value());
  // The key is recorded but, like the manifest, does not show up among the assets.
  EXPECT_TRUE(p->HasPub);
  EXPECT_FALSE(p->HasSig);
}

TEST(PackageReaderTest, RefusesInOrder) {
  struct Case {
    std::string name;
    Entries entries;
    std::string error;
  };
  // Any non-empty text will do, since the reader tells a binary by its name and does not look into
  // its bytes.
  const std::string dll = "MZ binary";
  // Each package is complete up to the check it is meant to fail, so the expected text also pins
  // the order of the checks. In the last case "x/b.EXE" counts as a second binary although its
  // case and folder differ from those of "a.so".
  const std::vector<Case> cases = {
      {"no manifest", {{"main.zarvo", "x"}}, "missing app.manifest.json"},
      {"manifest without id",
       {{"app.manifest.json", R"({"Name":"x"})"}, {"main.zarvo", "x"}},
       "missing app.manifest.json"},
      {"no entry module",
       {{"app.manifest.json", ManifestJSON()}, {"lib.zarvo", "x"}},
       "entry module \"main.zarvo\" not found in package"},
      {"sig without pub",
       {{"app.manifest.json", ManifestJSON()}, {"main.zarvo", "x"}, {"PACKAGE.sig", "AAAA"}},
       "PACKAGE.sig present but PACKAGE.pub missing"},
      {"native without binary",
       {{"app.manifest.json", ManifestJSON("native")}, {"abi.json", AbiJSON()}},
       "native package missing artifact binary (.dll/.so/.dylib/.exe)"},
      {"native empty binary",
       {{"app.manifest.json", ManifestJSON("native")}, {"abi.json", AbiJSON()}, {"a.so", ""}},
       "native package missing artifact binary (.dll/.so/.dylib/.exe)"},
      {"native without abi",
       {{"app.manifest.json", ManifestJSON("native")}, {"bin/a.so", dll}},
       "native package missing abi.json"},
      {"two binaries",
       {{"app.manifest.json", ManifestJSON("native")}, {"abi.json", AbiJSON()}, {"a.so", dll}, {"x/b.EXE", dll}},
       "native package contains multiple artifact binaries"},
  };
  for (const Case& c : cases) {
    // c.entries is const, so the copying overload runs and the table stays intact.
    zarvo::base::Result<PackageFiles> p = ParsePackageEntries(c.entries);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
  zarvo::base::Result<PackageFiles> bad = ParsePackageEntries({{"app.manifest.json", "{"}});
  ASSERT_FALSE(bad);
  // The text after the prefix comes from the JSON decoder, so it is left out of the comparison.
  EXPECT_TRUE(bad.error().Text().starts_with("decode app.manifest.json: ")) << bad.error().Text();
}

TEST(PackageReaderTest, NativePackageTakesTheBinaryAnywhereAndNeedsNoEntryModule) {
  // No "main.gen.go" is listed, yet the package is accepted with that name as its EntryModule.
  const Entries entries = {
      {"app.manifest.json", ManifestJSON("native")}, {"abi.json", AbiJSON()}, {"bin/x64/Plugin.DLL", "MZ"}};
  zarvo::base::Result<PackageFiles> p = ParsePackageEntries(entries);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->EntryModule, "main.gen.go");
  // The extension is lowered on a copy for the test alone; the recorded name keeps its case, and
  // Artifact() needs that exact name to find the asset.
  EXPECT_EQ(p->ArtifactName, "bin/x64/Plugin.DLL");
  EXPECT_EQ(p->Artifact(), "MZ");
  ASSERT_TRUE(p->Abi.has_value());
  EXPECT_EQ(p->Abi->Name, "demo");
  // The binary and abi.json are assets as well, so the hash covers them.
  EXPECT_TRUE(p->Assets.contains("bin/x64/Plugin.DLL"));
  EXPECT_TRUE(p->Assets.contains("abi.json"));
  EXPECT_EQ(p->ArtifactHash(), Sha256Hex("MZ"));
}

TEST(PackageReaderTest, RefusesTwoEntriesOfOneName) {
  const Entries entries = {{"app.manifest.json", ManifestJSON()},
                           {"main.zarvo", "export fn main() {}"},
                           {"a/b.txt", "one"},
                           {"a\\b.txt", "two"}};
  zarvo::base::Result<PackageFiles> p = ParseZipPackage(Zip(entries));
  ASSERT_FALSE(p);
  // The error quotes the name with "/", the form in which the two entries collide.
  EXPECT_EQ(p.error().Text(), "package contains duplicate entry \"a/b.txt\"");
}

TEST(PackageReaderTest, BoundsEntriesAndSize) {
  Entries many = {{"app.manifest.json", ManifestJSON()}, {"main.zarvo", "x"}};
  // The list starts with 2 entries and grows to 10,001, one more than the limit, so the last one
  // is refused.
  for (std::size_t i = 0; many.size() <= kMaxPackageEntries; ++i) many.push_back({fmt::format("f/{}", i), ""});
  zarvo::base::Result<PackageFiles> p = ParseZipPackage(Zip(many));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "package exceeds max entries (10000)");

  // These bytes are no ZIP archive, and need not be: the size is checked before the archive is
  // opened.
  const std::string too_big(kMaxPackageArchiveBytes + 1, 'x');
  p = ParseZipPackage(too_big);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            fmt::format("package archive size {} exceeds limit {}", too_big.size(), kMaxPackageArchiveBytes));

  // An archive whose directory declares more content than the limit is
  // refused from its directory, before anything is inflated.
  std::string bomb = Zip({{"app.manifest.json", ManifestJSON()}, {"main.zarvo", "x"}});
  // The last central directory record is that of "main.zarvo", the entry added last.
  const std::size_t central = bomb.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  const std::uint32_t declared = static_cast<std::uint32_t>(kMaxPackageBytes);
  // Offset 24 of a central record holds the uncompressed size, 4 bytes with the lowest first. 500
  // MiB is 0x1F400000, written as 00 00 40 1F. That equals the limit without passing it; the
  // manifest's bytes push the sum over.
  for (int i = 0; i < 4; ++i) bomb[central + 24 + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  p = ParseZipPackage(bomb);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), fmt::format("package uncompressed size exceeds limit {}", kMaxPackageBytes));
}

// ZIP fields are little-endian: 0x0102 is stored as 02 01. The bytes at `at` and `at + 1` have to
// exist already, as nothing is appended.
void Put16(std::string& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& b, std::size_t at, std::size_t v) {
  // The low half goes first, so 0x12345678 is stored as 78 56 34 12.
  Put16(b, at, v & 0xffff);
  Put16(b, at + 2, v >> 16);
}

std::string ReadTestdata(const std::string& name) {
  // The path is relative, so the test has to run from the directory that holds testdata.
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A package's content is held once while it is read: what an entry
// inflates to moves into the package instead of being copied there, and a
// native package's binary is read from its asset, not held beside it.
TEST(PackageReaderTest, ReadingHoldsTheContentOnce) {
  struct Case {
    std::string file;  // 64 MiB of zeros deflated, under `entry`
    std::string entry;
    bool native;
  };
  const std::vector<Case> cases = {
      {"hold_script_64mib.zip", "zeros.bin", false},
      {"hold_native_64mib.zip", "bin/a.so", true},
  };
  const std::size_t size = 64u << 20;
  for (const Case& c : cases) {
    const std::string zip = ReadTestdata(c.file);
    // 64 MiB / 500 is 134,217 bytes. Deflated zeros stay far below that, so a stored or mistaken
    // file stops the test here.
    ASSERT_LT(zip.size(), size / 500) << c.file;
    archive::testing::HeapWatch watch;
    zarvo::base::Result<PackageFiles> p = ParseZipPackage(zip);
    ASSERT_TRUE(p) << c.file << ": " << p.error().Text();
    EXPECT_EQ(p->Assets.at(c.entry).size(), size) << c.file;
    // A script package has no ArtifactName, so its Artifact() is empty even though a large asset
    // is present.
    EXPECT_EQ(p->Artifact().size(), c.native ? size : 0) << c.file;
    // The bound is 72 MiB: the content once plus an eighth for everything else. A second copy of
    // the content would bring the peak to 128 MiB.
    EXPECT_LT(watch.PeakBytes(), size + size / 8) << c.file;
  }
}

// A binary whose entry is kept as no asset (a hidden name) is held apart,
// and hashes as the same bytes would under another name.
TEST(PackageReaderTest, NativeBinaryWithAHiddenNameIsKeptApart) {
  // In ".x.so" the last dot starts ".so", so the name marks a binary and is hidden as well. The
  // entries are passed in directly; a folder walk would leave this file out.
  const Entries entries = {{"app.manifest.json", ManifestJSON("native")}, {"abi.json", AbiJSON()}, {".x.so", "MZ"}};
  zarvo::base::Result<PackageFiles> p = ParsePackageEntries(entries);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->ArtifactName, ".x.so");
  EXPECT_EQ(p->Artifact(), "MZ");
  EXPECT_FALSE(p->Assets.contains(".x.so"));
  EXPECT_EQ(p->ArtifactHash(), Sha256Hex("MZ"));
}

// Central records that all name one local entry would inflate its data
// once per record; the package is refused from its directory.
TEST(PackageReaderTest, RefusesEntriesSharingOneLocalEntry) {
  std::string zip = Zip({{"app.manifest.json", ManifestJSON()},
                         {"main.zarvo", "export fn main() {}"},
                         {"d/0000", std::string(64u << 10, '\0')}});
  // The end record is 22 bytes long when the archive has no comment, so the central directory
  // stops here.
  const std::size_t end = zip.size() - 22;
  const std::size_t last = zip.rfind("PK\x01\x02", end);
  // The copied record includes its local header offset, so the copies made below point at the same
  // data as "d/0000".
  const std::string record = zip.substr(last, end - last);
  std::string more;
  const int copies = 100;
  for (int i = 1; i < copies; ++i) {
    std::string r = record;
    // A central record has 46 fixed bytes before the name. "d/0001" is as long as "d/0000", so the
    // stored name length stays right.
    r.replace(46, 6, fmt::format("d/{:04}", i));
    more += r;
  }
  // The copies go between the directory and the end record, which leaves the local entries and the
  // directory's start where they were.
  zip.insert(end, more);
  const std::size_t tail = zip.size() - 22;
  // Offsets 8 and 10 hold the entry count for this disk and in total: the manifest, the module and
  // "d/0000" to "d/0099" make 102.
  Put16(zip, tail + 8, 2 + copies);
  Put16(zip, tail + 10, 2 + copies);
  // Offset 16 holds the directory's start. Its low three bytes reach up to 16 MiB, ample for this
  // small archive.
  const std::size_t dir = static_cast<unsigned char>(zip[tail + 16]) | static_cast<unsigned char>(zip[tail + 17]) << 8 |
                          static_cast<std::size_t>(static_cast<unsigned char>(zip[tail + 18])) << 16;
  // Offset 12 holds the directory's size, which has to grow with the added records.
  Put32(zip, tail + 12, tail - dir);
  zarvo::base::Result<PackageFiles> p = ParseZipPackage(zip);
  ASSERT_FALSE(p);
  // The "open zip" prefix shows that opening the archive failed, before any entry was charged to
  // the budget. "d/0001" is the first copy.
  EXPECT_EQ(p.error().Text(), "open zip: zip: entry overlaps another entry: d/0001");
}

TEST(PackageReaderTest, HashIgnoresOrderCompressionAndLayoutButNotNamesOrContent) {
  const Entries base = {{"app.manifest.json", ManifestJSON()},
                        {"main.zarvo", "export fn main() {}"},
                        {"assets/logo.png", "png"},
                        {"readme.txt", "hello"}};
  const std::string h = HashOf(ParseZipPackage(Zip(base)));

  Entries reordered(base.rbegin(), base.rend());
  EXPECT_EQ(HashOf(ParseZipPackage(Zip(reordered))), h);

  Entries reformatted = base;
  // Spacing, key order, the case of some keys and an unknown key all differ here. The hash stays
  // the same because it is taken from the decoded manifest, not from its text.
  reformatted[0].content = R"({ "version": "1.0.0", "ID": "demo", "name": "Demo", "Runtime": "zarvo",
      "Namespace": "demo", "ProtocolVersion": 1, "Unknown": true })";
  EXPECT_EQ(HashOf(ParseZipPackage(Zip(reformatted))), h);

  // Stored (uncompressed) entries written by another ZIP implementation.
  const fs::path dir = fs::path(testing::TempDir()) / "pkg_hash_stored";
  fs::remove_all(dir);
  fs::create_directories(dir / "src" / "assets");
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the next step reads them.
  for (const PackageEntry& e : base) std::ofstream(dir / "src" / e.name, std::ios::binary) << e.content;
  // Needs python3 and a POSIX shell. The archive is written beside "src", not inside it, so it
  // neither packs itself nor shows up in the folder walk below.
  const std::string cmd = fmt::format(
      "cd '{}' && python3 -c \"import zipfile,os\n"
      "z=zipfile.ZipFile('../stored.zip','w',zipfile.ZIP_STORED)\n"
      "[z.write(os.path.join(r,f),os.path.relpath(os.path.join(r,f))) for r,_,fs in os.walk('.') for f in fs]\n"
      "z.close()\"",
      (dir / "src").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "stored.zip", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(HashOf(ParseZipPackage(stored)), h);
  // The folder holding the same files reads to the same package.
  zarvo::base::Result<Entries> walked = WalkPackageDir((dir / "src").string());
  ASSERT_TRUE(walked) << walked.error().Text();
  EXPECT_EQ(HashOf(ParsePackageEntries(*walked)), h);

  Entries moved = base;
  // The bytes stay the same and the path alone changes, which has to be enough to change the hash.
  moved[2].name = "img/logo.png";
  EXPECT_NE(HashOf(ParseZipPackage(Zip(moved))), h);
  Entries renamed = base;
  renamed[3].name = "README.txt";
  EXPECT_NE(HashOf(ParseZipPackage(Zip(renamed))), h);
  Entries changed = base;
  changed[1].content += " ";
  EXPECT_NE(HashOf(ParseZipPackage(Zip(changed))), h);

  Entries empty_descriptors = base;
  empty_descriptors.push_back({"app.descriptors.json", "{}"});
  const std::string hd = HashOf(ParseZipPackage(Zip(empty_descriptors)));
  // An empty descriptor map is present and so changes the hash, while "null" below hashes like a
  // package without that file.
  EXPECT_NE(hd, h);
  Entries null_descriptors = base;
  null_descriptors.push_back({"app.descriptors.json", "null"});
  EXPECT_EQ(HashOf(ParseZipPackage(Zip(null_descriptors))), h);
  fs::remove_all(dir);
}

TEST(PackageReaderTest, FolderWalkSkipsHiddenVendorsAndLinks) {
  const fs::path dir = fs::path(testing::TempDir()) / "pkg_walk";
  fs::remove_all(dir);
  for (const char* sub : {"b", "a/.git", "node_modules/x", ".cache"}) fs::create_directories(dir / sub);
  auto put = [&](const char* name, const char* text) { std::ofstream(dir / name, std::ios::binary) << text; };
  put("app.manifest.json", ManifestJSON().c_str());
  put("main.zarvo", "m");
  put("b/z.txt", "z");
  put("a/y.txt", "y");
  put("a/.hidden", "h");
  put("a/.git/config", "c");
  put("node_modules/x/i.js", "i");
  put(".cache/c", "c");
  // The link's target exists and is a regular file, so the link is skipped for being a link and
  // not for being broken.
  fs::create_symlink(dir / "b" / "z.txt", dir / "link.txt");
  zarvo::base::Result<Entries> walked = WalkPackageDir(dir.string());
  ASSERT_TRUE(walked) << walked.error().Text();
  std::vector<std::string> names;
  for (const PackageEntry& e : *walked) names.push_back(e.name);
  // Folder "a" sorts before "app.manifest.json", so its content comes first: each folder is
  // expanded at its own place in the order.
  EXPECT_EQ(names, (std::vector<std::string>{"a/y.txt", "app.manifest.json", "b/z.txt", "main.zarvo"}));
  fs::remove_all(dir);

  // The folder was just removed, so the same path now serves as the missing one.
  zarvo::base::Result<Entries> missing = WalkPackageDir(dir.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("walk ")) << missing.error().Text();
}

TEST(PackageReaderTest, ExcludedAssetPathsBySegment) {
  struct Case {
    std::string path;
    bool excluded;
  };
  // Whole segments count: "vendor-sdk" matches even as the last and sole segment, while "vendors"
  // and "my_node_modules" merely contain a listed name.
  for (const Case& c : std::vector<Case>{{"node_modules/a.js", true},
                                         {"web/vendor/x.js", true},
                                         {"vendor-sdk", true},
                                         {"vendors/x", false},
                                         {"my_node_modules/x", false},
                                         {"a/b.txt", false}}) {
    EXPECT_EQ(IsExcludedAssetPath(c.path), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::packages
