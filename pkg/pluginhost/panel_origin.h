// Each plug-in's panels at an origin of their own. A panel is served only
// by a loopback listener that belongs to its plug-in alone
// ("http://127.0.0.1:<port>"), which answers nothing but that plug-in's
// "/plugin/<id>/" paths: no API, no WebSocket, no other plug-in's panel or
// backend. So a panel's script can reach neither the user's session at the
// page's origin nor another plug-in's proxy; the browser keeps them apart.
//
// A plug-in whose backend holds an instance secret is served only to a
// panel that holds a view session's cookie for it ("zarvo_session": the
// session id, ".", and the hexadecimal HMAC-SHA-256 of it under the
// secret): the panel's frame first loads the session path with that cookie
// value ("/plugin/<id>/__session?token=..."), which sets it, HTTP-only and
// same-site, for the plug-in's paths and sends the frame on to its panel.
// Every other request without a valid cookie is refused 401, so neither a
// page of another site nor another program on this machine reaches the
// backend through the origin. Without a secret nothing is checked.
//
// `mu_` guards the listener table; listeners are started and closed
// outside it. Each listener's secret sits behind its own mutex, which its
// handler takes for the length of a copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/pluginhost/router.h"
#include "zarvo/base/error.h"

namespace wendrel::gateway {
class HttpServer;
}

namespace quillnest::pluginhost {

inline constexpr std::string_view kSessionCookie = "zarvo_session";
// Below "/plugin/<id>": where a panel's frame receives its session cookie.
inline constexpr std::string_view kSessionPath = "/__session";

// True when `cookie` is a subject, ".", and the 64 lowercase hexadecimal
// digits of the HMAC-SHA-256 of the subject under the key that
// `secret_hex` (hexadecimal) spells. An empty or undecodable secret
// accepts nothing.
bool ValidSessionCookie(std::string_view secret_hex, std::string_view cookie);

class PanelOrigins {
 public:
  // Serves the router's handlers; the router must outlive this.
  explicit PanelOrigins(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  ~PanelOrigins();

  // The plug-in's panel origin, starting its listener when it has none,
  // and the instance secret its panels' session cookies are checked
  // against from now on (empty: none is checked).
  zarvo::base::Result<std::string> Ensure(const std::string& plugin_id, std::string session_secret = {});
  // The origin, or "" when the plug-in has no listener.
  std::string Origin(std::string_view plugin_id) const;
  // Stops the plug-in's listener.
  void Close(std::string_view plugin_id);

 private:
  // The secret a listener checks cookies against.
  struct Gate {
    std::mutex mu;
    std::string secret;  // guarded by mu
  };
  struct Listener {
    std::shared_ptr<wendrel::gateway::HttpServer> server;
    std::string origin;
    std::shared_ptr<Gate> gate;
  };
  std::shared_ptr<Router> router_;
  mutable std::mutex mu_;
  std::map<std::string, Listener, std::less<>> listeners_;  // guarded by mu_
};

}  // namespace quillnest::pluginhost
