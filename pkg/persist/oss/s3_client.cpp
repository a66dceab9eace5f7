#include "pkg/persist/oss/s3_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "pkg/persist/internal/http/xml.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::oss {

namespace http = internal::http;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

namespace {

constexpr std::size_t kMaxKeysPerRemoval = 1000;

std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string AmzDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// The answer of a failed request as an error: the XML error document's
// Message and Code when there is one, else the status line.
Error ServerError(const http::Response& r, std::string_view method, std::string_view path) {
  std::string code;
  std::string message;
  if (auto doc = http::ParseXml(r.body); doc && doc->name == "Error") {
    code = doc->ChildText("Code");
    message = doc->ChildText("Message");
  }
  // A HEAD-like answer without a body still says what is missing.
  if (code.empty() && r.status == 404 && path.find('/', 1) != std::string_view::npos) code = "NoSuchKey";
  if (message.empty()) {
    message = fmt::format("{} {}: {} {}", method, path, r.status, http::StatusText(r.status));
  }
  return Error(message).WithDetail(std::make_shared<S3ErrorDetail>(r.status, code));
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::string d = Digest(EVP_sha256(), data);
  return Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

std::string SignV4(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
                   const http::Headers& headers, std::string_view payload_hash, std::string_view amz_date,
                   std::string_view region, std::string_view access_key, std::string_view secret) {
  http::Headers sorted = headers;
  std::sort(sorted.begin(), sorted.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : sorted) {
    canonical_headers += fmt::format("{}:{}\n", name, zarvo::base::TrimSpace(value));
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri, canonical_query,
                                      canonical_headers, signed_headers, payload_hash);
  std::string_view date = amz_date.substr(0, 8);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, region);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, Sha256Hex(canonical));
  std::string key = Hmac(fmt::format("AWS4{}", secret), date);
  key = Hmac(key, region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, to_sign);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key, scope,
                     signed_headers, Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

bool IsNoSuchKey(const Error& err) {
  const auto* d = err.As<S3ErrorDetail>();
  return d != nullptr && d->code == "NoSuchKey";
}

S3Client::S3Client(S3ClientConfig config) : config_(std::move(config)), http_(config_.http) {}

Result<http::Response> S3Client::Send(std::string_view method, std::string_view bucket, std::string_view key,
                                      std::string_view query, http::Headers headers, std::string body) {
  std::string path = "/" + http::Escape(bucket);
  if (!key.empty()) path += "/" + http::Escape(key, /*keep_slash=*/true);
  std::string url = fmt::format("{}://{}{}", config_.secure ? "https" : "http", config_.host_port, path);
  if (!query.empty()) url += "?" + std::string(query);

  const std::string payload_hash = Sha256Hex(body);
  http::Headers to_sign = {
      {"host", config_.host_port}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", AmzDate()}};
  http::Request req{std::string(method), url, std::move(headers), std::move(body)};
  for (const auto& h : to_sign) req.headers.push_back(h);
  if (!config_.access_key.empty() || !config_.secret.empty()) {
    req.headers.emplace_back("Authorization", SignV4(method, path, query, to_sign, payload_hash, to_sign[2].second,
                                                     config_.region, config_.access_key, config_.secret));
  }
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(ServerError(*resp, method, path));
  return resp;
}

Status S3Client::PutObject(std::string_view bucket, std::string_view key, std::string_view body,
                           std::string_view content_type) {
  http::Headers headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  auto r = Send("PUT", bucket, key, "", std::move(headers), std::string(body));
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> S3Client::GetObject(std::string_view bucket, std::string_view key) {
  auto r = Send("GET", bucket, key, "", {}, "");
  if (!r) return Fail(r.error());
  return std::move(r->body);
}

Status S3Client::RemoveObject(std::string_view bucket, std::string_view key) {
  auto r = Send("DELETE", bucket, key, "", {}, "");
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<std::string>> S3Client::ListKeys(std::string_view bucket, std::string_view prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    // Canonical order: parameter names sorted.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + http::Escape(token) + "&";
    query += "list-type=2&prefix=" + http::Escape(prefix);
    auto r = Send("GET", bucket, "", query, {}, "");
    if (!r) return Fail(r.error());
    auto doc = http::ParseXml(r->body);
    if (!doc) return Fail(Error::Prefix("list objects answer", doc.error()));
    for (const http::XmlElement* item : doc->Children("Contents")) keys.push_back(item->ChildText("Key"));
    if (doc->ChildText("IsTruncated") != "true") break;
    token = doc->ChildText("NextContinuationToken");
    if (token.empty()) return Fail(std::string("list objects answer: truncated without a continuation token"));
  }
  return keys;
}

Result<std::vector<DeleteFailure>> S3Client::RemoveObjects(std::string_view bucket,
                                                           const std::vector<std::string>& keys) {
  std::vector<DeleteFailure> failures;
  for (std::size_t begin = 0; begin < keys.size(); begin += kMaxKeysPerRemoval) {
    std::size_t end = std::min(keys.size(), begin + kMaxKeysPerRemoval);
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (std::size_t i = begin; i < end; ++i) body += "<Object><Key>" + http::XmlEscape(keys[i]) + "</Key></Object>";
    body += "</Delete>";
    // The bulk removal requires the body's MD5 sum.
    std::string md5 = zarvo::base::Base64Encode(Digest(EVP_md5(), body));
    http::Headers headers = {{"Content-Type", "application/xml"}, {"Content-MD5", md5}};
    auto r = Send("POST", bucket, "", "delete=", std::move(headers), std::move(body));
    if (!r) return Fail(r.error());
    auto doc = http::ParseXml(r->body);
    if (!doc) return Fail(Error::Prefix("remove objects answer", doc.error()));
    for (const http::XmlElement* e : doc->Children("Error")) {
      Error err = Error(e->ChildText("Message")).WithDetail(std::make_shared<S3ErrorDetail>(0, e->ChildText("Code")));
      failures.push_back(DeleteFailure{e->ChildText("Key"), err});
    }
  }
  return failures;
}

}  // namespace quillnest::persist::oss
