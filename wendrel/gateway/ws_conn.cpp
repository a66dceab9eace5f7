// The WebSocket frame connection of a gateway session.
//
// The writer is a chain of completions, not a thread: a write is started
// when a frame is queued while none runs, and each completion starts the
// next. Timers (ping, read idle, write deadline, stall horizon) run on the
// clock's timer thread and act by closing the socket, which makes whatever
// is outstanding on it fail.
#include "wendrel/gateway/ws_conn.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/gateway/text_frame.h"

namespace wendrel::gateway {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

// Allocated once and never freed, so code that still runs during program exit can compare against
// these errors.
const Error& kErrInvalidFrame = *new Error("invalid frame");
const Error& kErrWsReadIdle = *new Error("gateway: ws read idle");

WsSocket::~WsSocket() = default;

namespace {

// T{} is zero for the durations and the integers alike, so one rule serves every field: -5 and 0
// give the fallback, 1 stays 1.
template <class T>
T Positive(T value, T fallback) {
  return value > T{} ? value : fallback;
}

// Whole seconds print as seconds and the rest as milliseconds: 600 s gives "600s", 1500 ms gives
// "1500ms". A part below one millisecond is cut off.
std::string DurationText(concurrency::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

// Copies the values as they are. A zero or negative field stays so until Resolve replaces it.
WsConnTuning WsConnTuning::From(const WSTimeouts& t) {
  WsConnTuning out;
  out.stall_force_close = t.StallForceClose;
  out.close_drain_wait = t.CloseDrainTimeout;
  out.overflow_budget = t.OverflowBudgetBytes;
  out.out_ch_capacity = t.OutChCapacity;
  out.ping_interval = t.PingInterval;
  out.read_idle = t.ReadIdle;
  out.write_timeout = t.WriteTimeout;
  out.ping_write_timeout = t.PingWriteTimeout;
  return out;
}

// Resolving twice gives the same result, because each default is itself positive. Make can
// therefore resolve whatever it is given, including values the caller resolved already.
WsConnTuning WsConnTuning::Resolve() const {
  WsConnTuning out;
  out.stall_force_close = Positive(stall_force_close, kDefaultWsStallForceClose);
  out.close_drain_wait = Positive(close_drain_wait, kDefaultWsCloseDrainTimeout);
  out.overflow_budget = Positive(overflow_budget, kDefaultWsOverflowBudgetBytes);
  out.out_ch_capacity = Positive(out_ch_capacity, kDefaultWsOutChCapacity);
  out.ping_interval = Positive(ping_interval, kDefaultWsPingInterval);
  out.read_idle = Positive(read_idle, kDefaultWsReadIdle);
  out.write_timeout = Positive(write_timeout, kDefaultWsWriteTimeout);
  out.ping_write_timeout = Positive(ping_write_timeout, kDefaultWsPingWriteTimeout);
  return out;
}

std::shared_ptr<WsFrameConn> WsFrameConn::Make(std::shared_ptr<WsSocket> socket, std::shared_ptr<actor::Logger> logger,
                                               bool binary_only, WsConnTuning tuning, concurrency::Clock& clock) {
  // The pong handler and the first ping need weak_from_this, which works only once a shared_ptr
  // owns the object. That is why they are set up here and not in the constructor.
  std::shared_ptr<WsFrameConn> conn(
      new WsFrameConn(std::move(socket), std::move(logger), binary_only, tuning.Resolve(), clock));
  std::weak_ptr<WsFrameConn> weak = conn;
  // The connection owns the socket and the socket keeps this handler, so a strong pointer here
  // would make a cycle and neither would be freed.
  conn->socket_->SetPongHandler([weak] {
    if (auto self = weak.lock()) self->ArmReadIdle();
  });
  conn->SchedulePing();
  return conn;
}

WsFrameConn::WsFrameConn(std::shared_ptr<WsSocket> socket, std::shared_ptr<actor::Logger> logger, bool binary_only,
                         WsConnTuning tuning, concurrency::Clock& clock)
    : socket_(std::move(socket)),
      logger_(std::move(logger)),
      binary_only_(binary_only),
      tuning_(tuning),
      clock_(clock) {}

// Timer callbacks hold weak pointers, so one that fires from here on finds no connection and
// returns.
WsFrameConn::~WsFrameConn() {
  std::lock_guard lock(mu_);
  ping_timer_.Stop();
  ping_deadline_.Stop();
  read_idle_timer_.Stop();
  write_deadline_.Stop();
  stall_timer_.Stop();
}

bool WsFrameConn::TextMode() const {
  std::lock_guard lock(mu_);
  return text_mode_;
}

// ---------------------------------------------------------------------------
// Reading

void WsFrameConn::ArmReadIdle() {
  std::weak_ptr<WsFrameConn> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (force_closed_) return;
  // Stop may come too late for a callback that is already waiting for mu_. The number settles that
  // case: if a pong moves read_seq_ from 1 to 2, the callback of timer 1 sees the difference and
  // leaves the socket open.
  std::uint64_t seq = ++read_seq_;
  read_idle_timer_.Stop();
  read_idle_timer_ = clock_.AfterFunc(tuning_.read_idle, [weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (seq != self->read_seq_) return;
      // Set before the socket is closed, because the close makes the outstanding read fail and
      // Decode then needs the flag to tell idleness from other errors.
      self->read_idle_expired_ = true;
    }
    // Called without mu_: a socket may run the failing read's completion inside Close, and Decode
    // takes mu_ itself.
    self->socket_->Close();
  });
}

Result<WireFrame> WsFrameConn::Recv() {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    std::optional<Result<WireFrame>> result;
  };
  // Shared with the callback, so the mutex outlives the callback's unlock even when the waiting
  // thread has already woken and returned.
  auto w = std::make_shared<Waiter>();
  RecvAsync([w](Result<WireFrame> r) {
    std::lock_guard lock(w->mu);
    w->result = std::move(r);
    w->done = true;
    w->cv.notify_all();
  });
  concurrency::BlockingScope blocking;
  std::unique_lock lock(w->mu);
  // The read may complete inside RecvAsync, before this wait begins. The done flag keeps that
  // early result from being missed.
  w->cv.wait(lock, [&] { return w->done; });
  return std::move(*w->result);
}

void WsFrameConn::RecvAsync(std::function<void(Result<WireFrame>)> done) {
  // Armed before the read starts, so no read is outstanding without a limit. Each call starts a
  // full ReadIdle again.
  ArmReadIdle();
  // Unlike the timers, a pending read holds the connection strongly, which keeps it alive until
  // the read completes or fails.
  socket_->AsyncRead([self = shared_from_this(), done = std::move(done)](WsSocket::ReadResult r) {
    done(self->Decode(std::move(r)));
  });
}

Result<WireFrame> WsFrameConn::Decode(WsSocket::ReadResult r) {
  if (r.error) {
    bool idle = false, closing = false;
    {
      std::lock_guard lock(mu_);
      idle = read_idle_expired_;
      closing = force_closed_;
    }
    // The order of these checks matters. An idle timeout and our own close both surface as a
    // failed read, usually without a close code, so idleness is tested first, then the peer's
    // code, then our own closing; what is left is a plain network error.
    if (idle) return Fail(kErrWsReadIdle);
    if (r.close_code == 1000 || r.close_code == 1001) return Fail(zarvo::base::kEOF);
    if (r.close_code != 0) {
      Error err = Error::Wrap(fmt::format("websocket: close {}", r.close_code), *r.error);
      if (logger_) logger_->Warn("gateway: ws unexpected close", {"err", err.Text()});
      return Fail(err);
    }
    if (closing) return Fail(zarvo::base::kEOF);
    return Fail(*r.error);
  }
  // Binary messages are still accepted in text mode and do not switch it back.
  if (!r.text) return UnmarshalWireFrame(r.data);
  if (binary_only_) {
    // Text mode first, so the error frame the session answers with reaches
    // the client as JSON text.
    std::lock_guard lock(mu_);
    text_mode_ = true;
    return Fail(kErrBinaryOnlyText);
  }
  // A message that does not parse leaves the mode alone, so the answer to it is still binary if no
  // JSON frame came before.
  auto frame = ParseWsFrame(r.data);
  if (!frame) return Fail(kErrInvalidFrame);
  {
    std::lock_guard lock(mu_);
    text_mode_ = true;
  }
  return WsFrameToWireFrame(*frame);
}

// ---------------------------------------------------------------------------
// Sending

Status WsFrameConn::Send(const WireFrame& frame) {
  // The form is fixed here, when the frame is queued. Frames already waiting keep the encoding
  // they were given even if the mode changes before they are written.
  if (TextMode()) {
    auto ws = WireFrameToWsFrame(frame);
    if (!ws) return Fail(ws.error());
    ws->seq_no = frame.seq;
    ws->since_seq_no = 0;
    ws->timeout_ms = 0;
    auto json = MarshalWsFrame(*ws);
    if (!json) return Fail(json.error());
    return EnqueueOut(std::move(*json), true);
  }
  std::string out;
  MarshalWireFrameTo(out, frame);
  return EnqueueOut(std::move(out), false);
}

Status WsFrameConn::EnqueueOut(std::string data, bool text) {
  std::optional<Outbound> start;
  bool over_budget = false;
  std::int64_t queued = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(zarvo::base::kEOF);
    // out_ is limited by message count and overflow_ by bytes. With capacity 2 and a write
    // running, two frames wait in out_ and the third starts the overflow.
    if (overflow_.empty() && out_.size() < static_cast<std::size_t>(tuning_.out_ch_capacity)) {
      out_.push_back({std::move(data), text});
    } else {
      // Queue full, or older frames already wait in the overflow list, which
      // new frames never overtake.
      queued = overflow_bytes_ + static_cast<std::int64_t>(data.size());
      // Reaching the budget exactly is allowed: with a budget of 100 and 60 bytes waiting, a frame
      // of 40 is taken and one of 41 closes the connection.
      if (queued > tuning_.overflow_budget) {
        over_budget = true;
      } else {
        overflow_bytes_ = queued;
        overflow_.push_back({std::move(data), text});
      }
    }
    if (!over_budget) start = NextWriteLocked();
  }
  // Handled after the lock is released, since SignalClose takes mu_ again.
  if (over_budget) {
    if (logger_) {
      logger_->Warn("gateway: ws overflow budget exceeded; force-closing",
                    {"budgetBytes", tuning_.overflow_budget, "queuedBytes", queued});
    }
    SignalClose();
    return Fail(zarvo::base::kEOF);
  }
  if (start) StartWrite(std::move(*start));
  return {};
}

// Returning an item also sets writing_, so the caller must hand it to StartWrite. If it were
// dropped, no completion would follow and the chain would stop for good.
std::optional<WsFrameConn::Outbound> WsFrameConn::NextWriteLocked() {
  if (writing_ || force_closed_) return std::nullopt;
  std::optional<Outbound> item;
  // Everything in out_ is older than everything in overflow_, because out_ takes frames only while
  // overflow_ is empty. Emptying out_ first therefore keeps the send order.
  if (!out_.empty()) {
    item = std::move(out_.front());
    out_.pop_front();
  } else if (!overflow_.empty()) {
    item = std::move(overflow_.front());
    overflow_.pop_front();
    overflow_bytes_ -= static_cast<std::int64_t>(item->data.size());
    if (overflow_.empty()) overflow_ = {};  // let its storage go
  } else {
    // Nothing runs and nothing waits, so a closing connection is drained. Both Close on an idle
    // connection and the last completion reach this and wake the drain wait.
    if (closed_) writer_done_.Notify();
    return std::nullopt;
  }
  writing_ = true;
  return item;
}

void WsFrameConn::StartWrite(Outbound item) {
  std::weak_ptr<WsFrameConn> weak = weak_from_this();
  std::uint64_t id = 0;
  {
    // Both timers are armed before the write is issued. The write may complete inside AsyncWrite,
    // and timers armed afterwards would miss their Stop in WriteDone and later close a healthy
    // connection.
    std::lock_guard lock(mu_);
    id = ++write_seq_;
    write_deadline_ = clock_.AfterFunc(tuning_.write_timeout, [weak] {
      if (auto self = weak.lock()) self->SignalClose();
    });
    // With the defaults the 30 s write deadline fires long before this 600 s horizon, which
    // matters when WriteTimeout is set longer than it.
    stall_timer_ = clock_.AfterFunc(tuning_.stall_force_close, [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->logger_) {
        self->logger_->Warn("gateway: ws write made no progress for the stall horizon; force-closing",
                            {"horizon", DurationText(self->tuning_.stall_force_close)});
      }
      self->SignalClose();
    });
  }
  socket_->AsyncWrite(std::move(item.data), item.text, [weak, id](std::optional<Error> error) {
    if (auto self = weak.lock()) self->WriteDone(id, std::move(error));
  });
}

void WsFrameConn::WriteDone(std::uint64_t write_id, std::optional<Error> error) {
  std::optional<Outbound> next;
  {
    std::lock_guard lock(mu_);
    // A completion that does not belong to the latest write must not clear writing_ or stop the
    // timers of the write now running.
    if (write_id != write_seq_) return;
    write_deadline_.Stop();
    stall_timer_.Stop();
    writing_ = false;
    if (error || force_closed_) {
      // The chain ends here, so a Close waiting for the drain is woken now instead of sitting out
      // its whole wait.
      writer_done_.Notify();
    } else {
      next = NextWriteLocked();
    }
  }
  if (error) {
    SignalClose();
    return;
  }
  if (next) StartWrite(std::move(*next));
}

// ---------------------------------------------------------------------------
// Keep-alive

void WsFrameConn::SchedulePing() {
  std::weak_ptr<WsFrameConn> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (closed_) return;
  ping_timer_ = clock_.AfterFunc(tuning_.ping_interval, [weak] {
    if (auto self = weak.lock()) self->Ping();
  });
}

void WsFrameConn::Ping() {
  std::weak_ptr<WsFrameConn> weak = weak_from_this();
  // Shared by the ping deadline and the ping's completion. When the deadline closes the socket,
  // the ping then fails too, and the force_closed_ check keeps that second failure out of the log.
  auto fail = [weak](const std::string& why) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->force_closed_) return;  // closed already; the ping failed because of it
    }
    if (self->logger_) self->logger_->Warn("gateway: ws ping write failed; force-closing", {"err", why});
    self->SignalClose();
  };
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A data write in progress has its own deadline; a ping queued behind
    // it would count the write's time against its own shorter one.
    if (pinging_ || writing_) {
      // This ping is skipped and tried again a full interval later. The timer is set directly
      // because SchedulePing would lock mu_ a second time.
      ping_timer_ = clock_.AfterFunc(tuning_.ping_interval, [weak] {
        if (auto self = weak.lock()) self->Ping();
      });
      return;
    }
    pinging_ = true;
    ping_deadline_ = clock_.AfterFunc(tuning_.ping_write_timeout, [fail] { fail("ping write timeout"); });
  }
  socket_->AsyncPing([weak, fail](std::optional<Error> error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      self->pinging_ = false;
      self->ping_deadline_.Stop();
    }
    if (error) {
      fail(error->Text());
      return;
    }
    // The next interval starts when this ping has ended, so pings do not pile up on a slow
    // connection.
    self->SchedulePing();
  });
}

// ---------------------------------------------------------------------------
// Closing

void WsFrameConn::SignalClose() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    force_closed_ = true;
    ping_timer_.Stop();
    // A running write notifies through its own completion once the socket is closed. Without one,
    // nobody else would wake a waiting Close.
    if (!writing_) writer_done_.Notify();
  }
  socket_->Close();
}

Status WsFrameConn::Close() {
  std::optional<Outbound> start;
  {
    std::lock_guard lock(mu_);
    // Set before NextWriteLocked, which notifies writer_done_ for an empty queue only when closing
    // has begun. In the other order, closing an idle connection would wait out the full drain
    // time.
    closed_ = true;
    ping_timer_.Stop();
    start = NextWriteLocked();
  }
  if (start) StartWrite(std::move(*start));
  if (!writer_done_.WaitFor(tuning_.close_drain_wait, clock_)) {
    if (logger_) {
      logger_->Warn("gateway: ws close drain abandoned; writeLoop stalled",
                    {"wait", DurationText(tuning_.close_drain_wait)});
    }
  }
  {
    std::lock_guard lock(mu_);
    // From here the writer starts no further frame, and a pending read that fails with no close
    // code is reported as kEOF.
    force_closed_ = true;
    read_idle_timer_.Stop();
  }
  socket_->Close();
  // An abandoned drain is logged, not returned: the caller gets success either way.
  return {};
}

}  // namespace wendrel::gateway
