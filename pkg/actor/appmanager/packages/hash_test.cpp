// The canonical hash against a stream framed by hand, and what changes it.
#include "pkg/actor/appmanager/packages/hash.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {
namespace {

// Builds a frame on its own instead of calling the digest class, so the expected stream does not
// depend on the framing under test.
std::string Frame(std::string_view s) {
  std::string out(8, '\0');
  std::uint64_t n = s.size();
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return out + std::string(s);
}

domain::AppManifest Manifest() {
  domain::AppManifest m;
  m.ID = "demo";
  // The angle brackets are there for the escaping check below; a plain name would not show how the
  // serialiser treats them.
  m.Name = "Demo <app>";
  m.Version = "1.0.0";
  m.Runtime = "zarvo";
  m.Namespace = "demo";
  m.ProtocolVersion = 1;
  return m;
}

TEST(CanonicalPackageHashTest, IsTheDigestOfTheFramedFieldsInOrder) {
  const domain::AppManifest m = Manifest();
  // The modules and assets are listed out of name order on purpose: the maps sort them, and the
  // expected stream below has to follow the sorted order.
  ModuleMap modules{{"main.zarvo", "export fn a() {}"}, {"lib/b.zarvo", "fn b() {}"}};
  AssetMap assets{{"z.txt", zarvo::schema::Bytes("zz")}, {"a.png", zarvo::schema::Bytes("\x89PNG")}};
  domain::PluginAbi abi;
  abi.Name = "demo";
  abi.Version = 1;
  const std::string artifact = Sha256Hex("binary");

  std::string stream = Frame(kPackageHashTag) + Frame(*zarvo::transport::MarshalJSON(m)) + Frame("main.zarvo");
  // "lib/b.zarvo" precedes "main.zarvo" because 'l' sorts before 'm', although the initialiser has
  // them the other way round; likewise "a.png" comes before "z.txt".
  stream += Frame("lib/b.zarvo") + Frame("fn b() {}") + Frame("main.zarvo") + Frame("export fn a() {}");
  stream += Frame("a.png") + Frame("\x89PNG") + Frame("z.txt") + Frame("zz");
  // The closing frames are "null" for the null descriptor pointer, then the ABI's JSON, then the
  // artifact hash, which is already lowercase as Sha256Hex returns it.
  stream += Frame("null") + Frame(*zarvo::transport::MarshalJSON(abi)) + Frame(artifact);
  // The tag is 24 characters long, which is 0x18, so the stream must open with seven zero bytes
  // and that value. The explicit length 8 keeps the string from ending at its first zero byte.
  EXPECT_EQ(stream.substr(0, 8), std::string("\0\0\0\0\0\0\0\x18", 8));

  zarvo::base::Result<std::string> got =
      CanonicalPackageHash(m, "main.zarvo", modules, assets, nullptr, &abi, artifact);
  ASSERT_TRUE(got) << got.error().Text();
  // The right side hashes the joined stream in a single call, so equality also shows that feeding
  // frame by frame does not alter the digest.
  EXPECT_EQ(*got, Sha256Hex(stream));
  EXPECT_EQ(got->size(), 64u);
  // The manifest's name needs escaping: the JSON is Go's, "<" as \u003c.
  EXPECT_NE(zarvo::transport::MarshalJSON(m)->find("\\u003capp\\u003e"), std::string::npos);

  // The artifact hash counts without regard to letter case.
  std::string upper = artifact;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*CanonicalPackageHash(m, "main.zarvo", modules, assets, nullptr, &abi, upper), *got);
}

TEST(CanonicalPackageHashTest, EachPartOfThePackageChangesTheHash) {
  const domain::AppManifest m = Manifest();
  const ModuleMap modules{{"main.zarvo", "export fn a() {}"}, {"lib/b.zarvo", "fn b() {}"}};
  const AssetMap assets{{"icon.png", zarvo::schema::Bytes("png")}};
  const DescriptorMap empty;
  // The reference for the cases below: null descriptors, no ABI and an empty artifact hash. Each
  // case changes one argument of this call.
  const std::string base = *CanonicalPackageHash(m, "main.zarvo", modules, assets, nullptr, nullptr, "");

  struct Case {
    std::string name;
    std::string hash;
  };
  // Keeps the source and changes just the module's name, which also moves it behind "main.zarvo"
  // in the sorted stream.
  ModuleMap moved = modules;
  moved.erase("lib/b.zarvo");
  moved["other/b.zarvo"] = "fn b() {}";
  ModuleMap edited = modules;
  edited["lib/b.zarvo"] = "fn c() {}";
  // The content equals that of "icon.png" and the name differs in its last letter, so a hash that
  // covered contents alone would not notice.
  AssetMap asset_as_module_text{{"icon.pnh", zarvo::schema::Bytes("png")}};
  domain::AppManifest bumped = m;
  bumped.Version = "1.0.1";
  // Moving bytes across a frame boundary must not collide.
  ModuleMap shifted{{"main.zarvo", "export fn a() {}lib/b.zarvo"}, {"", "fn b() {}"}};
  const std::vector<Case> cases = {
      {"moved module", *CanonicalPackageHash(m, "main.zarvo", moved, assets, nullptr, nullptr, "")},
      {"edited module", *CanonicalPackageHash(m, "main.zarvo", edited, assets, nullptr, nullptr, "")},
      {"renamed asset", *CanonicalPackageHash(m, "main.zarvo", modules, asset_as_module_text, nullptr, nullptr, "")},
      {"manifest", *CanonicalPackageHash(bumped, "main.zarvo", modules, assets, nullptr, nullptr, "")},
      {"entry module", *CanonicalPackageHash(m, "lib/b.zarvo", modules, assets, nullptr, nullptr, "")},
      {"empty descriptor map", *CanonicalPackageHash(m, "main.zarvo", modules, assets, &empty, nullptr, "")},
      {"shifted frames", *CanonicalPackageHash(m, "main.zarvo", shifted, assets, nullptr, nullptr, "")},
  };
  // Streaming the case name into the expectation tells which change went unnoticed when two hashes
  // agree.
  for (const Case& c : cases) EXPECT_NE(c.hash, base) << c.name;
  // The same content hashes the same.
  EXPECT_EQ(*CanonicalPackageHash(Manifest(), "main.zarvo", ModuleMap(modules), AssetMap(assets), nullptr, nullptr, ""),
            base);
}

// The two forms of a package without descriptors, from one pass, are the
// hashes of the package with no descriptors file and with "{}".
TEST(CanonicalPackageHashTest, TheFormsAreTheHashesWithoutAndWithAnEmptyMap) {
  const domain::AppManifest m = Manifest();
  const ModuleMap modules{{"main.zarvo", "export fn a() {}"}};
  const AssetMap assets{{"web/i.html", zarvo::schema::Bytes("<p>")}};
  domain::PluginAbi abi;
  abi.Name = "demo";
  const DescriptorMap empty;
  // Runs once with no ABI and once with one, since the ABI frame follows the descriptors frame and
  // both forked digests must receive it.
  const std::vector<const domain::PluginAbi*> abis{nullptr, &abi};
  for (const domain::PluginAbi* a : abis) {
    // Without an ABI the artifact hash is empty, as for a script package; with one it is a real
    // digest, so the last frame is tested both empty and filled.
    const std::string artifact = a ? Sha256Hex("bin") : "";
    zarvo::base::Result<HashForms> forms = CanonicalPackageHashForms(m, "main.zarvo", modules, assets, a, artifact);
    ASSERT_TRUE(forms) << forms.error().Text();
    EXPECT_EQ(forms->without_descriptors,
              *CanonicalPackageHash(m, "main.zarvo", modules, assets, nullptr, a, artifact));
    EXPECT_EQ(forms->empty_descriptors, *CanonicalPackageHash(m, "main.zarvo", modules, assets, &empty, a, artifact));
    // The two forms must differ, or the comparisons above would also pass if the descriptors frame
    // were dropped altogether.
    EXPECT_NE(forms->without_descriptors, forms->empty_descriptors);
  }
}

// Fixed values anchor the helper, because the tests above use Sha256Hex to build their own
// expectations and could not detect an error in it. The second value covers input of length zero.
TEST(Sha256HexTest, IsLowercaseHex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quillnest::appmanager::packages
