// The frame session: the host's end of one plug-in process's frame stream.
// It owns the only reader of the child's output and serialises every write
// to its input. Forward calls (the host invoking a callable) run one at a
// time, each against its caller's budget; a call that overran its budget
// keeps the slot until the plug-in's late reply has been consumed (or the
// settle grace has run out and the session ended), so the stream never
// loses its sync. Reverse calls (the plug-in calling the host) are served
// concurrently, up to the reverse limit at once, each under a budget of its
// own and cancellable by the plug-in. The session ends once: when the
// stream fails, the plug-in reports a fatal error or breaks the protocol,
// or the host closes it. Ending closes no pipe and stops no process; the
// opener does that.
//
// Who reads: one reader at a time holds the read turn (`reading_`). Between
// calls the read loop takes it whenever input is there. A unary forward
// caller whose request is out takes the free turn itself and reads the
// stream up to its own reply, handling every other frame on the way as the
// loop would (logs, reverse calls, cancels), so its reply reaches it
// without a second thread to wake. It gives the turn back to the loop, and
// waits for the loop's delivery instead, when its context ends. A caller
// that finds the turn taken, or its reply already delivered, and every
// streamed call (whose consumer must not hold the stream back) wait for the
// loop's delivery from the start. The loop never reads while a caller
// holds the turn, and a caller never reads past its own reply; while a
// caller reads, the loop's wait leaves the output out, so that the loop
// sleeps through the caller's reply instead of waking on it.
//
// Locks: `write_mu_` is held for one frame write (and the end check before
// a reverse reply); `read_mu_` guards the read turn; `deliver_mu_` guards
// the delivery fields of the forward call in flight; `cancel_mu_` guards the
// reverse cancel functions, which are called after it is released;
// `close_mu_` guards the end's error. No lock is held while a task waits,
// nor while a callback runs; the stream is read by the turn's holder with
// no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "pkg/actor/pluginhost/transport/frames.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost::transport {

// Refusals the opener tells apart.
extern const zarvo::base::Error& kErrInvokeQueued;         // "invoke queued behind a running invoke"
extern const zarvo::base::Error& kErrInvokeOverran;        // "invoke overran caller budget (settled late)"
extern const zarvo::base::Error& kErrSessionClosedByHost;  // "session closed by host"

inline constexpr int kDefaultReverseLimit = 4;
inline constexpr std::chrono::seconds kDefaultSettleGrace{5};
inline constexpr std::chrono::seconds kDefaultReverseBudget{30};
// A reverse call under a caller's deadline ends this long before it.
inline constexpr std::chrono::milliseconds kReverseDeadlineMargin{250};
inline constexpr std::size_t kForwardChunkQueue = 8;

using ChunkSink = std::function<zarvo::base::Status(std::string_view chunk)>;

// What a session tells its owner, which implements it. Called from the
// read loop, a forward caller or a reverse task, never while the session
// holds a lock of its own.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The payload of a log frame from the plug-in.
  virtual void SessionLog(std::string_view payload) = 0;
  // The session ended with `err` (not when the host closed it: Close
  // tells nothing).
  virtual void SessionFailed(const zarvo::base::Error& err) = 0;
  // A reverse call failed; the plug-in is answered the error.
  virtual void ReverseFailed(std::string_view call_id, const zarvo::base::Error& err) = 0;
};

struct SessionOptions {
  std::string plugin_id;
  std::shared_ptr<ByteReader> read;
  std::shared_ptr<ByteWriter> write;
  std::shared_ptr<bridge::ReverseHandler> reverse;
  int reverse_limit = 0;  // <= 0: 4
  // Told what happens while it lives; empty or gone: nobody is told.
  std::weak_ptr<SessionHost> host;
  std::chrono::nanoseconds settle_grace{0};        // <= 0: 5 s
  std::shared_ptr<wendrel::actor::Logger> logger;  // panic records; may be null
};

class FrameSession : public std::enable_shared_from_this<FrameSession> {
 public:
  static std::shared_ptr<FrameSession> New(SessionOptions options);
  ~FrameSession();

  // Starts the read loop on a task of its own.
  void Start();
  // One unary forward call.
  zarvo::base::Result<std::string> Call(const wendrel::concurrency::ContextPtr& ctx, std::string_view envelope);
  // One streamed forward call; every chunk before the reply reaches `sink`
  // (which may be empty) before it returns.
  zarvo::base::Result<std::string> CallStream(const wendrel::concurrency::ContextPtr& ctx, std::string_view envelope,
                                              const ChunkSink& sink);
  // The host ends the session; the fatal callback is not told.
  void Close();
  // Ends the session with a fatal error and tells the fatal callback.
  void Settle(const zarvo::base::Error& err);
  void SettleQuiet(const zarvo::base::Error& err);
  // Raised once the session has ended.
  wendrel::concurrency::Signal Closed() const { return closed_; }

  class Slots;
  template <class T>
  class Mailbox;
  class WakeFd;
  class LoopWait;

 private:
  explicit FrameSession(SessionOptions options);
  void End(const zarvo::base::Error& err, bool tell);
  zarvo::base::Error CloseErr() const;
  // Whether a forward caller may read the stream itself: the reader has a
  // descriptor to poll and both wake descriptors exist.
  bool CallersRead() const;
  void ReadLoop();
  // Handles one frame read by the loop or by a caller holding the turn, in
  // stream order; false once the session has ended on it.
  bool HandleFrame(Frame f);
  // The read turn. Take waits while another holds it; it returns false
  // once the stream has ended or lost its sync, when nobody reads again.
  // Release marks that end when `stream_done` and wakes the loop for input
  // left in the reader's buffer. REQUIRES (Release): the turn held.
  bool TakeReadTurn();
  void ReleaseReadTurn(bool stream_done);
  // A caller's turn: taken only when free, with the loop's wait muted
  // meanwhile. REQUIRES (GiveLead): the lead taken.
  bool TakeLead();
  void GiveLead(bool stream_done);
  // The unary caller holding the turn reads up to its reply. nullopt: it
  // gave the turn back and the call goes on waiting for the loop's
  // delivery.
  std::optional<zarvo::base::Result<std::string>> LeadForward(const wendrel::concurrency::ContextPtr& ctx,
                                                              const std::shared_ptr<Mailbox<Frame>>& reply);
  zarvo::base::Status AcquireInvoke(const wendrel::concurrency::ContextPtr& ctx);
  void ReleaseInvoke();
  zarvo::base::Result<std::string> Forward(const wendrel::concurrency::ContextPtr& ctx, std::string_view envelope,
                                           const ChunkSink* sink);
  zarvo::base::Error SettleOverrun(const std::shared_ptr<Mailbox<Frame>>& reply,
                                   const std::shared_ptr<Mailbox<std::string>>& chunks, zarvo::base::Error cause);
  void ClearWaiter();
  bool DeliverInvoke(Frame f);
  void DeliverForwardChunk(const Frame& f);
  void ServeReverseAsync(std::string corr, std::string call_id, std::string payload, bool stream);
  void ServeReverse(const std::string& corr, const std::string& call_id, const std::string& payload, bool stream,
                    bridge::DispatchContext caller, wendrel::concurrency::ContextPtr parent);
  zarvo::base::Result<std::string> DispatchWithinBudget(const wendrel::concurrency::ContextPtr& budget,
                                                        const std::string& call_id, const std::string& payload,
                                                        const bridge::DispatchContext& caller, const ChunkSink* sink);
  void ReplyReverse(std::string_view corr, std::string_view payload);
  zarvo::base::Status ReplyReverseChunk(std::string_view corr, std::string_view chunk);
  void CancelReverse(const std::string& corr);

  const SessionOptions opt_;
  const std::unique_ptr<Slots> invoke_slot_;    // one token: the forward call admitted
  const std::unique_ptr<Slots> reverse_slots_;  // one token per reverse call served
  wendrel::concurrency::Signal closed_;

  std::mutex write_mu_;  // held for every frame write

  std::mutex read_mu_;
  std::condition_variable read_cv_;  // a turn was given back
  bool reading_ = false;             // guarded by read_mu_: the read turn is held
  bool stream_done_ = false;         // guarded by read_mu_: nobody reads again
  // Raised for the caller holding the turn when it must look up from its
  // wait for input: its context ended or the session did.
  const std::shared_ptr<WakeFd> caller_wake_;
  // The loop's wait; raised when a caller gave the turn back with input
  // left in the reader's buffer, which no poll of the descriptor shows.
  const std::unique_ptr<LoopWait> loop_wait_;

  std::mutex deliver_mu_;
  std::shared_ptr<Mailbox<Frame>> deliver_ch_;            // guarded by deliver_mu_
  std::shared_ptr<Mailbox<std::string>> deliver_chunks_;  // guarded by deliver_mu_
  wendrel::concurrency::ContextPtr invoke_ctx_;           // guarded by deliver_mu_

  std::mutex cancel_mu_;
  std::map<std::string, wendrel::concurrency::CancelFunc> rev_cancel_;  // guarded by cancel_mu_

  mutable std::mutex close_mu_;
  bool ended_ = false;                           // guarded by close_mu_
  std::optional<zarvo::base::Error> close_err_;  // guarded by close_mu_; set before closed_ is raised
};

}  // namespace quillnest::pluginhost::transport
