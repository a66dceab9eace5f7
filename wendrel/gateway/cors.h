// The cross-origin policy every gateway route sits behind.
//
// Two checks guard a server that listens on the local machine:
// - the Host header must name one of the server's own addresses: loopback
//   names ("localhost", "127.0.0.1", "[::1]") or the bound address itself,
//   with the port of one of its listeners. A web page that tricks a browser
//   into resolving its own name to 127.0.0.1 (DNS rebinding) sends its own
//   name as Host and is refused; names under which the gateway is published
//   (PublishedHosts) pass too;
// - an Origin header must be the gateway's own origin (http with one of the
//   names above and a listener's port) or one of the configured development
//   origins. Other local ports are other programs and are not trusted.
// Requests without an Origin (not sent by a browser page) pass the second
// check and get "Access-Control-Allow-Origin: *".
//
// The policy is filled before the server serves and read-only afterwards,
// except AddListener, which Run calls as each listener binds; a lock keeps
// that safe while the first requests arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/gateway/http.h"

namespace wendrel::gateway {

inline constexpr std::string_view kRequestDeniedText = "gateway: request denied";
inline constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
inline constexpr std::string_view kAllowHeaders = "Content-Type, Authorization, X-Customer-ID, X-Role, X-Subject";

// The names under which the gateway is published through a relay or a
// tunnel (a relay's host and port, an HTTPS virtual host's domains), each
// set by the one publishing it. The Host and Origin checks admit them
// besides the server's own names: a visitor who reaches the page through
// the published address names that address. Changed while the server
// serves; every method is safe from any thread.
// The resource under which the container offers its PublishedHosts to the
// actors that publish the gateway.
inline constexpr std::string_view kResourcePublishedHosts = "gateway.published_hosts";

class PublishedHosts {
 public:
  // Replaces what `owner` publishes: each "name" (any port) or
  // "name:port". Malformed entries are skipped.
  void Set(const std::string& owner, const std::vector<std::string>& authorities);
  // Withdraws what `owner` publishes.
  void Remove(const std::string& owner);
  // Whether a Host header value names a published address.
  bool HostAllowed(std::string_view host) const;
  // Whether an Origin ("http://name[:port]" or "https://...") is one.
  bool OriginAllowed(std::string_view origin) const;

 private:
  struct Entry {
    std::string host;        // lower case
    std::uint16_t port = 0;  // 0: any
  };
  bool Matches(std::string_view host, std::uint16_t port, bool any_port) const;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<Entry>>> by_owner_;  // guarded by mu_
};

class OriginPolicy {
 public:
  // `dev_origins`: further origins to trust exactly ("http://localhost:5173").
  explicit OriginPolicy(std::vector<std::string> dev_origins = {});

  // Records a bound listener ("127.0.0.1:8080", "[::]:0" after binding).
  void AddListener(std::string_view bound_addr);
  // Also admits the names in `published`; set before serving.
  void SetPublished(std::shared_ptr<const PublishedHosts> published) { published_ = std::move(published); }

  // Whether a Host header value names this server.
  bool HostAllowed(std::string_view host) const;
  // Whether an Origin header value (not empty) may make credentialed calls.
  bool OriginAllowed(std::string_view origin) const;

 private:
  struct Listener {
    std::string ip;  // as written in a Host header: "127.0.0.1", "[::1]"
    std::uint16_t port = 0;
    bool any_address = false;  // bound to 0.0.0.0 or [::]
  };
  // Whether a Host value names one of the server's own listeners.
  bool OwnHost(std::string_view host) const;

  mutable std::mutex mu_;
  std::vector<Listener> listeners_;  // guarded by mu_
  std::vector<std::string> dev_origins_;
  std::shared_ptr<const PublishedHosts> published_;  // may be null
};

// Wraps `next` in the cross-origin policy: a foreign Host or Origin is
// answered 403 with the "gateway: request denied" error body, OPTIONS is
// answered 204 without reaching `next`, and every answer carries the
// Access-Control headers.
HttpHandler WithCORS(const OriginPolicy& policy, HttpHandler next);

}  // namespace wendrel::gateway
