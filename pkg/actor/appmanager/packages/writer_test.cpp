// Package archives: what the writer writes reads back to the same package,
// the same input gives the same bytes, and other ZIP tools accept them.
#include "pkg/actor/appmanager/packages/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/packages/install.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/archive/zip.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

// Fills an ExportContent by hand, writes it with BuildExportZip and reads it back with
// ParseZipPackage, comparing the canonical hash computed from the parts with the one the parsed
// package gives. ExportContent holds only pointers and views, so the manifest, maps, ABI and
// strings of a test must outlive its build calls. The repacking test starts from parsed entries
// instead and writes through UnsignedPackageZip. The last test passes the file to unzip and to
// Python's zipfile, so both must be installed.
domain::AppManifest Manifest(std::string runtime) {
  domain::AppManifest m;
  m.ID = "demo";
  m.Name = "Demo";
  m.Version = "1.0.0";
  m.Runtime = std::move(runtime);
  m.Namespace = "demo";
  return m;
}

TEST(PackageWriterTest, RoundTripsKeepTheHash) {
  struct Case {
    std::string name;
    bool native;
    bool descriptors;
    bool sign;
  };
  // The descriptor map is never filled. The cases differ in whether a pointer to it is given,
  // because an empty map must come back as present and a null pointer as absent.
  const std::vector<Case> cases = {{"script", false, false, false},
                                   {"script with empty descriptors", false, true, false},
                                   {"script signed", false, true, true},
                                   {"native", true, false, false},
                                   {"native signed with descriptors", true, true, true}};
  for (const Case& c : cases) {
    const domain::AppManifest m = Manifest(c.native ? "native" : "zarvo");
    const std::string entry = c.native ? "main.gen.go" : "main.zarvo";
    ModuleMap modules{{entry, "main"}, {"lib/a.zs", "a"}};
    AssetMap assets{{"web/index.html", zarvo::schema::Bytes("<html>")}};
    DescriptorMap descriptors;
    domain::PluginAbi abi;
    abi.Name = "demo";
    abi.Version = 2;
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // "ELF" would be read as part of it.
    const std::string artifact =
        "\x7f"
        "ELF binary";
    // A native package read back has its binary and abi.json among its assets too. Putting them
    // here makes the hash computed below cover what the reader will see, while the writer must
    // still write each name only once.
    if (c.native) {
      assets["bin/demo.so"] = zarvo::schema::Bytes(artifact);
      assets["abi.json"] = zarvo::schema::Bytes(*zarvo::transport::MarshalJSON(abi));
    }
    const std::string hash = *CanonicalPackageHash(m, entry, modules, assets, c.descriptors ? &descriptors : nullptr,
                                                   c.native ? &abi : nullptr, c.native ? Sha256Hex(artifact) : "");
    std::string key, sig, pub;
    if (c.sign) {
      key = *NewSigningKey();
      sig = *SignPackageHash(key, hash);
      pub = *SigningPublicKey(key);
    }
    ExportContent content{&m,
                          &modules,
                          &assets,
                          c.descriptors ? &descriptors : nullptr,
                          c.native ? &abi : nullptr,
                          c.native ? "bin/demo.so" : "",
                          c.native ? std::string_view(artifact) : "",
                          sig,
                          pub};
    zb::Result<std::string> zip = BuildExportZip(content);
    ASSERT_TRUE(zip) << c.name << ": " << zip.error().Text();
    // Building twice from the same content must give identical bytes, so nothing such as the time
    // may enter the archive.
    EXPECT_EQ(*BuildExportZip(content), *zip) << c.name;
    zb::Result<PackageFiles> back = ParseZipPackage(*zip);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back->Hash(), hash) << c.name;
    EXPECT_EQ(back->HasSig, c.sign) << c.name;
    EXPECT_EQ(back->SchemaDescriptors.has_value(), c.descriptors) << c.name;
    if (c.native) {
      EXPECT_EQ(back->ArtifactName, "bin/demo.so") << c.name;
    }

    // The parsed package does not show the order of entries, so the archive is opened directly to
    // check that the manifest comes first and the signature and key last.
    zb::Result<archive::ZipReader> reader = archive::ZipReader::Open(*zip);
    ASSERT_TRUE(reader) << c.name;
    std::vector<std::string> names;
    for (const archive::ZipEntry& e : reader->Entries()) names.push_back(e.Name);
    EXPECT_EQ(names.front(), "app.manifest.json") << c.name;
    if (c.sign) {
      EXPECT_EQ(names[names.size() - 2], "PACKAGE.sig") << c.name;
      EXPECT_EQ(names.back(), "PACKAGE.pub") << c.name;
    }
  }
}

// A native package whose abi.json is not in the writer's own JSON form:
// read, written again as the unsigned copy an install keeps, and read back,
// it still hashes as it did, its abi.json kept byte for byte. The testdata
// file holds, after two leading bytes, names and contents separated by
// 0x01: abi.json, then the binary.
TEST(PackageWriterTest, ARepackedNativePackageKeepsItsHash) {
  // The path is relative, so the test has to run in the folder that holds testdata.
  std::ifstream in("testdata/package_native_abi_repack.bin", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  // When no separator is left, find gives npos, which min turns into the size, and the next start
  // lies past the end and stops the loop. For five bytes "xxA", 0x01, "B" the parts are "A" from 2
  // to 3 and "B" from 4 to 5; then at is 6.
  for (std::size_t at = 2, next = 0; at <= raw.size(); at = next + 1) {
    next = std::min(raw.find('\x01', at), raw.size());
    parts.push_back(raw.substr(at, next - at));
  }
  ASSERT_EQ(parts.size(), 4u);
  ASSERT_EQ(parts[0], "abi.json");
  const std::string abi_text = parts[1];
  std::vector<PackageEntry> entries{{"app.manifest.json", *zarvo::transport::MarshalJSON(Manifest("native"))},
                                    {parts[0], abi_text},
                                    {parts[2], parts[3]}};
  // The bytes are not what the writer would make of the same ABI.
  zb::Result<PackageFiles> read = ParsePackageEntries(entries);
  ASSERT_TRUE(read) << read.error().Text();
  // If the bytes were already in the writer's form, re-encoding them would go unnoticed and the
  // test would prove nothing.
  ASSERT_NE(*zarvo::transport::MarshalJSON(*read->Abi), abi_text);

  zb::Result<std::string> zip = UnsignedPackageZip(*read);
  ASSERT_TRUE(zip) << zip.error().Text();
  zb::Result<PackageFiles> back = ParseZipPackage(*zip);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back->Hash(), *read->Hash());
  EXPECT_EQ(back->Assets.at("abi.json").view(), abi_text);

  // An asset that says another ABI than the one given gives way to it.
  domain::PluginAbi other = *read->Abi;
  // Only the ABI field is changed; the abi.json asset still says the old version. The writer
  // decodes that asset, finds that it encodes differently from the ABI given, and writes the ABI
  // given.
  other.Version = 9;
  PackageFiles changed = *read;
  changed.Abi = other;
  zb::Result<PackageFiles> rewritten = ParseZipPackage(*UnsignedPackageZip(changed));
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  EXPECT_EQ(rewritten->Abi->Version, 9);
  EXPECT_EQ(rewritten->Assets.at("abi.json").view(), *zarvo::transport::MarshalJSON(other));
}

TEST(PackageWriterTest, RefusesABinaryNamedLikeADifferentAsset) {
  const domain::AppManifest m = Manifest("native");
  ModuleMap modules;
  // The asset has the artifact's name but other bytes. Equal bytes would be taken as the binary
  // itself and skipped without an error.
  AssetMap assets{{"demo.so", zarvo::schema::Bytes("an asset")}};
  domain::PluginAbi abi;
  abi.Name = "demo";
  ExportContent content;
  content.Manifest = &m;
  content.Modules = &modules;
  content.Assets = &assets;
  content.Abi = &abi;
  content.ArtifactName = "demo.so";
  content.Artifact = "binary";
  zb::Result<std::string> zip = BuildExportZip(content);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().Text(), "appmanager: native artifact name \"demo.so\" collides with a packaged asset");
}

TEST(PackageWriterTest, OtherZipToolsReadTheArchive) {
  const domain::AppManifest m = Manifest("zarvo");
  ModuleMap modules{{"main.zarvo", "main"}};
  // The accented name tests the name encoding: Python reads it back as written only when the entry
  // is marked as UTF-8.
  AssetMap assets{{"docs/é.txt", zarvo::schema::Bytes("accent")}};
  ExportContent content;
  content.Manifest = &m;
  content.Modules = &modules;
  content.Assets = &assets;
  const std::string zip = *BuildExportZip(content);
  const fs::path dir = fs::path(testing::TempDir()) / "pkg_writer_tools";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "p.zip", std::ios::binary) << zip;
  EXPECT_EQ(std::system(fmt::format("unzip -tq '{}' >/dev/null", (dir / "p.zip").string()).c_str()), 0);
  // Python gets the accent as an escape, so the command line stays ASCII. A failed assertion ends
  // the script with a nonzero status, which the check below sees.
  const std::string py = fmt::format(
      "python3 -c \"import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert z.namelist()==['app.manifest.json','main.zarvo','docs/\\u00e9.txt'], z.namelist()\n"
      "assert z.read('main.zarvo')==b'main'\" '{}'",
      (dir / "p.zip").string());
  EXPECT_EQ(std::system(py.c_str()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillnest::appmanager::packages
