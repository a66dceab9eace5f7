// The gateway server's core: what the gateway needs of the container
// (AppHost), who a client is (URLAuth, SessionOptions), the hooks around
// every client call (GatewayInterceptor), the frame connection a session is
// served over (FrameConn), and the Server that serves sessions and runs
// client calls through gate actors.
//
// Gate actors. A client never calls an actor directly: every session gets a
// gate actor of its own, an empty child of the root named
// "gatesession-<kind>-<n>-<rrrr>", which is the caller of the client's
// calls; the HTTP call route has one for all its calls, made when the
// server starts to serve, so that a request never waits for a spawn. The
// role and subject travel in the call headers, so the target's cell sees the
// client's identity, never the gate's.
//
// Client calls are denied by default:
//   - an anonymous caller (no role, or the role "anonymous") reaches only the
//     call ids of the server's anonymous list (signing in and refreshing a
//     token unless configured otherwise);
//   - a callable registered as internal, or whose visibility the target's
//     handler table does not know, is never reachable;
//   - diagnostic and admin callables need the role "admin" exactly;
//   - scoped services are resolved from the gate actor itself, so a client
//     cannot borrow another actor's place in the tree.
//
// The HTTP and WebSocket side (listening, routes, the WebSocket frame
// connection) lives in its own sources; it shares this class through the
// members marked for it at the end.
//
// Thread-safe: settings are made before serving; everything else may run on
// any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/failed.h"
#include "wendrel/actor/handler_table.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/gateway/http.h"
#include "wendrel/gateway/limits.h"
#include "wendrel/gateway/wire_frame.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::app {
class App;            // wendrel/app/app.h
class GatewayServer;  // wendrel/app/options.h
}  // namespace wendrel::app
namespace wendrel::concurrency {
class Runner;  // wendrel/concurrency/runner.h
}  // namespace wendrel::concurrency
namespace wendrel::invoke {
class Call;  // wendrel/invoke/call.h
}  // namespace wendrel::invoke
namespace wendrel::schema {
class Set;               // wendrel/schema/set.h
struct WendrelManifest;  // wendrel/schema/manifest.h
}  // namespace wendrel::schema
namespace wendrel::service {
class PolicyStore;  // wendrel/service/policy_store.h
}  // namespace wendrel::service
namespace wendrel::tree {
class Tree;  // wendrel/tree/tree.h
}  // namespace wendrel::tree

namespace wendrel::gateway {

class FileTree;            // static_files.h
class LogProvider;         // logs.h
class OriginPolicy;        // cors.h
class PublishedHosts;      // cors.h
class Router;              // router.h
struct HttpServerOptions;  // http_listener.h
struct WSTimeouts;         // ws_conn.h

// Fixed errors, recognised with err.Is(...).
extern const zarvo::base::Error& kErrRequestDenied;    // "gateway: request denied"
extern const zarvo::base::Error& kErrServiceNotFound;  // "service not found"
// A call id the target's handler table does not hold, wrapped as
// "<call id>: call not found" (the HTTP call route answers 404).
extern const zarvo::base::Error& kErrCallNotFound;  // "call not found"
extern const zarvo::base::Error& kErrInvokeFailed;  // "invoke failed"
// Wrapped by the time-out error of a unary client call
// ("invoke <call id>: gateway timeout after <limit>").
extern const zarvo::base::Error& kErrGatewayTimeout;  // "gateway timeout"
// What a binary-only connection's Recv returns for a text frame; the session
// answers it with an error frame of the same text and ends.
extern const zarvo::base::Error& kErrBinaryOnlyText;  // "binary-only: text frame not allowed"

// The role of a caller that has not authenticated.
inline constexpr std::string_view kRoleAnonymous = "anonymous";
// The only role that reaches diagnostic and admin callables.
inline constexpr std::string_view kRoleAdmin = "admin";
// What an anonymous caller may call unless the server is told otherwise:
// signing in and refreshing a token.
inline const std::vector<std::string>& DefaultAnonymousCalls() {
  static const std::vector<std::string> calls{"user.auth_login", "user.auth_refresh"};
  return calls;
}
// No role, or "anonymous".
bool IsAnonymousRole(std::string_view role);

// The effect classes a callable registers (wendrel/actor/options.h).
inline constexpr std::string_view kEffectNone = "none";
inline constexpr std::string_view kEffectReversible = "reversible";
inline constexpr std::string_view kEffectMutating = "mutating";
inline constexpr std::string_view kEffectIrreversible = "irreversible";

// The one decision on what a client's role may call, by the callable's
// effect class: the role "admin" every call; any other role a call of
// effect "none" (the store's deny rules, which the target's cell checks,
// still apply), and a call of any other effect only when `store` holds an
// allow rule for the role that reaches the call id. A callable registered
// without an effect, or with one this gate does not know, counts as
// "irreversible". The refusal, wrapping kErrRequestDenied, names the role,
// the call and why: "viewer may not call shell.exec: it changes the machine".
zarvo::base::Status CheckEffect(const service::PolicyStore* store, std::string_view role, std::string_view call_id,
                                std::string_view effect);
// The end of that refusal for an effect class.
std::string_view EffectRefusalReason(std::string_view effect);

// Whether a failed read of `call` means that the call was cancelled: the
// cancellation error itself, or the end of the answer of a call that was
// cancelled (the callee may end its answer before the read sees the cancel).
bool CancelledRead(const invoke::Call& call, const zarvo::base::Error& read_error);

// Gate actor kinds.
inline constexpr std::string_view kGateKindSession = "ws";
inline constexpr std::string_view kGateKindHTTP = "http";

// The time limit of a unary client call that asks for none.
inline constexpr std::chrono::milliseconds kDefaultInvokeTimeout{60'000};

// What the gateway needs of the application container. NewAppHost adapts the
// container; tests may stand in for it. Every operation may run on any task.
class AppHost {
 public:
  virtual ~AppHost();
  virtual zarvo::base::Status DestroyGatewaySession(const actor::RefPtr& session) = 0;
  // The runtime manifest as a caller of `role` may see it; an error when
  // the container cannot export one (the session then sends ManifestJSON).
  virtual zarvo::base::Result<schema::WendrelManifest> ExportWendrelManifest(std::string_view role) = 0;
  // The local actors kept up in a failed state, oldest first ("/healthz"
  // answers "degraded" while there is one).
  virtual std::vector<actor::FailedActor> FailedActors() const = 0;
  // The handler table of the local actor `ref`; null for an actor that is
  // not local or has none.
  virtual actor::HandlerTablePtr HandlerTableFor(const actor::RefPtr& ref) const = 0;
  // Set once the local actor `ref` has ended its start (its handler table
  // may lack calls until then); set already when there is nothing to wait
  // for.
  virtual concurrency::Signal StartDoneFor(const actor::RefPtr& ref) const = 0;
  // Starts `call_id` on `target` as if `caller` (null: the root) had sent it.
  virtual actor::CallPtr InvokeAsCaller(const actor::RefPtr& caller, const actor::RefPtr& target,
                                        std::string_view call_id, const zarvo::schema::Any& payload,
                                        const std::vector<message::Headers>& headers) = 0;
  // A global service; null when there is none.
  virtual actor::RefPtr LookupService(std::string_view name) = 0;
  // The manifest the container was given, as JSON text.
  virtual std::string ManifestJSON() const = 0;
  virtual std::string Namespace() const = 0;
  virtual std::shared_ptr<service::PolicyStore> PolicyStore() const = 0;
  virtual std::shared_ptr<schema::Set> Schemas() const = 0;
  // The root actor; null when there is none.
  virtual actor::RefPtr Self() const = 0;
  // An empty actor under the root, as the caller of one client's calls.
  virtual zarvo::base::Result<actor::RefPtr> SpawnGatewaySession(std::string_view name) = 0;
  // As SpawnGatewaySession, but told by callback: `ready` runs once, on any
  // thread, with the actor once it can take part in calls, or with the
  // error; no thread waits for it meanwhile.
  virtual void SpawnGatewaySessionAsync(std::string_view name,
                                        std::function<void(zarvo::base::Result<actor::RefPtr>)> ready) = 0;
  virtual std::shared_ptr<tree::Tree> Tree() const = 0;
};

// The container seen as an AppHost. The container must outlive the adapter.
std::shared_ptr<AppHost> NewAppHost(app::App& app);

// Who a caller is.
struct CallerIdentity {
  std::string role;
  std::string subject;
  // Which state of the subject's account the credentials were issued under
  // (0: none); the identity check (Server::WithIdentityCheck) reads it.
  std::int64_t generation = 0;

  friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

// Query values of a request: each name with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Resolves a request's credentials (a session calls it with the single value
// "token") to an identity; an error for credentials that do not hold. The
// HTTP call route answers 401 for credentials that do not hold. It runs on
// the network task for the head of every HTTP call, so it answers without
// waiting on anything.
using URLAuth = std::function<zarvo::base::Result<CallerIdentity>(const concurrency::ContextPtr& ctx,
                                                                  const QueryValues& query, AppHost& app)>;
// Whether an identity a session resolved earlier still holds (its account
// may have been removed, disabled or changed since); asked before each call
// of a signed-in session. An error ends the session.
using IdentityCheck = std::function<zarvo::base::Status(const CallerIdentity& identity)>;

// One client call as the interceptor sees it.
struct GatewayRequest {
  std::string customer_id;
  std::string role;
  std::string service;
  std::string call_id;
  std::string target;
  std::string from;
  // The parsed JSON value, the raw bytes (zarvo::schema::Bytes) of a binary
  // value, or nil.
  zarvo::schema::Any payload;
  std::map<std::string, std::string> headers;
  // The client's address ("127.0.0.1:53122"), as the connection gave it.
  std::string remote;
};

// How a client call ended.
struct GatewayResponse {
  zarvo::schema::Any body;
  std::optional<zarvo::base::Error> error;
  std::chrono::nanoseconds duration{0};
};

// Hooks around every client call. Implementations must be safe for
// concurrent use: After runs on a task of its own and may overlap later
// calls of the same client.
class GatewayInterceptor {
 public:
  virtual ~GatewayInterceptor();
  // Told of the outcome once the answer (or a subscription's last frame) has
  // been sent. A fault thrown here is caught and dropped.
  virtual void After(const concurrency::ContextPtr& ctx, const GatewayRequest& request,
                     const GatewayResponse& response) = 0;
  // Runs before the target is looked up; an error refuses the call with its
  // text (the HTTP call route answers 403 for kErrRequestDenied).
  virtual zarvo::base::Status Before(const concurrency::ContextPtr& ctx, const GatewayRequest& request) = 0;
  // The HTTP status the call route answers for `err`, a refusal of Before
  // or the call's own error, when the system knows better than the gateway
  // (a wrong password is 401, not 500); 0 leaves it to the gateway.
  virtual int HTTPStatus(const GatewayRequest& /*request*/, const zarvo::base::Error& /*err*/) const { return 0; }
  // Told of an invoked call's outcome on the answering task just before the
  // answer is sent (After may run only after the client's next call), so
  // that what that next call must find is in place once the client can make
  // it. Must be quick and must not block; a fault raised here is caught and
  // dropped. The default does nothing.
  virtual void Answering(const GatewayRequest& /*request*/, const GatewayResponse& /*response*/) {}
};
using InterceptorPtr = std::shared_ptr<GatewayInterceptor>;

// Allows everything and does nothing afterwards.
InterceptorPtr Nop();

// One client connection as a session sees it: whole frames in, whole frames
// out. Send and Close may be called from any task, also while another task
// waits in Recv.
class FrameConn {
 public:
  virtual ~FrameConn();
  // Ends the connection; a Recv waiting or to come fails.
  virtual zarvo::base::Status Close() = 0;
  // The next frame, waiting for it; kEOF when the client has gone.
  virtual zarvo::base::Result<WireFrame> Recv() = 0;
  // The next frame by callback: `done` runs once, on any thread, when a
  // frame came or the connection ended; no thread waits meanwhile. One read
  // at a time. The default waits in Recv on a job of the process's runner;
  // a connection that can read by callback overrides it.
  virtual void RecvAsync(std::function<void(zarvo::base::Result<WireFrame>)> done);
  virtual zarvo::base::Status Send(const WireFrame& frame) = 0;
  // Whether the client speaks JSON text frames, so that an answer whose
  // payload JSON cannot carry (the binary auth answer) takes its JSON form.
  virtual bool TextMode() const { return false; }
};
using FrameConnPtr = std::shared_ptr<FrameConn>;

// Refusals of AdmitSession and of a sign-in past the limits (limits.h).
extern const zarvo::base::Error& kErrTooManySessions;           // "gateway: too many sessions"
extern const zarvo::base::Error& kErrTooManyAnonymousSessions;  // "gateway: too many sessions without sign-in"
extern const zarvo::base::Error& kErrTooManyAccountSessions;    // "gateway: too many sessions for this account"

// One session counted against the server's limits, in total and either as
// not signed in or under its account; the count is given back when the
// slot goes. Thread-safe.
class SessionSlot {
 public:
  struct Tally;
  SessionSlot(std::shared_ptr<Tally> tally, std::string subject)
      : tally_(std::move(tally)), subject_(std::move(subject)) {}
  ~SessionSlot();
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  // Counts the session under `subject` from now on (it signed in);
  // kErrTooManyAccountSessions, and no change, when that account has all
  // the sessions it may have.
  zarvo::base::Status SignIn(const std::string& subject);

 private:
  const std::shared_ptr<Tally> tally_;
  std::mutex mu_;
  std::string subject_;  // guarded by mu_; empty: not signed in
};

// How ServeSession starts a session.
struct SessionOptions {
  std::string customer_id;  // passed to the interceptor only
  std::string role;         // "anonymous" when the caller could not authenticate
  std::string subject;
  std::int64_t generation = 0;  // CallerIdentity::generation of role and subject
  std::string remote;           // the client's address, for GatewayRequest::remote
  std::string token;            // resolved at once when not empty
  URLAuth url_auth;             // empty: the server's own resolver
  // The session's place among the sessions the server admits
  // (Server::AdmitSession); null: not counted.
  std::shared_ptr<SessionSlot> slot;
};

// A gate actor and the step that removes it. `release` is always safe to
// call (also when there is no gate) and acts once.
struct Gate {
  actor::RefPtr ref;
  std::function<void()> release;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `app` is required.
  static std::shared_ptr<Server> New(std::shared_ptr<AppHost> app);
  explicit Server(std::shared_ptr<AppHost> app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Settings: call before serving ---------------------------------------
  // Null installs Nop().
  void SetInterceptor(InterceptorPtr interceptor);
  void SetLogger(std::shared_ptr<actor::Logger> logger);
  void WithURLAuth(URLAuth url_auth);
  // Sessions ask it before each call made as a signed-in caller; none by
  // default.
  void WithIdentityCheck(IdentityCheck check);
  void WithBinaryOnly(bool binary_only);
  // The call ids an anonymous caller may reach.
  void SetAnonymousCalls(std::vector<std::string> call_ids);
  // Whether client calls are decided by effect class too (CheckEffect); on
  // unless turned off.
  void SetEffectGate(bool on) { gate_effects_ = on; }
  // Where timers run (the auth deadline, call time limits); the real clock by
  // default. Must outlive the server.
  void SetClock(concurrency::Clock& clock);
  // Where the sessions' jobs run; the process-wide runner by default. Must
  // outlive the server's sessions.
  void SetRunner(concurrency::Runner& runner);
  // The time limit of a unary client call that asks for none;
  // kDefaultInvokeTimeout unless set (a limit <= 0 keeps it).
  void SetDefaultInvokeTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds DefaultInvokeTimeout() const { return default_invoke_timeout_; }
  // What clients may hold at once (limits.h); zero counts keep their
  // defaults.
  void SetLimits(const GatewayLimits& limits);
  const GatewayLimits& Limits() const { return limits_; }
  // Requests with a large body admitted by their head and not yet answered.
  std::size_t LargeBodiesInFlight() const;

  const std::shared_ptr<AppHost>& App() const { return app_; }
  const InterceptorPtr& Interceptor() const { return interceptor_; }
  const URLAuth& GetURLAuth() const { return url_auth_; }
  const IdentityCheck& GetIdentityCheck() const { return identity_check_; }
  bool BinaryOnly() const { return binary_only_; }
  const std::shared_ptr<actor::Logger>& Logger() const { return logger_; }
  concurrency::Clock& Clock() const { return *clock_; }
  concurrency::Runner& Runner() const { return *runner_; }

  // --- Sessions ------------------------------------------------------------
  // Serves `conn` until the session ends: the connection's end, a failed
  // send, the auth deadline or a refused text frame. Frames are read by
  // callback and calls run as jobs on the runner: an idle session holds no
  // thread. `on_end` runs once, on a job of the runner, when the session has
  // ended. Closes the connection only where a session end requires it; the
  // caller closes it afterwards.
  void ServeSessionAsync(const concurrency::ContextPtr& ctx, FrameConnPtr conn, SessionOptions options,
                         std::function<void()> on_end);
  // ServeSessionAsync, waiting on the calling task until the session ended.
  void ServeSession(const concurrency::ContextPtr& ctx, FrameConnPtr conn, SessionOptions options);
  // Counts a new session of `subject` (empty: not signed in) against the
  // limits; the refusal names the limit that was reached.
  zarvo::base::Result<std::shared_ptr<SessionSlot>> AdmitSession(const std::string& subject);

  // --- Gate actors and client calls ------------------------------------------
  // Spawns a gate actor of `kind` ("ws" or "http"). Without one (spawning
  // failed) calls go out without a gate.
  Gate SessionGate(std::string_view kind);
  // As SessionGate, but no thread waits for the actor's start: `ready` runs
  // once, on any thread, with the gate.
  void SessionGateAsync(std::string_view kind, std::function<void(Gate)> ready);
  // Starts a call as the gate (through the container, no context: the caller
  // keeps its own time limit) or, without a gate, on the target directly.
  // Null when the call could not be started.
  actor::CallPtr InvokeAs(const actor::RefPtr& gate, const actor::RefPtr& target, const concurrency::ContextPtr& ctx,
                          std::string_view call_id, const zarvo::schema::Any& payload,
                          const std::vector<message::Headers>& headers);
  // The actor a client call goes to: the actor named by `target` (32
  // lowercase hexadecimal digits; nothing else is tried when it is given),
  // else the nearest scoped service `service` above the gate, else the
  // global service, else the root. Null when nothing is found. `from` is
  // accepted for the record and never used: see the header comment.
  actor::RefPtr ResolveTarget(const actor::RefPtr& gate, std::string_view service, std::string_view target,
                              std::string_view from);
  // What a call `call_id` answers when ResolveTarget finds nothing: the
  // cause of the failed actor that owns the missing target (the actor that
  // would have started it, see actor::OwnedTargets), else
  // kErrServiceNotFound.
  zarvo::base::Error MissingTarget(std::string_view call_id, std::string_view target) const;
  // Whether a caller of `role` may make call `call_id` on `target`: the
  // anonymous list, then the callable's visibility, then its effect class
  // against the role's grants (CheckAccess). kErrRequestDenied, wrapped with
  // the reason, when not.
  zarvo::base::Status AuthorizeClientCall(std::string_view role, std::string_view call_id,
                                          const actor::RefPtr& target) const;
  // The callable's visibility, then its effect class (CheckEffect), for a
  // caller of `role`; a call the target does not have is "call not found".
  zarvo::base::Status CheckAccess(std::string_view role, std::string_view call_id, const actor::RefPtr& target) const;
  // The first half of AuthorizeClientCall: whether a caller of `role` may
  // make `call_id` at all (anonymous callers only those of the list).
  zarvo::base::Status CheckAnonymousCaller(std::string_view role, std::string_view call_id) const;
  // The headers every client call carries. `binary_reply` asks a binary-only
  // server's callee for a binary answer; a client that reads JSON (the HTTP
  // call route) does not.
  std::vector<message::Headers> CallHeaders(std::string_view role, std::string_view subject,
                                            bool binary_reply = true) const;
  // A unary client call: resolves and authorises the target, runs the call
  // with a time limit of `timeout` (<= 0: DefaultInvokeTimeout()) and returns
  // the bytes of the first answer. The end of the answer comes back as kEOF;
  // the time limit (or the end of `ctx`) as
  // "invoke <call id>: gateway timeout after <limit>".
  zarvo::base::Result<std::string> InvokeActor(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate,
                                               std::string_view call_id, std::string_view target, std::string_view from,
                                               const zarvo::schema::Any& payload, std::string_view role,
                                               std::string_view subject, std::chrono::milliseconds timeout);
  // Receives the outcome of InvokeActorAsync, once.
  using InvokeDone = std::function<void(zarvo::base::Result<std::string>)>;
  // InvokeActor without waiting: `done` runs on a job of the runner once the
  // call has answered or timed out (at once, on this thread, when the call
  // is refused before it starts). A target still starting may yet register
  // the call: it is checked again once its start ends, and the wait counts
  // against the time limit. No thread waits meanwhile. `binary_reply` as for
  // CallHeaders.
  void InvokeActorAsync(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate, std::string_view call_id,
                        std::string_view target, std::string_view from, const zarvo::schema::Any& payload,
                        std::string_view role, std::string_view subject, std::chrono::milliseconds timeout,
                        InvokeDone done, bool binary_reply = true);
  // A streaming client call, resolved and authorised as InvokeActor, with no
  // time limit: the caller reads the handle and cancels it.
  zarvo::base::Result<actor::CallPtr> BeginSubscription(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate,
                                                        std::string_view call_id, std::string_view target,
                                                        std::string_view from, const zarvo::schema::Any& payload,
                                                        std::string_view role, std::string_view subject);
  // BeginSubscription without waiting: `ready` runs once with the handle or
  // the refusal, at once on this thread unless the target is still
  // starting; then on a job of the runner once its start has ended (or the
  // default time limit of a unary call has passed).
  using SubscriptionReady = std::function<void(zarvo::base::Result<actor::CallPtr>)>;
  void BeginSubscriptionAsync(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate, std::string_view call_id,
                              std::string_view target, std::string_view from, const zarvo::schema::Any& payload,
                              std::string_view role, std::string_view subject, SubscriptionReady ready);
  // Runs the interceptor's Answering here, dropping any fault.
  void RunAnswering(const GatewayRequest& request, const GatewayResponse& response);
  // Runs the interceptor's After on a job of its own, dropping any fault.
  void RunAfter(const concurrency::ContextPtr& ctx, GatewayRequest request, GatewayResponse response);

  // The service of a call id: the part before its first dot; a call id
  // without a dot, or starting with one, is its own service.
  static std::string_view ServiceOf(std::string_view call_id);
  // A duration as "1m30s", "1.5s", "250ms".
  static std::string DurationText(std::chrono::nanoseconds d);

 private:
  // The actor a client call of `role` goes to, or why it may not be made.
  zarvo::base::Result<actor::RefPtr> AuthorizedTarget(const actor::RefPtr& gate, std::string_view call_id,
                                                      std::string_view target, std::string_view from,
                                                      std::string_view role);
  // Whether a caller of `role` may make `call_id` on `to`, told to `next`:
  // at once, unless the check fails while `to` is still starting (its start
  // may yet register the call); then once the start has ended, or `limit`
  // has (`timed_out`), with the check made again. No thread waits meanwhile.
  using AuthorizeDone = std::function<void(zarvo::base::Status allowed, bool timed_out)>;
  void AuthorizeOnceStarted(const std::string& role, const std::string& call_id, const actor::RefPtr& to,
                            const concurrency::ContextPtr& limit, AuthorizeDone next);
  // A unary client call whose target is resolved, on its way to the target.
  struct PendingInvoke {
    actor::RefPtr gate;
    actor::RefPtr to;
    concurrency::ContextPtr ctx;  // ends at the call's time limit
    concurrency::CancelFunc release;
    std::string call_id;
    zarvo::schema::Any payload;
    std::vector<message::Headers> headers;
    std::string timeout_text;
    InvokeDone done;
  };
  // Sends the call when `allowed` holds, else answers its refusal.
  void StartInvoke(PendingInvoke pending, zarvo::base::Status allowed);

  const std::shared_ptr<AppHost> app_;
  // Settings, written before serving and read-only afterwards.
  InterceptorPtr interceptor_;
  URLAuth url_auth_;
  IdentityCheck identity_check_;
  bool binary_only_ = false;
  bool gate_effects_ = true;
  std::shared_ptr<actor::Logger> logger_;
  std::set<std::string, std::less<>> anonymous_calls_;
  concurrency::Clock* clock_;
  concurrency::Runner* runner_;
  std::chrono::milliseconds default_invoke_timeout_ = kDefaultInvokeTimeout;
  GatewayLimits limits_;
  // The sessions open; shared with their slots.
  std::shared_ptr<SessionSlot::Tally> sessions_;

  std::atomic<std::uint64_t> gate_seq_{0};
  // HTTP calls whose job has not finished (the answer may be sent while its
  // session is still being ended): Run waits for them before it returns.
  concurrency::WaitGroup http_calls_;

 public:
  // --- The HTTP and WebSocket side (server_http.cpp) ---------------------
  // Settings, each to be made before Run.
  // The main listen address, "host:port"; "" listens on 127.0.0.1 at a
  // port the system picks.
  void SetAddr(std::string addr);
  void SetWSTimeouts(const WSTimeouts& timeouts);
  // The files served at "/": the route exists when the tree holds
  // "dist/index.html".
  void SetStaticFS(FileTree tree);
  void SetLogProvider(std::shared_ptr<LogProvider> provider);
  // Lets the program add routes; a pattern already taken stays as it is.
  void SetExtraRoutes(std::function<void(Router&)> extra);
  // Further addresses served with the same routes; one that cannot be bound
  // is logged and skipped.
  void SetExtraAddrs(std::vector<std::string> addrs);
  // Origins trusted besides the gateway's own ("http://localhost:5173" for
  // a development server of the web interface).
  void SetAllowedOrigins(std::vector<std::string> origins);
  // Names under which the gateway is published (a relay's address, a
  // virtual host's domains), admitted by the Host and Origin checks.
  void SetPublishedHosts(std::shared_ptr<const PublishedHosts> published);
  // Size limits and time-outs of the HTTP side.
  void SetHttpLimits(const HttpServerOptions& limits);

  // Set once the main listener is bound; never when binding failed.
  concurrency::Signal ReadyChan() const;
  // Binds, serves and, when `ctx` ends, shuts down gracefully (at most 5 s)
  // and returns the context's error; after Close it returns
  // kErrServerClosed. A failed main bind returns "gateway: listen: ..." at
  // once. Once.
  zarvo::base::Status Run(const concurrency::ContextPtr& ctx);
  // Closes the listeners and every connection at once. Any task.
  zarvo::base::Status Close();
  // The main listener's bound address ("127.0.0.1:41234"), or "" before Run
  // bound it. Any task.
  std::string Addr() const;
  // The extra listeners that were bound, in order. Any task.
  std::vector<std::string> ExtraAddrs() const;

  struct HttpParts;
  struct Admission;

 private:
  static std::shared_ptr<HttpParts> NewHttpParts();
  // Decides on a request from its head, before its body is read (see
  // server_http.cpp); `call_route`: the request goes to HandleCall.
  HeadVerdict CheckHead(const OriginPolicy& policy, const HttpRequest& head, bool call_route);
  // The caller of a request: anonymous without credentials (or without a
  // resolver), an error for credentials that do not hold.
  zarvo::base::Result<CallerIdentity> IdentifyHTTP(const concurrency::ContextPtr& ctx, const QueryValues& credentials);
  void HandleHealth(HttpRequest& req, Responder respond);
  void HandleLogs(HttpRequest& req, Responder respond);
  void HandleSchema(HttpRequest& req, Responder respond);
  void HandleCall(HttpRequest& req, Responder respond);
  void HandleWebSocket(HttpRequest& req, Responder respond);

  const std::shared_ptr<HttpParts> http_;
};

// The server as the container drives it (app::WithGateway): Run serves
// until the container's context ends, Ready is ReadyChan.
std::shared_ptr<app::GatewayServer> AsGatewayServer(std::shared_ptr<Server> server);

}  // namespace wendrel::gateway
