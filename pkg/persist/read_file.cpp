/*
 * Reads the file in pieces of up to 64 KiB until read() returns zero, so its size need not be
 * known and an empty file gives an empty string.
 */
#include "pkg/persist/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/persist/sys_error.h"

namespace quillnest::persist {

zarvo::base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zarvo::base::Fail(SysError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() can overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return zarvo::base::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace quillnest::persist
