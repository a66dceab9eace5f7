// The gateway interceptor in front of signing in: it slows password guessing
// down per client address, logs every failed sign-in with the client's
// address (never the password), and tells the HTTP call route which of the
// accounts service's errors are the client's credentials at fault (401),
// a disabled account (403) or a sign-in tried too soon after failures (429),
// rather than a fault of the server (500). Every other call passes straight
// to the inner interceptor.
//
// Per address: after the n-th failed "user.auth_login" in a row from an
// address, the address waits delay * 2^(n-1) (auth::SignInThrottle) before
// its next attempt is let through; and at most kMaxSignInsInFlight attempts
// of one address are under way at once, so that a burst sent in parallel
// cannot run ahead of the failures it causes. The accounts service keeps the
// same wait per account name.
//
// Thread-safe: the throttle has its own lock; mu_ guards the in-flight
// counts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/auth/sign_in_throttle.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/gateway/server.h"

namespace quillnest::gateway {

inline constexpr std::string_view kCallAuthLogin = "user.auth_login";
inline constexpr int kMaxSignInsInFlight = 4;

class SignInGuard final : public wendrel::gateway::GatewayInterceptor {
 public:
  // `inner` (required) handles every call after the guard; `clock` must
  // outlive the guard; `log` receives its lines (empty: standard error).
  SignInGuard(wendrel::gateway::InterceptorPtr inner, auth::SignInThrottle::Options throttle,
              wendrel::concurrency::Clock& clock, wendrel::actor::LogHook log = {});

  zarvo::base::Status Before(const wendrel::concurrency::ContextPtr& ctx,
                             const wendrel::gateway::GatewayRequest& request) override;
  // Counts the outcome against the address; logs a failure in After.
  void Answering(const wendrel::gateway::GatewayRequest& request,
                 const wendrel::gateway::GatewayResponse& response) override;
  void After(const wendrel::concurrency::ContextPtr& ctx, const wendrel::gateway::GatewayRequest& request,
             const wendrel::gateway::GatewayResponse& response) override;
  int HTTPStatus(const wendrel::gateway::GatewayRequest& request, const zarvo::base::Error& err) const override;

 private:
  void Log(std::string_view message, wendrel::actor::LogFields fields) const;

  const wendrel::gateway::InterceptorPtr inner_;
  auth::SignInThrottle throttle_;
  wendrel::concurrency::Clock& clock_;
  const wendrel::actor::LogHook log_;
  std::mutex mu_;
  std::map<std::string, int, std::less<>> in_flight_;  // by address; guarded by mu_
};

}  // namespace quillnest::gateway
