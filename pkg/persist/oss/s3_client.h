// A client for the few requests of the S3 object-storage protocol a document
// store needs: put, get and remove one object, list every key under a
// prefix, and remove many keys at once. Requests use path-style addressing
// (the bucket is the first path segment) and are signed with AWS Signature
// Version 4 when keys are given; with no keys they go unsigned.
//
// The client is safe to use from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/internal/http/http_client.h"
#include "zarvo/base/error.h"

namespace quillnest::persist::oss {

// An error answer of the server: its HTTP status and its "Code" element
// ("NoSuchKey", "AccessDenied", ...). The error's text is the answer's
// message.
struct S3ErrorDetail : zarvo::base::ErrorDetail {
  long status = 0;
  std::string code;
  S3ErrorDetail(long s, std::string c) : status(s), code(std::move(c)) {}
};

struct S3ClientConfig {
  bool secure = true;
  // "host:port" as it goes into the URL and the signed Host header.
  std::string host_port{};
  std::string access_key{};
  std::string secret{};
  // The signing region; servers that were given none expect this one.
  std::string region = "us-east-1";
  internal::http::ClientOptions http{};
};

// One result of a bulk removal that the server reported as failed.
struct DeleteFailure {
  std::string key;
  zarvo::base::Error error;
};

class S3Client {
 public:
  explicit S3Client(S3ClientConfig config);

  // One upload of the whole body; content_type empty sends none.
  zarvo::base::Status PutObject(std::string_view bucket, std::string_view key, std::string_view body,
                                std::string_view content_type);
  zarvo::base::Result<std::string> GetObject(std::string_view bucket, std::string_view key);
  zarvo::base::Status RemoveObject(std::string_view bucket, std::string_view key);
  // Every key that begins with prefix, at any depth (no delimiter), in the
  // server's order, following continuation pages.
  zarvo::base::Result<std::vector<std::string>> ListKeys(std::string_view bucket, std::string_view prefix);
  // Removes the keys, in requests of at most 1000; a failed request is the
  // error, keys the server could not remove come back as failures.
  zarvo::base::Result<std::vector<DeleteFailure>> RemoveObjects(std::string_view bucket,
                                                                const std::vector<std::string>& keys);

  // Signs and sends any request; an answer outside 2xx becomes the
  // server's error. An empty bucket addresses the service ("/"); `query`
  // is the canonical query (escaped, keys sorted).
  zarvo::base::Result<internal::http::Response> Send(std::string_view method, std::string_view bucket,
                                                     std::string_view key, std::string_view query,
                                                     internal::http::Headers headers, std::string body);

 private:
  S3ClientConfig config_;
  internal::http::Client http_;
};

// True when the error (anywhere in its chain) is the server's "NoSuchKey".
bool IsNoSuchKey(const zarvo::base::Error& err);

// The signing parts, exposed for their tests ------------------------------

std::string Sha256Hex(std::string_view data);
// "Authorization" header value for a request; `headers` are the ones to
// sign (lower-case names), `amz_date` like "20130524T000000Z".
std::string SignV4(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
                   const internal::http::Headers& headers, std::string_view payload_hash, std::string_view amz_date,
                   std::string_view region, std::string_view access_key, std::string_view secret);

}  // namespace quillnest::persist::oss
