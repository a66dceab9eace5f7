// Gateway sessions: one client connection served frame by frame.
//
// A session holds no thread while it is idle: its gate actor is spawned
// without waiting (the first frame is read once it is there), frames are
// read by callback (FrameConn::RecvAsync), and everything else is work that
// exists only while there is something to do:
//   - each invoke frame is a job on the runner that starts the call; its
//     answer is read by a job scheduled when it arrives. At most
//     kInvokePermits calls are open at once, after which the reader stops
//     reading until one ends;
//   - subscribe and unsubscribe frames go to one of kSubscriptionLanes
//     on-demand serial lanes, chosen by their subscription id, so that the
//     two frames of one id are handled in the order they came; past
//     kLaneBacklog frames waiting on the lanes the reader stops reading;
//   - an auth frame is handled on a job, and the next frame is read once it
//     has been, so that later frames see the new identity;
//   - a running subscription holds no thread: each answer of its call
//     schedules one job that sends it and waits for the next by callback.
//     A session has at most the server's max_subscriptions_per_session,
//     and a subscription id names one live subscription at most;
//   - the auth deadline and call time limits are timers of the server's
//     clock.
//
// Ending the caller's context ends the session's calls and subscriptions,
// not the reader: a session ends with its connection, and its
// subscriptions end as soon as the connection has.
//
// A session's phases (Phase below) follow one another in one order only.
#include <array>
#include <cassert>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/defer_go.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/text_frame.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/transport/json.h"

namespace wendrel::gateway {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Frame type names a session reads and writes.
constexpr std::string_view kTypeAuth = "auth";
constexpr std::string_view kTypeAuthOK = "auth_ok";
constexpr std::string_view kTypeChunk = "chunk";
constexpr std::string_view kTypeEnd = "end";
constexpr std::string_view kTypeError = "error";
constexpr std::string_view kTypeInvoke = "invoke";
constexpr std::string_view kTypePing = "ping";
constexpr std::string_view kTypePong = "pong";
constexpr std::string_view kTypeReply = "reply";
constexpr std::string_view kTypeSubscribe = "subscribe";
constexpr std::string_view kTypeUnsubscribe = "unsubscribe";

// Texts sent to clients.
constexpr std::string_view kMsgAuthNotSupported = "auth not supported";
constexpr std::string_view kMsgAuthFailedPrefix = "auth failed: ";
constexpr std::string_view kMsgAuthTimeout = "auth timeout";
constexpr std::string_view kMsgAuthPayloadBinary = "binary-only: auth payload must be TBC-encoded";
constexpr std::string_view kMsgInvokePayloadBinary = "binary-only: invoke payload must be TBC-encoded";
constexpr std::string_view kMsgSubscribePayloadBinary = "binary-only: subscribe payload must be TBC-encoded";
constexpr std::string_view kMsgInvalidPayload = "invalid payload";
constexpr std::string_view kMsgSubscriptionActive = "subscription already active";
constexpr std::string_view kMsgTooManySubscriptions = "too many subscriptions";
constexpr std::string_view kMsgSessionClosing = "session closing";

// The query name under which a session hands its token to the resolver.
constexpr std::string_view kTokenQuery = "token";

// Work limits of one session.
constexpr std::size_t kInvokePermits = 128;
constexpr std::size_t kSubscriptionLanes = 8;
// Subscribe and unsubscribe frames waiting on the lanes, all lanes together.
constexpr std::size_t kLaneBacklog = 512;
// Failed auth frames after which an anonymous session is closed.
constexpr int kMaxAuthFailures = 3;
// The auth deadline is kAuthDeadlineBase plus up to kAuthDeadlineJitter,
// drawn per session so that clients refused together do not return together.
constexpr std::chrono::seconds kAuthDeadlineBase{5};
constexpr std::chrono::milliseconds kAuthDeadlineJitter{10'000};

// 32-bit FNV-1a.
std::uint32_t Fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261U;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619U;
  }
  return h;
}

std::chrono::milliseconds AuthDeadline() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> jitter(0, kAuthDeadlineJitter.count());
  return kAuthDeadlineBase + std::chrono::milliseconds(jitter(rng));
}

WsFrame ErrorFrame(std::int64_t req_id, std::string_view message, std::string_view call_id = {}) {
  WsFrame f;
  f.type = std::string(kTypeError);
  f.req_id = req_id;
  f.call_id = std::string(call_id);
  f.message = std::string(message);
  return f;
}

// The phases of a session, each entered once, in this order:
//
//   kServing     the reader reads and dispatches frames
//   kDraining    the reader has stopped and the subscriptions are ended;
//                accepted invokes and lane jobs finish
//   kCleaningUp  the session's context ends; the subscriptions' tasks end
//   kEnded       the gate is released and the session's end reported
//
// Each step is taken by whichever job finishes the last piece of work of
// the phase before (Advance), so no thread waits for any of them.
enum class Phase : std::uint8_t { kServing, kDraining, kCleaningUp, kEnded };

// The one transition table: each phase may only be followed by the next.
constexpr bool PhaseFollows(Phase from, Phase to) {
  switch (from) {
    case Phase::kServing: return to == Phase::kDraining;
    case Phase::kDraining: return to == Phase::kCleaningUp;
    case Phase::kCleaningUp: return to == Phase::kEnded;
    case Phase::kEnded: return false;
  }
  return false;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, FrameConnPtr conn, SessionOptions options, URLAuth resolver,
          concurrency::ContextPtr ctx, concurrency::CancelFunc cancel)
      : server_(std::move(server)),
        conn_(std::move(conn)),
        options_(std::move(options)),
        resolver_(std::move(resolver)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        role_(options_.role),
        subject_(options_.subject),
        generation_(options_.generation) {}

  // Starts serving; `on_end` runs once the session has ended.
  void Start(std::function<void()> on_end);

 private:
  // A subscription's place in the table: its context's cancel function, and
  // a serial so that a task only ever removes its own entry.
  struct SubEntry {
    std::uint64_t serial = 0;
    concurrency::CancelFunc cancel;
  };
  struct Subscription;

  // REQUIRES: flow_mu_ held.
  void EnterLocked(Phase next);
  // Starts reading once the session's gate is there.
  void Serve(Gate gate);
  void ReadNext();
  void OnWire(zb::Result<WireFrame> wire);
  // Dispatches `frame` when there is room for it, else parks it and reads
  // no further until there is.
  void Admit(WsFrame frame);
  // Whether there is room for `frame` now, and taking that room.
  // REQUIRES: flow_mu_ held.
  bool RoomLocked(const WsFrame& frame) const;
  void TakeLocked(const WsFrame& frame);
  // Hands out what a frame took, dispatches a parked frame that now fits,
  // and moves the session on when it was the last work of its phase.
  // `release` runs under flow_mu_.
  void Release(const std::function<void()>& release);
  // False when the frame's handling reads the next frame itself.
  bool Dispatch(WsFrame frame);
  void ReaderEnded();
  void Advance();
  void Cleanup();
  void End();
  void Send(WsFrame frame);
  CallerIdentity Identity() const;
  // Whether the signed-in caller's identity still holds; when it does not,
  // refuses the request `req_id` and closes the connection.
  bool IdentityHolds(const CallerIdentity& who, std::int64_t req_id);

  void ArmAuthDeadline();
  void StopAuthDeadline();
  void AuthTimedOut();
  void HandleAuth(const WsFrame& frame);
  std::string ManifestText(const std::string& role);

  zb::Result<zs::Any> DecodePayload(const WsFrame& frame, std::string_view binary_only_refusal) const;
  GatewayRequest RequestOf(const WsFrame& frame, zs::Any payload, const std::string& role) const;
  zb::Status Before(const GatewayRequest& request) const;
  void StartInvoke(const WsFrame& frame);
  void AnswerInvoke(const WsFrame& frame, GatewayRequest request, zb::Result<std::string> answer);
  void EndInvoke();
  // Runs `done` once the subscription has begun or been refused, which may
  // be after it returns (a target still starting).
  void HandleSubscribe(const WsFrame& frame, std::function<void()> done);
  void SubscriptionBegun(const WsFrame& frame, GatewayRequest request, const concurrency::ContextPtr& sub_ctx,
                         const concurrency::CancelFunc& sub_cancel, std::uint64_t serial,
                         zb::Result<actor::CallPtr> call);
  void HandleUnsubscribe(const WsFrame& frame);
  void Pump(const std::shared_ptr<Subscription>& sub);
  void Finish(const std::shared_ptr<Subscription>& sub, std::optional<zb::Error> err);
  void RemoveEntry(const std::string& sub_id, std::uint64_t serial);

  void Log(std::string_view level, std::string_view message, const actor::LogArgs& fields = {}) const;

  const std::shared_ptr<Server> server_;
  const FrameConnPtr conn_;
  const SessionOptions options_;
  const URLAuth resolver_;
  const concurrency::ContextPtr ctx_;
  const concurrency::CancelFunc cancel_;
  Gate gate_;                     // set before the reader starts (Serve)
  std::function<void()> on_end_;  // set before the reader starts

  mutable std::mutex identity_mu_;  // guards role_, subject_ and generation_, written together
  std::string role_;
  std::string subject_;
  std::int64_t generation_ = 0;

  // Serialises numbering and writing, so frames leave in TransID order. The
  // connection's Send only queues, so the lock is never held across waiting
  // on the network.
  std::mutex send_mu_;
  std::int64_t trans_id_ = 0;  // guarded by send_mu_

  std::mutex auth_mu_;  // guards auth_armed_ and auth_timer_
  bool auth_armed_ = false;
  concurrency::Timer auth_timer_;
  int auth_failures_ = 0;  // the auth jobs' own: one runs at a time, the reader waiting

  // The session's flow: what runs, what waits for room, which phase.
  std::mutex flow_mu_;
  Phase phase_ = Phase::kServing;    // guarded by flow_mu_
  std::size_t invokes_running_ = 0;  // guarded by flow_mu_
  std::size_t lane_jobs_ = 0;        // guarded by flow_mu_; posted, not yet handled
  std::size_t subs_running_ = 0;     // guarded by flow_mu_; subscription tasks
  std::optional<WsFrame> parked_;    // guarded by flow_mu_; waits for room
  bool cleaning_ = false;            // guarded by flow_mu_; Cleanup ran

  std::array<std::unique_ptr<concurrency::SerialExecutor>, kSubscriptionLanes> lanes_;

  std::mutex subs_mu_;  // guards subs_, next_serial_ and subs_closed_
  std::map<std::string, SubEntry, std::less<>> subs_;
  std::uint64_t next_serial_ = 0;
  bool subs_closed_ = false;  // the connection has ended: no new subscription
};

// One running subscription. Its fields are written before the first job
// and then read by one job at a time.
struct Session::Subscription {
  actor::CallPtr call;
  std::string sub_id;
  std::string call_id;
  std::int64_t req_id = 0;
  std::int64_t seq = 0;  // the number of the last chunk sent
  std::uint64_t serial = 0;
  GatewayRequest request;
  concurrency::MonoTime started;
  concurrency::ContextPtr ctx;
  concurrency::CancelFunc cancel;
  concurrency::Signal::CallbackId watch = 0;
};

void Session::Log(std::string_view level, std::string_view message, const actor::LogArgs& fields) const {
  const std::shared_ptr<actor::Logger>& logger = server_->Logger();
  if (!logger) return;
  if (level == actor::kLevelDebug) {
    logger->Debug(message, fields);
  } else if (level == actor::kLevelInfo) {
    logger->Info(message, fields);
  } else if (level == actor::kLevelWarn) {
    logger->Warn(message, fields);
  } else {
    logger->Error(message, fields);
  }
}

CallerIdentity Session::Identity() const {
  std::lock_guard lk(identity_mu_);
  return CallerIdentity{role_, subject_, generation_};
}

// A session outlives the moment its caller signed in: the account may have
// been removed, disabled or given other roles since, and then the session
// must not make one more call in its name.
bool Session::IdentityHolds(const CallerIdentity& who, std::int64_t req_id) {
  const IdentityCheck& check = server_->GetIdentityCheck();
  if (!check || who.subject.empty()) return true;
  zb::Status st = check(who);
  if (st) return true;
  Log(actor::kLevelWarn, "gateway: session identity no longer holds; closing connection",
      {std::string("subject"), who.subject, std::string("err"), st.error().Text()});
  Send(ErrorFrame(req_id, std::string(kMsgAuthFailedPrefix) + st.error().Text()));
  (void)conn_->Close();
  return false;
}

// --- Run ----------------------------------------------------------------------

void Session::EnterLocked(Phase next) {
  assert(PhaseFollows(phase_, next));
  phase_ = next;
}

void Session::Start(std::function<void()> on_end) {
  on_end_ = std::move(on_end);
  const CallerIdentity who = Identity();
  Log(actor::kLevelInfo, "gateway: session started",
      {std::string("role"), who.role, std::string("subject"), who.subject});
  for (auto& lane : lanes_) {
    // Unbounded: the reader bounds what waits on all lanes together
    // (kLaneBacklog), and a full lane must never make it wait.
    lane = std::make_unique<concurrency::SerialExecutor>(
        concurrency::SerialExecutorOptions{.capacity = 0, .runner = &server_->Runner()});
  }
  // The gate's start needs a thread of the runner, which a burst of
  // sessions may have used up: nobody waits for it, and the session reads
  // its first frame once the gate is there.
  server_->SessionGateAsync(kGateKindSession, [self = shared_from_this()](Gate gate) { self->Serve(std::move(gate)); });
}

void Session::Serve(Gate gate) {
  gate_ = std::move(gate);
  if (resolver_ && IsAnonymousRole(Identity().role)) ArmAuthDeadline();
  ReadNext();
}

void Session::ReadNext() {
  conn_->RecvAsync([self = shared_from_this()](zb::Result<WireFrame> wire) { self->OnWire(std::move(wire)); });
}

void Session::OnWire(zb::Result<WireFrame> wire) {
  if (!wire) {
    if (wire.error().Is(kErrBinaryOnlyText)) {
      Send(ErrorFrame(0, wire.error().Text()));
    } else if (!wire.error().Is(zb::kEOF)) {
      Log(actor::kLevelError, "gateway: session recv", {std::string("err"), wire.error().Text()});
    }
    ReaderEnded();
    return;
  }
  if (server_->BinaryOnly()) {
    // Checked on the frame as it came, so that the refusal can name the
    // request it refuses.
    if (zb::Status st = CheckBinaryOnly(*wire); !st) {
      Send(ErrorFrame(static_cast<std::int64_t>(wire->cor_id), st.error().Text()));
      ReadNext();
      return;
    }
  }
  zb::Result<WsFrame> frame = WireFrameToWsFrame(*wire);
  if (!frame) {
    Send(ErrorFrame(0, frame.error().Text()));
    ReadNext();
    return;
  }
  Admit(std::move(*frame));
}

bool Session::RoomLocked(const WsFrame& frame) const {
  if (frame.type == kTypeInvoke) return invokes_running_ < kInvokePermits;
  if (frame.type == kTypeSubscribe || frame.type == kTypeUnsubscribe) return lane_jobs_ < kLaneBacklog;
  return true;
}

void Session::TakeLocked(const WsFrame& frame) {
  if (frame.type == kTypeInvoke) {
    ++invokes_running_;
  } else if (frame.type == kTypeSubscribe || frame.type == kTypeUnsubscribe) {
    ++lane_jobs_;
  }
}

void Session::Admit(WsFrame frame) {
  {
    std::lock_guard lk(flow_mu_);
    if (!RoomLocked(frame)) {
      parked_ = std::move(frame);
      return;
    }
    TakeLocked(frame);
  }
  if (Dispatch(std::move(frame))) ReadNext();
}

void Session::Release(const std::function<void()>& release) {
  std::optional<WsFrame> next;
  {
    std::lock_guard lk(flow_mu_);
    release();
    if (parked_ && RoomLocked(*parked_)) {
      TakeLocked(*parked_);
      next = std::move(parked_);
      parked_.reset();
    }
  }
  if (next && Dispatch(std::move(*next))) ReadNext();
  Advance();
}

bool Session::Dispatch(WsFrame frame) {
  const std::string& type = frame.type;
  if (type == kTypeAuth) {
    // Resolving a token and exporting the manifest take a while, and the
    // frames after it must see its outcome: a job, which reads on after it.
    server_->Runner().Go([self = shared_from_this(), frame = std::move(frame)] {
      self->HandleAuth(frame);
      self->ReadNext();
    });
    return false;
  }
  if (type == kTypePing) {
    WsFrame pong;
    pong.type = std::string(kTypePong);
    Send(std::move(pong));
  } else if (type == kTypeInvoke) {
    server_->Runner().Go([self = shared_from_this(), frame = std::move(frame)] { self->StartInvoke(frame); });
  } else if (type == kTypeSubscribe || type == kTypeUnsubscribe) {
    const std::size_t lane = Fnv1a(frame.sub_id) % kSubscriptionLanes;
    const bool subscribe = type == kTypeSubscribe;
    concurrency::PostResult posted =
        lanes_[lane]->Post([self = shared_from_this(), frame = std::move(frame), subscribe] {
          // A subscription keeps its place in the backlog until it has begun.
          if (subscribe) {
            self->HandleSubscribe(frame, [self] { self->Release([&] { --self->lane_jobs_; }); });
          } else {
            self->HandleUnsubscribe(frame);
            self->Release([&] { --self->lane_jobs_; });
          }
        });
    if (!posted) Release([this] { --lane_jobs_; });
  }
  // Anything else (answers, empty or unknown names) is not for a gateway.
  return true;
}

// The connection has ended: no frame comes any more. The subscriptions end
// at once (nobody reads their chunks); accepted invokes and frames already
// on the lanes still finish.
void Session::ReaderEnded() {
  std::vector<concurrency::CancelFunc> cancels;
  {
    std::lock_guard lk(subs_mu_);
    subs_closed_ = true;
    for (auto& [id, entry] : subs_) cancels.push_back(std::move(entry.cancel));
    subs_.clear();
  }
  for (auto& cancel : cancels) cancel();
  for (auto& lane : lanes_) lane->Close();
  {
    std::lock_guard lk(flow_mu_);
    EnterLocked(Phase::kDraining);
  }
  Advance();
}

// Takes the next step once the work of the current phase is done.
void Session::Advance() {
  bool cleanup = false;
  bool end = false;
  {
    std::lock_guard lk(flow_mu_);
    if (phase_ == Phase::kDraining && invokes_running_ == 0 && lane_jobs_ == 0) {
      EnterLocked(Phase::kCleaningUp);
      cleanup = true;
    } else if (phase_ == Phase::kCleaningUp && cleaning_ && subs_running_ == 0) {
      EnterLocked(Phase::kEnded);
      end = true;
    }
  }
  if (cleanup) Cleanup();
  if (end) {
    // Removing the gate waits for its cell to end: a job of its own.
    server_->Runner().Go([self = shared_from_this()] { self->End(); });
  }
}

void Session::Cleanup() {
  StopAuthDeadline();
  // Ending the session's context ends every subscription (each runs under
  // a child of it); their tasks end by callback and the last one moves the
  // session on.
  cancel_();
  {
    std::lock_guard lk(flow_mu_);
    cleaning_ = true;
  }
  Advance();
}

void Session::End() {
  gate_.release();
  const CallerIdentity last = Identity();
  Log(actor::kLevelInfo, "gateway: session ended",
      {std::string("role"), last.role, std::string("subject"), last.subject});
  if (on_end_) std::exchange(on_end_, nullptr)();
}

void Session::Send(WsFrame frame) {
  std::lock_guard lk(send_mu_);
  frame.trans_id = ++trans_id_;
  zb::Result<WireFrame> wire = WsFrameToWireFrame(frame);
  if (!wire) {
    Log(actor::kLevelError, "gateway: session send marshal", {std::string("err"), wire.error().Text()});
    return;
  }
  if (zb::Status st = conn_->Send(*wire); !st) {
    Log(actor::kLevelWarn, "gateway: session send failed; closing connection", {std::string("err"), st.error().Text()});
    (void)conn_->Close();
  }
}

// --- Authentication -----------------------------------------------------------

void Session::ArmAuthDeadline() {
  std::lock_guard lk(auth_mu_);
  auth_armed_ = true;
  std::weak_ptr<Session> weak = weak_from_this();
  auth_timer_ = server_->Clock().AfterFunc(AuthDeadline(), [weak] {
    if (std::shared_ptr<Session> self = weak.lock()) self->AuthTimedOut();
  });
}

void Session::StopAuthDeadline() {
  std::lock_guard lk(auth_mu_);
  if (!auth_armed_) return;
  auth_armed_ = false;
  auth_timer_.Stop();
}

void Session::AuthTimedOut() {
  {
    std::lock_guard lk(auth_mu_);
    if (!auth_armed_) return;
    auth_armed_ = false;
  }
  Log(actor::kLevelWarn, "gateway: session auth timeout");
  Send(ErrorFrame(0, kMsgAuthTimeout));
  (void)conn_->Close();
}

std::string Session::ManifestText(const std::string& role) {
  zb::Result<schema::WendrelManifest> manifest = server_->App()->ExportWendrelManifest(role);
  if (manifest) {
    if (zb::Result<std::string> text = zarvo::transport::MarshalJSON(*manifest)) return std::move(*text);
  }
  return server_->App()->ManifestJSON();
}

void Session::HandleAuth(const WsFrame& frame) {
  if (!resolver_) {
    Send(ErrorFrame(0, kMsgAuthNotSupported));
    return;
  }
  if (server_->BinaryOnly() && !frame.payload_is_binary) {
    Send(ErrorFrame(0, kMsgAuthPayloadBinary));
    return;
  }
  const std::string token = DecodeAuthReq(frame.payload);
  QueryValues query;
  if (!token.empty()) query[std::string(kTokenQuery)] = {token};
  Log(actor::kLevelInfo, "gateway: session auth frame",
      {std::string("tokenPresent"), !token.empty(), std::string("currentRole"), Identity().role});

  zb::Result<CallerIdentity> resolved = resolver_(ctx_, query, *server_->App());
  if (!resolved) {
    Log(actor::kLevelWarn, "gateway: session auth failed", {std::string("err"), resolved.error().Text()});
    Send(ErrorFrame(0, std::string(kMsgAuthFailedPrefix) + resolved.error().Text()));
    // A client guessing tokens gets a few tries, not an open line.
    if (++auth_failures_ >= kMaxAuthFailures && IsAnonymousRole(Identity().role)) {
      Log(actor::kLevelWarn, "gateway: session auth failed too often; closing connection");
      (void)conn_->Close();
    }
    return;
  }
  if (!resolved->subject.empty() && options_.slot) {
    if (zb::Status st = options_.slot->SignIn(resolved->subject); !st) {
      Log(actor::kLevelWarn, "gateway: session auth refused", {std::string("err"), st.error().Text()});
      Send(ErrorFrame(0, std::string(kMsgAuthFailedPrefix) + st.error().Text()));
      (void)conn_->Close();
      return;
    }
  }
  if (!resolved->subject.empty()) {
    std::lock_guard lk(identity_mu_);
    role_ = resolved->role;
    subject_ = resolved->subject;
    generation_ = resolved->generation;
  }
  const CallerIdentity who = Identity();
  Log(actor::kLevelInfo, "gateway: session auth ok",
      {std::string("role"), who.role, std::string("subject"), who.subject});
  // Presenting no token proves nothing: the deadline runs on.
  if (!token.empty()) StopAuthDeadline();

  const std::string manifest = ManifestText(who.role);
  WsFrame ok;
  ok.type = std::string(kTypeAuthOK);
  ok.payload = conn_->TextMode() ? EncodeAuthOkJSON(manifest) : EncodeAuthOk(manifest);
  Send(std::move(ok));
}

// --- Calls --------------------------------------------------------------------

zb::Result<zs::Any> Session::DecodePayload(const WsFrame& frame, std::string_view binary_only_refusal) const {
  if (frame.payload.empty()) return zs::Any();
  if (frame.payload_is_binary) return zs::Any(zs::Bytes(frame.payload));
  if (server_->BinaryOnly()) return zb::Fail(std::string(binary_only_refusal));
  zs::Any value;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(frame.payload, value); !st) {
    return zb::Fail(std::string(kMsgInvalidPayload));
  }
  return value;
}

GatewayRequest Session::RequestOf(const WsFrame& frame, zs::Any payload, const std::string& role) const {
  GatewayRequest req;
  req.customer_id = options_.customer_id;
  req.role = role;
  req.service = std::string(Server::ServiceOf(frame.call_id));
  req.call_id = frame.call_id;
  req.target = frame.target;
  req.from = frame.from;
  req.payload = std::move(payload);
  req.remote = options_.remote;
  return req;
}

// The interceptor's verdict; a fault thrown by it refuses the call.
zb::Status Session::Before(const GatewayRequest& request) const {
  try {
    return server_->Interceptor()->Before(ctx_, request);
  } catch (...) {
    return zb::Fail(concurrency::DescribePanic(std::current_exception()));
  }
}

// Runs on a job of its own; the call's answer comes back by callback, so
// no thread waits for it.
void Session::StartInvoke(const WsFrame& frame) {
  zb::Result<zs::Any> payload = DecodePayload(frame, kMsgInvokePayloadBinary);
  if (!payload) {
    Send(ErrorFrame(frame.req_id, payload.error().Text()));
    EndInvoke();
    return;
  }
  const CallerIdentity who = Identity();
  if (!IdentityHolds(who, frame.req_id)) {
    EndInvoke();
    return;
  }
  GatewayRequest request = RequestOf(frame, *payload, who.role);
  if (zb::Status allowed = Before(request); !allowed) {
    Send(ErrorFrame(frame.req_id, allowed.error().Text()));
    EndInvoke();
    return;
  }
  // This job ends once the call is sent: the work the send hands on (the
  // target's lane or stateless run) is taken by this thread next, rather than
  // by a second thread woken for it while this one goes idle.
  const concurrency::DeferGoScope hand_on;
  server_->InvokeActorAsync(ctx_, gate_.ref, frame.call_id, frame.target, frame.from, *payload, who.role, who.subject,
                            server_->DefaultInvokeTimeout(),
                            [self = shared_from_this(), frame, request](zb::Result<std::string> answer) {
                              self->AnswerInvoke(frame, request, std::move(answer));
                            });
}

void Session::AnswerInvoke(const WsFrame& frame, GatewayRequest request, zb::Result<std::string> answer) {
  if (!answer && answer.error().Is(zb::kEOF)) answer = std::string();
  GatewayResponse response;
  if (!answer) response.error = answer.error();
  server_->RunAnswering(request, response);
  if (answer) {
    WsFrame reply;
    reply.type = std::string(kTypeReply);
    reply.req_id = frame.req_id;
    reply.call_id = frame.call_id;
    reply.payload = std::move(*answer);
    Send(std::move(reply));
  } else {
    Send(ErrorFrame(frame.req_id, answer.error().Text(), frame.call_id));
  }
  server_->RunAfter(ctx_, std::move(request), std::move(response));
  EndInvoke();
}

// Gives back the invoke's permit.
void Session::EndInvoke() {
  Release([this] { --invokes_running_; });
}

void Session::HandleSubscribe(const WsFrame& frame, std::function<void()> done) {
  Log(actor::kLevelInfo, "gateway: session subscribe",
      {std::string("callID"), frame.call_id, std::string("target"), frame.target, std::string("subId"), frame.sub_id});
  zb::Result<zs::Any> payload = DecodePayload(frame, kMsgSubscribePayloadBinary);
  if (!payload) {
    Send(ErrorFrame(frame.req_id, payload.error().Text()));
    return done();
  }
  const CallerIdentity who = Identity();
  if (!IdentityHolds(who, frame.req_id)) return done();
  GatewayRequest request = RequestOf(frame, *payload, who.role);
  if (zb::Status allowed = Before(request); !allowed) {
    Send(ErrorFrame(frame.req_id, allowed.error().Text()));
    return done();
  }

  auto [sub_ctx, sub_cancel] = concurrency::WithCancel(ctx_);
  std::uint64_t serial = 0;
  std::optional<std::string> refusal;
  {
    std::lock_guard lk(subs_mu_);
    if (subs_closed_) {
      refusal = std::string(kMsgSessionClosing);
    } else if (subs_.contains(frame.sub_id)) {
      // A second subscription under a live id would leave the first one
      // out of reach of "unsubscribe".
      refusal = fmt::format("{}: {}", kMsgSubscriptionActive, frame.sub_id);
    } else if (subs_.size() >= server_->Limits().max_subscriptions_per_session) {
      refusal = fmt::format("{} (at most {} per session)", kMsgTooManySubscriptions,
                            server_->Limits().max_subscriptions_per_session);
    } else {
      serial = ++next_serial_;
      subs_[frame.sub_id] = SubEntry{serial, sub_cancel};
    }
  }
  if (refusal) {
    sub_cancel();
    Send(ErrorFrame(frame.req_id, *refusal));
    return done();
  }
  server_->BeginSubscriptionAsync(
      sub_ctx, gate_.ref, frame.call_id, frame.target, frame.from, *payload, who.role, who.subject,
      [self = shared_from_this(), frame, request = std::move(request), sub_ctx, sub_cancel, serial,
       done = std::move(done)](zb::Result<actor::CallPtr> call) mutable {
        self->SubscriptionBegun(frame, std::move(request), sub_ctx, sub_cancel, serial, std::move(call));
        done();
      });
}

void Session::SubscriptionBegun(const WsFrame& frame, GatewayRequest request, const concurrency::ContextPtr& sub_ctx,
                                const concurrency::CancelFunc& sub_cancel, std::uint64_t serial,
                                zb::Result<actor::CallPtr> call) {
  if (!call) {
    Log(actor::kLevelError, "gateway: session subscribe failed",
        {std::string("callID"), frame.call_id, std::string("target"), frame.target, std::string("err"),
         call.error().Text()});
    sub_cancel();
    RemoveEntry(frame.sub_id, serial);
    Send(ErrorFrame(frame.req_id, call.error().Text()));
    return;
  }

  auto sub = std::make_shared<Subscription>();
  sub->call = *call;
  sub->sub_id = frame.sub_id;
  sub->call_id = frame.call_id;
  sub->req_id = frame.req_id;
  sub->seq = frame.since_seq_no;
  sub->serial = serial;
  sub->request = std::move(request);
  sub->started = server_->Clock().MonotonicNow();
  sub->ctx = sub_ctx;
  sub->cancel = sub_cancel;
  {
    std::lock_guard lk(flow_mu_);
    ++subs_running_;
  }
  Log(actor::kLevelInfo, "gateway: session subscribe task start",
      {std::string("callID"), sub->call_id, std::string("subId"), sub->sub_id});
  // The subscription's end (unsubscribe, session end, the caller's context)
  // cancels the call by callback.
  sub->watch = sub_ctx->Done().OnNotify([c = sub->call] { c->Cancel(); });
  sub->call->WhenReady(
      [self = shared_from_this(), sub] { self->server_->Runner().Go([self, sub] { self->Pump(sub); }); });
}

// Handles one answer of the call, which is ready to read, and waits for the
// next by callback.
void Session::Pump(const std::shared_ptr<Subscription>& sub) {
  zb::Result<std::string> item = sub->call->RecvRaw();
  if (item) {
    // A subscription outlives the moment its caller signed in, too: nothing
    // more goes out once the account has lost its rights.
    if (!IdentityHolds(Identity(), sub->req_id)) {
      Finish(sub, invoke::kErrCallCancelled);
      return;
    }
    ++sub->seq;
    Log(actor::kLevelDebug, "gateway: session subscribe RecvRaw CHUNK",
        {std::string("callID"), sub->call_id, std::string("subId"), sub->sub_id, std::string("seqNo"), sub->seq,
         std::string("rawLen"), static_cast<std::int64_t>(item->size())});
    WsFrame chunk;
    chunk.type = std::string(kTypeChunk);
    chunk.sub_id = sub->sub_id;
    chunk.seq_no = sub->seq;
    chunk.payload = std::move(*item);
    Send(std::move(chunk));
    sub->call->WhenReady(
        [self = shared_from_this(), sub] { self->server_->Runner().Go([self, sub] { self->Pump(sub); }); });
    return;
  }
  if (CancelledRead(*sub->call, item.error())) {
    const zb::Error& err = invoke::kErrCallCancelled;
    Log(actor::kLevelError, "gateway: session subscribe RecvRaw ERROR",
        {std::string("callID"), sub->call_id, std::string("subId"), sub->sub_id, std::string("err"), err.Text()});
    Send(ErrorFrame(sub->req_id, err.Text()));
    Finish(sub, err);
  } else if (item.error().Is(zb::kEOF)) {
    Log(actor::kLevelInfo, "gateway: session subscribe RecvRaw EOF",
        {std::string("callID"), sub->call_id, std::string("subId"), sub->sub_id});
    WsFrame end;
    end.type = std::string(kTypeEnd);
    end.sub_id = sub->sub_id;
    Send(std::move(end));
    Finish(sub, std::nullopt);
  } else {
    Log(actor::kLevelError, "gateway: session subscribe RecvRaw ERROR",
        {std::string("callID"), sub->call_id, std::string("subId"), sub->sub_id, std::string("err"),
         item.error().Text()});
    Send(ErrorFrame(sub->req_id, item.error().Text()));
    Finish(sub, item.error());
  }
}

void Session::Finish(const std::shared_ptr<Subscription>& sub, std::optional<zb::Error> err) {
  GatewayResponse response;
  response.error = std::move(err);
  response.duration = server_->Clock().MonotonicNow() - sub->started;
  server_->RunAfter(ctx_, sub->request, std::move(response));
  Log(actor::kLevelInfo, "gateway: session subscribe task end",
      {std::string("callID"), sub->call_id, std::string("subId"), sub->sub_id});
  RemoveEntry(sub->sub_id, sub->serial);
  sub->ctx->Done().RemoveOnNotify(sub->watch);
  sub->cancel();
  (void)sub->call->Close();
  Release([this] { --subs_running_; });
}

void Session::RemoveEntry(const std::string& sub_id, std::uint64_t serial) {
  std::lock_guard lk(subs_mu_);
  auto it = subs_.find(sub_id);
  if (it != subs_.end() && it->second.serial == serial) subs_.erase(it);
}

void Session::HandleUnsubscribe(const WsFrame& frame) {
  concurrency::CancelFunc cancel;
  {
    std::lock_guard lk(subs_mu_);
    auto it = subs_.find(frame.sub_id);
    if (it == subs_.end()) return;
    cancel = std::move(it->second.cancel);
    subs_.erase(it);
  }
  // Outside the lock: cancelling runs the call's cancellation at once.
  cancel();
}

}  // namespace

// --- ServeSession -------------------------------------------------------------

void Server::ServeSessionAsync(const concurrency::ContextPtr& ctx, FrameConnPtr conn, SessionOptions options,
                               std::function<void()> on_end) {
  URLAuth resolver = options.url_auth ? options.url_auth : url_auth_;
  if (!options.token.empty() && resolver) {
    QueryValues query{{std::string(kTokenQuery), {options.token}}};
    zb::Result<CallerIdentity> resolved = resolver(ctx, query, *app_);
    if (resolved) {
      options.role = resolved->role;
      options.subject = resolved->subject;
      options.generation = resolved->generation;
    } else if (logger_) {
      logger_->Warn("gateway: session token resolve failed", {std::string("err"), resolved.error().Text()});
    }
  }
  // Sessions keep the server alive while their jobs run; a server made on
  // the stack lives as long as the call anyway.
  std::shared_ptr<Server> self = weak_from_this().lock();
  if (!self) self = std::shared_ptr<Server>(std::shared_ptr<Server>(), this);
  auto [session_ctx, cancel] = concurrency::WithCancel(ctx);
  auto session = std::make_shared<Session>(std::move(self), std::move(conn), std::move(options), std::move(resolver),
                                           std::move(session_ctx), std::move(cancel));
  session->Start(std::move(on_end));
}

void Server::ServeSession(const concurrency::ContextPtr& ctx, FrameConnPtr conn, SessionOptions options) {
  concurrency::Signal ended;
  ServeSessionAsync(ctx, std::move(conn), std::move(options), [ended] { ended.Notify(); });
  const concurrency::BlockingScope blocking;
  ended.Wait();
}

}  // namespace wendrel::gateway
