// The HTTP clients the model clients send through: the shared default client
// (no proxy, environment proxy settings ignored) and one cached client per
// proxy URL. A client is a set of connection settings plus its connection
// pool; the transfer machinery stays inside the .cpp that drives it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::llmclient {

struct HttpClientOptions {
  // Empty: no proxy at all. Otherwise an http, https, socks5 or socks5h URL.
  std::string proxy_url;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // The time allowed until the response headers arrive; 0: no limit.
  std::chrono::milliseconds response_header_timeout{30'000};
  std::chrono::seconds tcp_keepalive{30};
  std::chrono::seconds idle_connection_timeout{90};
  long max_idle_connections = 100;
  long max_connections_per_host = 20;
  // HTTP/2 where the server offers it (over TLS).
  bool http2 = true;
};

// Settings and a connection pool shared by every request sent through it.
// Safe to use from any task.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& Options() const { return options_; }

  // The connection pool; defined by the transport.
  struct Pool;
  Pool& ConnectionPool() const { return *pool_; }

 private:
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};
using HttpClientPtr = std::shared_ptr<HttpClient>;

// The shared default client every protocol client starts with.
HttpClientPtr DefaultHttpClient();
// The client for a proxy URL, made once per exact URL text and kept for the
// life of the process.
zarvo::base::Result<HttpClientPtr> HTTPClientForProxy(std::string_view proxy_url);

// The HTTP client one protocol client sends through: the shared default
// until replaced (by a proxy client), readable and replaceable from any task.
class HttpClientSlot {
 public:
  HttpClientSlot() : client_(DefaultHttpClient()) {}
  void Set(HttpClientPtr client) {
    std::lock_guard<std::mutex> lk(mu_);
    client_ = std::move(client);
  }
  // The shared default when the slot was emptied.
  HttpClientPtr Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return client_ ? client_ : DefaultHttpClient();
  }

 private:
  mutable std::mutex mu_;
  HttpClientPtr client_;  // guarded by mu_
};

// A client whose HTTP client can be replaced (for the proxy client).
class HTTPClientCarrier {
 public:
  virtual ~HTTPClientCarrier() = default;
  virtual void SetHTTPClient(HttpClientPtr client) = 0;
};

// "QuillNest/" followed by the program's local protocol version
// (version::LocalVersion).
const std::string& DefaultUserAgent();

}  // namespace quillnest::llmclient
