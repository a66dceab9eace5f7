// Package signatures: what verifies, what does not, and that OpenSSL's own
// command line agrees with the signer.
#include "pkg/actor/appmanager/packages/signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/actor/appmanager/packages/format.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

// Builds a small script package, signs its canonical hash with a fresh key, and hands the entries
// with PACKAGE.sig and PACKAGE.pub to ParsePackageEntries, where a bad signature shows up as a
// parse error. Sign parses the entries before they are signed, so the hash it signs must equal the
// one the parser recomputes once the two extra entries are there. Two tests go round the parser:
// one gives the texts to SignerOfHash, the other gives the raw bytes to the openssl command, which
// must be installed.
std::vector<PackageEntry> ScriptEntries() {
  domain::AppManifest m;
  m.ID = "demo";
  m.Name = "Demo";
  m.Version = "1.0.0";
  m.Runtime = "zarvo";
  m.Namespace = "demo";
  return {{"app.manifest.json", *zarvo::transport::MarshalJSON(m)},
          {"main.zarvo", "export fn main() {}"},
          {"logo.png", "png"}};
}

struct Signed {
  std::string key, pub, hash, sig;
};

Signed Sign(const std::vector<PackageEntry>& entries) {
  Signed s;
  s.key = *NewSigningKey();
  s.pub = *SigningPublicKey(s.key);
  s.hash = *ParsePackageEntries(entries)->Hash();
  s.sig = *SignPackageHash(s.key, s.hash);
  return s;
}

// Takes the list by value and appends to that copy, so a caller's unsigned entries can be used
// again with another signature or key.
std::vector<PackageEntry> WithSignature(std::vector<PackageEntry> entries, std::string sig, std::string pub) {
  entries.push_back({"PACKAGE.sig", std::move(sig)});
  entries.push_back({"PACKAGE.pub", std::move(pub)});
  return entries;
}

TEST(PackageSignatureTest, SignedPackageVerifiesAndAnyChangeIsRefused) {
  const std::vector<PackageEntry> entries = ScriptEntries();
  const Signed s = Sign(entries);
  ASSERT_EQ(s.key.size(), 64u);
  ASSERT_EQ(s.sig.size(), 64u);
  // Surrounding white space and a trailing newline are allowed.
  zb::Result<PackageFiles> ok = ParsePackageEntries(
      WithSignature(entries, " " + zb::Base64Encode(s.sig) + "\n", zb::Base64Encode(s.pub) + "\r\n"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->HasSig);

  // Entry 2 is logo.png. Changing "png" to "pnh" keeps the length, so only a hash over the content
  // itself can notice.
  std::vector<PackageEntry> changed = entries;
  changed[2].content = "pnh";
  zb::Result<PackageFiles> bad =
      ParsePackageEntries(WithSignature(changed, zb::Base64Encode(s.sig), zb::Base64Encode(s.pub)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "PACKAGE.sig verification failed");
  // Another signer's key does not verify this signature either.
  const Signed other = Sign(entries);
  // The entries are unchanged and both signers signed the same hash, so the refusal can only come
  // from pairing one key's signature with the other's public key.
  bad = ParsePackageEntries(WithSignature(entries, zb::Base64Encode(s.sig), zb::Base64Encode(other.pub)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "PACKAGE.sig verification failed");
}

TEST(PackageSignatureTest, SignatureOverTheRawDigestFails) {
  const std::vector<PackageEntry> entries = ScriptEntries();
  const Signed s = Sign(entries);
  std::string raw;
  // Two hex digits make one byte, so the 64-digit text becomes 32 raw bytes; "0a" gives the byte
  // 10.
  for (std::size_t i = 0; i < s.hash.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(s.hash.substr(i, 2), nullptr, 16)));
  // SignPackageHash signs the text it is given without insisting on 64 digits, which is what lets
  // this test make a genuine signature over the wrong message.
  const std::string raw_sig = *SignPackageHash(s.key, raw);
  zb::Result<PackageFiles> p =
      ParsePackageEntries(WithSignature(entries, zb::Base64Encode(raw_sig), zb::Base64Encode(s.pub)));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "PACKAGE.sig verification failed");
}

TEST(PackageSignatureTest, RefusesMalformedKeysAndSignatures) {
  struct Case {
    std::string name, sig, pub, error;
  };
  // Filler of the right length gets past the length check, so each case below fails for the one
  // field it is about. The first case spoils both fields, and its error shows that the key's
  // length is looked at before the signature's.
  const std::string sig64 = zb::Base64Encode(std::string(64, 's'));
  const std::string pub32 = zb::Base64Encode(std::string(32, 'p'));
  const std::vector<Case> cases = {
      {"short key checked first", zb::Base64Encode(std::string(10, 's')), zb::Base64Encode(std::string(31, 'p')),
       "PACKAGE.pub invalid Ed25519 public key length 31"},
      {"short signature", zb::Base64Encode(std::string(63, 's')), pub32,
       "PACKAGE.sig invalid Ed25519 signature length 63"},
      {"signature not base64", "!!!", pub32, "decode PACKAGE.sig: illegal base64 data"},
      {"key not base64", sig64, "abc", "decode PACKAGE.pub: illegal base64 data"},
  };
  for (const Case& c : cases) {
    zb::Result<PackageFiles> p = ParsePackageEntries(WithSignature(ScriptEntries(), c.sig, c.pub));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
  EXPECT_FALSE(SigningPublicKey(std::string(63, 'k')));
  std::string mismatched = *NewSigningKey();
  // Byte 40 lies in the public half, bytes 32 to 63. The length is still 64, so the key must be
  // refused because its public half no longer belongs to its seed.
  mismatched[40] = static_cast<char>(mismatched[40] ^ 1);
  EXPECT_FALSE(SigningPublicKey(mismatched));
  EXPECT_FALSE(SignPackageHash(mismatched, "x"));
}

TEST(PackageSignatureTest, OpenSSLCommandLineVerifiesTheSignature) {
  const Signed s = Sign(ScriptEntries());
  const fs::path dir = fs::path(testing::TempDir()) / "pkg_sig_openssl";
  // Files left by an earlier run that stopped midway would otherwise stay in the folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, then the key.
  const std::string spki = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + s.pub;
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the command reads them.
  std::ofstream(dir / "pub.der", std::ios::binary) << spki;
  std::ofstream(dir / "msg", std::ios::binary) << s.hash;
  std::ofstream(dir / "sig", std::ios::binary) << s.sig;
  const std::string cmd = fmt::format(
      "cd '{}' && openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -rawin -in msg -sigfile sig >/dev/null",
      dir.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // Opening the file again truncates it; the message is now one character longer while the
  // signature stays the same.
  std::ofstream(dir / "msg", std::ios::binary) << s.hash << "x";
  EXPECT_NE(std::system((cmd + " 2>/dev/null").c_str()), 0);
  fs::remove_all(dir);
}

// The signer a register request's texts name: nobody without a signature,
// the key's fingerprint for one that holds over the hash, else an error.
TEST(PackageSignatureTest, TheSignerOfAHashIsTheKeyWhoseSignatureHolds) {
  const Signed s = Sign(ScriptEntries());
  const std::string sig = zb::Base64Encode(s.sig) + "\n";
  const std::string pub = zb::Base64Encode(s.pub);
  struct Case {
    std::string name, sig, pub, hash, signer, error;
  };
  const std::vector<Case> cases = {
      {"unsigned", "", "", s.hash, "", ""},
      {"a key alone signs nothing", "", pub, s.hash, "", ""},
      {"signed", sig, pub, s.hash, KeyFingerprint(s.pub), ""},
      {"another hash", sig, pub, std::string(64, '0'), "", "PACKAGE.sig verification failed"},
      {"no key", sig, "", s.hash, "", "PACKAGE.sig present but PACKAGE.pub missing"},
      {"short key", sig, zb::Base64Encode(std::string(31, 'p')), s.hash, "",
       "PACKAGE.pub invalid Ed25519 public key length 31"},
  };
  // A case with an error text expects a failure and ends there. The two cases without a signature
  // expect success with an empty name, which is not the same as an error.
  for (const Case& c : cases) {
    zb::Result<std::string> got = SignerOfHash(c.sig, c.pub, c.hash);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.signer) << c.name;
  }
}

TEST(PackageSignatureTest, FingerprintIsTheKeysSha256) {
  // The fingerprint only hashes the bytes, so this filler need not be a usable key.
  const std::string pub(32, '\x01');
  EXPECT_EQ(KeyFingerprint(pub), Sha256Hex(pub));
  EXPECT_EQ(KeyFingerprint(pub).size(), 64u);
}

}  // namespace
}  // namespace quillnest::appmanager::packages
