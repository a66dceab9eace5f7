// Loopback listeners that each serve one plug-in's panels.
#include "pkg/pluginhost/panel_origin.h"

#include "wendrel/gateway/http_listener.h"

namespace quillnest::pluginhost {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;

namespace {

gw::HttpResponse Refused(int status, std::string_view text) {
  gw::HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

// True when `path` is "/plugin/<id>" or lies below it.
bool UnderPlugin(std::string_view path, std::string_view id) {
  if (!path.starts_with(kRoutePlugin)) return false;
  path.remove_prefix(kRoutePlugin.size());
  if (!path.starts_with(id)) return false;
  path.remove_prefix(id.size());
  return path.empty() || path.front() == '/';
}

}  // namespace

PanelOrigins::~PanelOrigins() {
  std::map<std::string, Listener, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(listeners_);
  }
  for (auto& [id, l] : all) l.server->Close();
}

zb::Result<std::string> PanelOrigins::Ensure(const std::string& plugin_id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = listeners_.find(plugin_id); it != listeners_.end()) return it->second.origin;
  }
  auto authority = std::make_shared<std::string>();
  std::weak_ptr<Router> weak = router_;
  auto handler = [weak, plugin_id, authority](gw::HttpRequest& req, gw::Responder respond) {
    // A name that resolves here by a rebinding trick is not this origin.
    if (req.headers.Get("Host") != *authority) return respond(Refused(403, "request denied"));
    if (req.websocket_upgrade || !UnderPlugin(req.path, plugin_id)) {
      return respond(Refused(404, "404 page not found"));
    }
    auto router = weak.lock();
    if (!router) return respond(Refused(404, "404 page not found"));
    router->ServeOwn(req, std::move(respond));
  };
  auto server = gw::HttpServer::Make(std::move(handler));
  zb::Result<std::string> bound = server->Listen("127.0.0.1:0");
  if (!bound) {
    return zb::Fail(zb::Wrapf(bound.error(), "pluginhost: panel listener for {}: {}", plugin_id, bound.error().Text()));
  }
  *authority = *bound;
  const std::string origin = "http://" + *bound;
  {
    std::lock_guard lk(mu_);
    auto [it, fresh] = listeners_.try_emplace(plugin_id, Listener{server, origin});
    if (!fresh) {
      // Another caller started one first: keep that one.
      const std::string kept = it->second.origin;
      server->Close();
      return kept;
    }
  }
  server->Serve();
  return origin;
}

std::string PanelOrigins::Origin(std::string_view plugin_id) const {
  std::lock_guard lk(mu_);
  auto it = listeners_.find(plugin_id);
  return it == listeners_.end() ? std::string() : it->second.origin;
}

void PanelOrigins::Close(std::string_view plugin_id) {
  std::shared_ptr<gw::HttpServer> server;
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(plugin_id);
    if (it == listeners_.end()) return;
    server = std::move(it->second.server);
    listeners_.erase(it);
  }
  server->Close();
}

}  // namespace quillnest::pluginhost
