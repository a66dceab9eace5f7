// The download over libcurl, hashed with OpenSSL's SHA-256.
#include "pkg/actor/lspserver/installer/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pkg/actor/lspserver/installer/errors.h"
#include "zarvo/base/text.h"

namespace quillnest::lspserver::installer {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

// Fetches one URL to disk and keeps the result only if its SHA-256 is the expected one.
// HttpDownload hands a Transfer to libcurl, which calls OnBody and OnProgress on the same thread
// until curl_easy_perform returns. Each body chunk passes through the cancellation check, the lazy
// Start, the limit, the hash and the write, in that order. A callback that fails stores its reason
// in Transfer::error and stops curl, so that field is looked at before curl's own result code.
// Closing, comparing digests and renaming follow once the transfer has ended well.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Sha256::~Sha256() = default;
void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }
std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xa7 gives 'a' (0xa7 >> 4 = 10), then '7' (0xa7 & 15 = 7).
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

namespace {

void GlobalInit() {
  // curl_global_init is not thread-safe in every libcurl build, so concurrent first downloads must
  // not both run it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes errno's value as an argument: callers build the cause before Discard, whose close and
// unlink may change errno.
zb::Error DownloadErrno(int err) { return zb::Error(std::strerror(err)); }

// One transfer: the part file, the counters and the first failure the
// callbacks met (which then abort the transfer).
struct Transfer {
  const wc::ContextPtr* ctx = nullptr;
  CURL* curl = nullptr;
  std::string url;
  std::string part;
  int fd = -1;
  bool started = false;  // the status was checked and the part file made
  std::int64_t received = 0;
  std::int64_t total = -1;
  std::int64_t limit = 0;
  Sha256 digest;
  const ProgressFn* progress = nullptr;
  std::optional<zb::Error> error;

  // Deletes the part file; a no-op before it exists.
  void Discard() {
    if (fd >= 0) ::close(fd);
    // Forgetting the descriptor keeps a second Discard from closing a number the process may have
    // reused.
    fd = -1;
    if (started) ::unlink(part.c_str());
  }

  std::optional<zb::Error> Cancelled() const {
    if (std::optional<zb::Error> e = (*ctx)->Err()) return zb::Wrapf(*e, kFmtDownload, url, e->Text());
    return std::nullopt;
  }

  // Checks the status and makes the part file, once.
  bool Start() {
    if (started) return true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // Only 200 will do: a 206 carries part of the file and a 304 none. Curl follows redirects
    // itself, so this is the last answer's status.
    if (code != 200) {
      error = zb::Errorf(kFmtGetStatus, url, code);
      return false;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) total = length;
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      const zb::Error cause = DownloadErrno(errno);
      error = zb::Wrapf(cause, kFmtCreate, part, cause.Text());
      return false;
    }
    // Set only after open succeeded, so Discard never unlinks a path this transfer did not create
    // or truncate.
    started = true;
    return true;
  }

  bool Chunk(const char* data, std::size_t n) {
    if (std::optional<zb::Error> e = Cancelled()) {
      error = *e;
      return false;
    }
    if (!Start()) return false;
    received += static_cast<std::int64_t>(n);
    // Tested before hashing and writing, so the chunk that crosses the limit never reaches the
    // disk. With a limit of 100000, a total of 100000 passes and 100001 fails.
    if (limit > 0 && received > limit) {
      error = zb::Errorf(kFmtDownloadLimit, url, received, limit);
      return false;
    }
    digest.Update(std::string_view(data, n));
    // write may take fewer bytes than offered; the loop goes on from `done`, and an interrupted
    // call is retried with `done` unchanged.
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        const zb::Error cause = DownloadErrno(errno);
        error = zb::Wrapf(cause, kFmtWrite, part, cause.Text());
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    if (*progress) (*progress)(received, total);
    return true;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Any count other than the one offered makes curl abort the transfer with a write error.
    return t->Chunk(data, size * count) ? size * count : 0;
  }

  // Curl calls this even while no data arrives, so a stalled transfer can still be cancelled; a
  // non-zero result aborts it.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (std::optional<zb::Error> e = t->Cancelled()) {
      if (!t->error) t->error = *e;
      return 1;
    }
    return 0;
  }
};

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

zb::Status HttpDownload(const wc::ContextPtr& ctx_in, const HttpClient& client, std::string_view url_in,
                        const std::string& dest, std::string_view want_sha256, std::int64_t limit,
                        const ProgressFn& progress) {
  GlobalInit();
  const wc::ContextPtr ctx = ctx_in ? ctx_in : wc::Background();
  // Curl needs a terminated string, which a string_view does not promise.
  const std::string url(url_in);
  Easy easy;
  if (!easy.h) return zb::Fail(zb::Errorf(kFmtBuildRequest, "curl_easy_init failed"));
  Transfer t;
  t.ctx = &ctx;
  t.curl = easy.h;
  t.url = url;
  t.part = dest + ".part";
  t.limit = limit;
  t.progress = &progress;

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.h;
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return zb::Fail(zb::Errorf(kFmtBuildRequest, "invalid URL"));
  }
  // Only plain web addresses, on the first request and after redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, client.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(client.timeout.count()));
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Curl's progress reports are off by default; without this line OnProgress would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  if (t.error) {
    t.Discard();
    return zb::Fail(*t.error);
  }
  if (rc != CURLE_OK) {
    const zb::Error cause(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    const bool had_body = t.started;
    t.Discard();
    // A context that ended without a callback noticing is still reported as a cancellation, not as
    // a network failure.
    if (std::optional<zb::Error> e = t.Cancelled()) return zb::Fail(*e);
    if (had_body) return zb::Fail(zb::Wrapf(cause, kFmtRead, url, cause.Text()));
    return zb::Fail(zb::Wrapf(cause, kFmtGet, url, cause.Text()));
  }
  // An answer without a body: its status still decides.
  if (!t.Start()) {
    t.Discard();
    return zb::Fail(*t.error);
  }
  if (::close(t.fd) != 0) {
    // Cleared before Discard, because a descriptor must not be closed again after a failed close.
    t.fd = -1;
    const zb::Error cause = DownloadErrno(errno);
    t.Discard();
    return zb::Fail(zb::Wrapf(cause, kFmtClose, t.part, cause.Text()));
  }
  t.fd = -1;
  const std::string got = t.digest.HexDigest();
  if (!zb::EqualFoldAscii(got, want_sha256)) {
    t.Discard();
    return zb::Fail(zb::Errorf(kFmtDigestMismatch, url, got, want_sha256));
  }
  // The part file lies beside `dest`, so this is a rename within one directory, and it replaces an
  // existing `dest` in one step.
  if (std::rename(t.part.c_str(), dest.c_str()) != 0) {
    const zb::Error cause = DownloadErrno(errno);
    t.Discard();
    return zb::Fail(zb::Wrapf(cause, kFmtRename, t.part, dest, cause.Text()));
  }
  return {};
}

}  // namespace quillnest::lspserver::installer
