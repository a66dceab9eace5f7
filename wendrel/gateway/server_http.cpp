// The gateway server's HTTP side: listening on the main and extra
// addresses, readiness and graceful shutdown, and the routes "/healthz"
// ("ok", or "degraded" with the actors kept up in a failed state), "/logs",
// "/schema", "/api/" and "/ws" behind the cross-origin policy, with the
// embedded web files at "/".
//
// Routes that wait (on an actor, on a credential check) run as jobs on the
// server's runner; "/healthz", the static files and the cross-origin answers
// are written straight from the I/O task.
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/container_gateway.h"
#include "wendrel/gateway/cors.h"
#include "wendrel/gateway/logs.h"
#include "wendrel/gateway/memory_trim.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/router.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/static_files.h"
#include "wendrel/gateway/ws_conn.h"
#include "wendrel/schema/set.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace wendrel::gateway {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Route texts.
namespace {
constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr std::string_view kNoLogProvider = "log provider not configured";
constexpr std::string_view kMissingCallID = "missing call ID";
constexpr std::string_view kInvalidJSON = "invalid json";
constexpr std::string_view kDuplicateKey = "invalid json: duplicate key";
constexpr std::string_view kNotWebSocket = "websocket: not a websocket handshake";
constexpr std::string_view kRunnerAtCap = "gateway: runner at its thread cap";
constexpr std::string_view kTooManyCalls = "gateway: too many calls in flight";
constexpr std::string_view kTooManyLargeBodies = "gateway: too many large requests at once";
constexpr std::string_view kBodyTooLarge = "request body too large";
constexpr std::string_view kAPIPrefix = "/api/";
constexpr int kDefaultLogLimit = 200;
constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::string_view kHealthDegraded = "degraded";

// What "/healthz" answers while actors are kept up in a failed state: each
// with its cause, which names what it could not load.
struct HealthFailure {
  std::string Actor;
  std::string Type;
  std::string Error;
};
ZARVO_RECORD(HealthFailure, "gateway", ZARVO_FIELD(Actor, "Actor", R"(json:"actor")"),
             ZARVO_FIELD(Type, "Type", R"(json:"type")"), ZARVO_FIELD(Error, "Error", R"(json:"error")"));
struct HealthDegraded {
  std::string Status;
  std::vector<HealthFailure> Failed;
};
ZARVO_RECORD(HealthDegraded, "gateway", ZARVO_FIELD(Status, "Status", R"(json:"status")"),
             ZARVO_FIELD(Failed, "Failed", R"(json:"failed")"));
}  // namespace

struct Server::HttpParts {
  // Settings, written before Run.
  std::string addr;
  WSTimeouts ws_timeouts;
  std::optional<FileTree> static_fs;
  std::shared_ptr<LogProvider> log_provider;
  std::function<void(Router&)> extra_routes;
  std::vector<std::string> extra_addrs;
  std::vector<std::string> dev_origins;
  std::shared_ptr<const PublishedHosts> published;
  HttpServerOptions limits;

  concurrency::Signal ready;
  std::atomic<bool> ran{false};

  // The caller of every call of the HTTP call route, made once by Run: a
  // gate per request would be a spawn per request, and a spawn waits for a
  // thread of the runner that a burst of requests has taken.
  Gate http_gate{nullptr, [] {}};

  // Requests admitted by their head and not yet answered (Admission).
  std::atomic<std::size_t> calls_in_flight{0};
  std::atomic<std::size_t> large_bodies{0};
  BurstTrim calls_trim;  // follows calls_in_flight

  // Written once by Run, read by Addr and Close from any task.
  mutable std::mutex listener_mu;
  std::string bound;                     // guarded by listener_mu
  std::shared_ptr<HttpServer> server;    // guarded by listener_mu
  std::vector<std::string> extra_bound;  // guarded by listener_mu
};

std::shared_ptr<Server::HttpParts> Server::NewHttpParts() { return std::make_shared<HttpParts>(); }

// What a request was admitted with by its head: counted while it is in
// flight, and for a call, who makes it.
struct Server::Admission {
  std::shared_ptr<HttpParts> parts;
  std::optional<CallerIdentity> caller;  // a call of "/api/"
  bool call = false;                     // counted in calls_in_flight
  bool large = false;                    // counted in large_bodies

  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    if (call) parts->calls_trim.Fell(parts->calls_in_flight.fetch_sub(1, std::memory_order_relaxed) - 1);
    // The last large body of a burst is gone: the memory the allocator kept
    // for it goes back to the system.
    if (large && parts->large_bodies.fetch_sub(1, std::memory_order_acq_rel) == 1) TrimMemorySoon();
  }
};

std::size_t Server::LargeBodiesInFlight() const { return http_->large_bodies.load(std::memory_order_relaxed); }

void Server::SetAddr(std::string addr) { http_->addr = std::move(addr); }
void Server::SetWSTimeouts(const WSTimeouts& timeouts) { http_->ws_timeouts = timeouts; }
void Server::SetStaticFS(FileTree tree) { http_->static_fs = std::move(tree); }
void Server::SetLogProvider(std::shared_ptr<LogProvider> provider) { http_->log_provider = std::move(provider); }
void Server::SetExtraRoutes(std::function<void(Router&)> extra) { http_->extra_routes = std::move(extra); }
void Server::SetExtraAddrs(std::vector<std::string> addrs) { http_->extra_addrs = std::move(addrs); }
void Server::SetAllowedOrigins(std::vector<std::string> origins) { http_->dev_origins = std::move(origins); }
void Server::SetPublishedHosts(std::shared_ptr<const PublishedHosts> published) {
  http_->published = std::move(published);
}
void Server::SetHttpLimits(const HttpServerOptions& limits) { http_->limits = limits; }

concurrency::Signal Server::ReadyChan() const { return http_->ready; }

std::string Server::Addr() const {
  std::lock_guard lock(http_->listener_mu);
  return http_->bound;
}

std::vector<std::string> Server::ExtraAddrs() const {
  std::lock_guard lock(http_->listener_mu);
  return http_->extra_bound;
}

zb::Status Server::Close() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(http_->listener_mu);
    server = http_->server;
  }
  if (server) server->Close();
  return {};
}

// ---------------------------------------------------------------------------
// Who is calling

namespace {

// The request's query values, with a bearer token of the Authorization
// header added as "token" when the query carries none.
QueryValues CredentialsOf(const HttpRequest& req) {
  QueryValues q = req.Query();
  if (q.contains("token") && !q["token"].empty() && !q["token"].front().empty()) return q;
  std::string_view auth = req.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() > kBearer.size() && std::equal(kBearer.begin(), kBearer.end(), auth.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      })) {
    q["token"] = {std::string(auth.substr(kBearer.size()))};
  }
  return q;
}

std::string FirstValue(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Whether an object in `value` has two members whose names differ only in
// letter case.
bool HasCaseTwins(const zs::Any& value) {
  if (const auto* map = value.Get<zarvo::transport::AnyMap>()) {
    std::set<std::string> seen;
    for (const auto& [key, member] : *map) {
      std::string folded = key;
      for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!seen.insert(std::move(folded)).second || HasCaseTwins(member)) return true;
    }
  } else if (const auto* list = value.Get<zarvo::transport::AnyList>()) {
    for (const zs::Any& item : *list) {
      if (HasCaseTwins(item)) return true;
    }
  }
  return false;
}

// The status of a failed call's answer, by the gateway's own errors.
int CallErrorStatus(const zb::Error& err) {
  if (err.Is(kErrServiceNotFound) || err.Is(kErrCallNotFound)) return 404;
  if (err.Is(kErrRequestDenied)) return 403;
  if (err.Is(kErrGatewayTimeout)) return 504;
  return 500;
}

HttpResponse MethodNotAllowed(std::string_view allow) {
  HttpResponse r = ErrorResponse(405, kMethodNotAllowed);
  r.headers.Set("Allow", std::string(allow));
  return r;
}

// A refusal for want of room: the client may try again shortly.
HttpResponse Busy(std::string_view text) {
  HttpResponse r = ErrorResponse(503, text);
  r.headers.Set("Retry-After", std::to_string(kRetryAfterSeconds));
  return r;
}

// The declared body length; nullopt for none or one that does not parse.
std::optional<std::uint64_t> ContentLength(const HttpRequest& head) {
  std::string_view text = head.headers.Get("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

zb::Result<CallerIdentity> Server::IdentifyHTTP(const concurrency::ContextPtr& ctx, const QueryValues& credentials) {
  CallerIdentity anonymous{std::string(kRoleAnonymous), ""};
  if (!GetURLAuth()) return anonymous;
  return GetURLAuth()(ctx, credentials, *App());
}

// ---------------------------------------------------------------------------
// Admission on the head

// Everything that decides whether a request is taken is read from its head,
// before its body: a foreign origin or host, an anonymous caller of a call
// it may not make, or a server with no room left costs no body. A caller
// without credentials sends small bodies only, and large bodies are few at
// once, so that no client can make the process hold much memory.
HeadVerdict Server::CheckHead(const OriginPolicy& policy, const HttpRequest& head, bool call_route) {
  HeadVerdict verdict;
  auto refuse = [&verdict](HttpResponse r) {
    verdict.refuse = std::move(r);
    return std::move(verdict);
  };
  if (!policy.HostAllowed(head.headers.Get("Host"))) return refuse(ErrorResponse(403, kRequestDeniedText));
  if (std::string_view origin = head.headers.Get("Origin"); !origin.empty() && !policy.OriginAllowed(origin)) {
    return refuse(ErrorResponse(403, kRequestDeniedText));
  }
  const GatewayLimits& limits = Limits();
  // Most requests (the health route, static files) are neither calls nor
  // large: they cost no admission record.
  std::shared_ptr<Admission> admission;
  auto admit = [&]() -> Admission& {
    if (!admission) {
      admission = std::make_shared<Admission>();
      admission->parts = http_;
    }
    return *admission;
  };
  const std::optional<std::uint64_t> length = ContentLength(head);
  const bool unknown_length = !length && head.headers.Has("Transfer-Encoding");
  const bool large = unknown_length || (length && *length > limits.anonymous_body_bytes);

  const std::string_view path = head.path;
  if (call_route && head.method == "POST" && path.size() > kAPIPrefix.size()) {
    zb::Result<CallerIdentity> identified = IdentifyHTTP(head.ctx, CredentialsOf(head));
    // An expired, retired or forged token: the client signs in again.
    if (!identified) return refuse(ErrorResponse(401, identified.error().Text()));
    CallerIdentity caller = std::move(*identified);
    if (IsAnonymousRole(caller.role)) {
      if (zb::Status st = CheckAnonymousCaller(caller.role, path.substr(kAPIPrefix.size())); !st) {
        return refuse(ErrorResponse(403, st.error().Text()));
      }
      if (large) return refuse(ErrorResponse(413, kBodyTooLarge));
      verdict.body_limit = limits.anonymous_body_bytes;
    }
    const std::size_t in_flight = http_->calls_in_flight.fetch_add(1, std::memory_order_relaxed);
    if (in_flight >= limits.max_calls_in_flight) {
      http_->calls_in_flight.fetch_sub(1, std::memory_order_relaxed);
      return refuse(Busy(kTooManyCalls));
    }
    http_->calls_trim.Rose(in_flight + 1);
    admit().call = true;
    admit().caller = std::move(caller);
  }
  if (large) {
    if (http_->large_bodies.fetch_add(1, std::memory_order_relaxed) >= limits.max_large_bodies) {
      http_->large_bodies.fetch_sub(1, std::memory_order_relaxed);
      return refuse(Busy(kTooManyLargeBodies));
    }
    admit().large = true;
  }
  verdict.admitted = std::move(admission);
  return verdict;
}

// ---------------------------------------------------------------------------
// Routes

void Server::HandleHealth(HttpRequest& req, Responder respond) {
  if (req.method != "GET") return respond(MethodNotAllowed("GET"));
  // A runner that stays at its thread cap cannot take new work: the
  // program is as good as stuck, whatever else still answers.
  if (std::optional<concurrency::MonoTime> since = Runner().AtCapSince();
      since && std::chrono::steady_clock::now() - *since > Limits().health_cap_grace) {
    return respond(ErrorResponse(503, kRunnerAtCap));
  }
  // An actor kept up in a failed state still answers (with its cause), so
  // the program serves: degraded, not down.
  if (std::vector<actor::FailedActor> failed = App() ? App()->FailedActors() : std::vector<actor::FailedActor>();
      !failed.empty()) {
    HealthDegraded degraded{.Status = std::string(kHealthDegraded), .Failed = {}};
    for (const actor::FailedActor& f : failed) {
      degraded.Failed.push_back({.Actor = f.ID.String(), .Type = f.Type, .Error = f.Cause.Text()});
    }
    zb::Result<std::string> json = zarvo::transport::MarshalJSON(degraded);
    if (!json) return respond(ErrorResponse(500, json.error().Text()));
    return respond(JSONResponse(200, *json + "\n"));
  }
  respond(JSONResponse(200, "{\"status\":\"ok\"}\n"));
}

void Server::HandleLogs(HttpRequest& req, Responder respond) {
  if (req.method != "GET") return respond(MethodNotAllowed("GET"));
  Runner().Go([self = shared_from_this(), ctx = req.ctx, query = req.Query(), creds = CredentialsOf(req),
               respond = std::move(respond)] {
    auto id = self->IdentifyHTTP(ctx, creds);
    if (!id || id->role != kRoleAdmin) return respond(ErrorResponse(403, kRequestDeniedText));
    auto provider = self->http_->log_provider;
    if (!provider) return respond(ErrorResponse(503, kNoLogProvider));
    LogQuery q;
    q.Limit = kDefaultLogLimit;
    std::string limit = FirstValue(query, "limit");
    int n = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec == std::errc{} && end == limit.data() + limit.size() && n > 0) q.Limit = n;
    q.Level = FirstValue(query, "level");
    q.Caller = FirstValue(query, "caller");
    std::optional<std::vector<LogEntry>> entries = provider->QueryLogs(q);
    if (entries) {
      for (auto& e : *entries) RedactLogEntry(e);
    }
    auto json = zarvo::transport::MarshalJSON(entries);
    if (!json) return respond(ErrorResponse(500, json.error().Text()));
    respond(JSONResponse(200, *json + "\n"));
  });
}

void Server::HandleSchema(HttpRequest& req, Responder respond) {
  if (req.method != "GET") return respond(MethodNotAllowed("GET"));
  Runner().Go([self = shared_from_this(), ctx = req.ctx, creds = CredentialsOf(req), respond = std::move(respond)] {
    auto id = self->IdentifyHTTP(ctx, creds);
    if (!id || id->role != kRoleAdmin) return respond(ErrorResponse(403, kRequestDeniedText));
    auto schemas = self->App()->Schemas();
    if (!schemas) return respond(ErrorResponse(500, "gateway: no schema set"));
    auto json = schemas->Marshal();
    if (!json) return respond(ErrorResponse(500, json.error().Text()));
    respond(JSONResponse(200, std::move(*json)));
  });
}

void Server::HandleCall(HttpRequest& req, Responder respond) {
  if (req.method != "POST") return respond(MethodNotAllowed("POST"));
  std::string call_id = req.path.substr(std::min(req.path.size(), kAPIPrefix.size()));
  if (call_id.empty()) return respond(ErrorResponse(400, kMissingCallID));
  zs::Any payload;
  if (!req.body.empty()) {
    // The callee matches members to its fields ignoring case, as the classic
    // rules say; so two members it would take for one (repeated, or
    // differing only in case) are refused here, before anything reads them.
    zarvo::transport::JSONReadOptions options;
    options.mode = zarvo::transport::JSONMode::kStrict;
    if (!zarvo::transport::UnmarshalJSON(req.body, zs::TypeOf<zs::Any>(), &payload, options)) {
      return respond(ErrorResponse(400, kInvalidJSON));
    }
    if (HasCaseTwins(payload)) return respond(ErrorResponse(400, kDuplicateKey));
  }
  QueryValues query = req.Query();
  GatewayRequest greq;
  greq.call_id = std::move(call_id);
  greq.customer_id = std::string(req.headers.Get("X-Customer-ID"));
  greq.service = std::string(ServiceOf(greq.call_id));
  greq.target = FirstValue(query, "target");
  greq.from = FirstValue(query, "from");
  greq.payload = std::move(payload);
  greq.headers["Content-Type"] = std::string(req.headers.Get("Content-Type"));
  greq.remote = req.remote;
  // Who calls was settled on the request's head.
  std::optional<CallerIdentity> caller;
  if (auto admission = std::static_pointer_cast<Admission>(req.admitted); admission && admission->caller) {
    caller = admission->caller;
  }
  http_calls_.Add();
  Runner().Go([self = shared_from_this(), ctx = req.ctx, creds = CredentialsOf(req), caller = std::move(caller),
               greq = std::move(greq), respond = std::move(respond)]() mutable {
    zb::Result<CallerIdentity> identified =
        caller ? zb::Result<CallerIdentity>(std::move(*caller)) : self->IdentifyHTTP(ctx, creds);
    if (!identified) {
      // An expired, retired or forged token: the client signs in again.
      respond(ErrorResponse(401, identified.error().Text()));
      self->http_calls_.Done();
      return;
    }
    const CallerIdentity id = std::move(*identified);
    greq.role = id.role;
    if (auto allowed = self->Interceptor()->Before(ctx, greq); !allowed) {
      int status = self->Interceptor()->HTTPStatus(greq, allowed.error());
      if (status == 0) status = allowed.error().Is(kErrRequestDenied) ? 403 : 500;
      respond(ErrorResponse(status, allowed.error().Text()));
      self->http_calls_.Done();
      return;
    }
    auto start = std::chrono::steady_clock::now();
    const Gate& gate = self->http_->http_gate;
    // The answer completes by callback: no thread waits for the actor. The
    // request moves into the callback, so the call's arguments are copied
    // out first.
    const std::string call_id = greq.call_id, target = greq.target, from = greq.from;
    const zs::Any payload = greq.payload;
    // The route answers JSON whatever the server's sessions speak.
    self->InvokeActorAsync(
        ctx, gate.ref, call_id, target, from, payload, id.role, id.subject, self->DefaultInvokeTimeout(),
        [self, ctx, greq = std::move(greq), start,
         respond = std::move(respond)](zb::Result<std::string> result) mutable {
          GatewayResponse gres;
          gres.duration = std::chrono::steady_clock::now() - start;
          HttpResponse r;
          if (result) {
            gres.body = *result;
            r = JSONResponse(200, std::move(*result));
          } else if (result.error().Is(zb::kEOF)) {
            r = JSONResponse(204, "");
          } else {
            const zb::Error& err = result.error();
            gres.error = err;
            int status = self->Interceptor()->HTTPStatus(greq, err);
            if (status == 0) status = CallErrorStatus(err);
            r = ErrorResponse(status, err.Text());
          }
          self->RunAnswering(greq, gres);
          respond(std::move(r));
          self->RunAfter(ctx, std::move(greq), std::move(gres));
          self->http_calls_.Done();
        },
        /*binary_reply=*/false);
  });
}

void Server::HandleWebSocket(HttpRequest& req, Responder respond) {
  if (!req.websocket_upgrade) return respond(ErrorResponse(400, kNotWebSocket));
  // Who connects decides whether there is room for the session, before the
  // upgrade: a refusal is a plain HTTP answer.
  const auto& logger = Logger();
  const QueryValues creds = CredentialsOf(req);
  CallerIdentity id{std::string(kRoleAnonymous), ""};
  if (GetURLAuth()) {
    auto resolved = GetURLAuth()(req.ctx, creds, *App());
    if (!resolved) {
      if (logger && !FirstValue(creds, "token").empty()) {
        logger->Warn("gateway: ws URL auth failed", {"err", resolved.error().Text(), "remote", req.remote});
      }
    } else {
      id = *resolved;
      if (logger) logger->Info("gateway: ws URL auth", {"role", id.role, "subject", id.subject, "remote", req.remote});
    }
  }
  zb::Result<std::shared_ptr<SessionSlot>> slot = AdmitSession(IsAnonymousRole(id.role) ? std::string() : id.subject);
  if (!slot) {
    HttpResponse busy = Busy(slot.error().Text());
    // One account's many sessions are its own doing, not the server's load.
    if (slot.error().Is(kErrTooManyAccountSessions)) busy.status = 429;
    return respond(std::move(busy));
  }
  HttpResponse r;
  r.on_upgrade = [self = shared_from_this(), ctx = req.ctx, id = std::move(id), slot = std::move(*slot),
                  customer = std::string(req.headers.Get("X-Customer-ID")),
                  remote = req.remote](std::shared_ptr<WsSocket> socket) {
    auto conn = WsFrameConn::Make(std::move(socket), self->Logger(), self->BinaryOnly(),
                                  WsConnTuning::From(self->http_->ws_timeouts), self->Clock());
    SessionOptions options;
    options.customer_id = customer;
    options.role = id.role;
    options.subject = id.subject;
    options.generation = id.generation;
    options.remote = remote;
    options.url_auth = self->GetURLAuth();
    options.slot = slot;
    // The session reads by callback: this task ends here, and so does the
    // session's hold on a thread. Closing waits a moment for queued frames.
    self->ServeSessionAsync(ctx, conn, std::move(options), [conn] { (void)conn->Close(); });
  };
  respond(std::move(r));
}

// ---------------------------------------------------------------------------
// Run

zb::Status Server::Run(const concurrency::ContextPtr& ctx) {
  HttpParts& h = *http_;
  if (h.ran.exchange(true)) return zb::Fail("gateway: Run called twice");
  auto self = shared_from_this();
  auto router = std::make_shared<Router>();
  std::weak_ptr<Server> weak = self;
  auto route = [weak](void (Server::*method)(HttpRequest&, Responder)) -> HttpHandler {
    return [weak, method](HttpRequest& req, Responder respond) {
      if (auto s = weak.lock()) return ((*s).*method)(req, std::move(respond));
      respond(ErrorResponse(503, "gateway: stopped"));
    };
  };
  router->Handle("/healthz", route(&Server::HandleHealth));
  router->Handle("/logs", route(&Server::HandleLogs));
  router->Handle("/ws", route(&Server::HandleWebSocket));
  router->Handle(std::string(kAPIPrefix), route(&Server::HandleCall));
  router->Handle("/schema", route(&Server::HandleSchema));
  if (h.static_fs) {
    if (auto files = StaticFiles::Make(*h.static_fs)) router->Handle("/", files->Handler());
  }
  if (h.extra_routes) h.extra_routes(*router);

  auto policy = std::make_shared<OriginPolicy>(h.dev_origins);
  policy->SetPublished(h.published);
  HttpHandler handler =
      WithCORS(*policy, [router](HttpRequest& req, Responder respond) { router->Serve(req, std::move(respond)); });
  // The wrapper refers to the policy; the handler keeps it alive.
  handler = [policy, handler = std::move(handler)](HttpRequest& req, Responder respond) {
    handler(req, std::move(respond));
  };
  HttpServerOptions limits = h.limits;
  if (!limits.logger) limits.logger = Logger();
  // An extra route may take a path below "/api/" for itself: only what
  // the call route serves is checked as a call.
  const HttpHandler* call_route = router->Find(kAPIPrefix);
  limits.head_check = [weak, policy, router, call_route](const HttpRequest& head) -> HeadVerdict {
    if (auto s = weak.lock()) return s->CheckHead(*policy, head, router->Find(head.path) == call_route);
    HeadVerdict stopped;
    stopped.refuse = ErrorResponse(503, "gateway: stopped");
    return stopped;
  };
  auto server = HttpServer::Make(std::move(handler), std::move(limits));

  auto bound = server->Listen(h.addr);
  if (!bound) return zb::Fail(zb::Error::Wrap("gateway: listen: " + bound.error().Text(), bound.error()));
  h.http_gate = SessionGate(kGateKindHTTP);
  // On every way out, once no call of the route is left.
  struct ReleaseGate {
    HttpParts& h;
    ~ReleaseGate() { h.http_gate.release(); }
  } release_gate{h};
  policy->AddListener(*bound);
  {
    std::lock_guard lock(h.listener_mu);
    h.bound = *bound;
    h.server = server;
  }
  h.ready.Notify();
  if (Logger()) Logger()->Info("gateway: listening", {"addr", *bound});
  for (const auto& extra : h.extra_addrs) {
    auto b = server->Listen(extra);
    if (!b) {
      if (Logger()) Logger()->Warn("gateway: extra listen failed", {"addr", extra, "error", b.error().Text()});
      continue;
    }
    policy->AddListener(*b);
    {
      std::lock_guard lock(h.listener_mu);
      h.extra_bound.push_back(*b);
    }
    if (Logger()) Logger()->Info("gateway: listening", {"addr", *b});
  }
  server->Serve();

  concurrency::Signal wake;
  auto on_done = ctx->Done().OnNotify([wake] { wake.Notify(); });
  auto on_stop = server->Stopped().OnNotify([wake] { wake.Notify(); });
  wake.Wait();
  ctx->Done().RemoveOnNotify(on_done);
  server->Stopped().RemoveOnNotify(on_stop);
  if (server->Stopped().IsSet()) return zb::Fail(kErrServerClosed);
  server->Shutdown(kShutdownGrace);
  // A call answered already may still be ending its session; the caller of
  // Run may tear the container down next.
  (void)http_calls_.WaitFor(kShutdownGrace);
  return zb::Fail(ctx->Err().value_or(concurrency::kCanceled));
}

// ---------------------------------------------------------------------------
// The container's view

namespace {

class ContainerGateway final : public app::GatewayServer {
 public:
  explicit ContainerGateway(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  zb::Status Run(const concurrency::ContextPtr& ctx) override { return server_->Run(ctx); }
  concurrency::Signal Ready() const override { return server_->ReadyChan(); }
  const std::shared_ptr<Server>& Inner() const { return server_; }

 private:
  const std::shared_ptr<Server> server_;
};

}  // namespace

std::shared_ptr<app::GatewayServer> AsGatewayServer(std::shared_ptr<Server> server) {
  return std::make_shared<ContainerGateway>(std::move(server));
}

std::shared_ptr<Server> ServerOf(const std::shared_ptr<app::GatewayServer>& gateway) {
  const auto* ours = dynamic_cast<const ContainerGateway*>(gateway.get());
  return ours != nullptr ? ours->Inner() : nullptr;
}

}  // namespace wendrel::gateway
