// Invocation of an app's callables: the authorisation of each call, and its
// routing to the app's script child or to the plug-in host under a time
// limit, audited through the dispatcher. A unary invocation holds no
// thread while the app's runtime works: it is answered, and audited, where
// the runtime's answer arrives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/actor/appmanager/access/invoke.h"

#include "pkg/actor/appmanager/access/handlers.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/domain/gen/catalogue.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/concurrency/defer_go.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/binary_codec.h"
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

std::chrono::milliseconds NativeTimeout(std::int64_t declared_ms) {
  const std::chrono::milliseconds declared{declared_ms};
  return std::clamp(declared, kNativeMinTimeout, kNativeMaxTimeout);
}

domain::PluginInvokeReq NativeRequest(const domain::AppManagerInvokeReq& req, std::string_view callable,
                                      zs::Bytes payload, const Caller& ci, std::chrono::milliseconds t) {
  domain::PluginInvokeReq p;
  p.ID = req.ID;
  p.Callable = std::string(callable);
  p.Payload = std::move(payload);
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

// Fails as timed out when the call's time limit `ended` it, else with
// `err`.
zb::Error EndedOr(const std::optional<zb::Error>& ended, const zb::Error& err) {
  if (ended && ended->Is(wc::kDeadlineExceeded)) {
    return zb::Error::Wrap(
        fmt::format("appmanager: invoke timeout after {}s: {}",
                    std::chrono::duration_cast<std::chrono::seconds>(kScriptTimeout).count(), err.Text()),
        *ended);
  }
  return err;
}

}  // namespace

namespace {

// The reply record's schema: its description under its catalogue id, so
// that a reply written by field index reads as well as one written by
// name. Built once.
const zs::TypeDesc& ZarvoAppInvokeRespDesc() {
  static const zs::TypeDesc desc = [] {
    const zs::NativeType* type = zs::TypeOf<domain::ZarvoAppInvokeResp>();
    zs::TypeDesc d = zs::DescribeReflectType(type).value_or(zs::TypeDesc{});
    domain::SchemaTypeTable::Get().Walk([&](std::uint64_t id, const zs::NativeType* t) {
      if (t == type) d.class_id = id;
    });
    return d;
  }();
  return desc;
}

}  // namespace

zb::Result<zs::Bytes> DecodeZarvoAppInvokeResp(std::string_view raw) {
  if (raw.empty()) return zs::Bytes();
  domain::ZarvoAppInvokeResp resp;
  if (raw.size() >= 4 && raw.substr(0, 3) == zarvo::transport::kBinaryMagic) {
    zarvo::transport::View view;
    view.schema = ZarvoAppInvokeRespDesc();
    view.data = std::string(raw);
    if (zb::Status st = zarvo::transport::BinaryCodec().DecodeInto(view, resp); !st) return zb::Fail(st.error());
    return std::move(resp.Payload);
  }
  if (zb::Status st = zarvo::transport::UnmarshalJSON(raw, resp); !st) return zb::Fail(st.error());
  return std::move(resp.Payload);
}

// Authorisation -------------------------------------------------------------------

zb::Result<Resolved> Access::Handlers::ResolveInvokeAuth(const wa::PureContextPtr& ctx,
                                                         const domain::AppManagerInvokeReq& req) {
  Resolved out;
  bool has_child = false;
  // A script child's id, read from the children table under the mutex
  // rather than copied out as text and read after.
  std::optional<zb::Result<wendrel::id::ActorID>> child_id;
  // Of the manifest and the record, what the checks below read.
  std::string manifest_id, record_state;
  // The caller pins another package than the record's (or there is none).
  bool package_pinned_elsewhere = !req.ExpectedPackageHash.empty();
  bool callable_found = false;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    const auto child = t.children.find(req.ID);
    has_child = child != t.children.end();
    if (auto m = t.apps.find(req.ID); m != t.apps.end()) {
      const domain::AppManifest& manifest = m->second;
      manifest_id = manifest.ID;
      out.runtime = manifest.Runtime;
      auto c = std::find_if(manifest.Callables.begin(), manifest.Callables.end(),
                            [&](const domain::AppCallableDescriptor& d) { return d.ID == req.Callable; });
      if (c != manifest.Callables.end()) {
        callable_found = true;
        out.timeout_ms = c->TimeoutMs;
      }
    }
    if (auto r = t.records.find(req.ID); r != t.records.end()) {
      record_state = r->second.State;
      // Compared here rather than copied out: most calls pin nothing.
      package_pinned_elsewhere =
          package_pinned_elsewhere && !zb::EqualFoldAscii(req.ExpectedPackageHash, r->second.PackageHash);
    }
    if (!has_child && out.runtime == state::kRuntimeNative && !record_state.empty() &&
        !state::IsCleanupState(record_state)) {
      t.children[req.ID] = std::string(state::kNativeRuntimeMarker);
      has_child = true;
    }
    if (has_child && out.runtime != state::kRuntimeNative) child_id = wendrel::id::Parse(child->second);
  }
  // Refused before the caller is resolved: audited as the caller claims.
  const auto deny_claimed = [&](zb::Error e) -> zb::Result<Resolved> {
    const Caller claimed{req.AgentID, req.Role, req.ProjectID, {}, false};
    AuditDenied(req.ID, req.Callable, claimed, e.Text(), req.RequestID, req.SessionID, req.CallSeq);
    return zb::Fail(std::move(e));
  };
  if (!has_child) return deny_claimed(zb::Errorf("appmanager: app {} is not running", Quote(req.ID)));
  if (state::IsCleanupState(record_state)) {
    return deny_claimed(zb::Errorf("appmanager: app {} is pending cleanup (state: {})", Quote(req.ID), record_state));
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
      return deny(
          appbinding::Deny(std::string(kDeniedSessionScope),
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
  if (package_pinned_elsewhere) {
    return deny(zb::Errorf("appmanager: package hash mismatch for {}", Quote(req.ID)));
  }
  if (!callable_found) {
    return deny(zb::Errorf("appmanager: callable {} not found in app {}", Quote(req.Callable), Quote(manifest_id)));
  }
  if (out.runtime == state::kRuntimeNative) {
    out.ref = ctx->LookupService(lifecycle::kServicePluginHost);
    if (!out.ref) return deny(zb::Errorf("appmanager: pluginhost service not available for plugin {}", Quote(req.ID)));
  } else {
    const zb::Result<wendrel::id::ActorID>& id = child_id.value();  // set for every child not native
    if (!id) return deny(id.error());
    out.ref = ctx->LookupID(*id);
    if (!out.ref) return deny(zb::Errorf("appmanager: child for {} not found", Quote(req.ID)));
  }
  return out;
}

// Routing -------------------------------------------------------------------------

namespace {

// Sends `callable` to the app's script child, with `payload` (moved in:
// an app's payload may be large, and the caller's copy is not read again).
zb::Result<wa::CallPtr> StartZarvoAppInvoke(const wc::ContextPtr& ctx, const wa::RefPtr& ref, std::string_view callable,
                                            zs::Bytes payload, const domain::AppManagerInvokeReq& req,
                                            const Caller& ci) {
  domain::ZarvoAppInvokeReq z;
  z.ID = req.ID;
  z.Callable = std::string(callable);
  z.Payload = std::move(payload);
  z.AgentID = ci.AgentID;
  z.Role = ci.Role;
  z.ProjectID = ci.ProjectID;
  z.RequestID = req.RequestID;
  z.RouteDepth = req.RouteDepth;
  z.RouteToken = req.RouteToken;
  zb::Result<wa::CallPtr> started = ref->Invoke(ctx, kCallZarvoAppInvoke, zs::Any(std::move(z)));
  if (!started) return zb::Fail(EndedOr(ctx->Err(), started.error()));
  if (!*started) return zb::Fail("appmanager: invoke returned no stream");
  return started;
}

// The callable's result from the script child's answer `got`, to a call
// that `ended` (its context's end, if any) bounded. An answer handed over
// in-process is the record itself, read without passing through JSON.
zb::Result<zs::Bytes> ZarvoAppAnswer(const std::optional<zb::Error>& ended, zb::Result<zs::Any> got) {
  if (!got) return zb::Fail(EndedOr(ended, got.error()));
  if (domain::ZarvoAppInvokeResp* resp = got->Get<domain::ZarvoAppInvokeResp>()) return std::move(resp->Payload);
  zb::Result<zs::Bytes> decoded;
  if (got->IsNil()) {
    decoded = zs::Bytes();
  } else if (const zs::Bytes* raw = got->Get<zs::Bytes>()) {
    decoded = DecodeZarvoAppInvokeResp(raw->view());
  } else {
    decoded = zb::Fail(zb::Errorf("unexpected answer of type {}", got->TypeName()));
  }
  if (!decoded) {
    return zb::Fail(zb::Wrapf(decoded.error(), "appmanager: decode zarvoapp response: {}", decoded.error().Text()));
  }
  return decoded;
}

zb::Result<zs::Bytes> ZarvoAppInvoke(const wc::ContextPtr& ctx, const wa::RefPtr& ref, std::string_view callable,
                                     const zs::Bytes& payload, const domain::AppManagerInvokeReq& req,
                                     const Caller& ci) {
  zb::Result<wa::CallPtr> started = StartZarvoAppInvoke(ctx, ref, callable, payload, req, ci);
  if (!started) return zb::Fail(started.error());
  const wa::CallPtr call = *started;
  zb::Result<zs::Any> got;
  {
    CancelOnEnd cancel(ctx, call);
    got = call->Recv();
  }
  (void)call->Close();
  return ZarvoAppAnswer(ctx->Err(), std::move(got));
}

// The callable's result from the plug-in host's answer `got` to a call
// that `ended` (its context's end, if any) bounded.
zb::Result<zs::Bytes> NativeAnswer(const std::optional<zb::Error>& ended, std::string_view callable,
                                   zb::Result<zs::Any> got) {
  // A call cut short by its context fails with the context's end, as a
  // waiting read would.
  if (!got && ended) got = zb::Fail(*ended);
  // An answer without a value is no answer of the callable.
  if (!got && got.error().SameAs(zb::kEOF)) return zb::Fail(std::string(kErrUnexpectedResponse));
  if (!got) {
    return zb::Fail(zb::Wrapf(got.error(), "appmanager: native invoke {}: {}", Quote(callable), got.error().Text()));
  }
  std::optional<domain::PluginInvokeResp> resp = Exactly<domain::PluginInvokeResp>(*got);
  if (!resp) return zb::Fail(std::string(kErrUnexpectedResponse));
  return std::move(resp->Payload);
}

zb::Result<zs::Bytes> InvokeNative(const wc::ContextPtr& parent, const wa::RefPtr& host,
                                   const domain::AppManagerInvokeReq& req, std::string_view callable,
                                   const zs::Bytes& payload, const Caller& ci, std::int64_t timeout_ms) {
  if (!host) return zb::Fail("appmanager: pluginhost ref is nil");
  const std::chrono::milliseconds t = NativeTimeout(timeout_ms);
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
  return NativeAnswer(ctx->Err(), callable, std::move(value));
}

// Forwards every chunk the plug-in host sends until its stream ends. A
// chunk that cannot be forwarded, or is not a chunk, ends the call with
// that error: the caller must not read a cut stream as a whole one.
zb::Status InvokeNativeStream(const wc::ContextPtr& parent, const wa::RefPtr& host,
                              const domain::AppManagerInvokeReq& req, std::string_view callable,
                              const zs::Bytes& payload, const Caller& ci, std::int64_t timeout_ms,
                              const wa::EmitterPtr& out) {
  if (!host) return zb::Fail("appmanager: pluginhost ref is nil");
  const std::chrono::milliseconds t = NativeTimeout(timeout_ms);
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
      outcome = zb::Fail(
          zb::Wrapf(chunk.error(), "appmanager: native invoke_stream {}: {}", Quote(callable), chunk.error().Text()));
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

namespace {

// One invocation answered where its runtime's answer arrives: all that its
// completion needs, made once per call. Whichever comes first ends the
// runtime's call: its answer; the caller's cancel or the actor's stop,
// which end the handler's lifecycle and cancel the call; or the time limit,
// which expires this entry and cancels the call. The call is then ready,
// and Answered reads it, audits and answers, once.
class LaterInvoke final : public TimeLimits::Entry, public std::enable_shared_from_this<LaterInvoke> {
 public:
  LaterInvoke(std::shared_ptr<Access::Handlers> h, bool native, appbinding::CallerInfo caller, std::string callable,
              wa::AnswerFunc answer, wa::PureContextPtr ctx)
      : h_(std::move(h)),
        native_(native),
        caller_(std::move(caller)),
        callable_(std::move(callable)),
        answer_(std::move(answer)),
        ctx_(std::move(ctx)),
        life_(ctx_->Lifecycle()) {}

  // The context the runtime's call is made under: the handler's lifecycle.
  const wc::ContextPtr& Life() const { return life_; }

  // Puts the started `call` under the time limit and the lifecycle, and
  // answers once it is ready.
  void Watch(const wa::CallPtr& call, std::chrono::milliseconds limit) {
    call_ = call;
    h_->limits->Arm(shared_from_this(), limit);
    // The signal holds the call, not this: nothing is kept once the call
    // has answered. Runs at once when the lifecycle has ended already.
    watch_ = life_->Done().OnNotify([call] { call->Cancel(); });
    call->WhenReady([self = shared_from_this()] { self->Answered(); });
  }

  // Audits the outcome `got` and answers the caller with it.
  void Finish(zb::Result<zs::Bytes> got) {
    // The audit reads only the outcome's error: the payload goes round it,
    // straight into the answer.
    appbinding::ForwardResult fr;
    if (!got) fr.Err = std::move(got).error();
    fr = h_->audited.Complete(callable_, std::move(caller_), std::move(fr));
    if (fr.Err) {
      answer_(zb::Fail(std::move(*fr.Err)));
      return;
    }
    domain::AppManagerInvokeResp out;
    out.Payload = std::move(*got);
    answer_(zs::Any(std::move(out)));
  }

 private:
  void Expire() override {
    timed_out_.store(true, std::memory_order_release);
    call_->Cancel();
  }

  void Answered() {
    life_->Done().RemoveOnNotify(watch_);
    (void)h_->limits->Disarm(*this);
    zb::Result<zs::Any> got = call_->Recv();
    (void)call_->Close();
    const std::optional<zb::Error> ended =
        timed_out_.load(std::memory_order_acquire) ? std::optional<zb::Error>(wc::kDeadlineExceeded) : life_->Err();
    zb::Result<zs::Bytes> out =
        native_ ? NativeAnswer(ended, callable_, std::move(got)) : ZarvoAppAnswer(ended, std::move(got));
    if (ended) {
      // Cut short: this may run inside whatever ended the call.
      Finish(std::move(out));
      return;
    }
    // An answer is read on a task of its own, which ends with the answer:
    // what it sets going (its caller's reading of it) runs next on this
    // thread instead of waking another, and before the work queued behind.
    const wc::DeferGoScope hand_on;
    Finish(std::move(out));
  }

  const std::shared_ptr<Access::Handlers> h_;
  const bool native_;
  // Moved into the call's audit record by Finish, which runs once.
  appbinding::CallerInfo caller_;
  const std::string callable_;
  const wa::AnswerFunc answer_;
  // The handler's context is kept to the end: the caller's cancel reaches
  // its lifecycle, and so the runtime's call, only while it lives.
  const wa::PureContextPtr ctx_;
  const wc::ContextPtr life_;
  // Set by Watch before the call can be ready or expire; read after.
  wa::CallPtr call_;
  wc::Signal::CallbackId watch_ = 0;
  std::atomic<bool> timed_out_{false};
};

}  // namespace

zb::Result<domain::AppManagerInvokeResp> Access::Handlers::Invoke(const wa::PureContextPtr& ctx,
                                                                  domain::AppManagerInvokeReq req) {
  zb::Result<Resolved> auth = ResolveInvokeAuth(ctx, req);
  if (!auth) return zb::Fail(auth.error());
  const Resolved& r = *auth;
  appbinding::CallerInfo caller{req.ID,        r.ci.AgentID,  r.ci.Role,   r.ci.ProjectID,
                                req.RequestID, req.SessionID, req.CallSeq, r.runtime};
  // The call is answered where the runtime's answer arrives: no thread
  // waits for it, so calls in flight cost no thread each, nor the wake of
  // one to read each answer.
  if (wa::AnswerFunc answer = wa::AnswerLater()) {
    InvokeLater(ctx, r, req, std::move(caller), std::move(answer));
    return domain::AppManagerInvokeResp{};  // ignored: the answer comes later
  }
  appbinding::Dispatcher d = audited;
  d.Forward = [&](const wc::ContextPtr& c, std::string_view callable, const zs::Any& payload) {
    appbinding::ForwardResult fr;
    const zs::Bytes* bytes = payload.Get<zs::Bytes>();
    const zs::Bytes body = bytes ? *bytes : zs::Bytes();
    zb::Result<zs::Bytes> got;
    if (r.runtime == state::kRuntimeNative) {
      got = InvokeNative(c, r.ref, req, callable, body, r.ci, r.timeout_ms);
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
  auto [call_ctx, cancel] = CallContext(ctx, nullptr);
  appbinding::ForwardResult fr = d.Invoke(call_ctx, req.Callable, zs::Any(req.Payload), caller);
  cancel();
  if (fr.Err) return zb::Fail(*fr.Err);
  domain::AppManagerInvokeResp out;
  if (const zs::Bytes* b = fr.Value.Get<zs::Bytes>()) out.Payload = *b;
  return out;
}

void Access::Handlers::InvokeLater(const wa::PureContextPtr& ctx, const Resolved& r, domain::AppManagerInvokeReq& req,
                                   appbinding::CallerInfo caller, wa::AnswerFunc answer) {
  const bool native = r.runtime == state::kRuntimeNative;
  const std::chrono::milliseconds limit = native ? NativeTimeout(r.timeout_ms) : kScriptTimeout;
  // The handler's lifecycle ends with the actor and with the caller's
  // cancel; the time limit is the handlers' own, one timer for all calls.
  auto later = std::make_shared<LaterInvoke>(shared_from_this(), native, std::move(caller), req.Callable,
                                             std::move(answer), ctx);
  if (native) {
    if (!r.ref) {
      later->Finish(zb::Fail("appmanager: pluginhost ref is nil"));
      return;
    }
    zb::Result<wa::CallPtr> started =
        r.ref->Invoke(later->Life(), kCallPluginInvoke,
                      NativeRequest(req, req.Callable, std::move(req.Payload), r.ci, limit), HostHeaders());
    if (!started || !*started) {
      const zb::Error e = started ? zb::Error("no call handle") : started.error();
      later->Finish(zb::Fail(zb::Wrapf(e, "appmanager: native invoke {}: {}", Quote(req.Callable), e.Text())));
      return;
    }
    later->Watch(*started, limit);
    return;
  }
  // The handler's task ends right after: the script child's lane, which
  // this call sets going, runs next on this thread instead of waking
  // another.
  const wc::DeferGoScope hand_on;
  zb::Result<wa::CallPtr> started =
      StartZarvoAppInvoke(later->Life(), r.ref, req.Callable, std::move(req.Payload), req, r.ci);
  if (!started) {
    later->Finish(zb::Fail(started.error()));
    return;
  }
  later->Watch(*started, limit);
}

zb::Status Access::Handlers::InvokeStream(const wa::PureContextPtr& ctx, const domain::AppManagerInvokeReq& req,
                                          const wa::EmitterPtr& out) {
  if (!out) return zb::Fail(std::string(kErrNoEmitter));
  zb::Result<Resolved> auth = ResolveInvokeAuth(ctx, req);
  if (!auth) return zb::Fail(auth.error());
  const Resolved& r = *auth;
  appbinding::Dispatcher d = audited;
  d.Forward = [&](const wc::ContextPtr& c, std::string_view callable, const zs::Any& payload) {
    appbinding::ForwardResult fr;
    const zs::Bytes* bytes = payload.Get<zs::Bytes>();
    const zs::Bytes body = bytes ? *bytes : zs::Bytes();
    if (r.runtime == state::kRuntimeNative) {
      if (zb::Status st = InvokeNativeStream(c, r.ref, req, callable, body, r.ci, r.timeout_ms, out); !st) {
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
  auto [call_ctx, cancel] = CallContext(ctx, out);
  appbinding::ForwardResult fr =
      d.Invoke(call_ctx, req.Callable, zs::Any(req.Payload),
               {req.ID, r.ci.AgentID, r.ci.Role, r.ci.ProjectID, req.RequestID, req.SessionID, req.CallSeq, r.runtime});
  cancel();
  if (fr.Err) return zb::Fail(*fr.Err);
  return {};
}

}  // namespace quillnest::appmanager::access
