// Throttling, logging and answering failed sign-ins at the gateway.
#include "pkg/gateway/sign_in_guard.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/user/user.h"
#include "zarvo/transport/json.h"

namespace quillnest::gateway {

namespace gw = wendrel::gateway;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

namespace {

// The address without its port: one client may open many ports.
std::string HostOf(std::string_view remote) {
  // A bracketed IPv6 address keeps its brackets: "[::1]:5000" gives "[::1]". Without a closing
  // bracket the whole text is kept.
  if (remote.starts_with('[')) {
    const std::size_t end = remote.find(']');
    return std::string(remote.substr(0, end == std::string_view::npos ? remote.size() : end + 1));
  }
  const std::size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) return std::string(remote.substr(0, colon));
  return std::string(remote);
}

// The username a sign-in names, when its payload can be read here (a JSON
// body; a binary one is the accounts service's to read).
std::string UsernameOf(const zarvo::schema::Any& payload) {
  const auto* map = payload.Get<zarvo::transport::AnyMap>();
  if (map == nullptr) return {};
  for (const auto& [key, value] : *map) {
    // A cheap filter before the lowercasing, as "username" has 8 letters. Case does not matter, so
    // "UserName" is found too.
    if (key.size() != 8) continue;
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "username") continue;
    // Capped at 64 bytes: the client chooses this text, and it ends up in a log line.
    if (const std::string* name = value.Get<std::string>()) return name->substr(0, 64);
  }
  return {};
}

// The text search catches an error that was rebuilt from its words alone, with the fixed error's
// text somewhere inside; Is can't be relied on to match that one.
bool Mentions(const zb::Error& err, const zb::Error& fixed) {
  return err.Is(fixed) || err.Text().find(fixed.Text()) != std::string::npos;
}

}  // namespace

// A null `inner` is replaced by gw::Nop(), so the methods below use inner_ without a check.
SignInGuard::SignInGuard(gw::InterceptorPtr inner, auth::SignInThrottle::Options throttle, wc::Clock& clock,
                         wa::LogHook log)
    : inner_(inner ? std::move(inner) : gw::Nop()), throttle_(throttle), clock_(clock), log_(std::move(log)) {}

void SignInGuard::Log(std::string_view message, wa::LogFields fields) const {
  if (log_) {
    log_(wa::kLevelWarn, message, "", fields);
    return;
  }
  std::string line = fmt::format("{} {}", wa::kLevelWarn, message);
  for (const auto& [k, v] : fields) {
    // Only string fields are printed here; a field of another type is left out.
    if (const std::string* text = v.Get<std::string>()) line += fmt::format(" {}={}", k, *text);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

zb::Status SignInGuard::Before(const wc::ContextPtr& ctx, const gw::GatewayRequest& request) {
  if (request.call_id != kCallAuthLogin) return inner_->Before(ctx, request);
  const std::string address = HostOf(request.remote);
  // The wait is checked before a slot is taken, so an attempt refused here leaves the in-flight
  // counts alone.
  if (const std::chrono::milliseconds wait = throttle_.Wait(address, clock_.Now());
      wait > std::chrono::milliseconds::zero()) {
    Log("gateway: sign-in refused, too many failures",
        {{"remote", address}, {"username", UsernameOf(request.payload)}});
    return zb::Fail(auth::SignInThrottle::Refusal(wait));
  }
  {
    std::lock_guard lk(mu_);
    // An address's first attempt creates its entry at 0. With four under way n is 4, and a fifth
    // is refused without being counted.
    int& n = in_flight_[address];
    if (n >= kMaxSignInsInFlight) {
      return zb::Fail(auth::SignInThrottle::Refusal(std::chrono::seconds(1)));
    }
    ++n;
  }
  // Called without the lock, so a slow inner interceptor does not hold up other sign-ins. If it
  // refuses, the slot taken above is given back here, and an entry that reaches 0 is erased so
  // that idle addresses don't pile up in the map.
  zb::Status inner = inner_->Before(ctx, request);
  if (!inner) {
    std::lock_guard lk(mu_);
    if (--in_flight_[address] <= 0) in_flight_.erase(address);
  }
  return inner;
}

// Before the answer goes out: the client may try again as soon as it has
// the answer, and that attempt must find this one's failure.
void SignInGuard::Answering(const gw::GatewayRequest& request, const gw::GatewayResponse& response) {
  if (request.call_id == kCallAuthLogin) {
    const std::string address = HostOf(request.remote);
    // An error other than wrong credentials, a disabled account for instance, neither ends nor
    // extends the address's run of failures.
    if (!response.error) {
      throttle_.Succeeded(address);
    } else if (Mentions(*response.error, user::kErrInvalidCredentials)) {
      throttle_.Failed(address, clock_.Now());
    }
  }
  inner_->Answering(request, response);
}

void SignInGuard::After(const wc::ContextPtr& ctx, const gw::GatewayRequest& request,
                        const gw::GatewayResponse& response) {
  if (request.call_id == kCallAuthLogin) {
    const std::string address = HostOf(request.remote);
    if (response.error && Mentions(*response.error, user::kErrInvalidCredentials)) {
      Log("gateway: sign-in failed", {{"remote", address}, {"username", UsernameOf(request.payload)}});
    }
    // Frees the slot that Before took, whatever the outcome. The count stays right only if After
    // runs once for each attempt that Before let through.
    std::lock_guard lk(mu_);
    if (--in_flight_[address] <= 0) in_flight_.erase(address);
  }
  inner_->After(ctx, request, response);
}

int SignInGuard::HTTPStatus(const gw::GatewayRequest& request, const zb::Error& err) const {
  if (Mentions(err, auth::kErrTooManySignIns)) return 429;
  for (const zb::Error* fixed : {&user::kErrInvalidCredentials, &user::kErrInvalidRefresh, &user::kErrRefreshExpired,
                                 &user::kErrNotAuthenticated}) {
    if (Mentions(err, *fixed)) return 401;
  }
  if (Mentions(err, user::kErrAccountDisabled)) return 403;
  return inner_->HTTPStatus(request, err);
}

}  // namespace quillnest::gateway
