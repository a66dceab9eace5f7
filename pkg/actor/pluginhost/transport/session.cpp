// The frame session's read loop, forward calls and reverse calls.
#include "pkg/actor/pluginhost/transport/session.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/appbinding/registry.h"
#include "pkg/appbinding/routes.h"
#include "pkg/actor/pluginhost/observe/text.h"
#include "pkg/pluginhost/envelope.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "zarvo/base/text.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::pluginhost::transport {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;

const zb::Error& kErrInvokeQueued = *new zb::Error("invoke queued behind a running invoke");
const zb::Error& kErrInvokeOverran = *new zb::Error("invoke overran caller budget (settled late)");
const zb::Error& kErrSessionClosedByHost = *new zb::Error("session closed by host");

// A counting semaphore whose waits also end on stop signals, so that an
// admission wait can be given up when its caller's context ends. `mu_`
// guards both fields; `freed_` is replaced by a fresh signal whenever the
// last token is taken and raised when one comes back.
class FrameSession::Slots {
 public:
  explicit Slots(int n) : free_(n) { freed_.Notify(); }
  // Takes a token, or returns the index of the first stop signal raised
  // while none was free.
  std::optional<std::size_t> Acquire(std::initializer_list<wc::Signal> stops) {
    for (;;) {
      wc::Signal freed;
      {
        std::lock_guard lk(mu_);
        if (free_ > 0) {
          if (--free_ == 0) freed_ = wc::Signal();
          return std::nullopt;
        }
        freed = freed_;
      }
      std::vector<wc::Signal> all(stops);
      all.push_back(freed);
      const std::size_t i = wc::Select(std::span<const wc::Signal>(all));
      if (i < stops.size()) return i;
    }
  }
  void Release() {
    wc::Signal freed;
    {
      std::lock_guard lk(mu_);
      if (free_++ == 0) freed = freed_;
    }
    freed.Notify();
  }

 private:
  std::mutex mu_;
  int free_;          // guarded by mu_
  wc::Signal freed_;  // guarded by mu_; raised while free_ > 0
};

// A bounded queue whose "has an item" state is a signal, so that a waiter
// can watch it beside the session's end and a caller's context. `mu_`
// guards every field; `non_empty_` is raised while the queue holds an item
// and `not_full_` while it has room, each replaced by a fresh signal when
// that stops being true.
template <class T>
class FrameSession::Mailbox {
 public:
  explicit Mailbox(std::size_t cap) : cap_(cap) { not_full_.Notify(); }
  // Waits for room or `stop`; false when stopped.
  bool Push(T v, const wc::Signal& stop) {
    for (;;) {
      wc::Signal room;
      {
        std::lock_guard lk(mu_);
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          if (q_.size() == 1) non_empty_.Notify();
          if (q_.size() == cap_) not_full_ = wc::Signal();
          return true;
        }
        room = not_full_;
      }
      if (wc::Select({stop, room}) == 0) return false;
    }
  }
  std::optional<T> TryPop() {
    wc::Signal room;
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) return std::nullopt;
      out = std::move(q_.front());
      q_.pop_front();
      if (q_.empty()) non_empty_ = wc::Signal();
      if (q_.size() + 1 == cap_) room = not_full_;
    }
    room.Notify();
    return out;
  }
  wc::Signal NonEmpty() const {
    std::lock_guard lk(mu_);
    return non_empty_;
  }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;       // guarded by mu_
  wc::Signal non_empty_;  // guarded by mu_
  wc::Signal not_full_;   // guarded by mu_
};

// An event descriptor that a waiter polls beside the child's output: any
// thread raises it, the waiter drains it. Raising is sticky until drained.
class FrameSession::WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Raise() const {
    const std::uint64_t one = 1;
    // A full counter is raised already.
    (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
  }

 private:
  const int fd_;
};

// The loop's wait for input: a level-triggered epoll set over the child's
// output and an event descriptor. A caller that reads the output itself
// takes the output out of the set (Mute), so that the loop sleeps through
// that caller's reply instead of waking on it, and puts it back (Unmute)
// before it gives the read turn back: input that came meanwhile then wakes
// the loop at once. Mute and Unmute run with the read turn held, Wait on
// the loop alone, Raise anywhere. A muted output still reports a hang-up,
// on which the loop waits for the turn like any other input.
class FrameSession::LoopWait {
 public:
  explicit LoopWait(int fd) : fd_(fd), ep_(fd >= 0 && wake_.Valid() ? ::epoll_create1(EPOLL_CLOEXEC) : -1) {
    if (ep_ < 0) return;
    if (!Set(EPOLL_CTL_ADD, fd_, EPOLLIN) || !Set(EPOLL_CTL_ADD, wake_.Fd(), EPOLLIN)) {
      ::close(ep_);
      ep_ = -1;
    }
  }
  ~LoopWait() {
    if (ep_ >= 0) ::close(ep_);
  }
  LoopWait(const LoopWait&) = delete;
  LoopWait& operator=(const LoopWait&) = delete;
  bool Valid() const { return ep_ >= 0; }
  void Raise() const { wake_.Raise(); }
  // A failed change costs the loop a spurious wake, nothing else.
  void Mute() const { (void)Set(EPOLL_CTL_MOD, fd_, 0); }
  void Unmute() const { (void)Set(EPOLL_CTL_MOD, fd_, EPOLLIN); }
  // Waits until the output (unless muted) or the event is ready.
  void Wait() const {
    epoll_event got[2];
    int n;
    {
      const wc::BlockingScope blocking;
      do {
        n = ::epoll_wait(ep_, got, 2, -1);
      } while (n < 0 && errno == EINTR);
    }
    for (int i = 0; i < n; ++i) {
      if (got[i].data.fd == wake_.Fd()) wake_.Drain();
    }
  }

 private:
  bool Set(int op, int fd, std::uint32_t events) const {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    return ::epoll_ctl(ep_, op, fd, &e) == 0;
  }

  const int fd_;
  const WakeFd wake_;
  int ep_;  // fixed once constructed
};

namespace {

std::string TakePayload(Frame f) { return std::move(f.Body); }

zb::Error ContextErr(const wc::ContextPtr& ctx) {
  auto e = ctx->Err();
  return e ? *e : wc::kCanceled;
}

// Waits until `fd` polls readable (or hung up) or, with `wake` >= 0, until
// `wake` does; `timeout_ms` as poll's. Bit 1: `fd` is ready; bit 2: `wake`.
int PollInput(int fd, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r;
    if (timeout_ms == 0) {
      r = ::poll(fds, wake >= 0 ? 2 : 1, 0);
    } else {
      const wc::BlockingScope blocking;
      r = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
    }
    if (r < 0 && errno == EINTR) continue;
    // A failed poll says "ready", so that the read that follows reports
    // the descriptor's trouble.
    if (r < 0) return 1;
    return (fds[0].revents != 0 ? 1 : 0) | (wake >= 0 && fds[1].revents != 0 ? 2 : 0);
  }
}

// The budget of a reverse call that runs under no caller deadline.
wc::Duration ReverseBudget(std::string_view call_id) {
  if (auto b = appbinding::StreamRouteBudget(call_id); b.count() > 0) return b;
  if (auto b = appbinding::HostCallBudget(call_id); b.count() > 0) return b;
  return kDefaultReverseBudget;
}

struct ReverseBody {
  std::string call_id;
  std::string payload;
  bool stream = false;
};

zb::Result<ReverseBody> DecodeReverseFrame(std::string_view payload) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (ec) return zb::Fail(zb::Errorf("decode reverse-req: {}", ec.message()));
  if (!v.is_object()) return zb::Fail(zb::Error("decode reverse-req: json: cannot unmarshal into an object"));
  ReverseBody out;
  // Keys are read the way every frame is: ignoring letter case, the last
  // duplicate winning.
  for (const auto& kv : v.as_object()) {
    const std::string key = zb::ToLowerAscii(std::string_view(kv.key()));
    if (key == "callid") {
      if (!kv.value().is_string() && !kv.value().is_null()) {
        return zb::Fail(zb::Error("decode reverse-req: json: callID is not a string"));
      }
      out.call_id = kv.value().is_string() ? std::string(kv.value().as_string()) : "";
    } else if (key == "payload") {
      out.payload = json::serialize(kv.value());
    } else if (key == "stream") {
      if (!kv.value().is_bool() && !kv.value().is_null()) {
        return zb::Fail(zb::Error("decode reverse-req: json: stream is not a boolean"));
      }
      out.stream = kv.value().is_bool() && kv.value().as_bool();
    }
  }
  if (out.call_id.empty()) return zb::Fail(zb::Error("reverse-req without service callID"));
  return out;
}

}  // namespace

std::shared_ptr<FrameSession> FrameSession::New(SessionOptions options) {
  return std::shared_ptr<FrameSession>(new FrameSession(std::move(options)));
}

FrameSession::FrameSession(SessionOptions options)
    : opt_([&] {
        if (options.reverse_limit <= 0) options.reverse_limit = kDefaultReverseLimit;
        if (options.settle_grace <= std::chrono::nanoseconds::zero()) options.settle_grace = kDefaultSettleGrace;
        return std::move(options);
      }()),
      invoke_slot_(std::make_unique<Slots>(1)),
      reverse_slots_(std::make_unique<Slots>(opt_.reverse_limit)),
      caller_wake_(std::make_shared<WakeFd>()),
      loop_wait_(std::make_unique<LoopWait>(opt_.read->PollFd())) {}

FrameSession::~FrameSession() = default;

void FrameSession::Start() {
  // The session's end wakes a caller that waits for input itself.
  closed_.OnNotify([wake = caller_wake_] {
    if (wake->Valid()) wake->Raise();
  });
  wc::Go([self = shared_from_this()] { self->ReadLoop(); });
}

void FrameSession::End(const zb::Error& err, bool tell) {
  {
    std::lock_guard lk(close_mu_);
    if (ended_) return;
    ended_ = true;
    close_err_ = err;
  }
  closed_.Notify();
  if (!tell) return;
  if (const std::shared_ptr<SessionHost> host = opt_.host.lock()) host->SessionFailed(err);
}

void FrameSession::Settle(const zb::Error& err) { End(err, true); }
void FrameSession::SettleQuiet(const zb::Error& err) { End(err, false); }
void FrameSession::Close() {
  SettleQuiet(zb::Wrapf(kErrSessionClosedByHost, "plugin {}: {}", opt_.plugin_id, kErrSessionClosedByHost.Text()));
}

zb::Error FrameSession::CloseErr() const {
  std::lock_guard lk(close_mu_);
  return close_err_ ? *close_err_ : zb::Error("session not closed");
}

bool FrameSession::CallersRead() const {
  return opt_.read->PollFd() >= 0 && caller_wake_->Valid() && loop_wait_->Valid();
}

void FrameSession::ReadLoop() {
  const int fd = opt_.read->PollFd();
  if (!CallersRead()) {
    // A reader without a descriptor is read here alone: callers wait for
    // the loop's delivery.
    {
      std::lock_guard lk(read_mu_);
      reading_ = true;
    }
    for (;;) {
      auto f = ReadTransportFrame(*opt_.read);
      if (!f) {
        Settle(zb::Wrapf(f.error(), "plugin {}: session read: {}", opt_.plugin_id, f.error().Text()));
        return;
      }
      if (!HandleFrame(std::move(*f))) return;
    }
  }
  for (;;) {
    if (!TakeReadTurn()) return;
    // Input may have gone to a caller since the last look: read only what
    // is there, so that the turn is never held across an idle wait.
    if (opt_.read->Buffered() || (PollInput(fd, -1, 0) & 1) != 0) {
      auto f = ReadTransportFrame(*opt_.read);
      bool go_on = false;
      if (!f) {
        Settle(zb::Wrapf(f.error(), "plugin {}: session read: {}", opt_.plugin_id, f.error().Text()));
      } else {
        go_on = HandleFrame(std::move(*f));
      }
      ReleaseReadTurn(!go_on);
      if (!go_on) return;
      continue;
    }
    ReleaseReadTurn(false);
    loop_wait_->Wait();
  }
}

bool FrameSession::HandleFrame(Frame f) {
  switch (f.Type) {
    case kMsgInvokeResp:
      if (!DeliverInvoke(std::move(f))) {
        Settle(zb::Errorf("plugin {}: invoke-resp with no invoke in flight", opt_.plugin_id));
        return false;
      }
      return true;
    case kMsgReverseReq: {
      auto body = DecodeReverseFrame(f.Payload());
      if (!body) {
        ReplyReverse(f.CallID, bridge::HostErrorEnvelope(body.error().Text()));
        return true;
      }
      ServeReverseAsync(f.CallID, std::move(body->call_id), std::move(body->payload), body->stream);
      return true;
    }
    case kMsgLog:
      if (const std::shared_ptr<SessionHost> host = opt_.host.lock()) host->SessionLog(f.Payload());
      return true;
    case kMsgError:
      Settle(zb::Errorf("plugin {}: plugin fatal: {}", opt_.plugin_id, observe::TruncateForLog(f.Payload())));
      return false;
    case kMsgForwardChunk: DeliverForwardChunk(f); return true;
    case kMsgReverseCancel: CancelReverse(f.CallID); return true;
    default: Settle(zb::Errorf("plugin {}: unexpected message type 0x{:02x}", opt_.plugin_id, f.Type)); return false;
  }
}

bool FrameSession::TakeReadTurn() {
  std::unique_lock lk(read_mu_);
  if (reading_ && !stream_done_) {
    const wc::BlockingScope blocking;
    read_cv_.wait(lk, [&] { return !reading_ || stream_done_; });
  }
  if (stream_done_) return false;
  reading_ = true;
  return true;
}

bool FrameSession::TakeLead() {
  {
    std::lock_guard lk(read_mu_);
    if (reading_ || stream_done_) return false;
    reading_ = true;
  }
  loop_wait_->Mute();
  return true;
}

void FrameSession::GiveLead(bool stream_done) {
  loop_wait_->Unmute();
  ReleaseReadTurn(stream_done);
}

void FrameSession::ReleaseReadTurn(bool stream_done) {
  // Read while the turn is still held: nobody else touches the buffer.
  const bool left = !stream_done && opt_.read->Buffered();
  {
    std::lock_guard lk(read_mu_);
    reading_ = false;
    if (stream_done) stream_done_ = true;
  }
  read_cv_.notify_all();
  if (left) loop_wait_->Raise();
}

bool FrameSession::DeliverInvoke(Frame f) {
  std::shared_ptr<Mailbox<Frame>> ch;
  {
    std::lock_guard lk(deliver_mu_);
    ch = std::move(deliver_ch_);
    deliver_ch_.reset();
    deliver_chunks_.reset();
    invoke_ctx_.reset();
  }
  if (!ch) return false;
  // The queue holds one frame and a call receives one reply: never waits.
  ch->Push(std::move(f), closed_);
  return true;
}

void FrameSession::DeliverForwardChunk(const Frame& f) {
  std::shared_ptr<Mailbox<std::string>> chunks;
  {
    std::lock_guard lk(deliver_mu_);
    chunks = deliver_chunks_;
  }
  if (!chunks) return;
  // A slow consumer holds back the whole stream once its queue is full.
  chunks->Push(std::string(f.Payload()), closed_);
}

void FrameSession::ClearWaiter() {
  std::lock_guard lk(deliver_mu_);
  deliver_ch_.reset();
  deliver_chunks_.reset();
  invoke_ctx_.reset();
}

zb::Status FrameSession::AcquireInvoke(const wc::ContextPtr& ctx) {
  if (auto stop = invoke_slot_->Acquire({closed_, ctx->Done()})) {
    if (*stop == 0) return zb::Fail(zb::Wrapf(CloseErr(), "session closed: {}", CloseErr().Text()));
    return zb::Fail(zb::Wrapf(kErrInvokeQueued, "{}; budget exhausted while waiting: {}", kErrInvokeQueued.Text(),
                              ContextErr(ctx).Text()));
  }
  if (ctx->Err()) {
    invoke_slot_->Release();
    return zb::Fail(zb::Wrapf(kErrInvokeQueued, "{} (budget expired at admission): {}", kErrInvokeQueued.Text(),
                              ContextErr(ctx).Text()));
  }
  return {};
}

void FrameSession::ReleaseInvoke() { invoke_slot_->Release(); }

zb::Result<std::string> FrameSession::Call(const wc::ContextPtr& ctx, std::string_view envelope) {
  return Forward(ctx, envelope, nullptr);
}

zb::Result<std::string> FrameSession::CallStream(const wc::ContextPtr& ctx, std::string_view envelope,
                                                 const ChunkSink& sink) {
  return Forward(ctx, envelope, &sink);
}

zb::Result<std::string> FrameSession::Forward(const wc::ContextPtr& ctx, std::string_view envelope,
                                              const ChunkSink* sink) {
  if (auto st = AcquireInvoke(ctx); !st) return zb::Fail(st.error());
  struct Release {
    FrameSession* s;
    ~Release() { s->ReleaseInvoke(); }
  } release{this};

  auto reply = std::make_shared<Mailbox<Frame>>(1);
  // A unary call has no chunk queue, so the chunks of a callable that
  // streams anyway are dropped.
  std::shared_ptr<Mailbox<std::string>> chunks;
  if (sink) chunks = std::make_shared<Mailbox<std::string>>(kForwardChunkQueue);
  {
    std::lock_guard lk(deliver_mu_);
    deliver_ch_ = reply;
    deliver_chunks_ = chunks;
    invoke_ctx_ = ctx;
  }
  zb::Status written;
  {
    std::lock_guard lk(write_mu_);
    written = WriteTransportFrame(*opt_.write, kMsgInvokeReq, "", envelope);
  }
  if (!written) {
    ClearWaiter();
    return zb::Fail(zb::Wrapf(written.error(), "write invoke-req: {}", written.error().Text()));
  }
  // A streamed call's consumer runs on this thread: reading the stream here
  // would hold back logs and reverse calls behind a slow consumer, so a
  // streamed call leaves the reading to the loop.
  if (sink == nullptr && CallersRead() && !closed_.IsSet() && TakeLead()) {
    if (auto led = LeadForward(ctx, reply)) return std::move(*led);
  }
  auto overran = [&] {
    return zb::Wrapf(kErrInvokeOverran, "{}: {}", kErrInvokeOverran.Text(), ContextErr(ctx).Text());
  };
  for (;;) {
    const wc::Signal chunk_ready = chunks ? chunks->NonEmpty() : wc::Signal::Never();
    switch (wc::Select({reply->NonEmpty(), chunk_ready, closed_, ctx->Done()})) {
      case 0: {
        // A caller whose budget ended has given the call up, even when its
        // reply came in the same moment: the reply is discarded as late.
        if (ctx->Err()) return zb::Fail(SettleOverrun(reply, chunks, overran()));
        auto f = reply->TryPop();
        // Every chunk read before the reply is already queued.
        if (chunks) {
          while (auto c = chunks->TryPop()) {
            if (*sink) {
              if (auto st = (*sink)(*c); !st) return zb::Fail(st.error());
            }
          }
        }
        return TakePayload(std::move(*f));
      }
      case 1: {
        auto c = chunks->TryPop();
        if (c && *sink) {
          if (auto st = (*sink)(*c); !st) return zb::Fail(SettleOverrun(reply, chunks, st.error()));
        }
        break;
      }
      case 2: ClearWaiter(); return zb::Fail(zb::Wrapf(CloseErr(), "session closed: {}", CloseErr().Text()));
      default: return zb::Fail(SettleOverrun(reply, chunks, overran()));
    }
  }
}

std::optional<zb::Result<std::string>> FrameSession::LeadForward(const wc::ContextPtr& ctx,
                                                                 const std::shared_ptr<Mailbox<Frame>>& reply) {
  // The loop may have read this call's reply before the turn was taken: it
  // then waits in the mailbox, where the call takes it.
  bool delivered;
  {
    std::lock_guard lk(deliver_mu_);
    delivered = deliver_ch_ != reply;
  }
  if (delivered) {
    GiveLead(false);
    return std::nullopt;
  }
  const int fd = opt_.read->PollFd();
  // The end of the caller's context wakes its wait for input. Should the
  // caller be inside a frame then, a child that never finishes it is held
  // to the settle grace as a late reply is: the session ends and the
  // opener's kill ends the read.
  struct Watch {
    std::mutex mu;
    bool leading = true;  // guarded by mu
    wc::Timer grace;      // guarded by mu
  };
  auto watch = std::make_shared<Watch>();
  const wc::Signal done = ctx->Done();
  wc::Signal::CallbackId watching = 0;
  if (!done.IsNever()) {
    watching = done.OnNotify(
        [wake = caller_wake_, watch, weak = weak_from_this(), grace = opt_.settle_grace, id = opt_.plugin_id] {
          wake->Raise();
          std::lock_guard lk(watch->mu);
          if (!watch->leading) return;
          watch->grace = wc::RealClock().AfterFunc(grace, [watch, weak, id] {
            {
              std::lock_guard lk(watch->mu);
              if (!watch->leading) return;
            }
            if (auto self = weak.lock()) {
              self->Settle(
                  zb::Errorf("plugin {}: admitted invoke produced no response within the settle grace (desync)", id));
            }
          });
        });
  }
  auto finish = [&](bool stream_done) {
    if (watching != 0) done.RemoveOnNotify(watching);
    wc::Timer grace;
    {
      std::lock_guard lk(watch->mu);
      watch->leading = false;
      grace = watch->grace;
    }
    grace.Stop();
    // A raise for this call is spent; one for the session's end is seen
    // by the next caller's check of the end before it reads. Only a call
    // that watched its context can have raised it: without one, the
    // descriptor is left as it is, and a stale raise costs the next
    // caller one more look at it.
    if (watching != 0) caller_wake_->Drain();
    GiveLead(stream_done);
  };
  auto closed = [&] {
    ClearWaiter();
    if (ctx->Err()) return zb::Wrapf(kErrInvokeOverran, "{}: {}", kErrInvokeOverran.Text(), ContextErr(ctx).Text());
    return zb::Wrapf(CloseErr(), "session closed: {}", CloseErr().Text());
  };
  for (;;) {
    if (!opt_.read->Buffered()) {
      const int ready = PollInput(fd, caller_wake_->Fd(), -1);
      if ((ready & 2) != 0) {
        if (closed_.IsSet()) {
          finish(false);
          return zb::Fail(closed());
        }
        if (ctx->Err()) {
          // The loop reads the late reply; the wait for its delivery
          // settles it.
          finish(false);
          return std::nullopt;
        }
        caller_wake_->Drain();
        if ((ready & 1) == 0) continue;
      }
    }
    auto f = ReadTransportFrame(*opt_.read);
    if (!f) {
      Settle(zb::Wrapf(f.error(), "plugin {}: session read: {}", opt_.plugin_id, f.error().Text()));
      finish(true);
      return zb::Fail(closed());
    }
    if (f->Type == kMsgInvokeResp) {
      finish(false);
      ClearWaiter();
      // A caller whose budget ended has given the call up, even when its
      // reply came in the same moment: the reply is discarded as late.
      if (ctx->Err()) {
        return zb::Fail(zb::Wrapf(kErrInvokeOverran, "{}: {}", kErrInvokeOverran.Text(), ContextErr(ctx).Text()));
      }
      return TakePayload(std::move(*f));
    }
    // Everything else as the loop would take it; the chunks of a callable
    // that streams anyway find no queue and are dropped.
    if (!HandleFrame(std::move(*f))) {
      finish(true);
      return zb::Fail(closed());
    }
  }
}

zb::Error FrameSession::SettleOverrun(const std::shared_ptr<Mailbox<Frame>>& reply,
                                      const std::shared_ptr<Mailbox<std::string>>& chunks, zb::Error cause) {
  if (chunks) {
    std::lock_guard lk(deliver_mu_);
    deliver_chunks_.reset();
  }
  const auto deadline = wc::RealClock().MonotonicNow() + opt_.settle_grace;
  for (bool done = false; !done;) {
    const wc::Signal chunk_ready = chunks ? chunks->NonEmpty() : wc::Signal::Never();
    const auto got = wc::SelectUntil({reply->NonEmpty(), chunk_ready, closed_}, deadline);
    if (!got) {
      Settle(zb::Errorf("plugin {}: admitted invoke produced no response within the settle grace (desync)",
                        opt_.plugin_id));
      done = true;
    } else if (*got == 0) {
      reply->TryPop();
      done = true;
    } else if (*got == 1) {
      chunks->TryPop();
    } else {
      done = true;
    }
  }
  if (chunks) {
    while (chunks->TryPop()) {}
  }
  ClearWaiter();
  return cause;
}

void FrameSession::ServeReverseAsync(std::string corr, std::string call_id, std::string payload, bool stream) {
  // While every slot is taken the read loop reads nothing further.
  if (reverse_slots_->Acquire({closed_})) return;
  bridge::DispatchContext caller;
  wc::ContextPtr parent;
  {
    std::lock_guard lk(deliver_mu_);
    if (invoke_ctx_ && HasInvokeMeta(invoke_ctx_)) {
      const auto meta = InvokeMetaFrom(invoke_ctx_);
      caller.AgentID = meta.AgentID;
      caller.WorkspaceID = meta.WorkspaceID;
      if (auto dl = invoke_ctx_->Deadline()) {
        const auto left = *dl - wc::RealClock().MonotonicNow();
        caller.DeadlineAt = wc::RealClock().Now().Add(left).UnixMilli();
      }
      parent = invoke_ctx_;
    }
  }
  wc::Go([self = shared_from_this(), corr = std::move(corr), call_id = std::move(call_id), payload = std::move(payload),
          stream, caller = std::move(caller), parent = std::move(parent)]() mutable {
    self->ServeReverse(corr, call_id, payload, stream, std::move(caller), std::move(parent));
  });
}

void FrameSession::ServeReverse(const std::string& corr, const std::string& call_id, const std::string& payload,
                                bool stream, bridge::DispatchContext caller, wc::ContextPtr parent) {
  if (!parent) parent = wc::Background();
  std::pair<wc::ContextPtr, wc::CancelFunc> budget;
  if (auto dl = parent->Deadline()) {
    budget = wc::WithDeadline(parent, *dl - kReverseDeadlineMargin);
  } else {
    budget = wc::WithTimeout(parent, ReverseBudget(call_id));
  }
  {
    std::lock_guard lk(cancel_mu_);
    rev_cancel_[corr] = budget.second;
  }
  caller.Parent = budget.first;
  ChunkSink sink;
  if (stream) {
    sink = [this, corr](std::string_view chunk) { return ReplyReverseChunk(corr, chunk); };
  }
  auto res = DispatchWithinBudget(budget.first, call_id, payload, caller, stream ? &sink : nullptr);
  if (!res) {
    if (const std::shared_ptr<SessionHost> host = opt_.host.lock()) host->ReverseFailed(call_id, res.error());
    ReplyReverse(corr, bridge::HostErrorEnvelope(res.error().Text()));
  } else {
    ReplyReverse(corr, res->empty() ? bridge::kEmptyReply : std::string_view(*res));
  }
  budget.second();
  reverse_slots_->Release();
  std::lock_guard lk(cancel_mu_);
  rev_cancel_.erase(corr);
}

zb::Result<std::string> FrameSession::DispatchWithinBudget(const wc::ContextPtr& budget, const std::string& call_id,
                                                           const std::string& payload,
                                                           const bridge::DispatchContext& caller,
                                                           const ChunkSink* sink) {
  // The dispatch may outlive the wait: it then runs to its end and leaves
  // its result here, where nobody reads it.
  struct Result {
    std::mutex mu;
    std::optional<zb::Result<std::string>> value;  // guarded by mu
    wc::Signal done;
  };
  auto result = std::make_shared<Result>();
  wc::Go([self = shared_from_this(), result, call_id, payload, caller,
          sink = sink ? std::optional<ChunkSink>(*sink) : std::nullopt] {
    zb::Result<std::string> r;
    try {
      auto* streaming = dynamic_cast<bridge::StreamReverseHandler*>(self->opt_.reverse.get());
      if (!self->opt_.reverse) {
        r = zb::Fail(zb::Error("pluginhost: host bridge dispatch not configured"));
      } else if (sink && streaming) {
        r = streaming->DispatchContextStream(caller, call_id, payload, *sink);
      } else if (!sink && streaming) {
        r = streaming->DispatchContext(caller, call_id, payload);
      } else {
        r = self->opt_.reverse->Dispatch(call_id, payload);
      }
    } catch (...) {
      const std::string what = wc::DescribePanic(std::current_exception());
      if (self->opt_.logger) {
        self->opt_.logger->Error("pluginhost: reverse dispatch panic",
                                 {"callID", call_id, "panic", what, "stack", zarvo::diagnostics::CurrentStack()});
      }
      r = zb::Fail(zb::Errorf("pluginhost: reverse call {} panicked: {}", zb::Quote(call_id), what));
    }
    {
      std::lock_guard lk(result->mu);
      result->value = std::move(r);
    }
    result->done.Notify();
  });
  if (wc::Select({result->done, budget->Done()}) == 0) {
    std::lock_guard lk(result->mu);
    return std::move(*result->value);
  }
  const zb::Error err = ContextErr(budget);
  return zb::Fail(zb::Wrapf(err, "pluginhost: reverse call {}: {}", zb::Quote(call_id), err.Text()));
}

void FrameSession::ReplyReverse(std::string_view corr, std::string_view payload) {
  std::lock_guard lk(write_mu_);
  if (closed_.IsSet()) return;
  // A failed write ends nothing here: the read loop sees the broken stream.
  (void)WriteTransportFrame(*opt_.write, kMsgReverseResp, corr, payload);
}

zb::Status FrameSession::ReplyReverseChunk(std::string_view corr, std::string_view chunk) {
  std::lock_guard lk(write_mu_);
  if (closed_.IsSet()) return zb::Fail(zb::Errorf("plugin {}: session closed before chunk delivered", opt_.plugin_id));
  if (auto st = WriteTransportFrame(*opt_.write, kMsgReverseChunk, corr, chunk); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "plugin {}: write reverse chunk: {}", opt_.plugin_id, st.error().Text()));
  }
  return {};
}

void FrameSession::CancelReverse(const std::string& corr) {
  wc::CancelFunc cancel;
  {
    std::lock_guard lk(cancel_mu_);
    auto it = rev_cancel_.find(corr);
    if (it == rev_cancel_.end()) return;
    cancel = std::move(it->second);
    rev_cancel_.erase(it);
  }
  cancel();
}

}  // namespace quillnest::pluginhost::transport
