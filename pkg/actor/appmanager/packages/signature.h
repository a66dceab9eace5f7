// Ed25519 signatures over app packages. A package is signed over the 64
// ASCII hex digits of its canonical hash (not the raw digest), with plain
// Ed25519 (no context, no pre-hashing); the signature and the signer's
// public key travel in the package as base64 text. A signature only says
// which key signed the content: callers name the signer by the key's
// fingerprint, and no list of trusted keys is consulted here.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::appmanager::packages {

struct PackageFiles;

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
// A signing key as stored: the 32-byte seed followed by the public key.
inline constexpr std::size_t kEd25519PrivateKeySize = 64;

// Standard padded base64 of the text with surrounding white space removed.
zarvo::base::Result<std::string> DecodeBase64Bytes(std::string_view text);

// Checks the package's PACKAGE.sig against its PACKAGE.pub over its
// canonical hash. The package must have been read (Sig and Pub set).
zarvo::base::Status VerifyPackageSignature(const PackageFiles& package);

// The signer of a package whose canonical hash is `hash_hex`, named by its
// key's fingerprint, from the texts of its PACKAGE.sig and PACKAGE.pub
// (checked as VerifyPackageSignature checks them): empty without a
// signature, since a key alone signs nothing; an error when the signature
// lacks its key or does not hold.
zarvo::base::Result<std::string> SignerOfHash(std::string_view sig_text, std::string_view pub_text,
                                              std::string_view hash_hex);

// A fresh signing key (seed then public key, 64 bytes).
zarvo::base::Result<std::string> NewSigningKey();
// The public half of a 64-byte signing key; fails on any other length.
zarvo::base::Result<std::string> SigningPublicKey(std::string_view private_key);
// The 64-byte signature of the hash text under the 64-byte signing key.
zarvo::base::Result<std::string> SignPackageHash(std::string_view private_key, std::string_view hash_hex);
// True when `signature` is a valid signature of `message` under the 32-byte
// public key.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// The name a signer is shown and recorded by: the lowercase hex SHA-256 of
// its raw 32-byte public key.
std::string KeyFingerprint(std::string_view public_key);

}  // namespace quillnest::appmanager::packages
