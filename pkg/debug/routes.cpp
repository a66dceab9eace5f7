// The debug routes and their access guard.
#include "pkg/debug/routes.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/router.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "wendrel/tree/tree.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/transport/json.h"

namespace quillnest::debug {

namespace {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

struct InvokeReq {
  std::string CallID;
  std::string Target;
  zs::Any Payload;
  std::string Role;
};
struct EvalReq {
  std::string Script;
};
struct EvalResp {
  zs::Any Result;
};

ZARVO_RECORD(InvokeReq, "debug", ZARVO_FIELD(CallID, "CallID", R"(json:"callID")"),
             ZARVO_FIELD(Target, "Target", R"(json:"target,omitempty")"),
             ZARVO_FIELD(Payload, "Payload", R"(json:"payload")"),
             ZARVO_FIELD(Role, "Role", R"(json:"role,omitempty")"));
ZARVO_RECORD(EvalReq, "debug", ZARVO_FIELD(Script, "Script", R"(json:"script")"));
ZARVO_RECORD(EvalResp, "debug", ZARVO_FIELD(Result, "Result", R"(json:"result")"));

constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr std::string_view kInvalidJSON = "invalid json";
constexpr std::string_view kMissingCallID = "missing callID";
constexpr std::string_view kTargetNotFound = "target actor not found";
constexpr std::string_view kInvokeFailed = "invoke failed";
constexpr std::string_view kStreamingUnsupported = "streaming unsupported";
constexpr std::string_view kNoTopology = "topology provider not available";
constexpr std::string_view kNoEvalJS = "eval-js not available in this runtime mode";
constexpr std::string_view kMissingScript = "missing script";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kRoleAdmin = "admin";

// The evaluator outlives static destruction: a late request may still read
// it. eval_mu guards the slot.
std::mutex eval_mu;
EvalJSFunc& EvalSlot() {
  static zb::NoDestructor<EvalJSFunc> slot;
  return *slot;
}

bool IsLoopback(std::string_view remote) {
  if (remote.starts_with("127.")) return true;
  return remote.starts_with("[::1]") || remote == "::1";
}

bool ReadClassic(std::string_view body, const zs::NativeType* t, void* target) {
  zt::JSONReadOptions options;
  options.mode = zt::JSONMode::kClassic;
  return static_cast<bool>(zt::UnmarshalJSON(body, t, target, options));
}

template <class T>
gw::HttpResponse JSONAnswer(const T& value) {
  zb::Result<std::string> json = zt::MarshalJSON(value);
  if (!json) return gw::ErrorResponse(500, json.error().Text());
  return gw::JSONResponse(200, *json + "\n");
}

// The call's target: the actor named by `target` (no fallback when one is
// named), else the service named before the call id's first dot, else the
// root.
wendrel::actor::RefPtr ResolveTarget(gw::AppHost& app, std::string_view call_id, std::string_view target) {
  if (!target.empty()) {
    zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(target);
    std::shared_ptr<wendrel::tree::Tree> tree = app.Tree();
    if (!id || !tree) return nullptr;
    return tree->LookupID(*id);
  }
  const std::size_t dot = call_id.find('.');
  if (dot != std::string_view::npos && dot != 0) {
    if (wendrel::actor::RefPtr svc = app.LookupService(call_id.substr(0, dot))) return svc;
  }
  return app.Self();
}

void Invoke(const Deps& deps, std::string role, InvokeReq ir, wendrel::concurrency::ContextPtr ctx,
            gw::Responder respond) {
  wendrel::actor::RefPtr target = ResolveTarget(*deps.App, ir.CallID, ir.Target);
  if (!target) return respond(gw::ErrorResponse(404, kTargetNotFound));
  const std::vector<wendrel::message::Headers> headers{
      {{std::string(wendrel::message::kHeaderCallerRole), std::move(role)}}};
  zb::Result<wendrel::actor::CallPtr> started = target->Invoke(ctx, ir.CallID, ir.Payload, headers);
  if (!started || !*started) return respond(gw::ErrorResponse(500, kInvokeFailed));
  wendrel::actor::CallPtr call = *started;
  // The client going away cancels the call.
  const wendrel::concurrency::Signal::CallbackId watch = ctx->Done().OnNotify([call] { call->Cancel(); });
  gw::HttpResponse out;
  if (call->Mode() == wendrel::invoke::kModeUnary) {
    zb::Result<std::string> reply = call->RecvRaw();
    if (!reply) {
      out = gw::ErrorResponse(500, reply.error().Text());
    } else {
      out.headers.Set("Content-Type", "application/json");
      out.status = reply->empty() ? 204 : 200;
      out.body = std::move(*reply);
    }
  } else if (call->Mode() == wendrel::invoke::kModeStream) {
    // Gateway responses are written whole, so events cannot be flushed one
    // by one; refuse rather than buffer an endless stream.
    call->Cancel();
    out = gw::ErrorResponse(500, kStreamingUnsupported);
  } else if (call->Mode() == wendrel::invoke::kModeTell) {
    out.status = 202;
  }
  ctx->Done().RemoveOnNotify(watch);
  (void)call->Close();
  respond(std::move(out));
}

gw::HttpResponse MethodNotAllowed(std::string_view allow) {
  gw::HttpResponse r = gw::ErrorResponse(405, kMethodNotAllowed);
  r.headers.Set("Allow", std::string(allow));
  return r;
}

}  // namespace

void SetEvalJS(EvalJSFunc eval) {
  std::lock_guard lk(eval_mu);
  EvalSlot() = std::move(eval);
}

bool IsLocalAdmin(const gw::HttpRequest& request, const auth::Manager& tokens) {
  if (!IsLoopback(request.remote)) return false;
  std::string_view given = request.headers.Get("Authorization");
  if (!given.starts_with(kBearer)) return false;
  auth::Result<auth::Claims> claims = tokens.Verify(given.substr(kBearer.size()));
  return claims && std::ranges::find(claims->Roles, kRoleAdmin) != claims->Roles.end();
}

void RegisterRoutes(gw::Router& router, Deps deps) {
  auto shared = std::make_shared<const Deps>(std::move(deps));
  // Every route goes through the guard first.
  auto guarded = [shared](auto route) {
    return [shared, route](gw::HttpRequest& req, gw::Responder respond) {
      if (!shared->Tokens || !IsLocalAdmin(req, *shared->Tokens)) {
        return respond(gw::ErrorResponse(401, kUnauthorized));
      }
      route(*shared, req, std::move(respond));
    };
  };

  router.Handle(std::string(kRouteTopology), guarded([](const Deps& d, gw::HttpRequest& req, gw::Responder respond) {
                  if (req.method != "GET") return respond(MethodNotAllowed("GET"));
                  std::optional<zs::Any> snapshot = d.Topology ? d.Topology() : std::nullopt;
                  if (!snapshot) return respond(gw::ErrorResponse(503, kNoTopology));
                  respond(JSONAnswer(*snapshot));
                }));

  router.Handle(std::string(kRouteInvoke), guarded([shared](const Deps&, gw::HttpRequest& req,
                                                            gw::Responder respond) {
                  if (req.method != "POST") return respond(MethodNotAllowed("POST"));
                  InvokeReq ir;
                  if (!req.body.empty() && !ReadClassic(req.body, zs::TypeOf<InvokeReq>(), &ir)) {
                    return respond(gw::ErrorResponse(400, kInvalidJSON));
                  }
                  if (ir.CallID.empty()) return respond(gw::ErrorResponse(400, kMissingCallID));
                  std::string role(req.headers.Get("X-Role"));
                  if (role.empty()) role = ir.Role;
                  if (role.empty()) role = kRoleAdmin;
                  // The call may wait: run it on a job, not the I/O thread.
                  wendrel::concurrency::Go([shared, role = std::move(role), ir = std::move(ir), ctx = req.ctx,
                                            respond = std::move(respond)]() mutable {
                    Invoke(*shared, std::move(role), std::move(ir), std::move(ctx), std::move(respond));
                  });
                }));

  router.Handle(std::string(kRouteEvalJS), guarded([](const Deps&, gw::HttpRequest& req, gw::Responder respond) {
                  if (req.method != "POST") return respond(MethodNotAllowed("POST"));
                  EvalJSFunc eval;
                  {
                    std::lock_guard lk(eval_mu);
                    eval = EvalSlot();
                  }
                  if (!eval) return respond(gw::ErrorResponse(503, kNoEvalJS));
                  EvalReq er;
                  if (!req.body.empty() && !ReadClassic(req.body, zs::TypeOf<EvalReq>(), &er)) {
                    return respond(gw::ErrorResponse(400, kInvalidJSON));
                  }
                  if (er.Script.empty()) return respond(gw::ErrorResponse(400, kMissingScript));
                  wendrel::concurrency::Go([eval = std::move(eval), script = std::move(er.Script), ctx = req.ctx,
                                            respond = std::move(respond)] {
                    zb::Result<zs::Any> result = eval(ctx, script);
                    if (!result) return respond(gw::ErrorResponse(500, result.error().Text()));
                    respond(JSONAnswer(EvalResp{.Result = std::move(*result)}));
                  });
                }));
}

}  // namespace quillnest::debug
