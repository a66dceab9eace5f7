// The bootstrap: a session id and a short-lived glasses token for a holder
// of the bootstrap key or an administrator who signs in.
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/user.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Checks one of two credentials, then issues a new session id and a glasses token tied to it. A
// username or password sends the request to the accounts service, whose answer must list the admin
// role; otherwise the request's key is compared with the configured one. Both ways end in the same
// issuing steps, and a failure on either returns before a session id is made.
constexpr std::chrono::seconds kTokenTTL{300};
constexpr std::chrono::seconds kAdminCheckTimeout{10};
constexpr std::string_view kUserService = "user";
constexpr std::string_view kCallAuthLogin = "user.auth_login";
constexpr std::string_view kAdminRole = "admin";

// Compares every byte of equally long texts, so the time taken does not
// tell how much of a guessed key was right.
bool SameKey(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below, since the loop counts by the length of a.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A differing bit stays set once it is in diff. 'a' against 'c' is 0x61 ^ 0x63 = 0x02, and equal
  // bytes after it add 0, so the result is still nonzero at the end.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The answer may come as the typed record or as bytes of JSON. Other types, and JSON that does not
// parse, give nullopt.
std::optional<domain::AuthLoginResp> AsLogin(const zs::Any& v) {
  if (const auto* r = v.Get<domain::AuthLoginResp>()) return *r;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else {
    return std::nullopt;
  }
  domain::AuthLoginResp out;
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// Signs in through the accounts service and requires the role "admin";
// the tokens the sign-in returns are dropped.
zb::Status VerifyAdmin(const wa::PureContextPtr& ctx, std::string_view username, std::string_view password) {
  const wa::RefPtr users = ctx->LookupService(kUserService);
  if (!users) return zb::Fail(std::string("user service unavailable"));
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(std::string("planner unavailable"));
  domain::AuthLoginReq req;
  req.Username = std::string(username);
  req.Password = std::string(password);
  // The handler waits here for up to 10 s. The deadline hangs from the actor's lifecycle and is
  // released only after the wait is over.
  auto [deadline, release] = wc::WithTimeout(ctx->Lifecycle(), kAdminCheckTimeout, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, users, kCallAuthLogin, req).Await();
  release();
  if (!answer) return zb::Fail(zb::Wrapf(answer.error(), "auth failed: {}", answer.error().Text()));
  std::optional<domain::AuthLoginResp> login = AsLogin(*answer);
  if (!login) return zb::Fail(std::string("auth: unexpected response type"));
  // The match is exact, so "Admin" does not count, and an account with no roles falls through to
  // the failure.
  for (const std::string& role : login->Account.Roles) {
    if (role == kAdminRole) return {};
  }
  return zb::Fail(std::string("admin role required"));
}

}  // namespace

zb::Result<domain::GlassBootstrapResp> Actor::HandleBootstrap(const wa::PureContextPtr& ctx,
                                                             const domain::GlassBootstrapReq& req) const {
  // One filled field is enough to choose the sign-in. A request with a username and a key is
  // judged by the sign-in alone, and a failed sign-in does not fall back to the key.
  if (!req.Username.empty() || !req.Password.empty()) {
    if (zb::Status st = VerifyAdmin(ctx, req.Username, req.Password); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kCallBootstrap, st.error().Text()));
    }
  } else if (!key_.empty()) {
    if (!SameKey(req.Key, key_)) return zb::Fail(fmt::format("{}: invalid key", kCallBootstrap));
  } else {
    return zb::Fail(fmt::format(
        "{}: no credentials provided and no bootstrap key configured (set {} or supply Username/Password)",
        kCallBootstrap, kKeyEnv));
  }
  const std::string session_id = session::NewSessionID();
  // The device id is the caller's own word; an empty one becomes "unknown" in both the token and
  // the response.
  const std::string device_id = req.DeviceID.empty() ? std::string("unknown") : req.DeviceID;
  zb::Result<auth::GlassTokenPair> token = jwt_->IssueGlass(session_id, device_id, kTokenTTL);
  if (!token) return zb::Fail(zb::Wrapf(token.error(), "{}: issue token: {}", kCallBootstrap, token.error().Text()));
  domain::GlassBootstrapResp out;
  out.SessionID = session_id;
  out.DeviceID = device_id;
  out.Token = std::move(token->Token);
  // Moving Token out leaves ExpiresAt, a separate member, still readable here.
  out.ExpiresAt = session::FormatTime(token->ExpiresAt);
  out.Kind = "glass";
  out.Scope = "glass";
  return out;
}

}  // namespace quillnest::glassinteract
