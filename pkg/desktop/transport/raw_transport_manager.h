// The host side of the window channel: one gateway session per window,
// identified by the window's name.
//
// The page posts envelopes to the host ({"type":"connect","token":...},
// {"type":"frame","data":<base64 wire frame>}, {"type":"close"}); the host
// answers with events sent to that one window ("quillnest:raw:open", then
// "quillnest:raw:frame" batches, "quillnest:raw:close" with the reason,
// "quillnest:raw:error" for a refused envelope or a failed open). A session
// is served by the gateway exactly as a WebSocket session is, over a
// RawFrameConn.
//
// A connect over an open session replaces it: what was still queued for the
// old one is dropped and it gets no close event. Two connects while an open
// is under way make one session. Only messages from the application's own
// pages are taken (a site in an embedded browser window can post too); the
// rest get no answer. The host keeps no replay buffer: after a close the page
// connects again and resubscribes from the sequence numbers it has seen.
//
// Thread-safe: the window shell calls HandleRawMessage on a task of its own
// for every message, so calls overlap. mu_ guards conns_ and pending_ only;
// it is never held while a connection is closed, a frame handed over, an
// event dispatched or the gateway awaited.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/desktop/transport/raw_frame_conn.h"
#include "pkg/desktop/transport/transport_window.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::gateway {
class Server;
}

namespace quillnest::desktop::transport {

// Texts of "quillnest:raw:error".
inline constexpr std::string_view kErrInvalidEnvelope = "invalid envelope";
inline constexpr std::string_view kErrUnknownEnvelopeType = "unknown envelope type";
inline constexpr std::string_view kErrNoActiveSession = "no active session";
inline constexpr std::string_view kErrInvalidBase64 = "invalid base64 frame";
inline constexpr std::string_view kErrInvalidWireFrame = "invalid wire frame";
inline constexpr std::string_view kErrGatewayNotAvailable = "gateway not available";

// How long an open waits for the gateway.
inline constexpr wc::Duration kGatewayReadyWait = std::chrono::seconds(10);
inline constexpr wc::Duration kGatewayPollInterval = std::chrono::milliseconds(50);
// A raw message handled for longer than this is logged with its duration.
inline constexpr wc::Duration kSlowMessage = std::chrono::milliseconds(100);
inline constexpr wc::Duration kReportTimeout = std::chrono::seconds(5);

// Who a force-close is reported to, and as whom.
inline constexpr std::string_view kOracleService = "oracle";
inline constexpr std::string_view kReportDiagnosticCall = "oracle.report_diagnostic";
inline constexpr std::string_view kDiagnosticSource = "desktop.rawtransport";

// What the transport reaches of the running back end through the runtime
// handle. Every operation may run on any task.
class TransportRuntime {
 public:
  virtual ~TransportRuntime() = default;
  // The gateway server; null until the gateway has opened.
  virtual std::shared_ptr<wendrel::gateway::Server> GatewayServer() = 0;
  // Given once the gateway has opened; nullopt while the container cannot
  // offer one yet.
  virtual std::optional<wc::Signal> GatewayReady() = 0;
  // A global service; null when there is none.
  virtual wendrel::actor::RefPtr LookupService(std::string_view name) = 0;
};

struct RawTransportOptions {
  // May be null: no open then finds a gateway.
  std::shared_ptr<TransportRuntime> runtime;
  // A gateway server given outright; null: asked of the runtime each time.
  std::shared_ptr<wendrel::gateway::Server> gateway;
  // The origins the application's own pages are served from
  // ("http://127.0.0.1:18080"); a message from any other is ignored.
  std::vector<std::string> allowed_origins;
  RawConnEnv env;
};

class RawTransportManager : public std::enable_shared_from_this<RawTransportManager> {
 public:
  static std::shared_ptr<RawTransportManager> New(RawTransportOptions options);

  // What the window shell calls for every raw message. Messages whose
  // origin is not one of the application's own pages, in its top-level
  // frame, are ignored without an answer.
  void HandleRawMessage(const TransportWindowPtr& window, std::string_view message, const MessageOrigin& origin);
  // The same as a function for the shell's setting.
  std::function<void(const TransportWindowPtr&, std::string_view, const MessageOrigin&)> RawMessageHandler();

  // The main window is about to close: its session's remaining frames are
  // still delivered and the page gets the close event. No waiting.
  void SignalCloseSessionByName(const std::string& name);
  // Shutdown: every session is told to close, without waiting and without
  // close events.
  void SignalCloseAll();

  // The window names with a live session, for tests and diagnostics.
  std::vector<std::string> SessionNames() const;

 private:
  explicit RawTransportManager(RawTransportOptions options);

  void Log(std::string_view line) const;
  void Route(const TransportWindowPtr& window, std::string_view message);
  void StartSession(const TransportWindowPtr& window, std::string token);
  void OpenTask(const TransportWindowPtr& window, std::string token, std::uint64_t open_id);
  void SessionEnded(const std::string& name, const std::shared_ptr<RawFrameConn>& conn,
                    const std::function<void()>& unsubscribe);
  void HandleFrame(const TransportWindowPtr& window, std::string_view data);
  void CloseSession(const TransportWindowPtr& window);
  bool RemoveSession(const std::string& name, const std::shared_ptr<RawFrameConn>& conn);
  void ReportTransportDiagnostic(const std::string& name, const std::string& reason);
  std::shared_ptr<wendrel::gateway::Server> Gateway() const;
  bool WaitGatewayReady();
  bool AllowedOrigin(const MessageOrigin& origin) const;

  const RawTransportOptions options_;
  wc::Clock& clock_;
  wc::Runner& runner_;
  const LogSink log_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RawFrameConn>> conns_;  // guarded by mu_
  // The windows whose open is under way, each with the number of that open:
  // an open clears only its own entry.
  std::map<std::string, std::uint64_t> pending_;  // guarded by mu_
  std::uint64_t next_open_ = 0;                   // guarded by mu_
};

}  // namespace quillnest::desktop::transport
