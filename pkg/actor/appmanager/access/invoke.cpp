// Invocation of an app's callables: the authorisation of each call, and its
// routing to the app's script child or to the plug-in host under a time
// limit, audited through the dispatcher.
#include <algorithm>
#include <chrono>

#include "pkg/actor/appmanager/access/handlers.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::access {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Quote;

namespace {

constexpr std::string_view kCallZarvoAppInvoke = "zarvoapp.invoke";
constexpr std::string_view kCallPluginInvoke = "pluginhost.invoke";
constexpr std::string_view kCallPluginInvokeStream = "pluginhost.invoke_stream";
constexpr std::string_view kErrNoEmitter = "appmanager: invoke_stream requires a streaming emitter";

constexpr std::chrono::milliseconds kScriptTimeout{30000};
constexpr std::chrono::milliseconds kNativeMinTimeout{30000};
// A declared time limit longer than this would hold a task for as long.
constexpr std::chrono::milliseconds kNativeMaxTimeout{600000};

// The plug-in host serves administrators; the registry calls it in that
// role, never lending it its own caller's.
std::vector<wendrel::message::Headers> HostHeaders() {
  return {{{std::string(wendrel::message::kHeaderCallerRole), std::string(lifecycle::kRoleAdmin)},
           {std::string(wendrel::message::kHeaderCallerSubject), "appmanager"}}};
}

std::chrono::milliseconds NativeTimeout(const domain::AppCallableDescriptor& c) {
  const std::chrono::milliseconds declared{c.TimeoutMs};
  return std::clamp(declared, kNativeMinTimeout, kNativeMaxTimeout);
}

domain::PluginInvokeReq NativeRequest(const domain::AppManagerInvokeReq& req, std::string_view callable,
                                      const zs::Bytes& payload, const Caller& ci, std::chrono::milliseconds t) {
  domain::PluginInvokeReq p;
  p.ID = req.ID;
  p.Callable = std::string(callable);
  p.Payload = payload;
  p.AgentID = ci.AgentID;
  p.Role = ci.Role;
  p.ProjectID = ci.ProjectID;
  p.WorkspaceID = ci.WorkspaceID;
  p.RequestID = req.RequestID;
  p.SessionID = req.SessionID;
  p.CallSeq = req.CallSeq;
  p.TimeoutMs = t.count();
  return p;
}

constexpr std::string_view kErrUnexpectedResponse = "appmanager: native invoke returned unexpected response type";

// The value as `T`: the record itself, or its JSON form read strictly, so
// that a record of another type is not taken for it.
template <class T>
std::optional<T> Exactly(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const zs::Bytes* b = v.Get<zs::Bytes>();
  if (!b || b->empty()) return std::nullopt;
  T out{};
  zarvo::transport::JSONReadOptions strict;
  strict.mode = zarvo::transport::JSONMode::kStrict;
  if (!zarvo::transport::UnmarshalJSON(b->view(), out, strict)) return std::nullopt;
  return out;
}

// Cancels `call` when `ctx` ends, for as long as the guard lives.
class CancelOnEnd {
 public:
  CancelOnEnd(const wc::ContextPtr& ctx, const wa::CallPtr& call)
      : done_(ctx->Done()), id_(done_.OnNotify([call] { call->Cancel(); })) {}
  ~CancelOnEnd() { done_.RemoveOnNotify(id_); }
  CancelOnEnd(const CancelOnEnd&) = delete;
  CancelOnEnd& operator=(const CancelOnEnd&) = delete;

 private:
  wc::Signal done_;
  wc::Signal::CallbackId id_;
};

// Fails with the context's own error when it ended, else with `err`.
zb::Error EndedOr(const wc::ContextPtr& ctx, const zb::Error& err) {
  if (std::optional<zb::Error> ended = ctx->Err(); ended && ended->Is(wc::kDeadlineExceeded)) {
    return zb::Error::Wrap(fmt::format("appmanager: invoke timeout after {}s: {}",
                                       std::chrono::duration_cast<std::chrono::seconds>(kScriptTimeout).count(),
                                       err.Text()),
                           *ended);
  }
  return err;
}

}  // namespace

zb::Result<zs::Bytes> DecodeZarvoAppInvokeResp(std::string_view raw) {
  if (raw.empty()) return zs::Bytes();
  domain::ZarvoAppInvokeResp resp;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(raw, resp); !st) return zb::Fail(st.error());
  return std::move(resp.Payload);
}

// Authorisation -------------------------------------------------------------------

zb::Result<Resolved> Access::Handlers::ResolveInvokeAuth(const wa::PureContextPtr& ctx,
                                                         const domain::AppManagerInvokeReq& req) {
  Resolved out;
  bool has_child = false;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    if (auto c = t.children.find(req.ID); c != t.children.end()) {
      out.actor_id = c->second;
      has_child = true;
    }
    if (auto m = t.apps.find(req.ID); m != t.apps.end()) out.manifest = m->second;
    if (auto r = t.records.find(req.ID); r != t.records.end()) out.record = r->second;
    if (!has_child && out.manifest.Runtime == state::kRuntimeNative && !out.record.State.empty() &&
        !state::IsCleanupState(out.record.State)) {
      t.children[req.ID] = std::string(state::kNativeRuntimeMarker);
      out.actor_id = state::kNativeRuntimeMarker;
      has_child = true;
    }
  }
  const Caller claimed{req.AgentID, req.Role, req.ProjectID, {}, false};
  if (!has_child) {
    zb::Error e = zb::Errorf("appmanager: app {} is not running", Quote(req.ID));
    AuditDenied(req.ID, req.Callable, claimed, e.Text(), req.RequestID, req.SessionID, req.CallSeq);
    return zb::Fail(e);
  }
  if (state::IsCleanupState(out.record.State)) {
    zb::Error e = zb::Errorf("appmanager: app {} is pending cleanup (state: {})", Quote(req.ID), out.record.State);
    AuditDenied(req.ID, req.Callable, claimed, e.Text(), req.RequestID, req.SessionID, req.CallSeq);
    return zb::Fail(e);
  }
  out.ci = ResolveCaller(ctx, req.AgentID, req.Role, req.ProjectID, req.WorkspaceID);
  // A claim is no identity: without one from the runtime, only a session
  // may name the agent the call acts for.
  if (!out.ci.runtime_identity) out.ci.AgentID.clear();
  const auto deny = [&](const zb::Error& e) -> zb::Result<Resolved> {
    AuditDenied(req.ID, req.Callable, out.ci, e.Text(), req.RequestID, req.SessionID, req.CallSeq);
    return zb::Fail(e);
  };
  const bool external = req.RouteDepth == 0 && ctx && ctx->Identity().IsZero();
  const std::string session_token = std::string(zb::TrimSpace(req.SessionToken));
  if (session_token.empty() && external) {
    return deny(appbinding::Deny(std::string(kDeniedSessionRequired),
                                 "appmanager: session token is required for external invoke"));
  }
  if (!session_token.empty()) {
    zb::Result<Session> s;
    {
      std::lock_guard lk(reg.Mu());
      s = sessions.Resolve(session_token, reg.TablesLocked().records, zb::Time::Now().UnixSeconds());
    }
    if (!s) return deny(appbinding::Deny(std::string(kDeniedSessionInvalid), s.error().Text()));
    if (s->AppID != req.ID) {
      return deny(appbinding::Deny(std::string(kDeniedSessionScope),
                                   fmt::format("session for app {}, invoke targets {}", Quote(s->AppID), Quote(req.ID))));
    }
    if (!s->AgentID.empty()) out.ci.AgentID = s->AgentID;
    if (!s->ProjectID.empty()) out.ci.ProjectID = s->ProjectID;
  }
  if (out.ci.AgentID.empty()) {
    return deny(appbinding::Deny(std::string(kDeniedIdentityIncomplete), "appmanager: agent identity is required"));
  }
  if (req.RouteDepth < 0 || req.RouteDepth > kMaxRouteDepth) {
    return deny(zb::Errorf("appmanager: route depth {} exceeds maximum {}", req.RouteDepth, kMaxRouteDepth));
  }
  if (req.RouteDepth > 0) {
    const std::string route = std::string(zb::TrimSpace(req.RouteToken));
    if (route.empty()) return deny(zb::Errorf("appmanager: route token is required at depth {}", req.RouteDepth));
    zb::Result<access::RouteToken> rt = ParseRouteToken(route, sessions.Key());
    if (!rt) return deny(appbinding::Deny(std::string(kDeniedRouteInvalid), rt.error().Text()));
    if (rt->TargetAppID != req.ID) {
      return deny(appbinding::Deny(
          std::string(kDeniedRouteAudience),
          fmt::format("route token targets app {}, invoke targets {}", Quote(rt->TargetAppID), Quote(req.ID))));
    }
    if (rt->Callable != req.Callable) {
      return deny(appbinding::Deny(
          std::string(kDeniedRouteCallable),
          fmt::format("route token for callable {}, invoke targets {}", Quote(rt->Callable), Quote(req.Callable))));
    }
    if (rt->ExpiresAt != 0 && rt->ExpiresAt < zb::Time::Now().UnixSeconds()) {
      return deny(appbinding::Deny(std::string(kDeniedRouteExpired), "route token expired"));
    }
  }
  if (!req.ExpectedPackageHash.empty() && !zb::EqualFoldAscii(req.ExpectedPackageHash, out.record.PackageHash)) {
    return deny(zb::Errorf("appmanager: package hash mismatch for {}", Quote(req.ID)));
  }
  auto callable = std::find_if(out.manifest.Callables.begin(), out.manifest.Callables.end(),
                               [&](const domain::AppCallableDescriptor& c) { return c.ID == req.Callable; });
  if (callable == out.manifest.Callables.end()) {
    return deny(zb::Errorf("appmanager: callable {} not found in app {}", Quote(req.Callable), Quote(out.manifest.ID)));
  }
  out.callable = *callable;
  if (out.manifest.Runtime == state::kRuntimeNative) {
    out.ref = ctx->LookupService(lifecycle::kServicePluginHost);
    if (!out.ref) return deny(zb::Errorf("appmanager: pluginhost service not available for plugin {}", Quote(req.ID)));
  } else {
    zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(out.actor_id);
    if (!id) return deny(id.error());
    out.ref = ctx->LookupID(*id);
    if (!out.ref) return deny(zb::Errorf("appmanager: child for {} not found", Quote(req.ID)));
  }
  return out;
}

// Routing -------------------------------------------------------------------------

namespace {

zb::Result<zs::Bytes> ZarvoAppInvoke(const wc::ContextPtr& ctx, const wa::RefPtr& ref, std::string_view callable,
                                     const zs::Bytes& payload, const domain::AppManagerInvokeReq& req, const Caller& ci) {
  domain::ZarvoAppInvokeReq z;
  z.ID = req.ID;
  z.Callable = std::string(callable);
  z.Payload = payload;
  z.AgentID = ci.AgentID;
  z.Role = ci.Role;
  z.ProjectID = ci.ProjectID;
  z.RequestID = req.RequestID;
  z.RouteDepth = req.RouteDepth;
  z.RouteToken = req.RouteToken;
  zb::Result<wa::CallPtr> started = ref->Invoke(ctx, kCallZarvoAppInvoke, z);
  if (!started) return zb::Fail(EndedOr(ctx, started.error()));
  if (!*started) return zb::Fail("appmanager: invoke returned no stream");
  const wa::CallPtr call = *started;
  zb::Result<std::string> raw;
  {
    CancelOnEnd cancel(ctx, call);
    raw = call->RecvRaw();
  }
  (void)call->Close();
  if (!raw) return zb::Fail(EndedOr(ctx, raw.error()));
  zb::Result<zs::Bytes> decoded = DecodeZarvoAppInvokeResp(*raw);
  if (!decoded) {
    return zb::Fail(zb::Wrapf(decoded.error(), "appmanager: decode zarvoapp response: {}", decoded.error().Text()));
  }
  return decoded;
}

zb::Result<zs::Bytes> InvokeNative(const wc::ContextPtr& parent, const wa::RefPtr& host,
                                   const domain::AppManagerInvokeReq& req, std::string_view callable,
                                   const zs::Bytes& payload, const Caller& ci,
                                   const domain::AppCallableDescriptor& desc) {
  if (!host) return zb::Fail("appmanager: pluginhost ref is nil");
  const std::chrono::milliseconds t = NativeTimeout(desc);
  auto [ctx, release] = wc::WithTimeout(parent, t);
  struct Release {
    wc::CancelFunc fn;
    ~Release() { fn(); }
  } released{release};
  zb::Result<wa::CallPtr> started =
      host->Invoke(ctx, kCallPluginInvoke, NativeRequest(req, callable, payload, ci, t), HostHeaders());
  if (!started || !*started) {
    const zb::Error e = started ? zb::Error("no call handle") : started.error();
    return zb::Fail(zb::Wrapf(e, "appmanager: native invoke {}: {}", Quote(callable), e.Text()));
  }
  zb::Result<zs::Any> value = (*started)->Final(ctx);
  (void)(*started)->Close();
  // An answer without a value is no answer of the callable.
  if (!value && value.error().SameAs(zb::kEOF)) return zb::Fail(std::string(kErrUnexpectedResponse));
  if (!value) {
    return zb::Fail(zb::Wrapf(value.error(), "appmanager: native invoke {}: {}", Quote(callable), value.error().Text()));
  }
  std::optional<domain::PluginInvokeResp> resp = Exactly<domain::PluginInvokeResp>(*value);
  if (!resp) return zb::Fail(std::string(kErrUnexpectedResponse));
  return std::move(resp->Payload);
}

// Forwards every chunk the plug-in host sends until its stream ends. A
// chunk that cannot be forwarded, or is not a chunk, ends the call with
// that error: the caller must not read a cut stream as a whole one.
zb::Status InvokeNativeStream(const wc::ContextPtr& parent, const wa::RefPtr& host,
                              const domain::AppManagerInvokeReq& req, std::string_view callable,
                              const zs::Bytes& payload, const Caller& ci, const domain::AppCallableDescriptor& desc,
                              const wa::EmitterPtr& out) {
  if (!host) return zb::Fail("appmanager: pluginhost ref is nil");
  const std::chrono::milliseconds t = NativeTimeout(desc);
  auto [ctx, release] = wc::WithTimeout(parent, t);
  struct Release {
    wc::CancelFunc fn;
    ~Release() { fn(); }
  } released{release};
  zb::Result<wa::CallPtr> started =
      host->Invoke(ctx, kCallPluginInvokeStream, NativeRequest(req, callable, payload, ci, t), HostHeaders());
  if (!started || !*started) {
    const zb::Error e = started ? zb::Error("no call handle") : started.error();
    return zb::Fail(zb::Wrapf(e, "appmanager: native invoke_stream {}: {}", Quote(callable), e.Text()));
  }
  const wa::CallPtr call = *started;
  zb::Status outcome;
  while (true) {
    zb::Result<zs::Any> chunk = call->Next(ctx);
    if (!chunk) {
      if (chunk.error().Is(wendrel::invoke::kEOF)) break;
      outcome = zb::Fail(zb::Wrapf(chunk.error(), "appmanager: native invoke_stream {}: {}", Quote(callable),
                                   chunk.error().Text()));
      break;
    }
    std::optional<domain::PluginInvokeChunk> c = Exactly<domain::PluginInvokeChunk>(*chunk);
    if (!c) {
      outcome = zb::Fail(zb::Errorf("appmanager: invoke_stream returned unexpected chunk type {}",
                                    chunk->IsNil() ? std::string("<nil>") : chunk->TypeName()));
      break;
    }
    if (zb::Status st = out->Send(*c); !st) {
      outcome = zb::Fail(zb::Wrapf(st.error(), "appmanager: emit chunk: {}", st.error().Text()));
      break;
    }
  }
  (void)call->Close();
  return outcome;
}

// The call's own context: it ends when the actor stops and, for a stream,
// when the caller goes away.
std::pair<wc::ContextPtr, wc::CancelFunc> CallContext(const wa::PureContextPtr& ctx, const wa::EmitterPtr& out) {
  auto [c, cancel] = wc::WithCancel(ctx->Lifecycle());
  if (!out) return {c, cancel};
  const wc::Signal done = out->Done();
  const wc::Signal::CallbackId id = done.OnNotify([cancel] { cancel(); });
  return {c, [done, id, cancel] {
            done.RemoveOnNotify(id);
            cancel();
          }};
}

}  // namespace

zb::Result<domain::AppManagerInvokeResp> Access::Handlers::Invoke(const wa::PureContextPtr& ctx,
                                                                  const domain::AppManagerInvokeReq& req) {
  zb::Result<Resolved> auth = ResolveInvokeAuth(ctx, req);
  if (!auth) return zb::Fail(auth.error());
  const Resolved& r = *auth;
  appbinding::Dispatcher d;
  d.Forward = [&](const wc::ContextPtr& c, std::string_view callable, const zs::Any& payload) {
    appbinding::ForwardResult fr;
    const zs::Bytes* bytes = payload.Get<zs::Bytes>();
    const zs::Bytes body = bytes ? *bytes : zs::Bytes();
    zb::Result<zs::Bytes> got;
    if (r.manifest.Runtime == state::kRuntimeNative) {
      got = InvokeNative(c, r.ref, req, callable, body, r.ci, r.callable);
    } else {
      auto [limited, release] = wc::WithTimeout(c, kScriptTimeout);
      got = ZarvoAppInvoke(limited, r.ref, callable, body, req, r.ci);
      release();
    }
    if (got) {
      fr.Value = zs::Any(std::move(*got));
    } else {
      fr.Err = got.error();
    }
    return fr;
  };
  const std::string app_id = req.ID;
  d.Audit = [this, app_id](const appbinding::AuditRecord& a) {
    appbinding::AuditRecord rec = a;
    rec.Runtime = RuntimeOf(app_id);
    reg.Audit(std::move(rec));
  };
  auto [call_ctx, cancel] = CallContext(ctx, nullptr);
  appbinding::ForwardResult fr = d.Invoke(call_ctx, req.Callable, zs::Any(req.Payload),
                                          {req.ID, r.ci.AgentID, r.ci.Role, r.ci.ProjectID, req.RequestID,
                                           req.SessionID, req.CallSeq});
  cancel();
  if (fr.Err) return zb::Fail(*fr.Err);
  domain::AppManagerInvokeResp out;
  if (const zs::Bytes* b = fr.Value.Get<zs::Bytes>()) out.Payload = *b;
  return out;
}

zb::Status Access::Handlers::InvokeStream(const wa::PureContextPtr& ctx, const domain::AppManagerInvokeReq& req,
                                          const wa::EmitterPtr& out) {
  if (!out) return zb::Fail(std::string(kErrNoEmitter));
  zb::Result<Resolved> auth = ResolveInvokeAuth(ctx, req);
  if (!auth) return zb::Fail(auth.error());
  const Resolved& r = *auth;
  appbinding::Dispatcher d;
  d.Forward = [&](const wc::ContextPtr& c, std::string_view callable, const zs::Any& payload) {
    appbinding::ForwardResult fr;
    const zs::Bytes* bytes = payload.Get<zs::Bytes>();
    const zs::Bytes body = bytes ? *bytes : zs::Bytes();
    if (r.manifest.Runtime == state::kRuntimeNative) {
      if (zb::Status st = InvokeNativeStream(c, r.ref, req, callable, body, r.ci, r.callable, out); !st) {
        fr.Err = st.error();
      }
      return fr;
    }
    auto [limited, release] = wc::WithTimeout(c, kScriptTimeout);
    zb::Result<zs::Bytes> got = ZarvoAppInvoke(limited, r.ref, callable, body, req, r.ci);
    release();
    if (!got) {
      fr.Err = got.error();
      return fr;
    }
    if (zb::Status st = out->Send(domain::PluginInvokeChunk{.Payload = *got, .Terminal = true}); !st) {
      fr.Err = zb::Wrapf(st.error(), "appmanager: emit terminal chunk: {}", st.error().Text());
      return fr;
    }
    fr.Value = zs::Any(std::move(*got));
    return fr;
  };
  const std::string app_id = req.ID;
  d.Audit = [this, app_id](const appbinding::AuditRecord& a) {
    appbinding::AuditRecord rec = a;
    rec.Runtime = RuntimeOf(app_id);
    reg.Audit(std::move(rec));
  };
  auto [call_ctx, cancel] = CallContext(ctx, out);
  appbinding::ForwardResult fr = d.Invoke(call_ctx, req.Callable, zs::Any(req.Payload),
                                          {req.ID, r.ci.AgentID, r.ci.Role, r.ci.ProjectID, req.RequestID,
                                           req.SessionID, req.CallSeq});
  cancel();
  if (fr.Err) return zb::Fail(*fr.Err);
  return {};
}

}  // namespace quillnest::appmanager::access
