// Downloading one asset: a GET within a byte limit, hashed with SHA-256 as
// it arrives, kept only when the digest matches the pinned one.
//
// The download never leaves its ".part" file behind: every failure after
// the part file was made deletes it, and the destination appears (by one
// rename) only after the digest matched. Everything runs on the caller's
// task; the progress callback is called there too, between reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::lspserver::installer {

// The HTTP client of a download. Proxies come from the environment
// (http_proxy, https_proxy, no_proxy), as the system's other clients take
// them.
struct HttpClient {
  std::chrono::seconds timeout{300};  // the whole exchange, body included
  long max_redirects = 10;
};

// (bytes received so far, declared total or -1 when none was declared).
using ProgressFn = std::function<void(std::int64_t received, std::int64_t total)>;

// GETs `url` into `dest` (through dest + ".part"). `limit` <= 0 means no
// limit. The digest is compared without regard to case.
zarvo::base::Status HttpDownload(const wendrel::concurrency::ContextPtr& ctx, const HttpClient& client,
                                 std::string_view url, const std::string& dest, std::string_view want_sha256,
                                 std::int64_t limit, const ProgressFn& progress);

// A SHA-256 digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; call once.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillnest::lspserver::installer
