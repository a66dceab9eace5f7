// Errors of system calls as error values: Go-style texts ("open <path>: no
// such file or directory") with the error number kept as a detail, so that
// callers can ask what kind of failure it was through any wrapping.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::persist {

struct SysErrorDetail : zarvo::base::ErrorDetail {
  int errno_value = 0;
  // The Windows system error code where the failure came from a Windows
  // call (32 is a sharing violation, 33 a lock violation); 0 elsewhere.
  int windows_code = 0;
  SysErrorDetail(int e, int w) : errno_value(e), windows_code(w) {}
};

// "<op> <path>: <strerror(err)>".
zarvo::base::Error SysError(std::string_view op, std::string_view path, int err);
// The same text shape for a failure reported by Windows code `code`.
zarvo::base::Error WindowsSysError(std::string_view op, std::string_view path, std::string_view text, int code);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes; a
// failure is SysError("write", path, errno).
zarvo::base::Status WriteAll(int fd, std::string_view bytes, std::string_view path);

// True when the chain holds a system error with that number.
bool HasErrno(const zarvo::base::Error& err, int errno_value);
bool IsNotExist(const zarvo::base::Error& err);
// Another process holds the file open (Windows error 32 anywhere in the chain).
bool IsSharingViolation(const zarvo::base::Error& err);

}  // namespace quillnest::persist
