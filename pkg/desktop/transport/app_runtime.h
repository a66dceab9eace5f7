// The transport's view of the running back end over the application
// container: its gateway server, once the gateway listens, and its services.
// The window may come up before the container exists; until Attach the
// transport finds no gateway and an open waits for one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/desktop/transport/raw_transport_manager.h"

namespace wendrel::app {
class App;
}

namespace quillnest::desktop::transport {

// Thread-safe: mu_ guards app_ only, and is never held while the container
// is asked anything.
class AppRuntime final : public TransportRuntime {
 public:
  AppRuntime() = default;
  explicit AppRuntime(std::shared_ptr<wendrel::app::App> app);

  // The container whose gateway the window's sessions are served by; once.
  void Attach(std::shared_ptr<wendrel::app::App> app);

  // Null until a container is attached and its gateway listens.
  std::shared_ptr<wendrel::gateway::Server> GatewayServer() override;
  // Nullopt until a container is attached.
  std::optional<wc::Signal> GatewayReady() override;
  wendrel::actor::RefPtr LookupService(std::string_view name) override;

 private:
  std::shared_ptr<wendrel::app::App> App() const;

  mutable std::mutex mu_;
  std::shared_ptr<wendrel::app::App> app_;  // guarded by mu_
};

}  // namespace quillnest::desktop::transport
