// How much of the gateway outside clients may hold at once. Nothing a client
// does may grow without a bound or keep a thread while it waits: every kind
// of work it can start has a limit here, and a clear refusal past it.
//
// The program fills these from its settings file; a zero count keeps its
// default.
#pragma once

#include <chrono>
#include <cstddef>

namespace wendrel::gateway {

inline constexpr std::size_t kDefaultMaxCallsInFlight = 256;
inline constexpr std::size_t kDefaultMaxSubscriptionsPerSession = 256;
inline constexpr std::size_t kDefaultMaxSessions = 512;
inline constexpr std::size_t kDefaultMaxSessionsPerAccount = 64;
inline constexpr std::size_t kDefaultMaxAnonymousSessions = 64;
inline constexpr std::size_t kDefaultAnonymousBodyBytes = 64 * 1024;
inline constexpr std::size_t kDefaultMaxLargeBodies = 4;
inline constexpr std::chrono::seconds kDefaultHealthCapGrace{10};
// What a refusal for want of room asks the client to wait, in seconds.
inline constexpr int kRetryAfterSeconds = 1;

struct GatewayLimits {
  // "/api/" requests admitted and not yet answered; past it "503 Service
  // Unavailable" with Retry-After.
  std::size_t max_calls_in_flight = kDefaultMaxCallsInFlight;
  // Subscriptions (event subscriptions, projection watches, any streaming
  // call) one WebSocket session holds at once.
  std::size_t max_subscriptions_per_session = kDefaultMaxSubscriptionsPerSession;
  // WebSocket sessions open at once: in total, per signed-in account, and
  // those that have not signed in (counted apart, and lower).
  std::size_t max_sessions = kDefaultMaxSessions;
  std::size_t max_sessions_per_account = kDefaultMaxSessionsPerAccount;
  std::size_t max_anonymous_sessions = kDefaultMaxAnonymousSessions;
  // The largest request body a caller without credentials may send.
  std::size_t anonymous_body_bytes = kDefaultAnonymousBodyBytes;
  // Requests with a body larger than anonymous_body_bytes being read or
  // handled at once.
  std::size_t max_large_bodies = kDefaultMaxLargeBodies;
  // How long the runner may stay at its thread cap before "/healthz" fails.
  std::chrono::nanoseconds health_cap_grace = kDefaultHealthCapGrace;

  // Each zero field replaced by its default.
  GatewayLimits Resolved() const {
    GatewayLimits r = *this;
    auto keep = [](std::size_t& v, std::size_t d) {
      if (v == 0) v = d;
    };
    keep(r.max_calls_in_flight, kDefaultMaxCallsInFlight);
    keep(r.max_subscriptions_per_session, kDefaultMaxSubscriptionsPerSession);
    keep(r.max_sessions, kDefaultMaxSessions);
    keep(r.max_sessions_per_account, kDefaultMaxSessionsPerAccount);
    keep(r.max_anonymous_sessions, kDefaultMaxAnonymousSessions);
    keep(r.anonymous_body_bytes, kDefaultAnonymousBodyBytes);
    keep(r.max_large_bodies, kDefaultMaxLargeBodies);
    if (r.health_cap_grace < std::chrono::nanoseconds::zero()) r.health_cap_grace = kDefaultHealthCapGrace;
    return r;
  }
};

}  // namespace wendrel::gateway
