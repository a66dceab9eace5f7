// The handlers behind Access, shared by its sources only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/access/access.h"
#include "pkg/actor/appmanager/access/sessions.h"
#include "pkg/actor/appmanager/access/time_limits.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/appmanager_pluginemit.h"
#include "pkg/domain/gen/appmanager_session.h"
#include "pkg/domain/gen/plugin.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/emitter.h"

namespace quillnest::appmanager::access {

// The denial codes the registry raises.
inline constexpr std::string_view kDeniedSessionRequired = "appbinding.denied.session_required";
inline constexpr std::string_view kDeniedSessionInvalid = "appbinding.denied.session_invalid";
inline constexpr std::string_view kDeniedSessionScope = "appbinding.denied.session_scope";
inline constexpr std::string_view kDeniedIdentityIncomplete = "appbinding.identity_incomplete";
inline constexpr std::string_view kDeniedRouteInvalid = "appbinding.denied.route_token_invalid";
inline constexpr std::string_view kDeniedRouteAudience = "appbinding.denied.route_token_audience";
inline constexpr std::string_view kDeniedRouteCallable = "appbinding.denied.route_token_callable";
inline constexpr std::string_view kDeniedRouteExpired = "appbinding.denied.route_token_expired";
inline constexpr std::string_view kDeniedAgentScope = "appbinding.denied.agent_scope";
inline constexpr std::string_view kDeniedPermission = "appbinding.denied.permission";
inline constexpr std::string_view kDeniedBindingMissing = "appbinding.denied.binding_missing";

inline constexpr int kMaxRouteDepth = 8;
inline constexpr std::int64_t kRouteTokenTTLSeconds = 300;

// Who a call acts for. A claimed agent or role counts only where the
// runtime attached no identity, and a claimed role never does.
struct Caller {
  std::string AgentID;
  std::string Role;
  std::string ProjectID;
  std::string WorkspaceID;
  bool runtime_identity = false;  // the runtime attached a caller identity
};
Caller ResolveCaller(const wendrel::actor::PureContextPtr& ctx, std::string agent_id, std::string role,
                     std::string project_id, std::string workspace_id);

// What an authorised invocation runs with: copies, taken under the mutex,
// of what its checks and its routing read of the app's manifest and record
// (not the whole of them: that copy was paid on every call).
struct Resolved {
  std::string runtime;          // the manifest's
  std::int64_t timeout_ms = 0;  // the callable's declared TimeoutMs
  Caller ci;
  wendrel::actor::RefPtr ref;
};

struct Access::Handlers : std::enable_shared_from_this<Access::Handlers> {
  Handlers(lifecycle::Registry& r, std::string key, EventPublisher p, AuditWalker a)
      : reg(r), sessions(std::move(key)), publish(std::move(p)), walk_audit(std::move(a)) {}
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  lifecycle::Registry& reg;
  SessionTable sessions;  // guarded by reg.Mu()
  // A runtime's answer can arrive after the actor has let go of these
  // handlers (its stop ends the caller's call without waiting for the
  // runtime), and the registry goes with the actor: such an answer is
  // passed on unaudited. Each audit of a later answer holds alive_mu
  // shared, so Close waits for one under way.
  std::shared_mutex alive_mu;
  bool closed = false;  // guarded by alive_mu
  void Close() {
    std::unique_lock lk(alive_mu);
    closed = true;
  }
  const EventPublisher publish;
  const AuditWalker walk_audit;
  // The dispatcher of every invocation (Forward set per call on a copy):
  // its audit hook writes a record while these handlers are open. Whoever
  // uses it keeps the handlers alive.
  const appbinding::Dispatcher audited{
      .Forward = nullptr,
      .Audit =
          [this](appbinding::AuditRecord&& rec) {
            std::shared_lock lk(alive_mu);
            if (!closed) reg.Audit(std::move(rec));
          },
  };
  // The time limits of the invocations answered later, one timer for all.
  const std::shared_ptr<TimeLimits> limits = TimeLimits::Make();

  // Sessions and route tokens.
  zarvo::base::Result<domain::AppSessionCreateResp> SessionCreate(const wendrel::actor::PureContextPtr& ctx,
                                                                  const domain::AppSessionCreateReq& req);
  zarvo::base::Result<domain::AppSessionResolveResp> SessionResolve(const domain::AppSessionResolveReq& req);
  zarvo::base::Status SessionRevoke(const domain::AppSessionRevokeReq& req);
  zarvo::base::Result<domain::AppRouteTokenResp> RouteToken(const wendrel::actor::PureContextPtr& ctx,
                                                            domain::AppRouteTokenReq req);

  // Invocations.
  zarvo::base::Result<Resolved> ResolveInvokeAuth(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::AppManagerInvokeReq& req);
  zarvo::base::Result<domain::AppManagerInvokeResp> Invoke(const wendrel::actor::PureContextPtr& ctx,
                                                           domain::AppManagerInvokeReq req);
  zarvo::base::Status InvokeStream(const wendrel::actor::PureContextPtr& ctx, const domain::AppManagerInvokeReq& req,
                                   const wendrel::actor::EmitterPtr& out);
  // Sends an authorised call to the app's runtime and returns at once:
  // `answer` is given the outcome (an AppManagerInvokeResp), after its
  // audit record, on the thread the runtime's answer arrives on (or this
  // one, when it cannot be sent). Moves the payload out of `req`.
  void InvokeLater(const wendrel::actor::PureContextPtr& ctx, const Resolved& r, domain::AppManagerInvokeReq& req,
                   appbinding::CallerInfo caller, wendrel::actor::AnswerFunc answer);

  // Events and the audit query.
  zarvo::base::Status CastOrEmit(const wendrel::actor::PureContextPtr& ctx, std::string_view label,
                                 const std::string& app_id, const std::string& event, zarvo::schema::Bytes payload,
                                 std::string agent_id, std::string role, std::string project_id,
                                 const std::string& token);
  zarvo::base::Result<domain::AppManagerPluginEmitResp> PluginEmit(const wendrel::actor::PureContextPtr& ctx,
                                                                   const domain::AppManagerPluginEmitReq& req);
  domain::AppManagerAuditResp AuditQuery(const domain::AppManagerAuditReq& req);

  // The runtime of the app's manifest, read under the mutex; empty for an
  // unknown app.
  std::string RuntimeOf(const std::string& app_id);
  void AuditDenied(const std::string& app_id, std::string callable, const Caller& ci, std::string reason,
                   const std::string& request_id = {}, const std::string& session_id = {}, std::int64_t call_seq = 0);
};

}  // namespace quillnest::appmanager::access
