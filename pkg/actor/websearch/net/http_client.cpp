// The web search actor's HTTP exchanges over libcurl: the only source of the
// actor that includes curl's headers. Redirects are followed here rather
// than by curl, so that every hop passes the address guard before it is
// sent and connects to the addresses the guard saw.
#include "pkg/actor/websearch/net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "pkg/netguard/netguard.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/text.h"

namespace quillnest::websearch::net {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 10'000;

// The proxy variables curl reads from the environment. While one is set a
// request may travel through a proxy, whose own address the caller chose:
// the connect-time check then stands aside and the screening of each hop's
// host remains.
constexpr std::array<const char*, 5> kProxyVariables = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                        "ALL_PROXY"};

bool ProxyConfigured() {
  return std::any_of(kProxyVariables.begin(), kProxyVariables.end(), [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  });
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop, shared with curl's callbacks.
struct Hop {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const HeadSink* on_head = nullptr;
  const wc::Context* ctx = nullptr;
  const netguard::AddressGuard* guard = nullptr;  // checks each socket's address; null: none
  std::optional<zb::Error> refused{};             // the guard's refusal of a connection
  std::optional<std::string> content_type{};
  bool location = false;
  bool decided = false;  // whether the body goes to the sink is known
  bool deliver = false;
  bool stopped = false;  // the sink asked to stop
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim one, or the next after a 100): its own headers.
    hop->content_type.reset();
    hop->location = false;
  } else if (StartsWithNoCase(line, "content-type:")) {
    hop->content_type = std::string(Trim(line.substr(13)));
  } else if (StartsWithNoCase(line, "location:")) {
    hop->location = true;
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (!hop->decided) {
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    hop->deliver = !(IsRedirect(status) && hop->location);
    hop->decided = true;
    if (hop->deliver && hop->on_head != nullptr && *hop->on_head &&
        !(*hop->on_head)(ResponseHead{.status = static_cast<int>(status), .content_type = hop->content_type})) {
      hop->stopped = true;
      return 0;
    }
  }
  if (!hop->deliver || hop->sink == nullptr) return size * n;
  if (!(*hop->sink)(std::string_view(data, size * n))) {
    hop->stopped = true;
    return 0;  // curl ends the transfer with a write error, which is ours
  }
  return size * n;
}

// Opens each socket curl connects with, after the guard has seen the
// address it is for.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->guard != nullptr) {
    if (Status st = hop->guard->CheckSocket(&address->addr); !st) {
      hop->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  return hop->ctx != nullptr && hop->ctx->Err().has_value() ? 1 : 0;
}

// Resolves the hop's host, checks every address and returns curl's pinning
// entry ("host:port:addr,..."), empty for a host given as an address.
Result<std::string> Screen(const std::string& url, const netguard::AddressGuard& guard) {
  Result<netguard::Screened> screened = netguard::Screen(url, guard);
  if (!screened) return zb::Fail(screened.error());
  if (screened->literal) return std::string();
  std::string entry = screened->host + ":" + screened->port + ":";
  for (std::size_t i = 0; i < screened->addresses.size(); ++i) {
    const std::string& a = screened->addresses[i];
    if (i > 0) entry += ",";
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

}  // namespace

Result<ResponseHead> Client::Send(const wc::ContextPtr& ctx, const Request& request, const BodySink& sink,
                                  const HeadSink& on_head) const {
  GlobalInit();
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string url = request.url;
  std::string method = request.method;
  bool send_body = !request.body.empty() || method == "POST";
  for (int hops = 0;; ++hops) {
    if (hops > kMaxRedirects) return zb::Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    if (ctx) {
      if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
    }
    std::string pin;
    if (request.guard != nullptr) {
      Result<std::string> screened = Screen(url, *request.guard);
      if (!screened) return zb::Fail(screened.error());
      pin = std::move(*screened);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return zb::Fail(fmt::format("timeout after {} ms", timeout_.count()));

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return zb::Fail("curl: cannot start a transfer");
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_slist* resolve = pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str());
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Hop hop{.easy = easy,
            .sink = &sink,
            .on_head = &on_head,
            .ctx = ctx.get(),
            .guard = request.guard != nullptr && !ProxyConfigured() ? request.guard : nullptr};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(kConnectTimeoutMs, static_cast<long>(left.count())));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    if (send_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (method != "GET" && method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());

    CURLcode rc;
    {
      wc::BlockingScope blocking;
      rc = curl_easy_perform(easy);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string next;
    if (char* redirect = nullptr; curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      next = redirect;
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(easy);

    if (hop.refused) return zb::Fail(*hop.refused);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stopped)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx) {
        if (std::optional<zb::Error> err = ctx->Err()) return zb::Fail(*err);
      }
      const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
      return zb::Fail(std::string(Trim(detail)));
    }
    if (IsRedirect(status) && hop.location && !next.empty()) {
      url = std::move(next);
      if (status != 307 && status != 308) {
        // As browsers do: a moved form becomes a plain GET.
        if (method != "GET" && method != "HEAD") method = "GET";
        send_body = false;
      }
      continue;
    }
    ResponseHead head{.status = static_cast<int>(status), .content_type = hop.content_type};
    if (!hop.decided && on_head && !hop.stopped) (void)on_head(head);
    return head;
  }
}

Result<Client::Whole> Client::Read(const wc::ContextPtr& ctx, const Request& request, std::size_t limit) const {
  Whole out;
  Result<ResponseHead> head = Send(ctx, request, [&](std::string_view piece) {
    const std::size_t room = limit - out.body.size();
    if (piece.size() > room) {
      out.body.append(piece.substr(0, room));
      out.exceeded = true;
      return false;
    }
    out.body.append(piece);
    return true;
  });
  if (!head) return zb::Fail(head.error());
  out.head = std::move(*head);
  return out;
}

}  // namespace quillnest::websearch::net
