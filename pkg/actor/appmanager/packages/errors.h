// The fixed texts of the package reader, signer and writer, in one place.
// Texts with placeholders are fmt formats; "{}" standing for a quoted name
// is filled with the Go-style quoted value (zarvo::base::Quote).
#pragma once

#include <string_view>

namespace quillnest::appmanager::packages {

// Reading a folder or an archive.
inline constexpr std::string_view kFmtReadFile = "read {}: {}";
// The path comes first and the cause second. Both are plain placeholders, so swapped arguments
// would still format without an error.
inline constexpr std::string_view kFmtWalk = "walk {}: {}";
inline constexpr std::string_view kFmtOpenZip = "open zip: {}";
inline constexpr std::string_view kFmtOpenZipEntry = "open zip entry {}: {}";
inline constexpr std::string_view kFmtReadZipEntry = "read zip entry {}: {}";
inline constexpr std::string_view kFmtDuplicateEntry = "package contains duplicate entry {}";
// Takes the limit, not the number of entries found.
inline constexpr std::string_view kFmtTooManyEntries = "package exceeds max entries ({})";
// Concerns the size after unpacking; the next text concerns the archive itself. A small archive
// can stay under one limit and exceed the other.
inline constexpr std::string_view kFmtTooLarge = "package uncompressed size exceeds limit {}";
// The actual size goes first, then the limit.
inline constexpr std::string_view kFmtArchiveTooLarge = "package archive size {} exceeds limit {}";

// Classifying entries.
inline constexpr std::string_view kFmtDecodeManifest = "decode app.manifest.json: {}";
inline constexpr std::string_view kFmtDecodeEntry = "decode {}: {}";
// The kErr texts have no placeholders and can be used as they stand, while a kFmt text needs its
// arguments filled in.
inline constexpr std::string_view kErrMissingManifest = "missing app.manifest.json";
inline constexpr std::string_view kFmtEntryModuleMissing = "entry module {} not found in package";
inline constexpr std::string_view kFmtDecodeAbi = "decode abi.json: {}";
inline constexpr std::string_view kErrMultipleArtifacts = "native package contains multiple artifact binaries";
inline constexpr std::string_view kErrMissingArtifact = "native package missing artifact binary (.dll/.so/.dylib/.exe)";
// Together with the two texts above: a native package needs exactly one artifact binary and an
// abi.json beside it.
inline constexpr std::string_view kErrMissingAbi = "native package missing abi.json";

// Signatures.
inline constexpr std::string_view kErrSigWithoutPub = "PACKAGE.sig present but PACKAGE.pub missing";
inline constexpr std::string_view kFmtDecodeSig = "decode PACKAGE.sig: {}";
inline constexpr std::string_view kFmtDecodePub = "decode PACKAGE.pub: {}";
// Has no file name of its own, so it can serve as the cause in either decode text, as in "decode
// PACKAGE.sig: illegal base64 data".
inline constexpr std::string_view kErrBase64 = "illegal base64 data";
// Takes the length found. An Ed25519 public key has 32 bytes and a signature 64, so a key of 31
// bytes ends in "length 31".
inline constexpr std::string_view kFmtPubLength = "PACKAGE.pub invalid Ed25519 public key length {}";
inline constexpr std::string_view kFmtSigLength = "PACKAGE.sig invalid Ed25519 signature length {}";
inline constexpr std::string_view kFmtHashForSignature = "compute package hash for signature: {}";
inline constexpr std::string_view kErrSigVerification = "PACKAGE.sig verification failed";
// The "appmanager: " prefix is already part of this text, unlike the reading texts above; adding
// it again would double it.
inline constexpr std::string_view kErrSigningKey = "appmanager: invalid Ed25519 signing key";
inline constexpr std::string_view kErrSignFailed = "appmanager: Ed25519 signing failed";

// Writing a package archive.
inline constexpr std::string_view kFmtEncodeManifest = "appmanager: encode manifest: {}";
inline constexpr std::string_view kFmtEncodeDescriptors = "appmanager: encode schema descriptors: {}";
inline constexpr std::string_view kFmtEncodeAbi = "appmanager: encode abi: {}";
// The only text in this group without the "appmanager: " prefix.
inline constexpr std::string_view kFmtCreateZipEntry = "create zip entry {}: {}";
inline constexpr std::string_view kFmtArtifactCollides =
    "appmanager: native artifact name {} collides with a packaged asset";
inline constexpr std::string_view kFmtFinalizeZip = "appmanager: finalize export zip: {}";

}  // namespace quillnest::appmanager::packages
