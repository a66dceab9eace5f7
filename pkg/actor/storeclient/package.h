// A store package as it is downloaded: proven genuine by an Ed25519
// signature of the channel's key over its digest, decrypted with
// AES-256-GCM under the key the download carries, and its digests checked.
// Also the choice of the version to install from the index.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/storeclient/index.h"
#include "zarvo/base/error.h"

namespace quillnest::storeclient {

// What the store's signing side puts before the artifact's digest.
inline constexpr std::string_view kSigningContext = "quillnest-store-artifact-v1:";
static_assert(kSigningContext.size() == 28);
// The development channel's public key (Ed25519, 32 bytes).
inline constexpr std::string_view kDevPubKeyHex = "e923dc3d11e1fc22e22b09df1bd7579cb01f71d2e604b3f7cc1595914034e4cc";

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// False for an empty `expected`; else compared trimmed and ignoring case.
bool MatchesSha256(std::string_view expected, std::string_view data);
// 32 bytes from trimmed hexadecimal text.
zarvo::base::Result<std::string> ParsePubKeyHex(std::string_view text);
// The key that proves packages of `channel` ("" and "dev": the built-in
// development key; "production": `production_key`).
zarvo::base::Result<std::string> OfficialPubKey(std::string_view channel, std::string_view production_key);
// Checks the "X-Signature" header against the artifact as received.
zarvo::base::Status VerifyStoreSignature(std::string_view public_key, std::string_view signature_header,
                                         std::string_view artifact);
// The package inside nonce || ciphertext || tag, under the "X-Content-Key"
// header's key.
zarvo::base::Result<std::string> DecryptStoreArtifact(std::string_view key_header, std::string_view artifact);

struct PickedVersion {
  const StorePluginWire* plugin = nullptr;
  const StoreVersionWire* version = nullptr;
};
// The entry of `slug` and the version to install: the one asked for (which
// must be compatible), else the compatible one created last (the first
// listed on a tie).
zarvo::base::Result<PickedVersion> PickStoreVersion(const StoreIndexWire& index, std::string_view slug,
                                                    std::string_view version, std::string_view host_version);

}  // namespace quillnest::storeclient
