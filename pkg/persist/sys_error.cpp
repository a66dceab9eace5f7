/*
 * Builds errors for failed system calls with their number attached as a detail, and finds that
 * number again later. The queries walk from an error through its causes, so wrapping does not hide
 * the kind of failure. Each detail fills one of its two numbers and leaves the other 0, which
 * keeps errno and Windows codes from being mistaken for each other.
 */
#include "pkg/persist/sys_error.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

namespace quillnest::persist {

using zarvo::base::Error;

namespace {
constexpr int kWindowsSharingViolation = 32;

bool AnyDetail(const Error& err, bool (*match)(const SysErrorDetail&)) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // A missing detail or one of another type gives null here, and the walk goes on to the cause.
    if (auto* d = dynamic_cast<const SysErrorDetail*>(e->Detail().get()); d != nullptr && match(*d)) return true;
  }
  return false;
}
}  // namespace

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)))
      .WithDetail(std::make_shared<SysErrorDetail>(err, 0));
}

zarvo::base::Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarvo::base::Fail(SysError("write", path, errno));
    }
    // After a short write the next call starts behind it: if 4 of 10 bytes went out, it offers the
    // remaining 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error WindowsSysError(std::string_view op, std::string_view path, std::string_view text, int code) {
  return Error(fmt::format("{} {}: {}", op, path, text)).WithDetail(std::make_shared<SysErrorDetail>(0, code));
}

bool HasErrno(const Error& err, int errno_value) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* d = dynamic_cast<const SysErrorDetail*>(e->Detail().get());
        d != nullptr && d->errno_value == errno_value) {
      return true;
    }
  }
  return false;
}

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }

bool IsSharingViolation(const Error& err) {
  return AnyDetail(err, [](const SysErrorDetail& d) { return d.windows_code == kWindowsSharingViolation; });
}

}  // namespace quillnest::persist
