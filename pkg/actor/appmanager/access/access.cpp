// The access calls' registration, view sessions, route tokens, app events
// and the audit query.
#include "pkg/actor/appmanager/access/access.h"

#include <algorithm>

#include "pkg/actor/appmanager/access/handlers.h"
#include "pkg/actor/appmanager/lifecycle/backend.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::access {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Quote;

namespace {

constexpr std::string_view kCallSessionCreate = "appmanager.session_create";
constexpr std::string_view kCallSessionResolve = "appmanager.session_resolve";
constexpr std::string_view kCallSessionRevoke = "appmanager.session_revoke";
constexpr std::string_view kCallRouteToken = "appmanager.route_token";
constexpr std::string_view kCallInvoke = "appmanager.invoke";
constexpr std::string_view kCallInvokeStream = "appmanager.invoke_stream";
constexpr std::string_view kCallAudit = "appmanager.audit";
constexpr std::string_view kCallCast = "appmanager.cast";
constexpr std::string_view kCallEmit = "appmanager.emit";
constexpr std::string_view kCallPluginEmit = "appmanager.plugin_emit";

constexpr std::string_view kDescInvoke =
    "Invoke a callable exposed by a registered app: routes Id + Callable + Payload (raw JSON) through the app's own "
    "runtime (zarvo child or native plugin process) and returns the app's response.";

constexpr std::string_view kReasonRouteTokenIssued = "route token issued";
constexpr std::string_view kReasonEventNotDeclared = "event not declared";

constexpr int kAuditDefaultLimit = 100;
constexpr int kAuditMaxLimit = 999;

// Whole seconds, the unit in which sessions and route tokens are given their expiry.
std::int64_t NowUnix() { return zb::Time::Now().UnixSeconds(); }

// Ids are compared exactly, so a difference in case or a stray space makes an event undeclared.
bool DeclaresEvent(const domain::AppManifest& m, std::string_view event) {
  return std::any_of(m.Events.begin(), m.Events.end(),
                     [&](const domain::AppEventDescriptor& e) { return e.ID == event; });
}

std::string TrimmedCopy(std::string_view s) { return std::string(zb::TrimSpace(s)); }

// Whole seconds with the record's own offset ("Z" for UTC); the zero time
// of year 1 for a record without a stamp.
std::string AuditTime(const zb::Time& t) { return t.FormatRFC3339(); }

}  // namespace

// Settles who a call speaks for. When the context carries an identity, its subject and role take
// the place of the claimed ones and runtime_identity is set. Without one, the flag stays false,
// and CastOrEmit reads it to discard a claimed agent as well.
Caller ResolveCaller(const wa::PureContextPtr& ctx, std::string agent_id, std::string role, std::string project_id,
                     std::string workspace_id) {
  Caller out{std::move(agent_id), std::move(role), std::move(project_id), std::move(workspace_id), false};
  // A missing context gives a zero identity and so takes the same path as a caller without one.
  const wendrel::id::Identity id = ctx ? ctx->Identity() : wendrel::id::Identity{};
  if (ctx && !id.IsZero()) {
    if (!id.Subject.empty()) out.AgentID = id.Subject;
    if (!id.Role.Empty()) out.Role = id.Role.Text();
    out.WorkspaceID.clear();
    out.runtime_identity = true;
    return out;
  }
  // A role a caller merely claims grants nothing.
  out.Role.clear();
  return out;
}

// Returns a copy made under the lock, or an empty text for an unknown app. It takes reg.Mu()
// itself, so it is called where that lock is not held.
std::string Access::Handlers::RuntimeOf(const std::string& app_id) {
  std::lock_guard lk(reg.Mu());
  lifecycle::Tables t = reg.TablesLocked();
  auto it = t.apps.find(app_id);
  return it == t.apps.end() ? std::string() : it->second.Runtime;
}

// Writes one refused call to the audit log under the caller as resolved so far. The runtime is
// looked up here, which takes reg.Mu(): callers release the lock first, as CastOrEmit does by
// ending its block before it reports the denial.
void Access::Handlers::AuditDenied(const std::string& app_id, std::string callable, const Caller& ci,
                                   std::string reason, const std::string& request_id, const std::string& session_id,
                                   std::int64_t call_seq) {
  appbinding::AuditRecord r;
  r.RequestID = request_id;
  r.AppID = app_id;
  r.Runtime = RuntimeOf(app_id);
  r.AgentID = ci.AgentID;
  r.Role = ci.Role;
  r.ProjectID = ci.ProjectID;
  r.Callable = std::move(callable);
  r.Allowed = false;
  r.Reason = std::move(reason);
  r.SessionID = session_id;
  r.CallSeq = call_seq;
  reg.Audit(std::move(r));
}

// Sessions --------------------------------------------------------------------

zb::Result<domain::AppSessionCreateResp> Access::Handlers::SessionCreate(const wa::PureContextPtr& ctx,
                                                                         const domain::AppSessionCreateReq& req) {
  // Only a caller the runtime vouches for may open a session: the session
  // then speaks for that caller in every call that presents it.
  const wendrel::id::Identity id = ctx->Identity();
  // Held to the end, so the manifest, the generation and the new session belong to the same state
  // of the app. The same lock guards the session store in SessionResolve, SessionRevoke and
  // DropSessionsLocked.
  std::lock_guard lk(reg.Mu());
  lifecycle::Tables t = reg.TablesLocked();
  auto m = t.apps.find(req.AppID);
  if (m == t.apps.end()) return zb::Fail(zb::Errorf("appmanager: app {} not found", Quote(req.AppID)));
  // The id alone is not enough: an entrypoint of some other kind with the requested id does not
  // count as a view.
  const bool has_view = std::any_of(
      m->second.Entrypoints.begin(), m->second.Entrypoints.end(),
      [&](const domain::AppEntrypoint& e) { return e.ID == req.ViewID && (e.Kind == "view" || e.Kind == "panel"); });
  if (!has_view) {
    return zb::Fail(zb::Errorf("appmanager: view {} not found for app {}", Quote(req.ViewID), Quote(req.AppID)));
  }
  // Three conditions must hold: an identity is present, it names a subject, and the policy accepts
  // its role. The session is then opened for that subject, not for a name given in the request.
  if (id.IsZero() || id.Subject.empty() || !policy::RequireAgentOrHuman(id.Role.Text())) {
    return zb::Fail(appbinding::Deny(
        std::string(kDeniedAgentScope),
        fmt::format("caller {} is not authorized to create session for app {}", Quote(id.Subject), Quote(req.AppID))));
  }
  // An app may have a manifest but no record. Its session then gets generation 0 and, as the
  // secret stays empty, no backend address or cookie.
  std::int64_t generation = 0;
  std::string secret, backend_url;
  if (auto r = t.records.find(req.AppID); r != t.records.end()) {
    generation = r->second.Generation;
    secret = r->second.SessionSecret;
    backend_url = r->second.BackendUrl;
  }
  // The generation is stored in the session. SessionResolve later passes the current records along
  // with the token, so the two can be compared there.
  zb::Result<std::pair<Session, std::string>> made =
      sessions.Create(req.AppID, req.ViewID, id.Subject, req.Origin, generation, NowUnix());
  if (!made) return zb::Fail(made.error());
  const Session& s = made->first;
  domain::AppSessionCreateResp out;
  out.SessionID = s.ID;
  out.AppID = s.AppID;
  out.ViewID = s.ViewID;
  out.AgentID = s.AgentID;
  out.ProjectID = s.ProjectID;
  out.Origin = s.Origin;
  out.ExpiresAt = s.ExpiresAt;
  out.Nonce = s.Nonce;
  out.Generation = s.Generation;
  // s refers to the first half of the pair, so moving the token out of the second half leaves it
  // intact.
  out.Token = std::move(made->second);
  // The backend address and the cookie go out together, and only for an app with a session secret.
  // The cookie is made from that secret and the session's id.
  if (!secret.empty()) {
    out.BackendURL = backend_url;
    out.CookieToken = lifecycle::MintSessionCookie(secret, s.ID);
  }
  return out;
}

// Turns a token back into the session it stands for, judged against the current records and time.
// The answer repeats the session's fields but not the token, the backend address or the cookie.
zb::Result<domain::AppSessionResolveResp> Access::Handlers::SessionResolve(const domain::AppSessionResolveReq& req) {
  std::lock_guard lk(reg.Mu());
  zb::Result<Session> s = sessions.Resolve(req.Token, reg.TablesLocked().records, NowUnix());
  if (!s) return zb::Fail(s.error());
  return domain::AppSessionResolveResp{.SessionID = s->ID,
                                       .AppID = s->AppID,
                                       .ViewID = s->ViewID,
                                       .AgentID = s->AgentID,
                                       .ProjectID = s->ProjectID,
                                       .Origin = s->Origin,
                                       .ExpiresAt = s->ExpiresAt,
                                       .Nonce = s->Nonce,
                                       .Generation = s->Generation};
}

// Revokes under the registry lock, so a revocation can't run in the middle of a resolve that holds
// the same lock.
zb::Status Access::Handlers::SessionRevoke(const domain::AppSessionRevokeReq& req) {
  std::lock_guard lk(reg.Mu());
  return sessions.Revoke(req.Token);
}

// Route tokens ------------------------------------------------------------------

zb::Result<domain::AppRouteTokenResp> Access::Handlers::RouteToken(const wa::PureContextPtr& ctx,
                                                                   domain::AppRouteTokenReq req) {
  // The trimmed texts are used from here on, in the lookups, the token and the audit record, so "
  // billing " and "billing" ask for the same thing. A text of spaces alone counts as missing.
  const std::string source = TrimmedCopy(req.SourceAppID);
  const std::string target = TrimmedCopy(req.TargetAppID);
  const std::string callable = TrimmedCopy(req.Callable);
  if (source.empty() || target.empty() || callable.empty()) {
    return zb::Fail("appmanager: source app, target app, and callable are required");
  }
  // Everything needed later is copied into these locals under the lock. The service lookup, the
  // issuing of the token and the audit then run without it.
  std::string source_runtime, source_child, cleanup_state;
  bool depends = false;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    auto src = t.apps.find(source);
    if (src == t.apps.end()) return zb::Fail(zb::Errorf("appmanager: source app {} not found", Quote(source)));
    auto dst = t.apps.find(target);
    if (dst == t.apps.end()) return zb::Fail(zb::Errorf("appmanager: target app {} not found", Quote(target)));
    const bool declared = std::any_of(dst->second.Callables.begin(), dst->second.Callables.end(),
                                      [&](const domain::AppCallableDescriptor& c) { return c.ID == callable; });
    // The target must declare the callable, so a token can't name one that was absent when it was
    // issued.
    if (!declared) {
      return zb::Fail(
          zb::Errorf("appmanager: callable {} not found in app {}", Quote(callable), Quote(dst->second.ID)));
    }
    // The state is noted here and reported after the block. A source without a record is not taken
    // to be in cleanup.
    if (auto r = t.records.find(source); r != t.records.end() && state::IsCleanupState(r->second.State)) {
      cleanup_state = r->second.State;
    }
    source_runtime = src->second.Runtime;
    // The text stays empty when the source has no child, and the caller check below relies on
    // that.
    if (auto c = t.children.find(source); c != t.children.end()) source_child = c->second;
    depends = std::any_of(src->second.Dependencies.begin(), src->second.Dependencies.end(),
                          [&](const domain::AppDependency& d) { return d.ID == target; });
  }
  if (!cleanup_state.empty()) {
    return zb::Fail(
        zb::Errorf("appmanager: source app {} is pending cleanup (state: {})", Quote(source), cleanup_state));
  }
  // A route token is the registry's consent to one app calling another, so
  // only the source's own runtime may ask for it, and only for an app the
  // source declared it depends on.
  const wa::RefPtr from = ctx->Caller();
  // Stays false for a call without a caller reference, which is then refused.
  bool own_runtime = false;
  if (from) {
    // Native apps are reached through the plugin host, so the caller must be that service. For
    // other runtimes it must be the app's own child, compared by the text of its id; the empty
    // check keeps an app without a child from matching.
    if (source_runtime == state::kRuntimeNative) {
      const wa::RefPtr host = ctx->LookupService(lifecycle::kServicePluginHost);
      own_runtime = host && host->ID() == from->ID();
    } else {
      own_runtime = !source_child.empty() && from->ID().String() == source_child;
    }
  }
  if (!own_runtime) {
    return zb::Fail(
        appbinding::Deny(std::string(kDeniedPermission),
                         fmt::format("appmanager: caller is not the runtime of source app {}", Quote(source))));
  }
  if (!depends) {
    return zb::Fail(
        appbinding::Deny(std::string(kDeniedPermission),
                         fmt::format("appmanager: app {} does not depend on app {}", Quote(source), Quote(target))));
  }
  // These details go into the audit record. The token itself carries the source, the target, the
  // callable and the expiry, and no agent or role.
  const Caller ci = ResolveCaller(ctx, std::move(req.AgentID), std::move(req.Role), std::move(req.ProjectID), {});
  // Computed once, so the time told to the caller is the same as the one inside the token.
  const std::int64_t expires = NowUnix() + kRouteTokenTTLSeconds;
  // Issued with the session store's key, so whoever checks the token needs that same key.
  zb::Result<std::string> token = IssueRouteToken(sessions.Key(), {source, target, callable, expires});
  if (!token) return zb::Fail(token.error());
  appbinding::AuditRecord a;
  a.AppID = source;
  a.Runtime = source_runtime;
  a.AgentID = ci.AgentID;
  a.Role = ci.Role;
  a.ProjectID = ci.ProjectID;
  // For target "billing" and callable "export" this reads "route_token:billing.export", which sets
  // the entry apart from an invocation of the callable.
  a.Callable = "route_token:" + target + "." + callable;
  a.Allowed = true;
  a.Reason = kReasonRouteTokenIssued;
  // Recorded after the token exists, so a failure to issue it leaves no entry that says it was
  // issued.
  reg.Audit(std::move(a));
  return domain::AppRouteTokenResp{.Token = std::move(*token), .ExpiresAt = expires};
}

// Events ------------------------------------------------------------------------

zb::Status Access::Handlers::CastOrEmit(const wa::PureContextPtr& ctx, std::string_view label,
                                        const std::string& app_id, const std::string& event, zs::Bytes payload,
                                        std::string agent_id, std::string role, std::string project_id,
                                        const std::string& token) {
  // A copy, because the event is checked after the lock is gone. The check uses the app as it was
  // at the start of the call, even if it is registered anew in between.
  domain::AppManifest manifest;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    auto m = t.apps.find(app_id);
    if (m == t.apps.end()) return zb::Fail(zb::Errorf("appmanager: app {} not found", Quote(app_id)));
    manifest = m->second;
  }
  Caller ci = ResolveCaller(ctx, std::move(agent_id), std::move(role), std::move(project_id), {});
  // A claimed agent is no identity: only the runtime's, or a session's,
  // may speak for a bound agent.
  if (!ci.runtime_identity) ci.AgentID.clear();
  std::optional<zb::Error> denied;
  // A binding is tried first and needs an agent the runtime vouched for. When it holds, the
  // session token is not looked at, so a stale one does no harm.
  bool allowed = !ci.AgentID.empty() && reg.Bindings().HasBinding(app_id, ci.AgentID);
  if (!allowed) {
    const std::string trimmed = TrimmedCopy(token);
    if (trimmed.empty()) {
      denied = appbinding::Deny(
          std::string(kDeniedBindingMissing),
          fmt::format("appmanager: caller is not bound to app {} and no valid session presented", Quote(app_id)));
    } else {
      // The lock is taken a second time, since the first block has ended. The session is judged
      // against the records as they are now.
      std::lock_guard lk(reg.Mu());
      zb::Result<Session> s = sessions.Resolve(trimmed, reg.TablesLocked().records, NowUnix());
      if (!s) {
        denied = appbinding::Deny(std::string(kDeniedSessionInvalid), s.error().Text());
      } else if (s->AppID != app_id) {
        // A valid session counts for its own app alone: one opened for app "a" can't send an event
        // to app "b".
        denied =
            appbinding::Deny(std::string(kDeniedSessionScope),
                             fmt::format("session for app {}, cast/emit targets {}", Quote(s->AppID), Quote(app_id)));
      } else {
        // From here the call speaks for the session's agent and project. A field the session
        // leaves empty keeps the value the call already had.
        if (!s->AgentID.empty()) ci.AgentID = s->AgentID;
        if (!s->ProjectID.empty()) ci.ProjectID = s->ProjectID;
      }
    }
  }
  if (denied) {
    // The label tells the two calls apart: event "refresh" is logged as "cast:refresh" or
    // "emit:refresh". The caller is logged as it stood when it was refused.
    AuditDenied(app_id, std::string(label) + event, ci, denied->Text());
    return zb::Fail(*denied);
  }
  if (!DeclaresEvent(manifest, event)) {
    return zb::Fail(zb::Errorf("appmanager: event {} not declared by app {}", Quote(event), Quote(app_id)));
  }
  // The event is published under the agent that was accepted, the bound one or the session's.
  return publish(ctx, app_id, event, std::move(payload), ci.AgentID);
}

// Publishes an event in the name of the plugin itself. No binding or session is consulted;
// Register offers the call with admin visibility. The app must exist and declare the event.
zb::Result<domain::AppManagerPluginEmitResp> Access::Handlers::PluginEmit(const wa::PureContextPtr& ctx,
                                                                          const domain::AppManagerPluginEmitReq& req) {
  const std::string id = TrimmedCopy(req.PluginID);
  if (id.empty()) return zb::Fail("appmanager: plugin emit: plugin id is required");
  domain::AppManifest manifest;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    auto m = t.apps.find(id);
    if (m == t.apps.end()) return zb::Fail(zb::Errorf("appmanager: app {} not found", Quote(id)));
    manifest = m->second;
  }
  // Filled before the check, so the refused and the accepted event leave entries of the same
  // shape. No agent is set, as the plugin acts for itself.
  appbinding::AuditRecord a;
  a.AppID = id;
  a.Runtime = manifest.Runtime;
  a.Callable = "plugin_emit:" + req.Event;
  if (!DeclaresEvent(manifest, req.Event)) {
    a.Allowed = false;
    a.Reason = kReasonEventNotDeclared;
    reg.Audit(std::move(a));
    return zb::Fail(zb::Errorf("appmanager: event {} not declared by app {}", Quote(req.Event), Quote(id)));
  }
  a.Allowed = true;
  // Written before publishing: the entry records that the event was permitted, and it stays even
  // if the publishing then fails.
  reg.Audit(std::move(a));
  // The plugin's own id stands where CastOrEmit passes an agent.
  if (zb::Status st = publish(ctx, id, req.Event, req.Payload, id); !st) return zb::Fail(st.error());
  return domain::AppManagerPluginEmitResp{.Accepted = true};
}

// The audit query ---------------------------------------------------------------

domain::AppManagerAuditResp Access::Handlers::AuditQuery(const domain::AppManagerAuditReq& req) {
  // A limit outside 1 to 999 is replaced by the default and not cut to the nearest end: 1000 gives
  // 100 records, as do 0 and a negative number.
  const int limit = req.Limit >= 1 && req.Limit <= kAuditMaxLimit ? req.Limit : kAuditDefaultLimit;
  domain::AppManagerAuditResp out;
  // Reserves room for at most 128 records, so a large limit over a short log does not claim memory
  // it won't use.
  out.Records.reserve(static_cast<std::size_t>(std::min(limit, 128)));
  // The walker goes on while the callback returns true. Records of other apps return early and do
  // not count towards the limit; an empty app id in the request lets them all through.
  walk_audit([&](const appbinding::AuditRecord& r) {
    if (!req.AppID.empty() && r.AppID != req.AppID) return true;
    domain::AppAuditRecord a;
    a.Time = AuditTime(r.Time);
    a.RequestID = r.RequestID;
    a.AppID = r.AppID;
    a.Runtime = r.Runtime;
    a.AgentID = r.AgentID;
    a.Role = r.Role;
    a.ProjectID = r.ProjectID;
    a.Callable = r.Callable;
    a.Allowed = r.Allowed;
    a.Reason = r.Reason;
    a.SessionID = r.SessionID;
    a.CallSeq = r.CallSeq;
    out.Records.push_back(std::move(a));
    // False on the record that fills the answer: with a limit of 100 the walk ends at the
    // hundredth match.
    return static_cast<int>(out.Records.size()) < limit;
  });
  return out;
}

// Registration ------------------------------------------------------------------

Access::Access(lifecycle::Registry& registry, std::string key, EventPublisher publish, AuditWalker audit)
    : h_(std::make_shared<Handlers>(registry, std::move(key), std::move(publish), std::move(audit))) {}
// Closes the handlers explicitly, because the registered calls share ownership of them and may
// keep them alive after this object is gone.
Access::~Access() { h_->Close(); }

// The caller must already hold the registry lock, which guards the session store; this method does
// not take it.
void Access::DropSessionsLocked(const std::string& app_id) { h_->sessions.DropApp(app_id); }

// Builds one row for each call, with its handler and options, and registers them in order. It
// stops at the first failure and returns it; the calls registered before that are not withdrawn
// here.
zb::Status Access::Register(const wa::ContextPtr& ctx) {
  // The handlers below copy this pointer and not `this`, so a call still running keeps what it
  // uses alive.
  const std::shared_ptr<Handlers> h = h_;
  // Options for a call open to the public, with its effect declared. Visibility does not decide
  // who is let through: the handlers check identity, binding or token themselves.
  const auto pub = [](std::string_view effect) {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(effect))};
  };
  // A session or a route token speaks for its caller from then on, a revoke
  // ends one for good, an invocation runs whatever the app's callable does,
  // and a cast or an emit hands the app an event to act on: none of it can
  // be taken back.
  constexpr std::string_view kNone = "none";
  constexpr std::string_view kIrreversible = "irreversible";
  const auto admin = [] { return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityAdmin)}; };
  struct Row {
    std::string_view call_id;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // Built apart from the table because a description has to be added to the usual public options;
  // the streaming call likewise adds the type of its chunks.
  wa::RegisterOptions invoke_options = pub(kIrreversible);
  invoke_options.push_back(wa::WithDescription(std::string(kDescInvoke)));
  wa::RegisterOptions stream_options = pub(kIrreversible);
  stream_options.push_back(wa::Streaming<domain::PluginInvokeChunk>());
  const Row rows[] = {
      {kCallSessionCreate,
       [h](const wa::ContextPtr& c, domain::AppSessionCreateReq r) { return h->SessionCreate(c, r); },
       pub(kIrreversible)},
      {kCallSessionResolve,
       [h](const wa::PureContextPtr&, domain::AppSessionResolveReq r) { return h->SessionResolve(r); }, pub(kNone)},
      {kCallSessionRevoke,
       [h](const wa::PureContextPtr&, domain::AppSessionRevokeReq r) -> zb::Result<domain::AppSessionRevokeResp> {
         // The session store answers with a bare status, while the call needs a response type, so
         // success becomes an empty response.
         if (zb::Status st = h->SessionRevoke(r); !st) return zb::Fail(st.error());
         return domain::AppSessionRevokeResp{};
       },
       pub(kIrreversible)},
      {kCallRouteToken,
       [h](const wa::PureContextPtr& c, domain::AppRouteTokenReq r) { return h->RouteToken(c, std::move(r)); },
       pub(kIrreversible)},
      {kCallInvoke,
       [h](const wa::PureContextPtr& c, domain::AppManagerInvokeReq r) { return h->Invoke(c, std::move(r)); },
       invoke_options},
      {kCallInvokeStream,
       [h](const wa::PureContextPtr& c, domain::AppManagerInvokeReq r, wa::EmitterPtr out) {
         return h->InvokeStream(c, r, out);
       },
       stream_options},
      {kCallAudit, [h](const wa::PureContextPtr&, domain::AppManagerAuditReq r) { return h->AuditQuery(r); }, admin()},
      {kCallCast,
       [h](const wa::ContextPtr& c, domain::AppManagerCastReq r) -> zb::Result<domain::AppManagerCastResp> {
         // Cast and emit run the same code and differ in the label for the audit log and in the
         // shape of the answer.
         if (zb::Status st = h->CastOrEmit(c, "cast:", r.ID, r.Event, std::move(r.Payload), std::move(r.AgentID),
                                           std::move(r.Role), std::move(r.ProjectID), r.SessionToken);
             !st) {
           return zb::Fail(st.error());
         }
         // A fixed value that means the publisher accepted the event, not a count of receivers.
         return domain::AppManagerCastResp{.Delivered = 1};
       },
       pub(kIrreversible)},
      {kCallEmit,
       [h](const wa::ContextPtr& c, domain::AppManagerEmitReq r) -> zb::Result<domain::AppManagerEmitResp> {
         if (zb::Status st = h->CastOrEmit(c, "emit:", r.ID, r.Event, std::move(r.Payload), std::move(r.AgentID),
                                           std::move(r.Role), std::move(r.ProjectID), r.SessionToken);
             !st) {
           return zb::Fail(st.error());
         }
         return domain::AppManagerEmitResp{.Accepted = true};
       },
       pub(kIrreversible)},
      {kCallPluginEmit, [h](const wa::ContextPtr& c, domain::AppManagerPluginEmitReq r) { return h->PluginEmit(c, r); },
       admin()},
  };
  // The first refusal ends the loop, so an error returned to the caller means that the later rows
  // were not offered.
  for (const Row& r : rows) {
    if (zb::Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  return {};
}

}  // namespace quillnest::appmanager::access
