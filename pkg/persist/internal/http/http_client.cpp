/*
 * Runs blocking HTTP requests on libcurl. Each call borrows a transfer handle from a mutex-guarded
 * pool, configures it from scratch, performs the transfer and hands the handle back with its
 * connections still open. While libcurl runs, it calls back into plain functions that fill the
 * body and headers of a Response on the caller's stack, so all those buffers must outlive the
 * transfer. The string helpers for escaping, unescaping and status texts stand apart and keep no
 * state.
 */
#include "pkg/persist/internal/http/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::persist::internal::http {

using zarvo::base::Fail;
using zarvo::base::Result;

namespace {

constexpr std::size_t kMaxIdleHandles = 16;

// curl_global_init must finish before other libcurl use, and call_once makes several clients built
// at the same time wait for a single run of it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  // curl_slist_append copies the line and returns the head of the list, so temporaries may be
  // passed in.
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// libcurl delivers the body in pieces of any size, not zero-terminated. Returning a count other
// than size * count would make it abort the transfer with a write error.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Collects the header lines of the last answer; a new status line (after a
// redirect, a "100 Continue" or an authentication round) starts afresh.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name = zarvo::base::ToLowerAscii(zarvo::base::TrimSpace(line.substr(0, colon)));
  std::string value(zarvo::base::TrimSpace(line.substr(colon + 1)));
  headers->emplace_back(std::move(name), std::move(value));
  return size * count;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (zarvo::base::EqualFoldAscii(n, name)) return true;
  }
  return false;
}

}  // namespace

// The match is case-sensitive, so pass "etag" and not "ETag". The view points into this Response
// and dies with it.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

// Idle transfer handles; each keeps its connections open for the next
// request. mu guards idle.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      // The lock covers just the vector; creating and cleaning up handles happens outside it, so a
      // slow cleanup doesn't hold up other threads.
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    {
      std::lock_guard lock(mu);
      // The limit applies to idle handles, not to running requests. With 20 requests in flight, 20
      // handles exist; once all are back, 16 stay and 4 are closed together with their
      // connections.
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) { GlobalInit(); }

// Defined here, where Pool is a complete type, because the unique_ptr needs its destructor.
Client::~Client() = default;

// Takes a handle, sets every option again, performs the transfer and returns the handle before
// looking at the result, so a failed transfer gives its handle back too.
Result<Response> Client::Do(const Request& request) {
  CURL* h = pool_->Take();
  if (h == nullptr) return Fail(std::string("http: cannot create a transfer handle"));
  // A reset clears options but keeps live connections, the DNS cache and the TLS session cache,
  // which is what makes pooling worthwhile.
  curl_easy_reset(h);

  Response response;
  SList headers;
  for (const auto& [name, value] : request.headers) headers.Add(name + ": " + value);
  // libcurl adds these on its own for a request with a body; the callers
  // decide the content type, and a "100 Continue" round trip only slows
  // small uploads down.
  if (!HasHeader(request.headers, "Content-Type")) headers.Add("Content-Type:");
  // A header name with nothing after the colon tells libcurl to leave that header out.
  headers.Add("Expect:");
  SList connect_to;
  if (!options_.connect_to.empty()) connect_to.Add("::" + options_.connect_to);

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Without this, libcurl may use signals for time-outs, which doesn't work in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  // This sets the lowest version accepted; newer TLS versions can still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Only the plain web protocols, never file:// or anything else an endpoint
  // setting might smuggle in.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.user_agent.empty()) {
    std::string ua = fmt::format("libcurl/{} {}", curl_version_info(CURLVERSION_NOW)->version, options_.user_agent);
    // libcurl copies string options, so ua may go out of scope before the transfer starts.
    curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  }
  if (connect_to.list != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  if (options_.challenge == ChallengeAuth::kBasicOrDigest) {
    // With more than one method allowed, libcurl first asks without credentials and then picks
    // from what the server offers, so one call can take several round trips.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.password.c_str());
  }
  // A GET or HEAD request leaves request.body unsent.
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method sends its body (perhaps empty) with its exact length.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Unlike other string options, this data isn't copied: request.body must stay unchanged until
    // the transfer ends. The explicit size lets it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // Setting post fields turns the request into a POST, and this replaces the method word, for
    // example with "PUT".
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  // Redirects aren't followed, as libcurl's default is left alone: a 301 comes back to the caller
  // as an ordinary answer.
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle may point at this call's buffers; reset before it is reused.
  curl_easy_reset(h);
  pool_->Give(h);
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return Fail(fmt::format("{} {}: {}", request.method, request.url, detail));
  }
  return response;
}

std::string Escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The loop variable is unsigned because isalnum must not get a negative value and the shifts
    // below need 0 to 255. A space (0x20) becomes "%20", and "/" (0x2F) becomes "%2F" unless it is
    // kept.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow the percent sign, so "100%" and "%4" are copied as they are.
    // Output isn't decoded again: "%252F" gives "%2F". A plus sign stays a plus sign.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view StatusText(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 415: return "Unsupported Media Type";
    case 423: return "Locked";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

}  // namespace quillnest::persist::internal::http
