// A small blocking HTTP client for the storage backends that speak HTTP
// (object storage, WebDAV). It hides libcurl: this header names none of its
// types, so a backend's public header stays light.
//
// One client keeps a pool of transfer handles, so connections to the server
// are reused across requests; it is safe to use from many threads at once
// (each request takes a handle of its own from the pool). Every request has a
// connect limit and a whole-request limit: a server that stops answering
// fails the call instead of hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::persist::internal::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "PUT", "MKCOL", ...
  std::string url;     // absolute, already escaped
  Headers headers;     // sent as given; Content-Length is set from body
  std::string body;
};

struct Response {
  long status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  // The first header of that (lower-case) name, or empty.
  std::string_view Header(std::string_view name) const;
};

// How the server authenticates us when it asks (401 with a challenge).
enum class ChallengeAuth { kNone, kBasicOrDigest };

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
  // When set ("host:port"), every connection goes to this address while the
  // URL (Host header, TLS server name and certificate check) keeps naming
  // the real server: how a request travels through an SSH port forward.
  std::string connect_to{};
  ChallengeAuth challenge = ChallengeAuth::kNone;
  std::string username{};
  std::string password{};
  // Added to the library's User-Agent as "<name>/<version>" when set.
  std::string user_agent{};
};

// Failure of the transfer itself (no answer): connection refused, time-out,
// TLS failure. Carries libcurl's own message.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any HTTP status is a
  // success here; only a failure to get an answer is an error.
  zarvo::base::Result<Response> Do(const Request& request);

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Percent-escapes a path segment or query value: everything but the
// unreserved characters A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
std::string Escape(std::string_view s, bool keep_slash = false);
// Reverses Escape ("%2F" -> "/"); malformed escapes stay as they are.
std::string Unescape(std::string_view s);

// The standard reason text of a status code ("Not Found"), or empty.
std::string_view StatusText(long status);

}  // namespace quillnest::persist::internal::http
