// The transport's runtime over the application container.
#include "pkg/desktop/transport/app_runtime.h"

#include "wendrel/app/app.h"
#include "wendrel/gateway/container_gateway.h"
#include "wendrel/gateway/server.h"

namespace quillnest::desktop::transport {

AppRuntime::AppRuntime(std::shared_ptr<wendrel::app::App> app) : app_(std::move(app)) {}

void AppRuntime::Attach(std::shared_ptr<wendrel::app::App> app) {
  std::lock_guard lk(mu_);
  if (!app_) app_ = std::move(app);
}

std::shared_ptr<wendrel::app::App> AppRuntime::App() const {
  std::lock_guard lk(mu_);
  return app_;
}

std::shared_ptr<wendrel::gateway::Server> AppRuntime::GatewayServer() {
  std::shared_ptr<wendrel::app::App> app = App();
  // A session opened before the gateway listens would be served by a server
  // that is not yet set up (its routes and interceptor come with the run).
  if (!app || !app->GatewayReady().IsSet()) return nullptr;
  return wendrel::gateway::ServerOf(app->GatewayServer());
}

std::optional<wc::Signal> AppRuntime::GatewayReady() {
  std::shared_ptr<wendrel::app::App> app = App();
  if (!app) return std::nullopt;
  return app->GatewayReady();
}

wendrel::actor::RefPtr AppRuntime::LookupService(std::string_view name) {
  std::shared_ptr<wendrel::app::App> app = App();
  return app ? app->LookupService(name) : nullptr;
}

}  // namespace quillnest::desktop::transport
