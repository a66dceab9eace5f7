// "websearch.download": one GET streamed into "<SavePath>.part", renamed
// to SavePath once the body is complete, so a failed download never
// leaves a partial file in place of the one asked for (nor clobbers one
// that was there). A guarded caller's path must lie inside its roots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/websearch/calls.h"
#include "pkg/actor/websearch/fetch/extract.h"
#include "pkg/actor/websearch/net/http_client.h"
#include "zarvo/base/text.h"

namespace quillnest::websearch {

namespace zb = zarvo::base;
namespace fs = std::filesystem;
using zb::Result;

namespace {

// The path with every link of its existing part resolved, the rest joined
// on lexically.
fs::path Real(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : real;
}

bool Within(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Where a guarded caller's file goes: a relative path against its first
// root, and the result must lie (links resolved) inside one of its roots.
Result<fs::path> Confine(const std::string& save_path, const std::vector<std::string>& roots) {
  auto outside = [&] {
    return zb::Fail(fmt::format("websearch.download: savePath {} is outside the project", zb::Quote(save_path)));
  };
  if (roots.empty()) return outside();
  fs::path target(save_path);
  if (target.is_relative()) target = fs::path(roots.front()) / target;
  const fs::path real = Real(target);
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    if (Within(real, Real(root)) && real != Real(root)) return real;
  }
  return outside();
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<domain::WebDownloadResp> Download(const wendrel::concurrency::ContextPtr& ctx, const net::Client& http,
                                         const netguard::AddressGuard* guard, const domain::WebDownloadReq& req,
                                         const std::optional<std::vector<std::string>>& roots) {
  const std::string url(fetch::TrimSpace(req.URL));
  if (url.empty()) return zb::Fail("websearch.download: url is required");
  const std::string save_path(fetch::TrimSpace(req.SavePath));
  if (save_path.empty()) return zb::Fail("websearch.download: savePath is required");
  fs::path target(save_path);
  if (roots) {
    Result<fs::path> confined = Confine(save_path, *roots);
    if (!confined) return zb::Fail(confined.error());
    target = std::move(*confined);
  }
  const std::int64_t cap = req.MaxBytes > 0 ? req.MaxBytes : kDownloadDefaultCap;
  const std::string part = target.string() + ".part";

  // What the transfer leaves for the checks after it.
  int fd = -1;
  std::int64_t written = 0;
  bool truncated = false;
  std::optional<zb::Error> failed;  // the first local failure; ends the transfer
  int status = 0;

  auto open_part = [&]() -> bool {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      failed = zb::Error(fmt::format("websearch.download: create dir {}: {}", dir.string(), ec.message()));
      return false;
    }
    if (roots) {
      // A link created inside the roots since the check could point out.
      if (Result<fs::path> again = Confine(target.string(), *roots); !again) {
        failed = again.error();
        return false;
      }
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      failed = zb::Error(fmt::format("websearch.download: create file {}: {}", save_path, ErrnoText(errno)));
      return false;
    }
    return true;
  };
  auto on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    return open_part();
  };
  auto on_body = [&](std::string_view piece) {
    if (fd < 0) return false;
    if (written >= cap) {
      if (!piece.empty()) truncated = true;
      return false;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), cap - written));
    for (std::size_t off = 0; off < take;) {
      const ssize_t n = ::write(fd, piece.data() + off, take - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = zb::Error(fmt::format("websearch.download: copy body: write {}: {}", part, ErrnoText(errno)));
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    written += static_cast<std::int64_t>(take);
    if (take < piece.size()) {
      truncated = true;
      return false;
    }
    return true;
  };
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(part.c_str());
  };

  Result<net::ResponseHead> head = http.Send(ctx, net::Request{.url = url, .guard = guard}, on_body, on_head);
  if (failed) {
    discard();
    return zb::Fail(*failed);
  }
  if (!head) {
    const bool copying = fd >= 0;
    discard();
    if (copying) return zb::Fail(zb::Wrapf(head.error(), "websearch.download: copy body: {}", head.error().Text()));
    return zb::Fail(zb::Wrapf(head.error(), "websearch.download: GET {}: {}", url, head.error().Text()));
  }
  status = head->status;
  if (status < 200 || status > 299) {
    discard();
    return zb::Fail(fmt::format("websearch.download: GET {} returned HTTP {}", url, status));
  }
  if (fd < 0 && !open_part()) {  // an empty body
    discard();
    return zb::Fail(*failed);
  }
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(part.c_str());
    return zb::Fail(fmt::format("websearch.download: copy body: write {}: {}", part, ErrnoText(errno)));
  }
  fd = -1;
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return zb::Fail(fmt::format("websearch.download: create file {}: {}", save_path, ErrnoText(err)));
  }
  domain::WebDownloadResp out;
  out.SavedPath = save_path;
  out.BytesDownloaded = static_cast<std::int32_t>(written);
  out.ContentType = head->content_type.value_or("");
  out.Truncated = truncated;
  return out;
}

}  // namespace quillnest::websearch
