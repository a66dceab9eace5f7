// One shared library loaded into the host process, and the framed call of
// its invoke export. A library that opened successfully is never released:
// unloading code a plug-in may still run on its own threads (or that left
// callbacks behind) would crash the host, so an in-process plug-in stays
// mapped until the process exits. Only an open that fails part-way releases
// the library again.
//
// A Library is a plain value (a handle and a path); it takes no lock, and
// any number of threads may bind exports and invoke at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::pluginloader {

// The invoke export's status for a response buffer that is too small; the
// size it needs is stored through the length pointer.
inline constexpr std::int32_t kStatusBufferTooSmall = 2;
// The largest response capacity a retry may grow to.
inline constexpr std::int64_t kMaxResponseCapacity = 64LL * 1024 * 1024;

// The C signature of the invoke export.
using InvokeExport = std::int32_t (*)(const std::uint8_t* request, std::uintptr_t request_len, std::uint8_t* response,
                                      std::uintptr_t response_cap, std::uintptr_t* response_len);

class Library {
 public:
  Library() = default;

  // Loads the library at `path` (resolved against the current folder) with
  // every symbol bound now and none exported to later libraries.
  static zarvo::base::Result<Library> Open(const std::string& path);

  // The address of the export `name`.
  zarvo::base::Result<void*> Lookup(std::string_view name) const;
  // Binds `target` to the export `name`, which must have the signature F.
  template <class F>
  zarvo::base::Status Symbol(std::string_view name, F*& target) const {
    zarvo::base::Result<void*> addr = Lookup(name);
    if (!addr) return zarvo::base::Fail(addr.error());
    target = reinterpret_cast<F*>(*addr);
    return {};
  }

  // The framed invoke: calls the export `symbol` with the request and a
  // buffer of `capacity` bytes, once more with the size the plug-in asked
  // for when it answers "too small" (never twice), and returns the bytes it
  // wrote. The export is looked up on every call.
  zarvo::base::Result<std::string> Invoke(std::string_view symbol, std::string_view request,
                                          std::int64_t capacity) const;

  // Unmaps the library and closes it. Only for an open that failed after
  // the library was loaded; a serving library is never released.
  void Release();

  bool Closed() const { return handle_ == nullptr; }
  const std::string& Path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// The retry rule of the framed invoke: 0 when the status asks for no retry,
// else the capacity to retry with; an error when the plug-in's answer is
// inconsistent or asks for more than kMaxResponseCapacity.
zarvo::base::Result<std::int64_t> RetryCapacity(std::int32_t status, std::int64_t needed, std::int64_t capacity);

}  // namespace quillnest::pluginloader
