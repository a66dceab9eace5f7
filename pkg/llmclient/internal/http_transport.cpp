// The HTTP transport of the model clients, over libcurl (the only file that
// includes its headers). Each exchange has its own multi handle driven by the
// task that reads it, so a body is read only as fast as its consumer takes
// it; connections, name lookups and TLS sessions are shared per HttpClient
// through a curl share handle.
#include "pkg/llmclient/internal/http_transport.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "pkg/llmclient/errors.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The share handle and the locks curl asks for, one per kind of shared data.
struct HttpClient::Pool {
  Pool() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = 8;
  std::array<std::mutex, kLocks> locks;
  CURLSH* share = nullptr;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

HttpClientPtr DefaultHttpClient() {
  static zarvo::base::NoDestructor<HttpClientPtr> client(std::make_shared<HttpClient>(HttpClientOptions{}));
  return *client;
}

Result<HttpClientPtr> HTTPClientForProxy(std::string_view proxy_url) {
  struct Cache {
    std::mutex mu;
    std::map<std::string, HttpClientPtr, std::less<>> clients;  // guarded by mu
  };
  static zarvo::base::NoDestructor<Cache> cache;
  if (proxy_url.empty()) return Fail(std::string(msg::kEmptyProxy));
  {
    std::lock_guard<std::mutex> lk(cache->mu);
    if (auto it = cache->clients.find(proxy_url); it != cache->clients.end()) return it->second;
  }
  auto parsed = boost::urls::parse_uri_reference(proxy_url);
  if (!parsed) {
    return Fail(fmt::format(fmt::runtime(msg::kParseProxy), zarvo::base::Quote(proxy_url), parsed.error().message()));
  }
  const std::string scheme = zarvo::base::ToLowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail(fmt::format(fmt::runtime(msg::kProxyScheme), zarvo::base::Quote(scheme),
                            zarvo::base::Quote(proxy_url)));
  }
  HttpClientOptions options;
  options.proxy_url = std::string(proxy_url);
  options.response_header_timeout = std::chrono::milliseconds(0);
  auto client = std::make_shared<HttpClient>(std::move(options));
  std::lock_guard<std::mutex> lk(cache->mu);
  auto [it, inserted] = cache->clients.emplace(std::string(proxy_url), std::move(client));
  return it->second;
}

const std::string& DefaultUserAgent() {
  static zarvo::base::NoDestructor<std::string> agent("QuillNest/" + version::LocalVersion());
  return *agent;
}

namespace internal {

using wendrel::concurrency::ContextPtr;

// Wakes a transfer that waits on the network, from any task. Shared with the
// context's done callback, which may run while the exchange is torn down.
struct Waker {
  void Wake() {
    std::lock_guard<std::mutex> lk(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer is gone
};

struct HttpResponse::Impl {
  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(waker->mu);
      waker->multi = nullptr;
    }
    if (ctx && ctx_cb != 0) ctx->Done().RemoveOnNotify(ctx_cb);
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a 1xx): its headers replace the last.
      impl->headers.clear();
      return size * n;
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        impl->status = static_cast<int>(code);
        impl->headers_done = true;
      }
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(zarvo::base::TrimSpace(line.substr(0, colon)));
      std::string value(zarvo::base::TrimSpace(line.substr(colon + 1)));
      impl->headers.emplace(std::move(name), std::move(value));  // the first of a repeated header wins
    }
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->pending.append(data, size * n);
    impl->headers_done = true;
    return size * n;
  }

  // The error of a transfer that ended with `code`, in the words the error
  // classification reads (they follow the common Go forms of these failures).
  Error TransferError(CURLcode code) const {
    const std::string prefix = fmt::format("{} {}: ", request.method, zarvo::base::Quote(request.url));
    const std::string detail = error_buf[0] != 0 ? std::string(error_buf) : curl_easy_strerror(code);
    auto net = [&](std::string text, bool timeout, bool temporary, bool socket_op) {
      return Error(prefix + text).WithDetail(std::make_shared<NetError>(timeout, temporary, socket_op));
    };
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return net(fmt::format("dial tcp: lookup {}: no such host", detail), false, false, true);
      case CURLE_COULDNT_CONNECT: return net(fmt::format("dial tcp: connect: connection refused ({})", detail), false, false, true);
      case CURLE_OPERATION_TIMEDOUT:
        if (!headers_done) return net(fmt::format("dial tcp: i/o timeout ({})", detail), true, true, true);
        return net(fmt::format("read tcp: i/o timeout ({})", detail), true, true, true);
      case CURLE_RECV_ERROR: return net(fmt::format("read tcp: connection reset by peer ({})", detail), false, false, true);
      case CURLE_SEND_ERROR: return net(fmt::format("write tcp: broken pipe ({})", detail), false, false, true);
      case CURLE_PARTIAL_FILE: return Error(prefix + "unexpected EOF");
      case CURLE_GOT_NOTHING: return Error(prefix + "EOF");
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        return Error(prefix + "tls: " + detail);
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM: return Error(prefix + "http2: " + detail);
      default: return Error(prefix + detail);
    }
  }

  // Drives the transfer until `ready()` holds, the transfer ends, or a
  // failure (closed, context ended, header deadline). REQUIRES: one caller.
  template <class Ready>
  zarvo::base::Status Pump(Ready ready) {
    while (!ready()) {
      if (closed.load()) return Fail(std::string(msg::kReadClosedBody));
      if (auto err = ctx->Err()) return Fail(*err);
      if (finished) return {};
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (ready() || finished) continue;
      int wait_ms = 1000;
      if (!headers_done && header_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*header_deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return Fail(Error(fmt::format("{} {}: net/http: timeout awaiting response headers", request.method,
                                        zarvo::base::Quote(request.url)))
                          .WithDetail(std::make_shared<NetError>(true, true, false)));
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
      const wendrel::concurrency::BlockingScope blocking;
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    return {};
  }


  HttpRequest request;
  ContextPtr ctx;
  wendrel::concurrency::Signal::CallbackId ctx_cb = 0;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buf[CURL_ERROR_SIZE] = {0};
  std::optional<std::chrono::steady_clock::time_point> header_deadline;

  // The reading task's state.
  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::string pending;
  bool finished = false;
  CURLcode result = CURLE_OK;

  std::atomic<bool> closed{false};
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;
int HttpResponse::StatusCode() const { return impl_->status; }
const Headers& HttpResponse::Header() const { return impl_->headers; }

void HttpResponse::Close() {
  impl_->closed.store(true);
  impl_->waker->Wake();
}

zarvo::base::Status HttpResponse::Read(std::string& out) {
  Impl& s = *impl_;
  if (s.pending.empty()) {
    if (auto st = s.Pump([&] { return !s.pending.empty(); }); !st) return st;
  }
  if (!s.pending.empty()) {
    if (out.empty()) {
      out.swap(s.pending);
    } else {
      out.append(s.pending);
      s.pending.clear();
    }
    return {};
  }
  if (s.result == CURLE_OK) return Fail(zarvo::base::kEOF);
  return Fail(s.TransferError(s.result));
}

zarvo::base::Result<std::string> HttpResponse::ReadAll(std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto st = Read(body);
    if (!st) {
      if (st.error().Is(zarvo::base::kEOF)) break;
      return Fail(st.error());
    }
  }
  if (body.size() > limit) body.resize(limit);
  return body;
}

std::string ReadErrorBody(HttpResponse& response) {
  auto body = response.ReadAll(kMaxErrorBody);
  response.Close();
  return body ? std::move(*body) : std::string();
}

zarvo::base::Result<std::shared_ptr<HttpResponse>> Send(const ContextPtr& ctx, const HttpClient& client,
                                                        HttpRequest request) {
  GlobalInit();
  auto impl = std::make_unique<HttpResponse::Impl>();
  HttpResponse::Impl* s = impl.get();
  s->request = std::move(request);
  s->ctx = ctx;
  s->multi = curl_multi_init();
  s->waker->multi = s->multi;
  s->easy = curl_easy_init();
  CURL* e = s->easy;
  const HttpClientOptions& o = client.Options();
  curl_easy_setopt(e, CURLOPT_URL, s->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client.ConnectionPool().share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error_buf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s->request.method.c_str());
  if (s->request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request.body.size()));
  }
  // An empty proxy text switches proxies off, environment settings included.
  curl_easy_setopt(e, CURLOPT_PROXY, o.proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, o.max_idle_connections);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
  for (const auto& [name, value] : s->request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    s->header_list = curl_slist_append(s->header_list, line.c_str());
  }
  // No "Expect: 100-continue" pause and no default "Accept".
  s->header_list = curl_slist_append(s->header_list, "Expect:");
  s->header_list = curl_slist_append(s->header_list, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);
  curl_multi_add_handle(s->multi, e);
  if (o.response_header_timeout.count() > 0) {
    s->header_deadline = std::chrono::steady_clock::now() + o.connect_timeout + o.response_header_timeout;
  }

  auto response = std::make_shared<HttpResponse>(std::move(impl));
  // Cancelling the context wakes a transfer that waits on the network.
  s->ctx_cb = ctx->Done().OnNotify([waker = s->waker] { waker->Wake(); });

  auto st = s->Pump([s] { return s->headers_done; });
  if (!st) {
    const Error& err = st.error();
    if (err.Is(wendrel::concurrency::kCanceled) || err.Is(wendrel::concurrency::kDeadlineExceeded)) {
      return Fail(Error::Wrap(fmt::format("{} {}: {}", s->request.method, zarvo::base::Quote(s->request.url),
                                          err.Text()),
                              err));
    }
    return Fail(err);
  }
  if (!s->headers_done) return Fail(s->TransferError(s->result == CURLE_OK ? CURLE_GOT_NOTHING : s->result));
  return response;
}

}  // namespace internal
}  // namespace quillnest::llmclient
