/*
 * Reacts to answered gateway calls: Before lets everything through, and After filters by call id
 * and outcome, takes the host that SetHost stored and runs the reload on the spot. A missing host
 * or a failed reload ends in a log line, since After has no way to return an error.
 */
#include "pkg/gateway/policy_interceptor.h"

#include <cstdio>

#include <fmt/format.h>

namespace quillnest::gateway {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace wa = wendrel::actor;

namespace {

constexpr auto kReloadTimeout = std::chrono::seconds(30);

}  // namespace

PolicyReloadInterceptor::PolicyReloadInterceptor(wa::LogHook log) : log_(std::move(log)) {}

void PolicyReloadInterceptor::SetHost(std::shared_ptr<policy::StoreHost> host) {
  std::lock_guard lk(mu_);
  host_ = std::move(host);
}

zb::Status PolicyReloadInterceptor::Before(const wc::ContextPtr&, const wendrel::gateway::GatewayRequest&) {
  return {};
}

void PolicyReloadInterceptor::After(const wc::ContextPtr&, const wendrel::gateway::GatewayRequest& request,
                                    const wendrel::gateway::GatewayResponse& response) {
  if (request.call_id != kCallPermissionUpdate) return;
  // Without a hook the line goes to standard error as level and message only; the fields are
  // dropped there.
  auto log = [&](std::string_view level, std::string_view message, wa::LogFields fields = {}) {
    if (log_) {
      log_(level, message, "", fields);
    } else {
      std::fprintf(stderr, "%s\n", fmt::format("{} {}", level, message).c_str());
    }
  };
  if (response.error) {
    log(wa::kLevelDebug, "policy interceptor: permission_update failed; skipping reload",
        {{"error", response.error->Text()}});
    return;
  }
  // The host is copied out and the lock released before the reload, which may take up to 30 s:
  // SetHost is not held up meanwhile, and the copy keeps the old host alive if it is replaced.
  std::shared_ptr<policy::StoreHost> host;
  {
    std::lock_guard lk(mu_);
    host = host_;
  }
  if (!host) {
    log(wa::kLevelWarn, "policy interceptor: policy host not set; skipping reload");
    return;
  }
  // The client may have gone already; the reload must still happen.
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), kReloadTimeout);
  zb::Status st = policy::ReloadPolicyStoreFromUser(ctx, *host, log_);
  cancel();
  if (!st) {
    log(wa::kLevelWarn, "policy interceptor: failed to reload permission matrix after update",
        {{"error", st.error().Text()}});
    return;
  }
  log(wa::kLevelInfo, "policy interceptor: permission matrix reloaded after update");
}

}  // namespace quillnest::gateway
