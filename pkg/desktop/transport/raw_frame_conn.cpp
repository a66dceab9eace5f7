// The window channel's frame connection: ordered outbound batching, the
// overflow budget and the dispatch watchdog.
#include "pkg/desktop/transport/raw_frame_conn.h"

#include <fmt/format.h>

#include "pkg/logging/std_logger.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::transport {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;

namespace {

// T{} is zero for counts and durations alike, so an unset or negative setting takes the default.
template <class T>
T Positive(T v, T d) {
  return v > T{} ? v : d;
}

}  // namespace

// Run once by the constructor, so the rest of the class can rely on positive limits; EnqueueOut,
// for one, divides by overflow_budget.
RawConnTuning RawConnTuning::Resolved() const {
  RawConnTuning r;
  r.max_batch_size = Positive(max_batch_size, kDefaultMaxBatchSize);
  r.flush_interval = Positive(flush_interval, kDefaultFlushInterval);
  r.dispatch_timeout = Positive(dispatch_timeout, kDefaultDispatchTimeout);
  r.stall_force_close = Positive(stall_force_close, kDefaultStallForceClose);
  r.close_drain_wait = Positive(close_drain_wait, kDefaultCloseDrainWait);
  r.overflow_budget = Positive(overflow_budget, kDefaultOverflowBudget);
  r.queue_budget = Positive(queue_budget, kDefaultQueueBudget);
  return r;
}

// The watch over one dispatch: its timer, and whether the dispatch ended.
struct RawFrameConn::Watchdog {
  std::mutex mu;
  bool done = false;  // guarded by mu
  wc::Timer timer;    // guarded by mu
};

// The writer starts only once a shared_ptr owns the connection, because WriteLoop calls
// weak_from_this. As the writer keeps its own reference, letting go of the connection does not end
// it: SignalClose must be called.
std::shared_ptr<RawFrameConn> RawFrameConn::Make(TransportWindowPtr window, RawConnTuning tuning, RawConnEnv env) {
  std::shared_ptr<RawFrameConn> conn(new RawFrameConn(std::move(window), tuning, std::move(env)));
  // The writer holds the connection until it ends.
  conn->runner_.Go([conn] { conn->WriteLoop(); });
  return conn;
}

// name_ is read from the member window_, as the parameter has been moved from by then; window_
// must therefore stay declared before name_.
RawFrameConn::RawFrameConn(TransportWindowPtr window, RawConnTuning tuning, RawConnEnv env)
    : window_(std::move(window)),
      name_(window_->Name()),
      tuning_(tuning.Resolved()),
      clock_(env.clock ? *env.clock : wc::RealClock()),
      runner_(env.runner ? *env.runner : wc::DefaultRunner()),
      log_(env.log ? std::move(env.log)
                   : LogSink([](std::string_view line) { logging::StandardLogger().Print(line); })) {}

RawFrameConn::~RawFrameConn() {
  std::lock_guard lk(mu_);
  flush_timer_.Stop();
}

void RawFrameConn::Log(std::string_view line) const { log_(std::string(kLogTag) + std::string(line)); }

// --- Closing --------------------------------------------------------------

void RawFrameConn::SignalClose() {
  // Only the first call does the work; later ones return at once.
  if (closed_.exchange(true)) return;
  {
    // Taking each lock orders the flag before the waiters' checks.
    std::lock_guard lk(mu_);
  }
  cv_.notify_all();
  std::function<void(zb::Result<gw::WireFrame>)> reader;
  {
    std::lock_guard lk(in_mu_);
    // Whoever moves reader_ out under in_mu_ is the one to complete it, so a read ends once, with
    // a frame or with end of file.
    reader = std::move(reader_);
    reader_ = nullptr;
  }
  in_cv_.notify_all();
  // The session's read ends on a task of its own: whoever gives the signal
  // (a manager holding its lock, a timer) does not run the gateway's code.
  if (reader) runner_.Go([reader = std::move(reader)] { reader(zb::Fail(zb::kEOF)); });
}

// Gives the writer up to close_drain_wait to send what is queued and succeeds either way. If the
// window still holds a dispatch, the writer is left to finish by itself and keeps the connection
// alive meanwhile.
zb::Status RawFrameConn::Close() {
  SignalClose();
  if (!write_done_.WaitFor(tuning_.close_drain_wait, clock_)) {
    Log(fmt::format("close drain abandoned: writeLoop stalled > {}",
                    gw::Server::DurationText(tuning_.close_drain_wait)));
  }
  return {};
}

// Does not close the connection. New items are refused from here on, and the writer goes on
// popping what is queued but throws it away. The logged count covers the overflow only, not out_.
void RawFrameConn::MarkSuperseded() {
  std::size_t queued = 0;
  {
    std::lock_guard lk(mu_);
    superseded_ = true;
    queued = overflow_.size();
  }
  if (queued != 0) Log(fmt::format("conn superseded; dropping {} buffered overflow frames", queued));
}

// Call with mu_ held. The first reason stays, so a stall reported after an overflow does not hide
// the overflow.
void RawFrameConn::SetCloseReasonLocked(std::string reason) {
  if (close_reason_.empty()) close_reason_ = std::move(reason);
}

std::string RawFrameConn::CloseReason() const {
  std::lock_guard lk(mu_);
  return close_reason_;
}

// --- Inbound ----------------------------------------------------------------

bool RawFrameConn::Push(gw::WireFrame frame) {
  std::function<void(zb::Result<gw::WireFrame>)> reader;
  {
    std::unique_lock lk(in_mu_);
    // With no read pending, a full queue blocks the caller until Recv or RecvAsync makes room, a
    // read is left waiting or the connection closes.
    if (!reader_) {
      const wc::BlockingScope blocking;
      in_cv_.wait(lk, [&] { return closed_.load() || in_.size() < kQueueCapacity || reader_; });
    }
    if (closed_.load()) return false;
    // Handing the frame straight to the reader cannot overtake queued ones: RecvAsync leaves a
    // reader only when in_ is empty, under the same lock.
    if (reader_) {
      reader = std::move(reader_);
      reader_ = nullptr;
    } else {
      in_.push_back(std::move(frame));
    }
  }
  in_cv_.notify_all();
  // Called with in_mu_ released, since the reader may ask for the next frame at once and RecvAsync
  // takes that lock.
  if (reader) reader(std::move(frame));
  return true;
}

zb::Result<gw::WireFrame> RawFrameConn::Recv() {
  std::unique_lock lk(in_mu_);
  const wc::BlockingScope blocking;
  in_cv_.wait(lk, [&] { return closed_.load() || !in_.empty(); });
  // Closing wins over frames still queued: they are not delivered.
  if (closed_.load()) return zb::Fail(zb::kEOF);
  gw::WireFrame f = std::move(in_.front());
  in_.pop_front();
  lk.unlock();
  // Readers and pushers share this condition variable, so all are woken and each checks its own
  // condition.
  in_cv_.notify_all();
  return f;
}

// One read at a time: a second call while reader_ is waiting would replace it. `done` runs on the
// calling thread when a frame is queued or the connection is closed, and otherwise on the thread
// that pushes the frame or on a task started by SignalClose.
void RawFrameConn::RecvAsync(std::function<void(zb::Result<gw::WireFrame>)> done) {
  std::optional<gw::WireFrame> ready;
  {
    std::lock_guard lk(in_mu_);
    if (!closed_.load()) {
      if (in_.empty()) {
        reader_ = std::move(done);
        // A pusher waiting for room takes the reader instead.
        in_cv_.notify_all();
        return;
      }
      ready = std::move(in_.front());
      in_.pop_front();
    }
  }
  in_cv_.notify_all();
  if (ready) return done(std::move(*ready));
  done(zb::Fail(zb::kEOF));
}

// --- Outbound ---------------------------------------------------------------

zb::Status RawFrameConn::Send(const gw::WireFrame& frame) {
  std::string bytes;
  gw::MarshalWireFrameTo(bytes, frame);
  Outbound item;
  // Encoded before queueing, so the byte budgets count Base64 text: a 300-byte wire frame counts
  // as 400.
  item.frame = zb::Base64Encode(bytes);
  return EnqueueOut(std::move(item));
}

// A control item has an empty frame and so counts as zero bytes: it takes a place in a queue but
// cannot exceed the overflow budget.
zb::Status RawFrameConn::EnqueueControl(std::string name, std::string data_json) {
  Outbound item;
  item.name = std::move(name);
  item.data_json = std::move(data_json);
  return EnqueueOut(std::move(item));
}

// Keeps one order across two queues: once the overflow holds anything, new items go behind it even
// if out_ has room again, or they would overtake older ones.
zb::Status RawFrameConn::EnqueueOut(Outbound item) {
  std::string line;
  bool over = false;
  {
    std::lock_guard lk(mu_);
    // Checked under mu_, as the writer's own last look at the queues is, so nothing is accepted
    // after the writer has found them empty and closed.
    if (closed_.load() || superseded_.load()) return zb::Fail(zb::kEOF);
    const auto len = static_cast<std::int64_t>(item.frame.size());
    // The queue is full at kQueueCapacity items or at its byte budget, so
    // that large frames to a stalled window spill into the overflow, whose
    // budget then closes the session, instead of piling up 64 at a time.
    if (overflow_.empty() && out_.size() < kQueueCapacity &&
        (out_.empty() || out_bytes_ + len <= tuning_.queue_budget)) {
      // An empty queue takes a frame of any size, so a single frame larger than queue_budget still
      // gets through.
      out_.push_back(std::move(item));
      out_bytes_ += len;
      cv_.notify_all();
      return {};
    }
    // Reaching the budget exactly is allowed: with a budget of 1000 and 900 waiting, a frame of
    // 100 is kept and one of 101 closes the session.
    if (overflow_bytes_ + len > tuning_.overflow_budget) {
      line = fmt::format("overflow budget {} bytes exceeded; force-closing session", tuning_.overflow_budget);
      SetCloseReasonLocked(fmt::format("overflow budget {} bytes exceeded after {} queued frames",
                                       tuning_.overflow_budget, overflow_.size()));
      over = true;
    } else {
      overflow_.push_back(std::move(item));
      overflow_bytes_ += len;
      overflow_peak_ = std::max(overflow_peak_, overflow_bytes_);
      const double filled = static_cast<double>(overflow_bytes_) / static_cast<double>(tuning_.overflow_budget);
      // Each threshold is logged once per stall, and one call logs at most one. With a budget of
      // 1000, a jump from 400 to 950 logs 50%, and the next frame kept logs 90%.
      for (double fraction : {0.5, 0.9}) {
        if (filled >= fraction && fraction > overflow_warned_at_) {
          overflow_warned_at_ = fraction;
          line = fmt::format(
              "overflow queue at {}% of {}-byte budget ({} frames queued); renderer not draining (suspended or "
              "stalled)",
              static_cast<int>(fraction * 100 + 0.5), tuning_.overflow_budget, overflow_.size());
          break;
        }
      }
    }
  }
  // Logging and closing wait until mu_ is released, because SignalClose takes it.
  if (!line.empty()) Log(line);
  if (over) {
    SignalClose();
    return zb::Fail(zb::kEOF);
  }
  return {};
}

// Call with mu_ held. out_ goes first, as whatever is in the overflow arrived later. Overflow
// items are popped from where they are and never moved into out_.
std::optional<RawFrameConn::Outbound> RawFrameConn::PopLocked(std::string* drained_line) {
  if (!out_.empty()) {
    Outbound item = std::move(out_.front());
    out_.pop_front();
    out_bytes_ -= static_cast<std::int64_t>(item.frame.size());
    return item;
  }
  if (overflow_.empty()) return std::nullopt;
  Outbound item = std::move(overflow_.front());
  overflow_.pop_front();
  overflow_bytes_ -= static_cast<std::int64_t>(item.frame.size());
  if (overflow_.empty()) {
    // Swapping with an empty deque gives back the memory that a long stall made it hold.
    std::deque<Outbound>().swap(overflow_);
    // The peak stays 0 when only control items overflowed, and then there is nothing to report.
    if (overflow_peak_ > 0) {
      *drained_line = fmt::format("overflow queue drained after stall episode: peaked at {} bytes of {}-byte budget",
                                  overflow_peak_, tuning_.overflow_budget);
    }
    // The stall is over, so the next one warns from 50% again.
    overflow_warned_at_ = 0;
    overflow_peak_ = 0;
  }
  return item;
}

// The only loop that sends queued items, which is what keeps them in order. Frames gather in
// `batch` until it is full, a control event comes or the flush timer fires: frames a and b, an
// open, then frame c go out as [a, b], the open, [c]. Dispatches run without mu_, so senders can
// go on queueing while the window stalls.
void RawFrameConn::WriteLoop() {
  std::vector<std::string> batch;
  auto flush = [&] {
    if (!batch.empty()) DispatchBatch(batch);
    std::lock_guard lk(mu_);
    flush_timer_.Stop();
    flush_due_ = false;
    // Makes a timer callback that is already running for the old batch stale, which stopping the
    // timer alone cannot do.
    ++flush_epoch_;
  };
  for (;;) {
    std::optional<Outbound> item;
    std::string drained;
    bool timer_fired = false;
    {
      std::unique_lock lk(mu_);
      {
        const wc::BlockingScope blocking;
        cv_.wait(lk, [&] { return closed_.load() || !out_.empty() || !overflow_.empty() || flush_due_; });
      }
      // Queued items come before a due flush, so frames already waiting still join the batch.
      // flush_due_ stays set until a flush clears it.
      item = PopLocked(&drained);
      if (!item) {
        if (flush_due_) {
          timer_fired = true;
        } else {
          break;  // closed with nothing waiting
        }
      }
    }
    if (!drained.empty()) Log(drained);
    if (!item) {
      if (timer_fired) flush();
      continue;
    }
    if (item->name) {
      // Frames queued before the control event must reach the page before it does.
      flush();
      DispatchControl(*item);
      continue;
    }
    batch.push_back(std::move(item->frame));
    if (static_cast<int>(batch.size()) >= tuning_.max_batch_size) {
      flush();
      continue;
    }
    std::lock_guard lk(mu_);
    if (batch.size() == 1) {
      // A partial batch leaves at most flush_interval after its first frame.
      const std::uint64_t epoch = ++flush_epoch_;
      std::weak_ptr<RawFrameConn> weak = weak_from_this();
      // The timer holds only a weak reference, so a pending flush does not keep the connection
      // alive.
      flush_timer_ = clock_.AfterFunc(tuning_.flush_interval, [weak, epoch] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lk(self->mu_);
          // If the batch of epoch 5 has been flushed the epoch is at least 6, and the late
          // callback must not cut the next batch short.
          if (self->flush_epoch_ != epoch) return;
          self->flush_due_ = true;
        }
        self->cv_.notify_all();
      });
    }
  }
  // The loop ends with empty queues, but a partial batch may still be in hand, and it is sent
  // here.
  Drain(batch);
  {
    std::lock_guard lk(mu_);
    flush_timer_.Stop();
    ++flush_epoch_;
  }
  // Close waits for this, so it must follow the last dispatch.
  write_done_.Notify();
}

// Applies the same batching and order as WriteLoop, but never waits: it stops when both queues are
// empty.
void RawFrameConn::Drain(std::vector<std::string>& batch) {
  for (;;) {
    std::optional<Outbound> item;
    std::string drained;
    {
      std::lock_guard lk(mu_);
      item = PopLocked(&drained);
    }
    if (!drained.empty()) Log(drained);
    if (!item) break;
    if (item->name) {
      if (!batch.empty()) DispatchBatch(batch);
      DispatchControl(*item);
      continue;
    }
    batch.push_back(std::move(item->frame));
    if (static_cast<int>(batch.size()) >= tuning_.max_batch_size) DispatchBatch(batch);
  }
  if (!batch.empty()) DispatchBatch(batch);
}

void RawFrameConn::DispatchBatch(std::vector<std::string>& batch) {
  std::vector<std::string> frames;
  // Empties the caller's batch before anything can return, so a superseded batch is discarded and
  // not offered again.
  frames.swap(batch);
  if (superseded_.load()) return;
  // Two frames give {"frames":[{"data":"AQ=="},{"data":"Ag=="}]}, in the order they were sent.
  std::string data = R"({"frames":[)";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) data += ',';
    data += R"({"data":)";
    zb::AppendJSONQuoted(data, frames[i]);
    data += '}';
  }
  data += "]}";
  DispatchGuard([&] {
    // Looked at again right before the dispatch, as the session may have been replaced while the
    // text was built.
    if (superseded_.load()) return;
    window_->DispatchEvent(kEventFrame, std::move(data));
  });
}

void RawFrameConn::DispatchControl(const Outbound& item) {
  // A session replaced before its events went out sends the page nothing
  // more, not even its open: the page then sees one open for the session
  // that replaced it. The line says so, as the page cannot.
  bool dropped = superseded_.load();
  if (!dropped) {
    DispatchGuard([&] {
      if (superseded_.load()) {
        dropped = true;
        return;
      }
      window_->DispatchEvent(*item.name, item.data_json);
    });
  }
  if (dropped) Log(fmt::format("conn superseded; dropped {}", *item.name));
}

// Goes past the queues and the superseded check and runs on the caller's thread, so it can reach
// the page ahead of frames the writer has not sent yet.
void RawFrameConn::EmitCloseDirect(const std::string& reason) {
  std::string data;
  zb::AppendJSONQuoted(data, reason);
  DispatchGuard([&] { window_->DispatchEvent(kEventClose, std::move(data)); });
}

// --- The watchdog -------------------------------------------------------------
//
// Step 0 fires dispatch_timeout after the dispatch began and logs the stall;
// step 1 fires at stall_force_close and force-closes, or, while the window is
// believed suspended, logs the deferral and comes back after another
// stall_force_close. Timers, not tasks: a watched dispatch costs no thread.

void RawFrameConn::DispatchGuard(const std::function<void()>& work) {
  // Shared with the timer's callback, which may still be running after this function has returned.
  auto dog = std::make_shared<Watchdog>();
  {
    std::weak_ptr<RawFrameConn> weak = weak_from_this();
    // Held while the timer is stored, so a callback that fires at once cannot set its follow-up
    // timer first and have it overwritten here.
    std::lock_guard lk(dog->mu);
    dog->timer = clock_.AfterFunc(tuning_.dispatch_timeout, [weak, dog] {
      if (auto self = weak.lock()) self->WatchdogStep(dog, 0);
    });
  }
  // Runs on this thread for as long as the window takes. The watchdog does not interrupt it; it
  // can only close the connection from outside.
  work();
  std::lock_guard lk(dog->mu);
  dog->done = true;
  dog->timer.Stop();
}

// With a dispatch_timeout of 5 s and a stall_force_close of 30 s, step 0 runs at 5 s and sets a
// timer for 25 s more, so step 1 runs 30 s after the start. While the window is suspended step 1
// repeats at 60 s, 90 s and so on.
void RawFrameConn::WatchdogStep(const std::shared_ptr<Watchdog>& dog, int step) {
  const std::string quoted = zb::Quote(name_);
  const std::string stall = gw::Server::DurationText(tuning_.stall_force_close);
  std::string line;
  wc::Duration next{0};
  bool force_close = false;
  if (step == 0) {
    line = fmt::format("dispatch stalled for {} on window {} (suspended renderer?); buffering frames",
                       gw::Server::DurationText(tuning_.dispatch_timeout), quoted);
    next = tuning_.stall_force_close - tuning_.dispatch_timeout;
  } else if (suspended_.load()) {
    line =
        fmt::format("dispatch stalled {} on window {} while renderer suspended; deferring force-close", stall, quoted);
    next = tuning_.stall_force_close;
  } else {
    line = fmt::format("dispatch stalled for {} with zero progress; force-closing session", stall);
    force_close = true;
  }
  {
    std::lock_guard lk(dog->mu);
    // Checked under the same lock that sets the next timer: either the dispatch has ended and
    // nothing is set or logged, or DispatchGuard finds the new timer and stops it.
    if (dog->done) return;
    if (!force_close) {
      std::weak_ptr<RawFrameConn> weak = weak_from_this();
      dog->timer = clock_.AfterFunc(next, [weak, dog] {
        if (auto self = weak.lock()) self->WatchdogStep(dog, 1);
      });
    }
  }
  Log(line);
  if (force_close) {
    {
      std::lock_guard lk(mu_);
      // Stored before SignalClose so that whoever the close wakes can already read the reason.
      SetCloseReasonLocked(fmt::format("dispatch stalled {} with zero progress (dead renderer)", stall));
    }
    SignalClose();
  }
}

// The returned function ends the subscriptions, and the caller must run it. The callbacks hold
// only weak references, so they do not keep the connection alive.
std::function<void()> RawFrameConn::SubscribeRendererSuspension() {
  std::weak_ptr<RawFrameConn> weak = weak_from_this();
  auto set = [weak](bool value) {
    return [weak, value] {
      if (auto self = weak.lock()) self->suspended_ = value;
    };
  };
  std::vector<std::function<void()>> cancels;
  // A single flag holds the state and the latest event decides: a window hidden and then
  // unminimised counts as not suspended.
  const std::pair<WindowEventKind, bool> kinds[] = {{WindowEventKind::kMinimise, true},
                                                    {WindowEventKind::kHide, true},
                                                    {WindowEventKind::kUnminimise, false},
                                                    {WindowEventKind::kRestore, false}};
  for (const auto& [kind, value] : kinds) {
    // An empty cancel function is left out, since calling an empty std::function throws.
    if (auto cancel = window_->Subscribe(kind, set(value))) cancels.push_back(std::move(cancel));
  }
  return [cancels = std::move(cancels)] {
    for (const auto& cancel : cancels) cancel();
  };
}

}  // namespace quillnest::desktop::transport
