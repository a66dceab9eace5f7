// Ed25519 signing and checking through OpenSSL's one-shot interface.
#include "pkg/actor/appmanager/packages/signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>

#include "pkg/actor/appmanager/packages/errors.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::packages {

namespace zb = zarvo::base;

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Creates Ed25519 keys, signs package hashes with them and checks the signatures that packages
// carry. Signatures and public keys arrive as Base64 text, and DecodeSignature turns them into raw
// bytes of checked length before VerifyEd25519 sees them. What is signed is the text of the
// package hash, not the archive, so signing and checking must use the same spelling of it. OpenSSL
// objects are held in unique_ptr types that free them on every return path, and failures come back
// as error results or, from the small helpers, as null, empty or false.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The result is null when OpenSSL refuses the seed, for instance because of its length, so callers
// test it before use.
PKey PrivateFromSeed(std::string_view seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()), EVP_PKEY_free);
}

std::string RawPublic(EVP_PKEY* key) {
  std::string pub(kEd25519PublicKeySize, '\0');
  // n goes in as the buffer's capacity and comes back as the number of bytes written. An empty
  // string stands for failure.
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kEd25519PublicKeySize) {
    return {};
  }
  return pub;
}

// The raw signature and public key of the two texts, their lengths checked.
struct Decoded {
  // Raw bytes, not Base64 text.
  std::string sig, pub;
};
// Both texts are decoded before either length is checked, so bad Base64 is reported ahead of a
// wrong size.
zb::Result<Decoded> DecodeSignature(std::string_view sig_text, std::string_view pub_text) {
  zb::Result<std::string> sig = DecodeBase64Bytes(sig_text);
  if (!sig) return zb::Fail(zb::Wrapf(sig.error(), kFmtDecodeSig, sig.error().Text()));
  zb::Result<std::string> pub = DecodeBase64Bytes(pub_text);
  if (!pub) return zb::Fail(zb::Wrapf(pub.error(), kFmtDecodePub, pub.error().Text()));
  if (pub->size() != kEd25519PublicKeySize) return zb::Fail(zb::Errorf(kFmtPubLength, pub->size()));
  if (sig->size() != kEd25519SignatureSize) return zb::Fail(zb::Errorf(kFmtSigLength, sig->size()));
  return Decoded{std::move(*sig), std::move(*pub)};
}

}  // namespace

// Only white space at the ends is removed, such as the newline closing a key file; whatever stands
// inside the text is left for the decoder to judge.
zb::Result<std::string> DecodeBase64Bytes(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::optional<std::string> out = zb::Base64Decode(text);
  if (!out) return zb::Fail(std::string(kErrBase64));
  return std::move(*out);
}

// The hash is computed afresh from the package's files, so a changed file makes the check fail.
// The key comes from the package too: success shows that signature and key match, not whose key it
// is.
zb::Status VerifyPackageSignature(const PackageFiles& package) {
  zb::Result<Decoded> d = DecodeSignature(package.Sig, package.Pub);
  if (!d) return zb::Fail(d.error());
  zb::Result<std::string> hash = package.Hash();
  if (!hash) return zb::Fail(zb::Wrapf(hash.error(), kFmtHashForSignature, hash.error().Text()));
  if (!VerifyEd25519(d->pub, *hash, d->sig)) return zb::Fail(std::string(kErrSigVerification));
  return {};
}

// There are three outcomes to keep apart: an empty string for an unsigned package, a fingerprint
// for a valid signature, and an error for a signature that lacks its key or does not verify.
zb::Result<std::string> SignerOfHash(std::string_view sig_text, std::string_view pub_text, std::string_view hash_hex) {
  if (sig_text.empty()) return std::string();
  if (pub_text.empty()) return zb::Fail(std::string(kErrSigWithoutPub));
  zb::Result<Decoded> d = DecodeSignature(sig_text, pub_text);
  if (!d) return zb::Fail(d.error());
  if (!VerifyEd25519(d->pub, hash_hex, d->sig)) return zb::Fail(std::string(kErrSigVerification));
  return KeyFingerprint(d->pub);
}

zb::Result<std::string> NewSigningKey() {
  std::string seed(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
    return zb::Fail(std::string(kErrSigningKey));
  }
  PKey key = PrivateFromSeed(seed);
  if (!key) return zb::Fail(std::string(kErrSigningKey));
  std::string pub = RawPublic(key.get());
  if (pub.empty()) return zb::Fail(std::string(kErrSigningKey));
  // The seed comes first and the public key after it, the layout that SigningPublicKey splits at
  // byte 32.
  return seed + pub;
}

zb::Result<std::string> SigningPublicKey(std::string_view private_key) {
  // The length is checked first because substr(32) further down throws when the text is shorter
  // than that.
  if (private_key.size() != kEd25519PrivateKeySize) return zb::Fail(std::string(kErrSigningKey));
  PKey key = PrivateFromSeed(private_key.substr(0, 32));
  if (!key) return zb::Fail(std::string(kErrSigningKey));
  std::string pub = RawPublic(key.get());
  // A stored key whose public half does not belong to its seed is not used.
  if (pub.empty() || pub != private_key.substr(32)) return zb::Fail(std::string(kErrSigningKey));
  return pub;
}

zb::Result<std::string> SignPackageHash(std::string_view private_key, std::string_view hash_hex) {
  // Run for its checks alone; the public key is not needed. It rejects a key of the wrong length
  // or with halves that do not match before anything is signed.
  if (zb::Result<std::string> pub = SigningPublicKey(private_key); !pub) return zb::Fail(pub.error());
  PKey key = PrivateFromSeed(private_key.substr(0, 32));
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t n = sig.size();
  // The order matters: a null key or context ends the chain before OpenSSL is called with it. The
  // digest argument is null because Ed25519 does its own hashing and accepts no other digest.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, U(hash_hex), hash_hex.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return zb::Fail(std::string(kErrSignFailed));
  }
  // The signature is raw, while the checking functions expect Base64 text, so it has to be encoded
  // before it goes into a package.
  return sig;
}

// False covers malformed input and OpenSSL failures as well as a signature that does not match;
// callers cannot tell them apart.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as negative
  // values, which would count as true.
  return EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
}

// Taken over the raw key bytes, so white space around the Base64 text does not change a signer's
// fingerprint.
std::string KeyFingerprint(std::string_view public_key) { return Sha256Hex(public_key); }

}  // namespace quillnest::appmanager::packages
