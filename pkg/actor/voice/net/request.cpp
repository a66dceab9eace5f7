// The shared HTTP routines of the speech providers, over the model
// clients' transport (its per-proxy clients and connection pools).
#include "pkg/actor/voice/net/request.h"

#include <openssl/evp.h>

#include <array>
#include <random>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/llmclient/fetch.h"
#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::voice::net {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::size_t kQuoteLimit = 512;

std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

std::string_view FileExtension(std::string_view format) {
  if (format == "aac" || format == "m4a") return ".m4a";
  if (format == "mp3") return ".mp3";
  if (format == "ogg") return ".ogg";
  if (format == "pcm") return ".pcm";
  if (format == "webm") return ".webm";
  return ".wav";
}

}  // namespace

zb::Result<Response> Post(const Request& request, std::string_view proxy, std::size_t limit,
                          std::chrono::milliseconds timeout) {
  llmclient::HttpClientPtr client = llmclient::DefaultHttpClient();
  if (!proxy.empty()) {
    zb::Result<llmclient::HttpClientPtr> p = llmclient::HTTPClientForProxy(proxy);
    if (!p) return zb::Fail(zb::Wrapf(p.error(), "voice: {}", p.error().Text()));
    client = *p;
  }
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), timeout);
  struct Cancel {
    wc::CancelFunc f;
    ~Cancel() { f(); }
  } ends{cancel};
  llmclient::FetchRequest fr;
  fr.method = request.method;
  fr.url = request.url;
  fr.headers = request.headers;
  fr.body = request.body;
  fr.check_connect = request.check_connect;
  // One byte past the cap tells an oversized answer from one that fits.
  zb::Result<llmclient::FetchResponse> got = llmclient::Fetch(ctx, *client, std::move(fr), limit + 1);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "http: {}", got.error().Text()));
  if (got->body.size() > limit) return zb::Fail(fmt::format("response exceeds {} bytes", limit));
  return Response{.status = got->status, .body = std::move(got->body), .headers = std::move(got->headers)};
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string QuoteBody(std::string_view body) {
  if (body.size() <= kQuoteLimit) return std::string(body);
  return std::string(body.substr(0, kQuoteLimit)) + "...";
}

zb::Error StatusError(const Response& r) { return zb::Error(fmt::format("http {}: {}", r.status, QuoteBody(r.body))); }

std::string TrimBase(std::string_view base, std::string_view fallback) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base.empty() ? fallback : base);
}

Multipart BuildFileForm(std::string_view data, std::string_view file_name,
                        const std::map<std::string, std::string>& fields) {
  Multipart out;
  const std::string boundary = Boundary();
  for (const auto& [name, value] : fields) {
    out.body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
  }
  out.body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, file_name);
  out.body.append(data);
  out.body += fmt::format("\r\n--{}--\r\n", boundary);
  out.content_type = "multipart/form-data; boundary=" + boundary;
  return out;
}

Multipart BuildMultipartBody(std::string_view audio, std::string_view format,
                             const std::map<std::string, std::string>& fields) {
  return BuildFileForm(audio, "recording" + std::string(FileExtension(format)), fields);
}

zb::Result<std::string> ExtractTextFromJSON(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return zb::Fail(ec.message());
  if (!v.is_object()) return zb::Fail("json: cannot unmarshal a non-object answer");
  const boost::json::object& top = v.as_object();
  const boost::json::value* candidate = nullptr;
  if (const boost::json::value* t = top.if_contains("text");
      t != nullptr && t->is_string() && !t->as_string().empty()) {
    candidate = t;
  } else if (const boost::json::value* d = top.if_contains("data"); d != nullptr && d->is_object()) {
    if (const boost::json::value* inner = d->as_object().if_contains("text"); inner != nullptr && inner->is_string()) {
      candidate = inner;
    }
  }
  if (candidate != nullptr) {
    const std::string_view text = candidate->as_string();
    const std::string_view trimmed = Trim(text);
    if (!trimmed.empty() && trimmed != "#") return std::string(text);
  }
  if (const boost::json::value* e = top.if_contains("error"); e != nullptr && e->is_string()) {
    return zb::Fail(fmt::format("stt error: {}", std::string_view(e->as_string())));
  }
  return zb::Fail("stt returned no text");
}

zb::Result<std::string> DoSTTRequest(const Request& request, std::string_view proxy, std::string_view label) {
  zb::Result<Response> r = Post(request, proxy, kJSONLimit);
  if (!r) {
    if (r.error().Text().starts_with("response exceeds")) {
      return zb::Fail(zb::Wrapf(r.error(), "{}: {}", label, r.error().Text()));
    }
    return zb::Fail(r.error());
  }
  if (r->status != 200) return zb::Fail(StatusError(*r));
  return ExtractTextFromJSON(r->body);
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::pair<std::string, std::string> Bearer(std::string_view key) {
  return {"Authorization", "Bearer " + std::string(key)};
}

const std::string& UserAgent() { return llmclient::DefaultUserAgent(); }

}  // namespace quillnest::voice::net
