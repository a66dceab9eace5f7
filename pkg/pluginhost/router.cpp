// Dispatching plug-in panel requests by the plug-in id in their path.
#include "pkg/pluginhost/router.h"

#include <mutex>
#include <utility>

namespace quillnest::pluginhost {

namespace gw = wendrel::gateway;

void Router::Set(std::string id, gw::HttpHandler handler) {
  auto shared = std::make_shared<const gw::HttpHandler>(std::move(handler));
  std::unique_lock lk(mu_);
  handlers_[std::move(id)] = std::move(shared);
}

bool Router::Remove(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return false;
  handlers_.erase(it);
  return true;
}

std::vector<std::string> Router::IDs() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, handler] : handlers_) out.push_back(id);
  return out;
}

void Router::Serve(gw::HttpRequest& request, gw::Responder respond) const {
  std::string_view rest = request.path;
  std::shared_ptr<const gw::HttpHandler> handler;
  if (rest.starts_with(kRoutePlugin)) {
    rest.remove_prefix(kRoutePlugin.size());
    // "{id}/..." or just "{id}".
    const std::string_view id = rest.substr(0, rest.find('/'));
    std::shared_lock lk(mu_);
    if (auto it = handlers_.find(id); !id.empty() && it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    gw::HttpResponse out;
    out.status = 404;
    out.headers.Set("Content-Type", "text/plain; charset=utf-8");
    out.body = "404 page not found\n";
    return respond(std::move(out));
  }
  // Called without the lock: a handler may take its time or set routes.
  (*handler)(request, std::move(respond));
}

gw::HttpHandler Router::Handler() const {
  return [this](gw::HttpRequest& request, gw::Responder respond) { Serve(request, std::move(respond)); };
}

}  // namespace quillnest::pluginhost
