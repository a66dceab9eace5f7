// The gateway's route table.
#include "wendrel/gateway/router.h"

#include <utility>

namespace wendrel::gateway {

bool Router::Handle(std::string pattern, HttpHandler handler) {
  return routes_.emplace(std::move(pattern), std::move(handler)).second;
}

const HttpHandler* Router::Find(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // Longest subtree pattern first: walk the path's "/"-ended prefixes from
  // the longest down.
  for (auto end = path.size(); end > 0;) {
    auto slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    auto prefix = path.substr(0, slash + 1);
    if (auto it = routes_.find(prefix); it != routes_.end()) return &it->second;
    end = slash;
  }
  return nullptr;
}

void Router::Serve(HttpRequest& request, Responder respond) const {
  if (const HttpHandler* h = Find(request.path)) {
    (*h)(request, std::move(respond));
    return;
  }
  respond(ErrorResponse(404, "not found"));
}

}  // namespace wendrel::gateway
