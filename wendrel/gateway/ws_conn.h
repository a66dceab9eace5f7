// One gateway session's WebSocket: the frame connection that the session
// reads and writes, with keep-alive, back-pressure and an orderly close.
//
// A binary message carries one binary wire frame, a text message one JSON
// text frame. A client that never sent JSON gets binary frames; after its
// first accepted JSON frame every frame it gets is JSON text.
//
// Sending never waits for the network. A frame goes to an outgoing queue of
// OutChCapacity messages; when that is full (or older frames already wait
// behind it) it goes to an overflow list whose total size may reach
// OverflowBudgetBytes. A frame that would pass the budget drops the whole
// connection: a client too slow to read must not hold memory or stall the
// actors. Frames leave in the order they were sent.
//
// Dead peers are found by time: a read waits at most ReadIdle for the next
// message or pong (pings go out every PingInterval), each write must finish
// within WriteTimeout and a ping within PingWriteTimeout, and a write still
// unfinished after StallForceClose closes the connection whatever else
// happens. An orderly Close lets queued frames drain for CloseDrainTimeout.
//
// The network side is a WsSocket (the listener's WebSocket stream, or a test
// double), so this class holds no network library types; every timer runs on
// the given Clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/wire_frame.h"
#include "zarvo/base/error.h"

namespace wendrel::gateway {

// Tuning of a WebSocket connection; a zero or negative field takes its
// default.
struct WSTimeouts {
  concurrency::Duration PingInterval{0};
  concurrency::Duration ReadIdle{0};
  concurrency::Duration WriteTimeout{0};
  concurrency::Duration PingWriteTimeout{0};
  concurrency::Duration StallForceClose{0};
  concurrency::Duration CloseDrainTimeout{0};
  std::int64_t OverflowBudgetBytes = 0;
  int OutChCapacity = 0;
};

inline constexpr concurrency::Duration kDefaultWsPingInterval = std::chrono::seconds(30);
inline constexpr concurrency::Duration kDefaultWsReadIdle = std::chrono::seconds(65);
inline constexpr concurrency::Duration kDefaultWsWriteTimeout = std::chrono::seconds(30);
inline constexpr concurrency::Duration kDefaultWsPingWriteTimeout = std::chrono::seconds(5);
inline constexpr concurrency::Duration kDefaultWsStallForceClose = std::chrono::seconds(600);
inline constexpr concurrency::Duration kDefaultWsCloseDrainTimeout = std::chrono::seconds(5);
inline constexpr std::int64_t kDefaultWsOverflowBudgetBytes = std::int64_t{32} << 20;
inline constexpr int kDefaultWsOutChCapacity = 64;

// The same values as used by one connection, each resolved to its default
// when not positive.
struct WsConnTuning {
  concurrency::Duration stall_force_close{0};
  concurrency::Duration close_drain_wait{0};
  std::int64_t overflow_budget = 0;
  int out_ch_capacity = 0;
  concurrency::Duration ping_interval{0};
  concurrency::Duration read_idle{0};
  concurrency::Duration write_timeout{0};
  concurrency::Duration ping_write_timeout{0};

  static WsConnTuning From(const WSTimeouts& t);
  WsConnTuning Resolve() const;
};

// "invalid frame": a text message that is not a JSON frame.
extern const zarvo::base::Error& kErrInvalidFrame;
// "gateway: ws read idle": no message or pong came within ReadIdle.
extern const zarvo::base::Error& kErrWsReadIdle;

// The network side of a WebSocket. Completions may run on any thread; one
// read, one data write and one ping may be outstanding at once.
class WsSocket {
 public:
  virtual ~WsSocket();

  struct ReadResult {
    std::optional<zarvo::base::Error> error;  // set when the read failed
    int close_code = 0;                       // the peer's close code when it closed the socket
    bool text = false;
    std::string data;
  };
  virtual void AsyncRead(std::function<void(ReadResult)> done) = 0;
  // Completes with nullopt on success.
  virtual void AsyncWrite(std::string data, bool text, std::function<void(std::optional<zarvo::base::Error>)> done) = 0;
  virtual void AsyncPing(std::function<void(std::optional<zarvo::base::Error>)> done) = 0;
  // Called for every pong the peer sends.
  virtual void SetPongHandler(std::function<void()> on_pong) = 0;
  // Closes the network connection at once; outstanding operations fail.
  // Safe to call repeatedly and from any thread.
  virtual void Close() = 0;
};

// A text message on a connection that takes binary frames only is refused
// with kErrBinaryOnlyText (server.h).
class WsFrameConn final : public FrameConn, public std::enable_shared_from_this<WsFrameConn> {
 public:
  // Starts the ping timer. `tuning` is resolved again here.
  static std::shared_ptr<WsFrameConn> Make(std::shared_ptr<WsSocket> socket, std::shared_ptr<actor::Logger> logger,
                                           bool binary_only, WsConnTuning tuning,
                                           concurrency::Clock& clock = concurrency::RealClock());
  ~WsFrameConn() override;

  // Orderly close: refuses further frames, waits up to CloseDrainTimeout for
  // the queued ones to be written, then closes the connection. Blocks.
  zarvo::base::Status Close() override;
  // The next frame. Blocks; one caller at a time. A normal close by the
  // client (1000, 1001) or the end of the connection is kEOF.
  zarvo::base::Result<WireFrame> Recv() override;
  // Recv by callback, on the socket's completion: no thread waits.
  void RecvAsync(std::function<void(zarvo::base::Result<WireFrame>)> done) override;
  // Queues one frame; never waits for the network. kEOF once closing began.
  zarvo::base::Status Send(const WireFrame& frame) override;

  bool TextMode() const override;

 private:
  struct Outbound {
    std::string data;
    bool text = false;
  };
  WsFrameConn(std::shared_ptr<WsSocket> socket, std::shared_ptr<actor::Logger> logger, bool binary_only,
              WsConnTuning tuning, concurrency::Clock& clock);

  zarvo::base::Status EnqueueOut(std::string data, bool text);
  // Starts the next write when none is running. REQUIRES: mu_ held; the
  // write itself is started after the lock is released, through `start`.
  std::optional<Outbound> NextWriteLocked();
  void StartWrite(Outbound item);
  void WriteDone(std::uint64_t write_id, std::optional<zarvo::base::Error> error);
  zarvo::base::Result<WireFrame> Decode(WsSocket::ReadResult r);
  void ArmReadIdle();
  void SchedulePing();
  void Ping();
  // Force-close: frames still queued are lost.
  void SignalClose();

  const std::shared_ptr<WsSocket> socket_;
  const std::shared_ptr<actor::Logger> logger_;
  const bool binary_only_;
  const WsConnTuning tuning_;
  concurrency::Clock& clock_;

  // Guards every field below; never held while calling the socket, the
  // logger or a timer's Stop.
  mutable std::mutex mu_;
  bool text_mode_ = false;
  bool closed_ = false;        // closing began: Send refuses
  bool force_closed_ = false;  // the socket was closed; the writer stops
  std::deque<Outbound> out_;   // at most out_ch_capacity messages
  std::deque<Outbound> overflow_;
  std::int64_t overflow_bytes_ = 0;
  bool writing_ = false;
  std::uint64_t write_seq_ = 0;
  concurrency::Timer write_deadline_;
  concurrency::Timer stall_timer_;
  bool pinging_ = false;
  concurrency::Timer ping_timer_;
  concurrency::Timer ping_deadline_;
  std::uint64_t read_seq_ = 0;
  bool read_idle_expired_ = false;
  concurrency::Timer read_idle_timer_;
  concurrency::Signal writer_done_;
};

}  // namespace wendrel::gateway
