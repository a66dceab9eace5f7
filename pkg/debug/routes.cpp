// The debug routes and their access guard.
#include "pkg/debug/routes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "pkg/debug/profiler.h"
#include "pkg/policy/roles.h"
#include "pkg/protocol/manager.h"
#include "wendrel/actor/ref.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/event_stream.h"
#include "wendrel/gateway/router.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "wendrel/tree/tree.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/codec.h"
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
struct ShutdownResp {
  std::string Status;
};
// The diagnostics service's answer and ours; the items are kept as they
// came, so fields this code does not know pass through.
struct ProblemsResp {
  std::optional<std::vector<zt::AnyMap>> Items;
};
// The workspace's agent list.
struct AgentList {
  std::optional<std::vector<zt::AnyMap>> Items;
};

ZARVO_RECORD(InvokeReq, "debug", ZARVO_FIELD(CallID, "CallID", R"(json:"callID")"),
             ZARVO_FIELD(Target, "Target", R"(json:"target,omitempty")"),
             ZARVO_FIELD(Payload, "Payload", R"(json:"payload")"),
             ZARVO_FIELD(Role, "Role", R"(json:"role,omitempty")"));
ZARVO_RECORD(EvalReq, "debug", ZARVO_FIELD(Script, "Script", R"(json:"script")"));
ZARVO_RECORD(EvalResp, "debug", ZARVO_FIELD(Result, "Result", R"(json:"result")"));
ZARVO_RECORD(ShutdownResp, "debug", ZARVO_FIELD(Status, "Status", R"(json:"status")"));
ZARVO_RECORD(ProblemsResp, "debug", ZARVO_FIELD(Items, "Items", R"(json:"items")"));
ZARVO_RECORD(AgentList, "debug", ZARVO_FIELD(Items, "Items", R"(json:"Items")"));

constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr std::string_view kInvalidJSON = "invalid json";
constexpr std::string_view kMissingCallID = "missing callID";
constexpr std::string_view kTargetNotFound = "target actor not found";
constexpr std::string_view kInvokeFailed = "invoke failed";
constexpr std::string_view kInternalCall = "call is internal to the process";
constexpr std::string_view kNoTopology = "topology provider not available";
constexpr std::string_view kNoEvalJS = "eval-js not available in this runtime mode";
constexpr std::string_view kMissingScript = "missing script";
constexpr std::string_view kUnexpectedMode = "unexpected call mode";
constexpr std::string_view kNoWorkspace = "workspace service not available";
constexpr std::string_view kMissingActorID = "missing actorId";
constexpr std::string_view kAgentNotFound = "agent not found";
constexpr std::string_view kShuttingDown = "shutting down";
constexpr std::string_view kUnknownProfile = "unknown profile";
// What "/debug/pprof/" lists.
constexpr std::string_view kPprofIndex =
    "cmdline: the command line\n"
    "profile: CPU profile over ?seconds=N (default 30), pprof format\n"
    "symbol: program counters to function names\n";
constexpr long long kDefaultProfileSeconds = 30;
constexpr std::string_view kNoContainer = "container operation not available";
constexpr std::string_view kOracleService = "oracle";
constexpr std::string_view kCallListDiagnostics = "oracle.list_diagnostics";
constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallListAgents = "workspace.list_agents";
constexpr std::string_view kCallSessionGet = "session_get";
// "/debug/problems" asks the diagnostics service for at most this many.
constexpr std::int64_t kProblemsLimit = 200;
// Stopping the container may take this long; the process ends this long
// after a successful answer, so that the answer reaches the caller first.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr auto kExitDelay = std::chrono::milliseconds(200);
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
  // Internal callables serve the process itself (some hand provider keys to
  // the pools); a request from outside reaches none of them, here no more
  // than through the gateway.
  if (wendrel::actor::HandlerTablePtr table = deps.App->HandlerTableFor(target)) {
    if (table->Visibility(ir.CallID) == wendrel::actor::kVisibilityInternal) {
      return respond(gw::ErrorResponse(403, kInternalCall));
    }
  }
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
    // Chunks go out as events while they come; the watch stays until the
    // stream has ended.
    return respond(gw::CallEventStream(call, [ctx, watch] { ctx->Done().RemoveOnNotify(watch); }));
  } else if (call->Mode() == wendrel::invoke::kModeTell) {
    out.status = 202;
  }
  ctx->Done().RemoveOnNotify(watch);
  (void)call->Close();
  respond(std::move(out));
}

// The answer of a unary call, or the error answer to send instead.
std::expected<std::string, gw::HttpResponse> CallUnary(const wendrel::actor::RefPtr& target,
                                                       const wendrel::concurrency::ContextPtr& ctx,
                                                       std::string_view call_id, const zs::Any& payload) {
  zb::Result<wendrel::actor::CallPtr> started = target->Invoke(ctx, call_id, payload, {});
  if (!started || !*started) return std::unexpected(gw::ErrorResponse(500, kInvokeFailed));
  wendrel::actor::CallPtr call = *started;
  if (call->Mode() != wendrel::invoke::kModeUnary) {
    call->Cancel();
    (void)call->Close();
    return std::unexpected(gw::ErrorResponse(500, kUnexpectedMode));
  }
  zb::Result<std::string> reply = call->RecvRaw();
  (void)call->Close();
  if (!reply) return std::unexpected(gw::ErrorResponse(500, reply.error().Text()));
  return std::move(*reply);
}

// Reads a call's JSON answer keeping numbers as written.
zb::Status ReadAnswer(std::string_view body, const zs::NativeType* t, void* target) {
  zt::JSONReadOptions options;
  options.mode = zt::JSONMode::kClassic;
  options.use_number = true;
  return zt::UnmarshalJSON(body, t, target, options);
}

// The text of `key` in `record`; empty when absent or not a text.
std::string_view TextOf(const zt::AnyMap& record, std::string_view key) {
  auto it = record.find(std::string(key));
  if (it == record.end()) return {};
  const std::string* text = it->second.Get<std::string>();
  return text ? std::string_view(*text) : std::string_view();
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return zb::ToLowerAscii(haystack).find(zb::ToLowerAscii(needle)) != std::string::npos;
}

// Keeps, in order, the items `keep` accepts.
void KeepIf(std::vector<zt::AnyMap>& items, const std::function<bool(const zt::AnyMap&)>& keep) {
  std::erase_if(items, [&](const zt::AnyMap& item) { return !keep(item); });
}

std::string QueryValue(const gw::QueryValues& query, std::string_view name) {
  auto it = query.find(std::string(name));
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

bool AnySet(const gw::QueryValues& query, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return !QueryValue(query, n).empty(); });
}

zb::Result<wendrel::schema::WendrelManifest> FilterManifestByActorID(const Deps& d, std::string_view actor_id,
                                                                     const wendrel::schema::WendrelManifest& m) {
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(actor_id);
  if (!id) {
    return zb::Fail(zb::Wrapf(id.error(), "invalid actor ID {}: {}", zb::Quote(actor_id), id.error().Text()));
  }
  const std::string type = d.ActorType ? d.ActorType(*id) : std::string();
  if (type.empty()) return zb::Fail(zb::Errorf("actor {} not found or not live", actor_id));
  return FilterManifestByType(type, m);
}

void Schema(const Deps& d, const gw::QueryValues& query, gw::Responder respond) {
  if (!d.Manifest) return respond(gw::ErrorResponse(500, kNoContainer));
  zb::Result<wendrel::schema::WendrelManifest> manifest = d.Manifest();
  if (!manifest) return respond(gw::ErrorResponse(500, manifest.error().Text()));
  manifest->Manifest.schemas = protocol::NormalizeManifestSchemasToSystem(std::move(manifest->Manifest.schemas));
  if (const std::string actor_id = QueryValue(query, "actorId"); !actor_id.empty()) {
    zb::Result<wendrel::schema::WendrelManifest> one = FilterManifestByActorID(d, actor_id, *manifest);
    if (!one) return respond(gw::ErrorResponse(400, one.error().Text()));
    manifest = std::move(one);
  } else if (const std::string type = QueryValue(query, "actorType"); !type.empty()) {
    manifest = FilterManifestByType(type, *manifest);
  }
  respond(JSONAnswer(*manifest));
}

void Shutdown(const Deps& d, const wendrel::concurrency::ContextPtr& req_ctx, gw::Responder respond) {
  std::function<void(int)> exit = d.Exit ? d.Exit : [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  auto [ctx, cancel] = wendrel::concurrency::WithTimeout(req_ctx, kShutdownTimeout);
  zb::Status st = d.Shutdown ? d.Shutdown(ctx) : zb::Status(zb::Fail(std::string(kNoContainer)));
  cancel();
  if (!st) {
    respond(gw::ErrorResponse(500, st.error().Text()));
    return exit(1);
  }
  // The timer thread ends the process once the answer is on its way.
  (void)wendrel::concurrency::RealClock().AfterFunc(kExitDelay, [exit] { exit(0); });
  respond(JSONAnswer(ShutdownResp{.Status = std::string(kShuttingDown)}));
}

void Problems(const Deps& d, const gw::QueryValues& query, const wendrel::concurrency::ContextPtr& ctx,
              gw::Responder respond) {
  wendrel::actor::RefPtr oracle = d.App->LookupService(kOracleService);
  if (!oracle) return respond(JSONAnswer(ProblemsResp{}));
  zt::AnyMap request;
  for (auto [key, name] : {std::pair<std::string_view, std::string_view>{"Severity", "severity"},
                           {"Source", "source"},
                           {"AgentId", "agentId"},
                           {"TurnId", "turnId"}}) {
    if (std::string v = QueryValue(query, name); !v.empty()) request[std::string(key)] = std::move(v);
  }
  request["Limit"] = kProblemsLimit;
  std::expected<std::string, gw::HttpResponse> reply =
      CallUnary(oracle, ctx, kCallListDiagnostics, zs::Any(std::move(request)));
  if (!reply) return respond(std::move(reply.error()));
  if (reply->empty()) return respond(JSONAnswer(ProblemsResp{}));
  ProblemsResp answer;
  if (zb::Status st = ReadAnswer(*reply, zs::TypeOf<ProblemsResp>(), &answer); !st) {
    return respond(gw::ErrorResponse(500, st.error().Text()));
  }
  if (answer.Items && AnySet(query, {"stepId", "callableId", "q"})) {
    const std::string step = QueryValue(query, "stepId");
    const std::string callable = QueryValue(query, "callableId");
    const std::string q = QueryValue(query, "q");
    KeepIf(*answer.Items, [&](const zt::AnyMap& item) {
      if (!step.empty() && TextOf(item, "StepId") != step) return false;
      if (!callable.empty() && TextOf(item, "CallableId") != callable) return false;
      return q.empty() || Contains(TextOf(item, "Message"), q);
    });
  }
  respond(JSONAnswer(answer));
}

void Agents(const Deps& d, const gw::QueryValues& query, const wendrel::concurrency::ContextPtr& ctx,
            gw::Responder respond) {
  wendrel::actor::RefPtr target = d.App->LookupService(kWorkspaceService);
  if (!target) target = d.App->Self();
  if (!target) return respond(gw::ErrorResponse(503, kNoWorkspace));
  zt::AnyMap request;
  if (std::string project = QueryValue(query, "projectId"); !project.empty()) request["ProjectId"] = project;
  std::expected<std::string, gw::HttpResponse> reply =
      CallUnary(target, ctx, kCallListAgents, zs::Any(std::move(request)));
  if (!reply) return respond(std::move(reply.error()));
  AgentList list;
  if (zb::Status st = ReadAnswer(*reply, zs::TypeOf<AgentList>(), &list); !st) {
    return respond(gw::ErrorResponse(500, st.error().Text()));
  }
  if (list.Items && AnySet(query, {"kind", "status", "q", "actorId"})) {
    const std::string kind = zb::ToLowerAscii(QueryValue(query, "kind"));
    const std::string status = QueryValue(query, "status");
    const std::string actor_id = QueryValue(query, "actorId");
    const std::string q = QueryValue(query, "q");
    KeepIf(*list.Items, [&](const zt::AnyMap& ref) {
      if (!kind.empty() && zb::ToLowerAscii(TextOf(ref, "AgentKind")) != kind) return false;
      if (!status.empty() && !Contains(TextOf(ref, "Status"), status)) return false;
      if (!actor_id.empty() && TextOf(ref, "ActorId") != actor_id) return false;
      return q.empty() || Contains(TextOf(ref, "DisplayName"), q);
    });
  }
  respond(JSONAnswer(list));
}

void Turns(const Deps& d, const gw::QueryValues& query, const wendrel::concurrency::ContextPtr& ctx,
           gw::Responder respond) {
  const std::string actor_id = QueryValue(query, "actorId");
  if (actor_id.empty()) return respond(gw::ErrorResponse(400, kMissingActorID));
  wendrel::actor::RefPtr agent = ResolveTarget(*d.App, "agent", actor_id);
  if (!agent) return respond(gw::ErrorResponse(404, kAgentNotFound));
  std::expected<std::string, gw::HttpResponse> reply = CallUnary(agent, ctx, kCallSessionGet, zs::Any());
  if (!reply) return respond(std::move(reply.error()));
  zt::AnyMap session;
  if (zb::Status st = ReadAnswer(*reply, zs::TypeOf<zt::AnyMap>(), &session); !st) {
    return respond(gw::ErrorResponse(500, st.error().Text()));
  }
  const std::string turn_id = QueryValue(query, "turnId");
  if (AnySet(query, {"turnId", "state", "role", "q"})) {
    auto turns = session.find("Turns");
    if (turns != session.end()) {
      if (auto* list = turns->second.Get<zt::AnyList>()) {
        const std::string state = zb::ToLowerAscii(QueryValue(query, "state"));
        const std::string role = zb::ToLowerAscii(QueryValue(query, "role"));
        const std::string q = QueryValue(query, "q");
        std::erase_if(*list, [&](const zs::Any& item) {
          const auto* turn = item.Get<zt::AnyMap>();
          if (turn == nullptr) return true;
          if (!turn_id.empty() && TextOf(*turn, "Id") != turn_id) return true;
          if (!state.empty() && zb::ToLowerAscii(TextOf(*turn, "State")) != state) return true;
          if (!role.empty() && zb::ToLowerAscii(TextOf(*turn, "Role")) != role) return true;
          return !q.empty() && !Contains(TextOf(*turn, "UserInput"), q);
        });
      }
    }
  }
  if (!turn_id.empty()) session.erase("ActiveTurn");
  respond(JSONAnswer(session));
}

// The process's command line as the profiling tools read it: the arguments
// joined by NUL bytes.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!line.empty() && line.back() == '\0') line.pop_back();
  return line;
}

gw::HttpResponse MethodNotAllowed(std::string_view allow) {
  gw::HttpResponse r = gw::ErrorResponse(405, kMethodNotAllowed);
  r.headers.Set("Allow", std::string(allow));
  return r;
}

}  // namespace

wendrel::schema::WendrelManifest FilterManifestByType(std::string_view actor_type,
                                                      const wendrel::schema::WendrelManifest& manifest) {
  wendrel::schema::WendrelManifest out;
  std::set<std::uint64_t> ids;
  for (const zs::ManifestCallable& c : manifest.Manifest.callables) {
    if (c.ns != actor_type) continue;
    out.Manifest.callables.push_back(c);
    ids.insert(c.req_schema_id);
    ids.insert(c.final_schema_id);
    if (c.chunk_schema_id != 0) ids.insert(c.chunk_schema_id);
  }
  for (const wendrel::schema::ProjectionDecl& p : manifest.Projections) {
    if (p.Namespace != actor_type) continue;
    out.Projections.push_back(p);
    ids.insert(p.SchemaID);
  }
  for (const wendrel::schema::EventDecl& e : manifest.Events) {
    if (e.Namespace != actor_type) continue;
    out.Events.push_back(e);
    ids.insert(e.SchemaID);
  }
  for (const zs::ManifestSchema& schema : manifest.Manifest.schemas) {
    if (ids.contains(schema.schema_id)) out.Manifest.schemas.push_back(schema);
  }
  return out;
}

Deps ContainerDeps(wendrel::app::App& app, std::function<std::optional<zs::Any>()> topology,
                   std::shared_ptr<const auth::Manager> tokens) {
  return Deps{.App = gw::NewAppHost(app),
              .Topology = std::move(topology),
              .Tokens = std::move(tokens),
              .Accounts = auth::DefaultAccountLedger(),
              .ActorType = [&app](const wendrel::id::ActorID& id) { return app.ActorType(id); },
              .Manifest = [&app] { return app.ExportWendrelManifest(); },
              .Shutdown = [&app](const wendrel::concurrency::ContextPtr& ctx) { return app.Shutdown(ctx); },
              .Exit = {}};
}

void SetEvalJS(EvalJSFunc eval) {
  std::lock_guard lk(eval_mu);
  EvalSlot() = std::move(eval);
}

bool IsLocalAdmin(const gw::HttpRequest& request, const auth::Manager& tokens, const auth::AccountLedger* accounts) {
  if (!IsLoopback(request.remote)) return false;
  std::string_view given = request.headers.Get("Authorization");
  if (!given.starts_with(kBearer)) return false;
  auth::Result<auth::Claims> claims = tokens.Verify(given.substr(kBearer.size()));
  // The role the account acts in everywhere else: an account whose token
  // holds "admin" behind another role is no administrator at /api/ either.
  if (!claims || policy::TokenRole(claims->Roles) != kRoleAdmin) return false;
  // An administrator removed, disabled or demoted since the token was
  // issued is one no longer.
  if (claims->UserID == kLocalToolUserID) return true;
  return accounts != nullptr && accounts->Check(*claims);
}

void RegisterRoutes(gw::Router& router, Deps deps) {
  auto shared = std::make_shared<const Deps>(std::move(deps));
  // Every route goes through the guard first.
  auto guarded = [shared](auto route) {
    return [shared, route](gw::HttpRequest& req, gw::Responder respond) {
      if (!shared->Tokens || !IsLocalAdmin(req, *shared->Tokens, shared->Accounts.get())) {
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

  // Routes that only read or call: GET, then a job of their own, since a
  // call may wait and the handler must not hold the I/O thread.
  auto get_on_job =
      [&](std::string_view pattern,
          void (*route)(const Deps&, const gw::QueryValues&, const wendrel::concurrency::ContextPtr&, gw::Responder)) {
        router.Handle(
            std::string(pattern), guarded([shared, route](const Deps&, gw::HttpRequest& req, gw::Responder respond) {
              if (req.method != "GET") return respond(MethodNotAllowed("GET"));
              wendrel::concurrency::Go(
                  [shared, route, query = req.Query(), ctx = req.ctx, respond = std::move(respond)]() mutable {
                    route(*shared, query, ctx, std::move(respond));
                  });
            }));
      };
  get_on_job(kRouteSchema, [](const Deps& d, const gw::QueryValues& query, const wendrel::concurrency::ContextPtr&,
                              gw::Responder respond) { Schema(d, query, std::move(respond)); });

  router.Handle(std::string(kRouteShutdown),
                guarded([shared](const Deps&, gw::HttpRequest& req, gw::Responder respond) {
                  if (req.method != "POST") return respond(MethodNotAllowed("POST"));
                  wendrel::concurrency::Go([shared, ctx = req.ctx, respond = std::move(respond)]() mutable {
                    Shutdown(*shared, ctx, std::move(respond));
                  });
                }));

  router.Handle(std::string(kRouteInvoke), guarded([shared](const Deps&, gw::HttpRequest& req, gw::Responder respond) {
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

  get_on_job(kRouteProblems, &Problems);
  get_on_job(kRouteAgents, &Agents);
  get_on_job(kRouteTurns, &Turns);

  // Profiling: the index, the command line, a CPU profile over a number of
  // seconds and symbol lookup. There is no execution tracer, so "trace" is
  // unknown like any other name.
  router.Handle(
      std::string(kRoutePprof), guarded([](const Deps&, gw::HttpRequest& req, gw::Responder respond) {
        const std::string_view name = std::string_view(req.path).substr(kRoutePprof.size());
        gw::HttpResponse out;
        out.headers.Set("Content-Type", "text/plain; charset=utf-8");
        if (name.empty()) {
          out.body = std::string(kPprofIndex);
          return respond(std::move(out));
        }
        if (name == "cmdline") {
          out.body = CommandLine();
          return respond(std::move(out));
        }
        if (name == "symbol") {
          out.body = LookupSymbols(req.method == "POST" ? req.body : req.raw_query);
          return respond(std::move(out));
        }
        if (name != "profile") return respond(gw::ErrorResponse(404, kUnknownProfile));
        long long seconds = 0;
        const gw::QueryValues query = req.Query();
        if (auto it = query.find("seconds"); it != query.end() && !it->second.empty()) {
          seconds = std::atoll(it->second.front().c_str());
        }
        if (seconds <= 0) seconds = kDefaultProfileSeconds;
        wendrel::concurrency::Go([ctx = req.ctx, seconds, respond = std::move(respond)] {
          zb::Result<std::string> profile = CaptureCPUProfile(ctx, std::chrono::seconds(seconds));
          if (!profile) {
            return respond(gw::ErrorResponse(500, "could not enable CPU profiling: " + profile.error().Text()));
          }
          gw::HttpResponse out;
          out.headers.Set("Content-Type", "application/octet-stream");
          out.headers.Set("Content-Disposition", "attachment; filename=\"profile\"");
          out.body = std::move(*profile);
          respond(std::move(out));
        });
      }));
}

}  // namespace quillnest::debug
