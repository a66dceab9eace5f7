// Dispatching plug-in panel requests by the plug-in id in their path.
#include "pkg/pluginhost/router.h"

#include <mutex>
#include <utility>

namespace quillnest::pluginhost {

namespace gw = wendrel::gateway;

void Router::Register(std::string id, gw::HttpHandler handler) {
  auto shared = std::make_shared<const gw::HttpHandler>(std::move(handler));
  std::unique_lock lk(mu_);
  handlers_[std::move(id)] = std::move(shared);
}

bool Router::Unregister(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return false;
  handlers_.erase(it);
  return true;
}

Router::HandlerPtr Router::Handler(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = handlers_.find(id);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::string> Router::IDs() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, handler] : handlers_) out.push_back(id);
  return out;
}

namespace {

// The part of `path` after "/plugin/{id}", when it begins so.
bool StripPluginPrefix(std::string& path, std::string_view id) {
  const std::size_t n = kRoutePlugin.size() + id.size();
  if (path.size() < n || path.compare(0, kRoutePlugin.size(), kRoutePlugin) != 0 ||
      path.compare(kRoutePlugin.size(), id.size(), id) != 0 || (path.size() > n && path[n] != '/')) {
    return false;
  }
  path.erase(0, n);
  return true;
}

}  // namespace

void Router::Serve(gw::HttpRequest& request, gw::Responder respond) const {
  if (own_origins_.load()) {
    gw::HttpResponse out;
    out.status = 404;
    out.headers.Set("Content-Type", "text/plain; charset=utf-8");
    out.body = "404 page not found\n";
    return respond(std::move(out));
  }
  ServeOwn(request, std::move(respond));
}

void Router::ServeOwn(gw::HttpRequest& request, gw::Responder respond) const {
  std::string_view rest = request.path;
  HandlerPtr handler;
  std::string id;
  if (rest.starts_with(kRoutePlugin)) {
    rest.remove_prefix(kRoutePlugin.size());
    // "{id}/..." or just "{id}".
    id = std::string(rest.substr(0, rest.find('/')));
    if (!id.empty()) handler = Handler(id);
  }
  if (!handler) {
    gw::HttpResponse out;
    out.status = 404;
    out.headers.Set("Content-Type", "text/plain; charset=utf-8");
    out.body = "404 page not found\n";
    return respond(std::move(out));
  }
  // The handler is the plug-in's own root: it sees paths below its id.
  StripPluginPrefix(request.path, id);
  if (!StripPluginPrefix(request.raw_path, id)) request.raw_path.clear();
  // Called without the lock: a handler may take its time or set routes.
  (*handler)(request, std::move(respond));
}

gw::HttpHandler Router::RouteHandler() const {
  return [this](gw::HttpRequest& request, gw::Responder respond) { Serve(request, std::move(respond)); };
}

}  // namespace quillnest::pluginhost
