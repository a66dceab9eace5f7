// The gateway interceptor that reloads the policy store after every
// successful "user.permission_update" a client sends, so that a change of
// the permission matrix made through the gateway is in force by the time
// the client sees its answer's effects.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/policy/bridge.h"
#include "wendrel/actor/logger.h"
#include "wendrel/gateway/server.h"

namespace quillnest::gateway {

inline constexpr std::string_view kCallPermissionUpdate = "user.permission_update";

// Thread-safe: SetHost may race with After; mu_ guards host_.
class PolicyReloadInterceptor final : public wendrel::gateway::GatewayInterceptor {
 public:
  // `log` receives the interceptor's lines; empty: standard error.
  explicit PolicyReloadInterceptor(wendrel::actor::LogHook log = {});

  void SetHost(std::shared_ptr<policy::StoreHost> host);

  // Never refuses a call.
  zarvo::base::Status Before(const wendrel::concurrency::ContextPtr& ctx,
                             const wendrel::gateway::GatewayRequest& request) override;
  // After a successful "user.permission_update": reloads the store, on this
  // task, within 30 s, whether or not the client's context has ended.
  void After(const wendrel::concurrency::ContextPtr& ctx, const wendrel::gateway::GatewayRequest& request,
             const wendrel::gateway::GatewayResponse& response) override;

 private:
  const wendrel::actor::LogHook log_;
  std::mutex mu_;
  std::shared_ptr<policy::StoreHost> host_;  // guarded by mu_
};

}  // namespace quillnest::gateway
