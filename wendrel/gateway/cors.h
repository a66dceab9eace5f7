// The cross-origin policy every gateway route sits behind.
//
// Two checks guard a server that listens on the local machine:
// - the Host header must name one of the server's own addresses: loopback
//   names ("localhost", "127.0.0.1", "[::1]") or the bound address itself,
//   with the port of one of its listeners. A web page that tricks a browser
//   into resolving its own name to 127.0.0.1 (DNS rebinding) sends its own
//   name as Host and is refused;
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
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/gateway/http.h"

namespace wendrel::gateway {

inline constexpr std::string_view kRequestDeniedText = "gateway: request denied";
inline constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
inline constexpr std::string_view kAllowHeaders = "Content-Type, Authorization, X-Customer-ID, X-Role, X-Subject";

class OriginPolicy {
 public:
  // `dev_origins`: further origins to trust exactly ("http://localhost:5173").
  explicit OriginPolicy(std::vector<std::string> dev_origins = {});

  // Records a bound listener ("127.0.0.1:8080", "[::]:0" after binding).
  void AddListener(std::string_view bound_addr);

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
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;  // guarded by mu_
  std::vector<std::string> dev_origins_;
};

// Wraps `next` in the cross-origin policy: a foreign Host or Origin is
// answered 403 with the "gateway: request denied" error body, OPTIONS is
// answered 204 without reaching `next`, and every answer carries the
// Access-Control headers.
HttpHandler WithCORS(const OriginPolicy& policy, HttpHandler next);

}  // namespace wendrel::gateway
