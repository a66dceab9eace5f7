#include "pkg/vault/vault.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::vault {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

zb::Error SysError(std::string_view what, const std::string& path) {
  return zb::Error(fmt::format("aimanager: {} {}: {}", what, path, std::strerror(errno)));
}

// Reads exactly n bytes or reports how many there were.
zb::Result<std::string> ReadSecret(int fd, const std::string& path) {
  std::string buf(kSecretSize + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(SysError("read key file", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kSecretSize) {
    return zb::Fail(zb::Error(fmt::format("aimanager: key file {} holds {} bytes, want {}", path, got, kSecretSize)));
  }
  buf.resize(kSecretSize);
  return buf;
}

}  // namespace

zb::Result<std::shared_ptr<KeyVault>> KeyVault::FromFile(const std::string& path) {
  // O_EXCL makes creation race-free: of two starts, one creates the file and
  // the other reads what the first wrote.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string secret(kSecretSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) {
      ::close(fd);
      ::unlink(path.c_str());
      return zb::Fail(zb::Error("aimanager: no random bytes for the key file"));
    }
    const ssize_t n = ::write(fd, secret.data(), secret.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (n != static_cast<ssize_t>(secret.size()) || !synced) {
      ::unlink(path.c_str());
      return zb::Fail(SysError("write key file", path));
    }
    return std::make_shared<KeyVault>(std::move(secret));
  }
  if (errno != EEXIST) return zb::Fail(SysError("create key file", path));
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(SysError("open key file", path));
  // An existing file readable by others is tightened, not trusted as is.
  ::fchmod(fd, 0600);
  zb::Result<std::string> secret = ReadSecret(fd, path);
  ::close(fd);
  if (!secret) return zb::Fail(secret.error());
  return std::make_shared<KeyVault>(std::move(*secret));
}

zb::Result<std::string> KeyVault::Seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonceSize) != 1) return zb::Fail(zb::Error("aimanager: seal key: no random bytes"));
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(secret_.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plain.size()) != 1) {
    return zb::Fail(zb::Error("aimanager: seal key failed"));
  }
  return std::string(kSealedPrefix) + zb::Base64Encode(out);
}

zb::Result<std::string> KeyVault::Unseal(std::string_view stored) const {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  std::optional<std::string> raw = zb::Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return zb::Fail(zb::Error("aimanager: open key: malformed"));
  const std::size_t n = raw->size() - kNonceSize - kTagSize;
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  std::string plain(n, '\0');
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(secret_.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes + kNonceSize + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return zb::Fail(zb::Error("aimanager: open key: authentication failed"));
  }
  return plain;
}

}  // namespace quillnest::vault
