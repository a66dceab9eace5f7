// Encryption of secrets at rest (provider API keys, tool servers'
// environment values and headers).
//
// A stored document never holds a secret in the clear: each value is sealed
// with AES-256-GCM under a 32-byte secret that lives in its own file (mode
// 0600) beside the stores, so a copied document alone reveals nothing. A
// sealed value is written as "enc:v1:" followed by the standard base64 of
// the 12-byte nonce, the ciphertext and the 16-byte tag. Text without that
// prefix is taken as a value in the clear (documents written before values
// were sealed) and is sealed at the next save.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::vault {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

class KeyVault {
 public:
  // Reads the secret from `path`, or creates the file with a fresh random
  // secret (mode 0600) when it does not exist. A file of the wrong size is
  // refused rather than replaced, so keys sealed under it are not lost.
  static zarvo::base::Result<std::shared_ptr<KeyVault>> FromFile(const std::string& path);

  // The sealed form of `plain`; an empty key stays empty.
  zarvo::base::Result<std::string> Seal(std::string_view plain) const;
  // The clear key of `stored`: sealed text is opened, anything else is
  // returned unchanged. Fails when the text does not open under this secret.
  zarvo::base::Result<std::string> Unseal(std::string_view stored) const;

  explicit KeyVault(std::string secret) : secret_(std::move(secret)) {}

 private:
  std::string secret_;  // 32 bytes
};

}  // namespace quillnest::vault
