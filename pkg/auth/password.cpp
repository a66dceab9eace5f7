// bcrypt through libxcrypt: crypt_gensalt_rn draws the salt from the system's
// random source, crypt_rn hashes into a caller-owned buffer (thread-safe).
#include "pkg/auth/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

namespace quillnest::auth {

namespace zb = zarvo::base;

namespace {

constexpr char kBcryptPrefix[] = "$2b$";
// bcrypt reads at most 72 bytes; a longer password would silently share its
// hash with every password of the same first 72 bytes.
constexpr std::size_t kMaxPasswordBytes = 72;

}  // namespace

zb::Result<std::string> HashPassword(std::string_view password) {
  const auto fail = [](std::string reason) {
    return zb::Fail(zb::Error::Wrap("auth: hash password: " + reason, zb::Error(reason)));
  };
  // crypt reads C strings: a NUL byte would end the password early.
  if (password.find('\0') != std::string_view::npos) return fail("password contains a NUL byte");
  if (password.size() > kMaxPasswordBytes) return fail("bcrypt: password length exceeds 72 bytes");

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return fail(std::string("generate salt: ") + std::strerror(errno));
  }
  crypt_data data{};
  const std::string pw(password);
  errno = 0;
  const char* out = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  if (out == nullptr || out[0] == '*') return fail(std::string("crypt: ") + std::strerror(errno));
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || hash.find('\0') != std::string_view::npos) return false;
  if (password.find('\0') != std::string_view::npos || password.size() > kMaxPasswordBytes) return false;
  crypt_data data{};
  const std::string pw(password);
  const std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), &data, sizeof data);
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

}  // namespace quillnest::auth
