// Signature, decryption and digests of store packages (OpenSSL).
#include "pkg/actor/storeclient/package.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::storeclient {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;

namespace {

// Proves, opens and digests downloaded packages, and chooses which version in the index to
// install. The store install takes the channel's key from OfficialPubKey, checks the artifact as
// received with VerifyStoreSignature, opens it with DecryptStoreArtifact and compares digests with
// MatchesSha256. Nothing is kept between calls. Keys, signatures and packages travel as raw bytes
// in std::string, and failures come back as errors that name the cause.
constexpr std::size_t kNonceBytes = 12;
// With the nonce in front and the tag behind, the smallest artifact that can open has 12 + 16 = 28
// bytes and an empty payload.
constexpr std::size_t kTagBytes = 16;

// Takes two digits at a time, high half first: "4a" gives 4 << 4 | 10 = 74. Empty text gives empty
// bytes without an error, so callers check the length themselves.
Result<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return zb::Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return zb::Fail(fmt::format("encoding/hex: invalid byte: {}", zb::Quote(hex.substr(i, 2))));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so the surplus is cut by hand: a 32-byte key comes as 44 characters ending in "=", decodes to 33
// bytes and is cut to 32.
Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return zb::Fail("illegal base64 data: length is not a multiple of 4");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return zb::Fail("illegal base64 data");
  std::size_t len = static_cast<std::size_t>(n);
  // "==" is tested first, since it also ends with "=".
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

// One deleter for the three OpenSSL types, so that the early returns below free what they hold.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

bool MatchesSha256(std::string_view expected, std::string_view data) {
  expected = zb::TrimSpace(expected);
  // An absent digest is a mismatch, not a pass; a caller to whom it is optional tests for
  // emptiness first.
  if (expected.empty()) return false;
  const std::string got = Sha256Hex(data);
  // Equal lengths keep expected[i] in range in the loop.
  if (expected.size() != got.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(expected[i])) != got[i]) return false;
  }
  return true;
}

Result<std::string> ParsePubKeyHex(std::string_view text) {
  Result<std::string> key = DecodeHex(zb::TrimSpace(text));
  if (!key) return zb::Fail(zb::Wrapf(key.error(), "storeclient: decode public key hex: {}", key.error().Text()));
  if (key->size() != 32)
    return zb::Fail(fmt::format("storeclient: public key must be {} bytes, got {}", 32, key->size()));
  return key;
}

Result<std::string> OfficialPubKey(std::string_view channel, std::string_view production_key) {
  // Case and outer white space do not count, so " Production " selects the production key. An
  // unknown name is an error and does not fall back to the development key.
  std::string ch(zb::TrimSpace(channel));
  for (char& c : ch) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ch.empty() || ch == "dev") return ParsePubKeyHex(kDevPubKeyHex);
  if (ch == "production") {
    if (zb::TrimSpace(production_key).empty()) {
      return zb::Fail("storeclient: channel is production but no production public key is configured");
    }
    return ParsePubKeyHex(production_key);
  }
  return zb::Fail(fmt::format("storeclient: unknown channel {} (want dev|production)", zb::Quote(channel)));
}

// What is signed is a text, not the artifact: the 28-character context and the artifact's 64
// hexadecimal digits, 92 bytes together. A change to either part's form would make existing
// signatures fail.
Status VerifyStoreSignature(std::string_view public_key, std::string_view signature_header, std::string_view artifact) {
  Result<std::string> sig = DecodeHex(zb::TrimSpace(signature_header));
  if (!sig) return zb::Fail(zb::Wrapf(sig.error(), "decode X-Signature: {}", sig.error().Text()));
  // A header that is missing reaches this as empty text and is refused with length 0.
  if (sig->size() != 64) return zb::Fail(fmt::format("X-Signature length {}, want {}", sig->size(), 64));
  const std::string message = std::string(kSigningContext) + Sha256Hex(artifact);
  std::unique_ptr<EVP_PKEY, CtxFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  // Both pointers are tested before they are used. Ed25519 hashes for itself, so no digest is
  // named, and it takes the message in one call. OpenSSL can report errors as negative numbers,
  // hence the comparison with 1.
  const bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) return zb::Fail("store signature verification failed");
  return {};
}

Result<std::string> DecryptStoreArtifact(std::string_view key_header, std::string_view artifact) {
  Result<std::string> key = DecodeBase64(zb::TrimSpace(key_header));
  if (!key) return zb::Fail(zb::Wrapf(key.error(), "decode X-Content-Key: {}", key.error().Text()));
  if (key->size() != 32) return zb::Fail(fmt::format("content key length {} bytes, want 32 (AES-256)", key->size()));
  // Twelve bytes are a nonce and nothing else; 13 to 27 bytes get past this and fail below for
  // want of a whole tag.
  if (artifact.size() <= kNonceBytes) {
    return zb::Fail(fmt::format("artifact too short ({} bytes) for nonce||ciphertext", artifact.size()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Sets the cipher alone; the key and nonce follow. GCM's default nonce length is the 12 bytes
  // used here, so it is not set.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return zb::Fail("aes cipher: cannot set up AES-256-GCM");
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(artifact.data());
  std::string_view sealed = artifact.substr(kNonceBytes);
  auto fail_open = [] {
    return zb::Fail("decrypt payload (wrong key or tampered ciphertext): cipher: message authentication failed");
  };
  if (sealed.size() < kTagBytes) return fail_open();
  std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) !=
      1) {
    return zb::Fail("gcm: cannot set key and nonce");
  }
  std::string out(body.size(), '\0');
  int len = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1) {
    return fail_open();
  }
  // The tag has to be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    return fail_open();
  }
  int tail = 0;
  // Until this succeeds the bytes in out are unproven, so no earlier path returns them.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1)
    return fail_open();
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// The result points into index, which the caller must keep alive and unchanged while using it.
Result<PickedVersion> PickStoreVersion(const StoreIndexWire& index, std::string_view slug, std::string_view version,
                                       std::string_view host_version) {
  const StorePluginWire* plugin = nullptr;
  for (const StorePluginWire& p : index.Store) {
    if (p.Slug == slug) {
      plugin = &p;
      break;
    }
  }
  if (plugin == nullptr)
    return zb::Fail(fmt::format("storeclient: store plugin {} not found in index", zb::Quote(slug)));
  // A version asked for by name is matched as exact text, and if incompatible it is an error; no
  // other version takes its place.
  if (!version.empty()) {
    for (const StoreVersionWire& v : plugin->Versions) {
      if (v.Version != version) continue;
      const domain::StoreVersionView view = VersionView(v, host_version);
      if (!view.Compatible) {
        return zb::Fail(fmt::format("storeclient: {} {} incompatible: {}", slug, version, view.IncompatibleReason));
      }
      return PickedVersion{plugin, &v};
    }
    return zb::Fail(fmt::format("storeclient: version {} not found for {}", zb::Quote(version), zb::Quote(slug)));
  }
  const StoreVersionWire* best = nullptr;
  for (const StoreVersionWire& v : plugin->Versions) {
    if (!VersionView(v, host_version).Compatible) continue;
    // The stamps are compared as text, which is time order as long as they share one format and
    // zone. Date decides, not number: 1.9.0 of February beats 2.0.0 of January.
    if (best == nullptr || v.CreatedAt > best->CreatedAt) best = &v;
  }
  if (best == nullptr) return zb::Fail(fmt::format("storeclient: no compatible version for {}", zb::Quote(slug)));
  return PickedVersion{plugin, best};
}

}  // namespace quillnest::storeclient
