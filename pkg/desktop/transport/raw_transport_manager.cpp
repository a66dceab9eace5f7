// The window channel's sessions: envelopes in, one gateway session per
// window, and the events that tell the page how its session stands.
#include "pkg/desktop/transport/raw_transport_manager.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/domain/gen/oracle.h"
#include "pkg/logging/std_logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/server.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::desktop::transport {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;
namespace json = boost::json;

namespace {

// One envelope from the page. Unknown members are ignored.
struct Envelope {
  std::string type;
  std::string token;
  std::string data;
};

// The envelope, or nullopt when the text is not one: not a JSON object, or
// a known member that is not a text.
std::optional<Envelope> ParseEnvelope(std::string_view message) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(message.data(), message.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  Envelope env;
  const json::object& o = v.get_object();
  for (auto [key, field] :
       {std::pair{"type", &env.type}, std::pair{"token", &env.token}, std::pair{"data", &env.data}}) {
    const json::value* member = o.if_contains(key);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *field = std::string(member->get_string());
  }
  return env;
}

std::string JSONText(std::string_view text) {
  std::string out;
  zb::AppendJSONQuoted(out, text);
  return out;
}

void DispatchError(const TransportWindowPtr& window, std::string_view text) {
  window->DispatchEvent(kEventError, JSONText(text));
}

}  // namespace

std::shared_ptr<RawTransportManager> RawTransportManager::New(RawTransportOptions options) {
  return std::shared_ptr<RawTransportManager>(new RawTransportManager(std::move(options)));
}

RawTransportManager::RawTransportManager(RawTransportOptions options)
    : options_(std::move(options)),
      clock_(options_.env.clock ? *options_.env.clock : wc::RealClock()),
      runner_(options_.env.runner ? *options_.env.runner : wc::DefaultRunner()),
      log_(options_.env.log ? options_.env.log
                            : LogSink([](std::string_view line) { logging::StandardLogger().Print(line); })) {}

void RawTransportManager::Log(std::string_view line) const { log_(std::string(kLogTag) + std::string(line)); }

std::function<void(const TransportWindowPtr&, std::string_view, const MessageOrigin&)>
RawTransportManager::RawMessageHandler() {
  std::weak_ptr<RawTransportManager> weak = weak_from_this();
  return [weak](const TransportWindowPtr& window, std::string_view message, const MessageOrigin& origin) {
    if (auto self = weak.lock()) self->HandleRawMessage(window, message, origin);
  };
}

bool RawTransportManager::AllowedOrigin(const MessageOrigin& origin) const {
  // Both the posting frame and the page around it must be the application's
  // own, and the message must come from the top-level page: a frame of
  // another site inside the page is refused too.
  if (!origin.main_frame || origin.page_origin != origin.top_level_origin) return false;
  for (const std::string& allowed : options_.allowed_origins) {
    if (!allowed.empty() && origin.page_origin == allowed) return true;
  }
  return false;
}

void RawTransportManager::HandleRawMessage(const TransportWindowPtr& window, std::string_view message,
                                           const MessageOrigin& origin) {
  if (!window || !AllowedOrigin(origin)) return;
  const wc::MonoTime start = clock_.MonotonicNow();
  Route(window, message);
  const wc::Duration took = clock_.MonotonicNow() - start;
  if (took > kSlowMessage) Log(fmt::format("handleRawMessage total took {}", gw::Server::DurationText(took)));
}

void RawTransportManager::Route(const TransportWindowPtr& window, std::string_view message) {
  std::optional<Envelope> env = ParseEnvelope(message);
  if (!env) return DispatchError(window, kErrInvalidEnvelope);
  if (env->type == "close") return CloseSession(window);
  if (env->type == "frame") return HandleFrame(window, env->data);
  if (env->type == "connect") return StartSession(window, std::move(env->token));
  DispatchError(window, kErrUnknownEnvelopeType);
}

// --- Opening --------------------------------------------------------------------

void RawTransportManager::StartSession(const TransportWindowPtr& window, std::string token) {
  const std::string name = window->Name();
  const wc::MonoTime start = clock_.MonotonicNow();
  Log(fmt::format("startSession begin window={}", name));
  bool already_pending = false;
  std::uint64_t open_id = 0;
  std::shared_ptr<RawFrameConn> old;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(name);
    // While an open is under way, the window's registered session can only
    // be the one that open has just made: the connect that began the open
    // took any older one out. It is left alone, so that two connects in
    // quick succession make one session, unless the page has given it up
    // already: then this connect needs an open of its own, or the page
    // would wait for one that never comes.
    already_pending = pending_.contains(name) && !(it != conns_.end() && it->second->Superseded());
    if (!already_pending) {
      if (it != conns_.end()) {
        old = std::move(it->second);
        conns_.erase(it);
      }
      open_id = ++next_open_;
      pending_[name] = open_id;
    }
  }
  if (old) {
    // Closed outside the lock: a stuck writer holds the close for its whole
    // drain wait, and the other windows' messages must not wait for it. The
    // entry is gone already, so the old session sends the page nothing more,
    // and the new one opens only after this close.
    old->MarkSuperseded();
    (void)old->Close();
  }
  if (already_pending) {
    Log(fmt::format("startSession already pending window={}", name));
  } else {
    runner_.Go([self = shared_from_this(), window, token = std::move(token), open_id]() mutable {
      self->OpenTask(window, std::move(token), open_id);
    });
  }
  Log(fmt::format("startSession end window={} elapsed={}", name,
                  gw::Server::DurationText(clock_.MonotonicNow() - start)));
}

void RawTransportManager::OpenTask(const TransportWindowPtr& window, std::string token, std::uint64_t open_id) {
  const std::string name = window->Name();
  struct ClearPending {
    RawTransportManager& m;
    const std::string& name;
    std::uint64_t id;
    ~ClearPending() {
      {
        std::lock_guard lk(m.mu_);
        if (auto it = m.pending_.find(name); it != m.pending_.end() && it->second == id) m.pending_.erase(it);
      }
      // Until this line a connect for the window counts as a duplicate of
      // this open: it marks when the next connect opens a session again.
      m.Log(fmt::format("startSession open task ended window={}", name));
    }
  } clear_pending{*this, name, open_id};

  if (!WaitGatewayReady()) {
    DispatchError(window, kErrGatewayNotAvailable);
    Log(fmt::format("startSession gateway not ready window={}", name));
    return;
  }
  std::shared_ptr<RawFrameConn> conn;
  std::function<void()> unsubscribe;
  std::shared_ptr<gw::Server> server;
  {
    std::lock_guard lk(mu_);
    if (conns_.contains(name)) {
      Log(fmt::format("startSession raced window={}", name));
      return;
    }
    RawConnTuning tuning;
    tuning.max_batch_size = kDefaultMaxBatchSize;
    tuning.flush_interval = kDefaultFlushInterval;
    conn = RawFrameConn::Make(window, tuning, options_.env);
    unsubscribe = conn->SubscribeRendererSuspension();
    conns_[name] = conn;
    server = Gateway();
  }
  if (!server) {
    // The gateway went between the wait and now: nothing serves the session.
    (void)RemoveSession(name, conn);
    conn->SignalClose();
    if (unsubscribe) unsubscribe();
    DispatchError(window, kErrGatewayNotAvailable);
    return;
  }
  gw::SessionOptions session;
  session.token = std::move(token);
  // Served as the gateway serves a WebSocket: reads by callback, calls as
  // jobs, so an idle window session holds no thread.
  std::weak_ptr<RawTransportManager> weak = weak_from_this();
  server->ServeSessionAsync(wc::Background(), conn, std::move(session), [weak, name, conn, unsubscribe] {
    if (auto self = weak.lock()) {
      self->SessionEnded(name, conn, unsubscribe);
    } else {
      (void)conn->Close();
      if (unsubscribe) unsubscribe();
    }
  });
  (void)conn->EnqueueControl(std::string(kEventOpen), JSONText(""));
  Log(fmt::format("startSession emitted open window={}", name));
}

void RawTransportManager::SessionEnded(const std::string& name, const std::shared_ptr<RawFrameConn>& conn,
                                       const std::function<void()>& unsubscribe) {
  (void)conn->Close();
  const bool removed = RemoveSession(name, conn);
  if (unsubscribe) unsubscribe();
  const std::string reason = conn->CloseReason();
  if (!reason.empty()) {
    Log(fmt::format("session window={} force-closed: {}", name, reason));
    ReportTransportDiagnostic(name, reason);
  }
  // A replaced or shut-down session is no longer the window's: it sends
  // nothing, so that a newer session is not disturbed.
  if (removed) conn->EmitCloseDirect(reason);
}

bool RawTransportManager::RemoveSession(const std::string& name, const std::shared_ptr<RawFrameConn>& conn) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(name);
  if (it == conns_.end() || it->second != conn) return false;
  conns_.erase(it);
  // While an open is under way the registered session is the one it made;
  // once that session is gone the open is over for the page, and a connect
  // coming before the open's task has finished must get an open of its own.
  pending_.erase(name);
  return true;
}

std::shared_ptr<gw::Server> RawTransportManager::Gateway() const {
  if (options_.gateway) return options_.gateway;
  if (options_.runtime) return options_.runtime->GatewayServer();
  return nullptr;
}

bool RawTransportManager::WaitGatewayReady() {
  if (Gateway()) return true;
  if (!options_.runtime) return false;
  const wc::MonoTime start = clock_.MonotonicNow();
  const wc::MonoTime deadline = start + kGatewayReadyWait;
  bool ready = false;
  for (;;) {
    if (std::optional<wc::Signal> signal = options_.runtime->GatewayReady()) {
      (void)signal->WaitUntil(deadline, clock_);
      ready = Gateway() != nullptr;
      break;
    }
    if (clock_.MonotonicNow() >= deadline) break;
    const wc::BlockingScope blocking;
    clock_.Sleep(kGatewayPollInterval);
  }
  Log(fmt::format("waitGatewayReady elapsed={} ready={}", gw::Server::DurationText(clock_.MonotonicNow() - start),
                  ready));
  return ready;
}

// --- Frames and closing ---------------------------------------------------------

void RawTransportManager::HandleFrame(const TransportWindowPtr& window, std::string_view data) {
  std::shared_ptr<RawFrameConn> conn;
  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(window->Name()); it != conns_.end()) conn = it->second;
  }
  if (!conn) return DispatchError(window, kErrNoActiveSession);
  std::optional<std::string> bytes = zb::Base64Decode(data);
  if (!bytes) return DispatchError(window, kErrInvalidBase64);
  zb::Result<gw::WireFrame> frame = gw::UnmarshalWireFrame(*bytes);
  if (!frame) return DispatchError(window, kErrInvalidWireFrame);
  // Waits for room; a connection that closes meanwhile drops the frame.
  (void)conn->Push(std::move(*frame));
}

void RawTransportManager::CloseSession(const TransportWindowPtr& window) {
  std::shared_ptr<RawFrameConn> conn;
  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(window->Name()); it != conns_.end()) conn = it->second;
  }
  Log(fmt::format("closeSession window={} active={}", window->Name(), conn != nullptr));
  if (!conn) return;
  conn->MarkSuperseded();
  (void)conn->Close();
}

void RawTransportManager::SignalCloseSessionByName(const std::string& name) {
  std::shared_ptr<RawFrameConn> conn;
  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(name); it != conns_.end()) conn = it->second;
  }
  if (conn) conn->SignalClose();
}

void RawTransportManager::SignalCloseAll() {
  std::map<std::string, std::shared_ptr<RawFrameConn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
  }
  for (const auto& [name, conn] : all) conn->SignalClose();
}

std::vector<std::string> RawTransportManager::SessionNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& [name, conn] : conns_) names.push_back(name);
  return names;
}

void RawTransportManager::ReportTransportDiagnostic(const std::string& name, const std::string& reason) {
  if (!options_.runtime) return;
  wendrel::actor::RefPtr oracle = options_.runtime->LookupService(kOracleService);
  if (!oracle) return;
  domain::OracleReportDiagnosticReq req;
  req.Severity = "warning";
  req.Source = std::string(kDiagnosticSource);
  req.CallableID = std::string(kDiagnosticSource);
  req.Message =
      fmt::format("webview raw transport force-closed (window {}): {} — frontend reconnects and replays via sinceSeqNo",
                  zb::Quote(name), reason);
  zb::Result<std::string> payload = zarvo::transport::MarshalJSON(req);
  if (!payload) return;
  // Nobody reads the answer: the handle is closed at once.
  auto [limit, release] = wc::WithTimeout(wc::Background(), kReportTimeout);
  zb::Result<wendrel::actor::CallPtr> call =
      oracle->Invoke(limit, kReportDiagnosticCall, zarvo::schema::Bytes(*payload));
  if (call && *call) (void)(*call)->Close();
  release();
}

}  // namespace quillnest::desktop::transport
