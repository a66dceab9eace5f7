// One gateway session's connection to one window's page: the gateway's
// FrameConn over the window channel.
//
// Inbound, it holds the frames parsed from the page's envelopes (at most
// kQueueCapacity) until the gateway reads them. Outbound, every frame becomes
// base64 text on one ordered path: a queue of kQueueCapacity items and at
// most queue_budget bytes (a first frame always fits), then an overflow list
// bounded by its own byte budget. What a stalled window costs is thus
// bounded by the two budgets, however large its frames. One writer task sends the frames to
// the window in batches ("quillnest:raw:frame", up to max_batch_size frames,
// a partial batch at most flush_interval after its first frame) and the
// controls (other window events) in order behind the frames queued before
// them. Frames are never reordered.
//
// A dispatch into the window may block for long (a minimised, hidden or dead
// renderer). Each one is watched: after dispatch_timeout the stall is logged,
// after stall_force_close without progress the session is force-closed,
// unless the window is believed suspended (minimised or hidden, until it is
// un-minimised or restored), which only defers it. A send that would pass the
// overflow budget force-closes the session too.
//
// Thread-safe: Send from any gateway task, Push from any raw message task,
// Close from anywhere. mu_ guards both outbound queues, the batch timer state
// and the close reason; in_mu_ guards the inbound queue. Neither is held
// while the window is called or a log line is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <condition_variable>

#include "pkg/desktop/transport/transport_window.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/wire_frame.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {
class Runner;
}

namespace quillnest::desktop::transport {

namespace wc = wendrel::concurrency;

// Event names of the window channel.
inline constexpr std::string_view kEventOpen = "quillnest:raw:open";
inline constexpr std::string_view kEventFrame = "quillnest:raw:frame";
inline constexpr std::string_view kEventClose = "quillnest:raw:close";
inline constexpr std::string_view kEventError = "quillnest:raw:error";

// Capacity of the inbound queue and of the outbound queue before the overflow.
inline constexpr std::size_t kQueueCapacity = 64;

inline constexpr int kDefaultMaxBatchSize = 64;
inline constexpr wc::Duration kDefaultFlushInterval = std::chrono::milliseconds(2);
inline constexpr wc::Duration kDefaultDispatchTimeout = std::chrono::seconds(15);
inline constexpr wc::Duration kDefaultStallForceClose = std::chrono::minutes(10);
inline constexpr wc::Duration kDefaultCloseDrainWait = std::chrono::seconds(5);
inline constexpr std::int64_t kDefaultOverflowBudget = std::int64_t{32} << 20;
inline constexpr std::int64_t kDefaultQueueBudget = std::int64_t{32} << 20;

// Writes one log line; the transport's lines begin with kLogTag.
using LogSink = std::function<void(std::string_view line)>;
inline constexpr std::string_view kLogTag = "[rawtransport] ";

// Tuning of one connection; a zero or negative value takes its default.
struct RawConnTuning {
  int max_batch_size = 0;
  wc::Duration flush_interval{0};
  wc::Duration dispatch_timeout{0};
  wc::Duration stall_force_close{0};
  wc::Duration close_drain_wait{0};
  std::int64_t overflow_budget = 0;
  std::int64_t queue_budget = 0;  // bytes of frame text the outbound queue may hold

  RawConnTuning Resolved() const;
};

// Where a connection runs: its clock (timers, waits), the runner of its
// writer task, and where its log lines go. All must outlive the connection.
struct RawConnEnv {
  wc::Clock* clock = nullptr;    // null: the real clock
  wc::Runner* runner = nullptr;  // null: the process's runner
  LogSink log;                   // empty: the process's standard logger
};

class RawFrameConn final : public wendrel::gateway::FrameConn, public std::enable_shared_from_this<RawFrameConn> {
 public:
  // Starts the writer task.
  static std::shared_ptr<RawFrameConn> Make(TransportWindowPtr window, RawConnTuning tuning, RawConnEnv env);
  ~RawFrameConn() override;

  // Gives the close signal, then waits for the writer at most
  // close_drain_wait; past it logs the abandonment and returns anyway.
  // Always succeeds; calling it again is harmless.
  zarvo::base::Status Close() override;
  // The next frame from the page, waiting for it; kEOF once closing began.
  zarvo::base::Result<wendrel::gateway::WireFrame> Recv() override;
  // Recv by callback: no thread waits meanwhile.
  void RecvAsync(std::function<void(zarvo::base::Result<wendrel::gateway::WireFrame>)> done) override;
  // Queues one frame for the page; kEOF once closed, superseded or over the
  // budget.
  zarvo::base::Status Send(const wendrel::gateway::WireFrame& frame) override;

  // Hands one frame from the page to the gateway, waiting for room; false
  // when the connection closed first (the frame is dropped).
  bool Push(wendrel::gateway::WireFrame frame);
  // Queues a window event behind the frames queued before it.
  zarvo::base::Status EnqueueControl(std::string name, std::string data_json);
  // Gives the close signal without waiting.
  void SignalClose();
  // A newer session replaced this one, or the page gave it up: nothing still
  // queued or sent later reaches the window.
  void MarkSuperseded();
  bool Superseded() const { return superseded_.load(); }
  // Sends "quillnest:raw:close" with `reason` straight to the window,
  // bypassing the queues and the superseded mark.
  void EmitCloseDirect(const std::string& reason);
  // Why the connection was force-closed; empty otherwise.
  std::string CloseReason() const;
  // Follows the window's minimise, hide, un-minimise and restore events;
  // the returned function stops following them.
  std::function<void()> SubscribeRendererSuspension();

  bool Suspended() const { return suspended_.load(); }
  const TransportWindowPtr& Window() const { return window_; }

 private:
  struct Outbound {
    std::string frame;                // base64 text of one wire frame; empty for a control
    std::optional<std::string> name;  // a control's event name
    std::string data_json;            // a control's data
  };
  struct Watchdog;

  RawFrameConn(TransportWindowPtr window, RawConnTuning tuning, RawConnEnv env);

  void Log(std::string_view line) const;
  zarvo::base::Status EnqueueOut(Outbound item);
  // The next item for the writer, outbound queue first. REQUIRES: mu_ held.
  std::optional<Outbound> PopLocked(std::string* drained_line);
  void SetCloseReasonLocked(std::string reason);
  void WriteLoop();
  void Drain(std::vector<std::string>& batch);
  void DispatchBatch(std::vector<std::string>& batch);
  void DispatchControl(const Outbound& item);
  // Runs `work` (a dispatch into the window) under a stall watchdog.
  void DispatchGuard(const std::function<void()>& work);
  void WatchdogStep(const std::shared_ptr<Watchdog>& dog, int step);

  const TransportWindowPtr window_;
  const std::string name_;
  const RawConnTuning tuning_;
  wc::Clock& clock_;
  wc::Runner& runner_;
  const LogSink log_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<bool> superseded_{false};
  wc::Signal write_done_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the writer waits on it
  std::deque<Outbound> out_;         // guarded by mu_; at most kQueueCapacity
  std::int64_t out_bytes_ = 0;       // guarded by mu_: frame text in out_
  std::deque<Outbound> overflow_;    // guarded by mu_
  std::int64_t overflow_bytes_ = 0;  // guarded by mu_
  std::int64_t overflow_peak_ = 0;   // guarded by mu_
  double overflow_warned_at_ = 0;    // guarded by mu_
  std::string close_reason_;         // guarded by mu_
  bool flush_due_ = false;           // guarded by mu_: the batch timer fired
  std::uint64_t flush_epoch_ = 0;    // guarded by mu_: which arming the timer belongs to
  wc::Timer flush_timer_;            // guarded by mu_

  std::mutex in_mu_;
  std::condition_variable in_cv_;               // Push and Recv wait on it
  std::deque<wendrel::gateway::WireFrame> in_;  // guarded by in_mu_
  // A read waiting by callback; guarded by in_mu_.
  std::function<void(zarvo::base::Result<wendrel::gateway::WireFrame>)> reader_;
};

}  // namespace quillnest::desktop::transport
