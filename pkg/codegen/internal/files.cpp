// Whole-file reads and link-safe writes for the code generator.
#include "pkg/codegen/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace quillnest::codegen::internal {

namespace zb = zarvo::base;

namespace {

// The single error value for a missing file: ReadFile returns it by way of Errno, and NotFound
// checks against it. It is created on first use and never deleted, so the reference stays valid
// even while static objects are destroyed at exit.
const zb::Error& NotFoundError() {
  static const zb::Error* const kErr = new zb::Error("no such file or directory");
  return *kErr;
}

zb::Error Errno(int err) {
  if (err == ENOENT) return NotFoundError();
  return zb::Error(std::strerror(err));
}

mode_t Umask() {
  // umask can only be read by setting it; the generator's callers never
  // change it, so reading it back at once is safe.
  static const mode_t kMask = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return kMask;
}

}  // namespace

// The temporary file sits in the target's own folder because rename cannot cross file systems. For
// "a/go.mod" the folder is "a" and the temporary is "a/.go.mod." plus 16 hex digits and ".tmp"; a
// bare "go.mod" uses "." as its folder.
zb::Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  // EEXIST means the random name was taken, so another is tried, up to eight in all; a different
  // error ends the call at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{:016x}.tmp", dir, base, rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return zb::Fail(zb::Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  if (fd < 0) return zb::Fail(zb::Error(fmt::format("open {}: {}", path, std::strerror(EEXIST))));
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // message is built.
  auto abandon = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return zb::Fail(zb::Error(fmt::format("{} {}: {}", what, path, std::strerror(err))));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Unlike open, fchmod ignores the process mask, so it is applied by hand: 0666 under mask 022
  // gives 0644.
  if (::fchmod(fd, mode & ~Umask()) != 0) return abandon("chmod", errno);
  // A close can report a delayed write error, so it is checked before the rename puts the new
  // content in place.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return zb::Fail(zb::Error(fmt::format("close {}: {}", path, std::strerror(err))));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return zb::Fail(zb::Error(fmt::format("rename {}: {}", path, std::strerror(err))));
  }
  return {};
}

zb::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(Errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return zb::Fail(Errno(err));
    }
    // Zero bytes means end of file; a short read just goes round again.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool NotFound(const zb::Error& error) { return error.Is(NotFoundError()); }

// lstat examines the link itself, so a dangling link still counts; a failed lstat gives false.
bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte yields two digits, high half first: 0xba becomes "ba".
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace quillnest::codegen::internal
