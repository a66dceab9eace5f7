// The web search actor's HTTP exchanges over libcurl: the only source of the
// actor that includes curl's headers. Redirects are followed here rather
// than by curl, so that every hop passes the address guard before it is
// sent and connects to the addresses the guard saw.
#include "pkg/actor/websearch/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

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

constexpr std::string_view kErrLocalAddress = "refused to reach local address {}";
constexpr std::string_view kErrOwnAddress = "refused to reach this machine's own address {}";
constexpr std::string_view kErrNoAddress = "refused to reach {}: not an address";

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

// An address text as 16 bytes, an IPv4 address in its IPv4-mapped form;
// nullopt for a text that is no address.
std::optional<in6_addr> ParseAddress(std::string_view address) {
  const std::string text(address);
  in6_addr out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &out) == 1) return out;
  return std::nullopt;
}

std::optional<in6_addr> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  in6_addr out{};
  if (sa->sa_family == AF_INET) {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return std::nullopt;
}

std::string AddressText(const in6_addr& a) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    if (::inet_ntop(AF_INET, &a.s6_addr[12], text.data(), text.size()) == nullptr) return {};
  } else if (::inet_ntop(AF_INET6, &a, text.data(), text.size()) == nullptr) {
    return {};
  }
  return text.data();
}

bool IsLocalV4(std::uint32_t a) {
  return (a >> 24) == 0 ||         // "this network" and the unspecified address
         (a >> 24) == 10 ||        // private
         (a >> 24) == 127 ||       // loopback
         (a >> 16) == 0xA9FE ||    // link-local 169.254/16
         (a >> 20) == 0xAC1 ||     // private 172.16/12
         (a >> 16) == 0xC0A8 ||    // private 192.168/16
         (a >> 22) == 0x191;       // shared 100.64/10
}

bool IsLocal(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  const bool zero_prefix = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d, which
  // holds :: and ::1 too) carry an IPv4 address in their last four bytes.
  if (zero_prefix && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return IsLocalV4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                   // unique-local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;   // site-local fec0::/10
  return false;
}

bool IsOwn(const in6_addr& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    const std::optional<in6_addr> own = FromSockaddr(i->ifa_addr);
    found = own && std::memcmp(own->s6_addr, a.s6_addr, sizeof(a.s6_addr)) == 0;
  }
  ::freeifaddrs(list);
  return found;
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
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The state of one hop, shared with curl's callbacks.
struct Hop {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const HeadSink* on_head = nullptr;
  const wc::Context* ctx = nullptr;
  const AddressGuard* guard = nullptr;  // checks each socket's address; null: none
  std::optional<zb::Error> refused{};   // the guard's refusal of a connection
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
    const std::optional<in6_addr> a = FromSockaddr(&address->addr);
    const std::string text = a ? AddressText(*a) : std::string("an unknown address family");
    if (Status st = hop->guard->Check(text); !st) {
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

struct UrlParts {
  std::string host;  // without IPv6 brackets
  std::string port;
};

Result<UrlParts> SplitURL(const std::string& url) {
  CURLU* u = curl_url();
  UrlParts out;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (!ok) return zb::Fail(fmt::format("invalid URL {}", zb::Quote(url)));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// Resolves the hop's host, checks every address and returns curl's pinning
// entry ("host:port:addr,..."), empty for a host given as an address.
Result<std::string> Screen(const std::string& url, const AddressGuard& guard) {
  Result<UrlParts> parts = SplitURL(url);
  if (!parts) return zb::Fail(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(parts->host.c_str(), nullptr, &hints, &found); rc != 0) {
    return zb::Fail(fmt::format("lookup {}: {}", parts->host, ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, raw, text.data(), text.size()) == nullptr) continue;
    std::string addr = text.data();
    if (std::find(addresses.begin(), addresses.end(), addr) == addresses.end()) addresses.push_back(std::move(addr));
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return zb::Fail(fmt::format("lookup {}: no addresses", parts->host));
  for (const std::string& a : addresses) {
    if (Status st = guard.Check(a); !st) return zb::Fail(st.error());
  }
  in6_addr probe{};
  if (::inet_pton(AF_INET, parts->host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, parts->host.c_str(), &probe) == 1) {
    return std::string();
  }
  std::string entry = parts->host + ":" + parts->port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

}  // namespace

bool IsLocalAddress(std::string_view address) {
  const std::optional<in6_addr> a = ParseAddress(address);
  return a && IsLocal(*a);
}

bool IsOwnAddress(std::string_view address) {
  const std::optional<in6_addr> a = ParseAddress(address);
  return a && IsOwn(*a);
}

Status AddressGuard::Check(std::string_view address) const {
  if (std::find(allowed_.begin(), allowed_.end(), address) != allowed_.end()) return {};
  const std::optional<in6_addr> a = ParseAddress(address);
  if (!a) return zb::Fail(fmt::format(fmt::runtime(kErrNoAddress), address));
  if (IsLocal(*a)) return zb::Fail(fmt::format(fmt::runtime(kErrLocalAddress), address));
  if (IsOwn(*a)) return zb::Fail(fmt::format(fmt::runtime(kErrOwnAddress), address));
  return {};
}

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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return zb::Fail(fmt::format("timeout after {} ms", timeout_.count()));

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return zb::Fail("curl: cannot start a transfer");
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_slist* resolve = pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str());
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Hop hop{.easy = easy, .sink = &sink, .on_head = &on_head, .ctx = ctx.get(),
            .guard = request.guard != nullptr && !ProxyConfigured() ? request.guard : nullptr};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, static_cast<long>(left.count())));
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
