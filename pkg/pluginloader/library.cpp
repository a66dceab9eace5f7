// Loading shared libraries with the system loader and the framed invoke.
#include "pkg/pluginloader/library.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace quillnest::pluginloader {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kErrClosed = "plugin library is closed";
constexpr std::string_view kErrNegativeCapacity = "plugin response capacity cannot be negative";

// The loader's last error text; dlerror() is kept per thread.
std::string LoaderError() {
  // dlerror() hands its text out once and then returns null, so call this a single time per
  // failure. The copy outlives later loader calls, which may overwrite the text.
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown loader error");
}

}  // namespace

zb::Result<Library> Library::Open(const std::string& path) {
  std::error_code ec;
  // An absolute path contains a slash, so dlopen opens that file and skips its library search
  // path.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return zb::Fail(zb::Wrapf(zb::Error(ec.message()), "resolve plugin path: {}", ec.message()));
  // RTLD_LOCAL keeps one plug-in's symbols from resolving another's.
  void* handle = dlopen(abs.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const zb::Error cause(LoaderError());
    return zb::Fail(zb::Wrapf(cause, "open plugin {}: {}", path, cause.Text()));
  }
  Library lib;
  lib.handle_ = handle;
  lib.path_ = abs.string();
  return lib;
}

zb::Result<void*> Library::Lookup(std::string_view name) const {
  if (handle_ == nullptr) return zb::Fail(std::string(kErrClosed));
  const std::string symbol(name);
  dlerror();  // clear a stale error: a symbol's value may be null
  void* addr = dlsym(handle_, symbol.c_str());
  if (addr == nullptr) {
    const zb::Error cause(LoaderError());
    return zb::Fail(zb::Wrapf(cause, "lookup symbol {}: {}", symbol, cause.Text()));
  }
  return addr;
}

void Library::Release() {
  // Clears this value's handle only: a copy of the Library keeps the old pointer and must not be
  // used afterwards. A second call on the same value does nothing.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

zb::Result<std::int64_t> RetryCapacity(std::int32_t status, std::int64_t needed, std::int64_t capacity) {
  // Zero can't be mistaken for a size: a retry capacity is above `capacity`, which Invoke has
  // checked is not negative. Other failures, such as status 7, also give 0 and are left for Invoke
  // to report.
  if (status != kStatusBufferTooSmall) return 0;
  // A length beyond the int64 range turns negative in Invoke's cast and ends here too.
  if (needed <= capacity) {
    return zb::Fail(zb::Errorf("reported buffer too small but needed {} <= capacity {}", needed, capacity));
  }
  if (needed > kMaxResponseCapacity) {
    return zb::Fail(zb::Errorf("requested {} bytes, exceeds max {}", needed, kMaxResponseCapacity));
  }
  return needed;
}

zb::Result<std::string> Library::Invoke(std::string_view symbol, std::string_view request,
                                        std::int64_t capacity) const {
  if (capacity < 0) return zb::Fail(std::string(kErrNegativeCapacity));
  InvokeExport fn = nullptr;
  if (zb::Status st = Symbol(symbol, fn); !st) return zb::Fail(st.error());
  const auto* req = request.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(request.data());
  // The buffer is uninitialised on purpose: the plug-in writes what it
  // reports, and only that much is read back.
  auto call = [&](std::int64_t cap, std::unique_ptr<std::uint8_t[]>& buf, std::uintptr_t& len) {
    // The retry gets a fresh buffer. With len zeroed, a plug-in that succeeds without storing a
    // length yields an empty response.
    buf.reset(cap > 0 ? new std::uint8_t[static_cast<std::size_t>(cap)] : nullptr);
    len = 0;
    return fn(req, request.size(), buf.get(), static_cast<std::uintptr_t>(cap), &len);
  };
  std::unique_ptr<std::uint8_t[]> buf;
  std::uintptr_t len = 0;
  std::int32_t status = call(capacity, buf, len);
  zb::Result<std::int64_t> retry = RetryCapacity(status, static_cast<std::int64_t>(len), capacity);
  if (!retry) return zb::Fail(zb::Wrapf(retry.error(), "plugin {}: {}", symbol, retry.error().Text()));
  // The second status skips RetryCapacity, so another "too small" is reported below as status 2.
  // `capacity` must follow the new size, because the length check compares against it.
  if (*retry > 0) {
    capacity = *retry;
    status = call(capacity, buf, len);
  }
  if (status != 0) return zb::Fail(zb::Errorf("plugin {} returned status {}", symbol, status));
  // Must come before the copy: 17 bytes reported for a 16-byte buffer would read past its end.
  if (len > static_cast<std::uintptr_t>(capacity)) {
    return zb::Fail(zb::Errorf("plugin {} returned response length {} over capacity {}", symbol, len, capacity));
  }
  return std::string(reinterpret_cast<const char*>(buf.get()), len);
}

}  // namespace quillnest::pluginloader
