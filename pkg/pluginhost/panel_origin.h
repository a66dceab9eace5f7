// Each plug-in's panels at an origin of their own. A panel is served only
// by a loopback listener that belongs to its plug-in alone
// ("http://127.0.0.1:<port>"), which answers nothing but that plug-in's
// "/plugin/<id>/" paths: no API, no WebSocket, no other plug-in's panel or
// backend. So a panel's script can reach neither the user's session at the
// page's origin nor another plug-in's proxy; the browser keeps them apart.
//
// `mu_` guards the listener table; listeners are started and closed
// outside it.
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

class PanelOrigins {
 public:
  // Serves the router's handlers; the router must outlive this.
  explicit PanelOrigins(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  ~PanelOrigins();

  // The plug-in's panel origin, starting its listener when it has none.
  zarvo::base::Result<std::string> Ensure(const std::string& plugin_id);
  // The origin, or "" when the plug-in has no listener.
  std::string Origin(std::string_view plugin_id) const;
  // Stops the plug-in's listener.
  void Close(std::string_view plugin_id);

 private:
  struct Listener {
    std::shared_ptr<wendrel::gateway::HttpServer> server;
    std::string origin;
  };
  std::shared_ptr<Router> router_;
  mutable std::mutex mu_;
  std::map<std::string, Listener, std::less<>> listeners_;  // guarded by mu_
};

}  // namespace quillnest::pluginhost
