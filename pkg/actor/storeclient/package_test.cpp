// Version choice and the decryption's failure texts.
#include "pkg/actor/storeclient/package.h"

#include <gtest/gtest.h>

namespace quillnest::storeclient {
namespace {

// Checks the choice of version and the texts of refused keys and headers, with no network and no
// real package. This helper builds entries that leave the SDK and the minimum host empty, so that
// the protocol alone decides whether they are compatible.
StoreVersionWire Version(std::string v, std::string created, std::int32_t protocol = 2) {
  StoreVersionWire out;
  out.Version = std::move(v);
  out.CreatedAt = std::move(created);
  out.ProtocolVersion = protocol;
  return out;
}

TEST(StorePackage, PicksTheNewestCompatibleFirstListedOnATie) {
  StoreIndexWire index;
  StorePluginWire p;
  p.Slug = "notes";
  // 3.0.0 is the newest but speaks protocol 1 and drops out; 2.0.0 is older than the February
  // pair, whose tie goes to 1.9.0.
  p.Versions = {Version("2.0.0", "2026-01-01T00:00:00Z"), Version("1.9.0", "2026-02-01T00:00:00Z"),
                Version("1.9.1", "2026-02-01T00:00:00Z"), Version("3.0.0", "2026-03-01T00:00:00Z", 1)};
  index.Store = {p};
  auto picked = PickStoreVersion(index, "notes", "", "0.5.1");
  ASSERT_TRUE(picked) << picked.error().Text();
  EXPECT_EQ(picked->version->Version, "1.9.0");
  auto asked = PickStoreVersion(index, "notes", "3.0.0", "0.5.1");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Text(),
            "storeclient: notes 3.0.0 incompatible: requires protocol_version 1 (host speaks 2 only)");
  EXPECT_EQ(PickStoreVersion(index, "notes", "9.9.9", "").error().Text(),
            "storeclient: version \"9.9.9\" not found for \"notes\"");
  EXPECT_EQ(PickStoreVersion(index, "other", "", "").error().Text(),
            "storeclient: store plugin \"other\" not found in index");
}

TEST(StorePackage, KeysAndHeadersAreChecked) {
  // 62 digits are valid hexadecimal for 31 bytes, so the length check answers.
  EXPECT_EQ(ParsePubKeyHex(std::string(62, 'a')).error().Text(), "storeclient: public key must be 32 bytes, got 31");
  EXPECT_TRUE(OfficialPubKey("dev", ""));
  // A blank key counts as none.
  EXPECT_EQ(OfficialPubKey("production", " ").error().Text(),
            "storeclient: channel is production but no production public key is configured");
  EXPECT_EQ(OfficialPubKey("beta", "").error().Text(), "storeclient: unknown channel \"beta\" (want dev|production)");
  const std::string key = *OfficialPubKey("dev", "");
  // 126 digits make 63 bytes, refused before the key is used.
  EXPECT_EQ(VerifyStoreSignature(key, std::string(126, 'a'), "x").error().Text(), "X-Signature length 63, want 64");
  // "AAAA" decodes to three bytes; the key is judged before the artifact, which is too short as
  // well.
  EXPECT_EQ(DecryptStoreArtifact("AAAA", "x").error().Text(), "content key length 3 bytes, want 32 (AES-256)");
  EXPECT_TRUE(MatchesSha256(" " + Sha256Hex("abc") + " ", "abc"));
  EXPECT_FALSE(MatchesSha256("", "abc"));
}

}  // namespace
}  // namespace quillnest::storeclient
