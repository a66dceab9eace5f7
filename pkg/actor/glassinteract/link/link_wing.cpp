// The link wing: the bootstrap, a session id and a short-lived glasses token for a holder
// of the bootstrap key or an administrator who signs in; the claim of the
// one session and its liveness check.
#include "pkg/actor/glassinteract/link/link_wing.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/core/call_support.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/actor/glassinteract/delivery/delivery_wing.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/user.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Status;

namespace {

constexpr std::chrono::seconds kTokenTTL{300};
constexpr std::chrono::seconds kAdminCheckTimeout{10};
constexpr std::string_view kUserService = "user";
constexpr std::string_view kCallAuthLogin = "user.auth_login";
constexpr std::string_view kAdminRole = "admin";

// Compares every byte of equally long texts, so the time taken does not
// tell how much of a guessed key was right.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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
  auto [deadline, release] = wc::WithTimeout(ctx->Lifecycle(), kAdminCheckTimeout, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, users, kCallAuthLogin, req).Await();
  release();
  if (!answer) return zb::Fail(zb::Wrapf(answer.error(), "auth failed: {}", answer.error().Text()));
  std::optional<domain::AuthLoginResp> login = AsLogin(*answer);
  if (!login) return zb::Fail(std::string("auth: unexpected response type"));
  for (const std::string& role : login->Account.Roles) {
    if (role == kAdminRole) return {};
  }
  return zb::Fail(std::string("admin role required"));
}

}  // namespace

wa::Handler LinkWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallBootstrap) {
    return [this](const wa::PureContextPtr& c, domain::GlassBootstrapReq req) { return HandleBootstrap(c, req); };
  }
  if (call_id == kCallSessionClaim) {
    return [this](const wa::ContextPtr& c, domain::GlassSessionClaimReq req) { return HandleClaim(c, req); };
  }
  if (call_id == kCallSessionGetState) {
    return [this](const wa::PureContextPtr&, domain::GlassGetStateReq) { return HandleGetState(); };
  }
  if (call_id == kCallCheckConnection) {
    return [this](const wa::PureContextPtr& c) -> zb::Status {
      HandleCheckConnection(c);
      return {};
    };
  }
  return {};
}

zb::Result<domain::GlassBootstrapResp> LinkWing::HandleBootstrap(const wa::PureContextPtr& ctx,
                                                                 const domain::GlassBootstrapReq& req) const {
  if (!req.Username.empty() || !req.Password.empty()) {
    if (zb::Status st = VerifyAdmin(ctx, req.Username, req.Password); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kCallBootstrap, st.error().Text()));
    }
  } else if (!core_.Key().empty()) {
    if (!SameKey(req.Key, core_.Key())) return zb::Fail(fmt::format("{}: invalid key", kCallBootstrap));
  } else {
    return zb::Fail(
        fmt::format("{}: no credentials provided and no bootstrap key configured (set {} or supply Username/Password)",
                    kCallBootstrap, kKeyEnv));
  }
  const std::string session_id = session::NewSessionID();
  const std::string device_id = req.DeviceID.empty() ? std::string("unknown") : req.DeviceID;
  zb::Result<auth::GlassTokenPair> token = core_.Jwt().IssueGlass(session_id, device_id, kTokenTTL);
  if (!token) return zb::Fail(zb::Wrapf(token.error(), "{}: issue token: {}", kCallBootstrap, token.error().Text()));
  domain::GlassBootstrapResp out;
  out.SessionID = session_id;
  out.DeviceID = device_id;
  out.Token = std::move(token->Token);
  out.ExpiresAt = session::FormatTime(token->ExpiresAt);
  out.Kind = "glass";
  out.Scope = "glass";
  return out;
}

// Events ------------------------------------------------------------------------------

void LinkWing::EmitLifecycle(const wa::PureContextPtr& ctx, std::string_view event_kind, std::string_view kind,
                             const session::SessionDurable& s, std::string_view reason, zb::Time at) {
  domain::GlassLifecycleEvent ev;
  ev.Kind = std::string(kind);
  ev.SessionID = s.SessionID;
  ev.DeviceID = s.DeviceID;
  ev.Generation = static_cast<std::int64_t>(s.Generation);
  ev.Reason = std::string(reason);
  ev.Timestamp = session::FormatTime(at);
  if (Status st = ctx->EmitEvent(event_kind, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit lifecycle event",
                         {"kind", std::string(event_kind), "err", st.error().Text()});
  }
}

// Session -------------------------------------------------------------------------------

void LinkWing::ScheduleCheck(const wa::PureContextPtr& ctx) {
  const std::optional<zb::Time> deadline = core_.sess_.NextDeadline();
  if (!deadline) return;
  std::chrono::nanoseconds delay = deadline->Sub(core_.Now());
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  if (Status st = ctx->After(delay, kCallCheckConnection, zs::Any()); !st) {
    ctx->Logger()->Error("glassinteract: schedule connection check failed", {"err", st.error().Text()});
  }
}

zb::Result<domain::GlassSessionClaimResp> LinkWing::HandleClaim(const wa::ContextPtr& ctx,
                                                                const domain::GlassSessionClaimReq& req) {
  const wendrel::id::Identity caller = ctx->Identity();
  if (Status st = session::AuthorizeCaller(caller.Role.Text(), caller.Subject, req.SessionID); !st) {
    return zb::Fail(Prefixed(kCallSessionClaim, st.error()));
  }
  const zb::Time now = core_.Now();
  session::ClaimResult r = core_.sess_.Claim(now, req.SessionID, req.DeviceID, req.Capabilities);
  if (!r.Rejected.empty()) return zb::Fail(fmt::format("{}: {}", kCallSessionClaim, r.Rejected));
  if (r.Replaced && r.Previous) {
    EmitLifecycle(ctx, kEventReplaced, "replaced", *r.Previous, "replaced by new session", now);
    delivery_.ClearInbox(ctx, "session replaced");
  }
  if (r.Fresh) EmitLifecycle(ctx, kEventOnline, "online", r.Current, "", now);
  if (r.Reconnected) EmitLifecycle(ctx, kEventReconnected, "reconnected", r.Current, "", now);
  if (core_.hud_.SetConnection(hud::kOnline)) core_.EmitHudUpdate(ctx);
  if (r.Fresh) {
    if (core_.DisplayMode() == kModeIdle) core_.SetDisplayFrame(kModeIdle, core_.BuildIdleFrame(now));
    const domain::GlassRenderFrame frame = core_.DisplayFrame();
    (void)core_.sess_.SetFrame(frame);
    r.Current.LastFrame = frame;
    r.Current.HasLastFrame = true;
  }
  core_.SaveLogged(ctx, "glassinteract: persist session state");
  ScheduleCheck(ctx);
  delivery_.ArmUpdater(ctx);
  delivery_.UpdaterPassInBackground(ctx);
  domain::GlassSessionClaimResp out;
  out.SessionID = r.Current.SessionID;
  out.DeviceID = r.Current.DeviceID;
  out.Generation = static_cast<std::int64_t>(r.Current.Generation);
  out.Online = true;
  out.Reconnected = r.Reconnected;
  out.Replaced = r.Replaced;
  out.LastFrame = r.Current.LastFrame;
  return out;
}

domain::GlassGetStateResp LinkWing::HandleGetState() const {
  auto [active, state] = core_.sess_.Snapshot();
  domain::GlassGetStateResp out;
  out.Active = active;
  out.Session = std::move(state);
  return out;
}

void LinkWing::HandleCheckConnection(const wa::PureContextPtr& ctx) {
  const zb::Time now = core_.Now();
  std::optional<session::SessionDurable> offline = core_.sess_.Check(now);
  if (!offline) {
    ScheduleCheck(ctx);
    return;
  }
  EmitLifecycle(ctx, kEventOffline, "offline", *offline, "reconnect grace elapsed", now);
  if (core_.hud_.SetConnection(hud::kOffline)) core_.EmitHudUpdate(ctx);
  delivery_.ClearInbox(ctx, "session offline");
  core_.SaveLogged(ctx, "glassinteract: persist session state");
}

}  // namespace quillnest::glassinteract
