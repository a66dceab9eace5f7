// The gateway's route for plug-in panels: every path under "/plugin/{id}/"
// goes to the panel handler of plug-in {id} (a proxy to the plug-in's own
// backend, or the assets it pushed). The runtime creates the router empty,
// mounts it at "/plugin/" and offers it to the actors as the resource
// "quillnest.pluginhost.router"; the plug-in host sets and removes the
// handlers as plug-ins come and go.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/gateway/http.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kRoutePlugin = "/plugin/";
inline constexpr std::string_view kResourceRouter = "quillnest.pluginhost.router";

// Thread-safe: handlers may be set and removed while requests are served;
// a handler runs outside the lock.
class Router {
 public:
  using HandlerPtr = std::shared_ptr<const wendrel::gateway::HttpHandler>;
  // Serves plug-in `id` with `handler`, replacing an earlier one. The
  // handler sees the request's path (and raw path) without "/plugin/{id}":
  // "/plugin/{id}/x/y" reaches it as "/x/y", "/plugin/{id}" as "".
  void Register(std::string id, wendrel::gateway::HttpHandler handler);
  // Stops serving `id`; false when it was not served.
  bool Unregister(std::string_view id);
  // The handler serving `id`, or null.
  HandlerPtr Handler(std::string_view id) const;
  // The ids served, in order.
  std::vector<std::string> IDs() const;

  // The handler of the request's plug-in; 404 "404 page not found" for a
  // path that names no served plug-in, and for every path once panels are
  // kept to their own origins (the gateway's page origin then serves none).
  void Serve(wendrel::gateway::HttpRequest& request, wendrel::gateway::Responder respond) const;
  // As Serve, for the listener at the plug-in's own origin.
  void ServeOwn(wendrel::gateway::HttpRequest& request, wendrel::gateway::Responder respond) const;
  // From now on Serve answers nothing: panels live at their own origins.
  void KeepPanelsToOwnOrigins() { own_origins_.store(true); }
  // Serve as a route handler; the router must outlive it.
  wendrel::gateway::HttpHandler RouteHandler() const;

 private:
  std::atomic<bool> own_origins_{false};
  mutable std::shared_mutex mu_;
  // Each handler is shared so that a request keeps it while it is replaced.
  std::map<std::string, HandlerPtr, std::less<>> handlers_;  // guarded by mu_
};

}  // namespace quillnest::pluginhost
