// Call handles: what invoking a call id gives the caller.
//
// A Call wraps the reply stream of one call and offers what its mode allows:
// "unary" (one reply value, read with Final), "stream" (chunks read with
// Next, or drained with Final) and "tell" (no reply is awaited). It can be
// cancelled or closed, offers a done signal (set once when the call has ended
// for the caller; callbacks registered on it complete waiting without a
// thread) and keeps the first error recorded on it.
//
// Cancellation: Cancel, and the ending of the context passed to Next or Final
// (cancelled by the caller, or its deadline passed), cancel the call: a reader
// blocked on the answer wakes up with the context's error, and the callee is
// told to stop when the stream was built to do so (see
// NewStreamWithTypedDecode). When the caller's actor stops, its pending-call
// table fails the call and the reader gets that error.
//
// Calls are shared (CallPtr) and every operation is safe from any thread,
// also while another thread waits in Next or Final.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/stream.h"
#include "zarvo/base/error.h"

namespace wendrel::invoke {

// The mode of a call, as text: kModeUnary, kModeStream or kModeTell.
using CallMode = std::string;
inline constexpr std::string_view kModeUnary = "unary";
inline constexpr std::string_view kModeStream = "stream";
inline constexpr std::string_view kModeTell = "tell";

extern const zarvo::base::Error& kErrNextNotStreaming;  // "invoke: Next only valid for streaming calls"
extern const zarvo::base::Error& kErrFinalForTell;      // "invoke: Final not available for tell"
extern const zarvo::base::Error& kErrUnknownCallMode;   // "invoke: unknown call mode"

class Call;
using CallPtr = std::shared_ptr<Call>;

// Applied to a new handle by NewCall.
using CallOption = std::function<void(Call&)>;

// The time-out Final applies when the caller's context has no deadline. A
// duration of zero or less changes nothing (by default there is none).
CallOption WithFinalTimeout(concurrency::Duration timeout);
// The clock that runs the final time-out (the real clock by default); it must
// outlive the handle.
CallOption WithClock(concurrency::Clock& clock);
// As above, for a clock that may go before the handle does: the handle keeps
// it. An application's calls may outlive the application and the clock it
// was given, and read it in Final. The process's real clock lives for good,
// so a handle keeps no count of it (a count that every caller's thread would
// write for every call). A null clock changes nothing.
CallOption WithClock(std::shared_ptr<concurrency::Clock> clock);

// A handle in `mode` over `stream` (may be null: the call failed before it
// had one), with `options` applied in order (empty ones are skipped).
CallPtr NewCall(CallMode mode, StreamPtr stream, const std::vector<CallOption>& options = {});

class Call : public std::enable_shared_from_this<Call> {
 public:
  const CallMode& Mode() const { return mode_; }
  // Set once the call has ended for the caller: the unary answer was read,
  // Next or Final read the end of a stream, or the call was cancelled. A
  // "tell" call ends only by Cancel.
  concurrency::Signal Done() const;
  // The first error recorded: kErrCallCancelled, or the failure of the unary
  // read; later errors never replace it.
  std::optional<zarvo::base::Error> Err() const;

  // Cancels the call: records kErrCallCancelled unless an error was recorded
  // before, cancels the stream (or closes one that cannot be cancelled) and
  // sets Done. Later calls do nothing.
  void Cancel();
  // Closes the stream; frames already queued stay readable. No effect
  // without a stream. A "stream" call closed before its end was read is
  // abandoned: its stream is cancelled, so that the callee is told to stop
  // instead of producing for a reader that has gone.
  zarvo::base::Status Close();

  // Straight to the stream; kErrNoStream without one.
  zarvo::base::Result<Any> Recv();
  zarvo::base::Result<std::string> RecvRaw();

  // The next chunk of a "stream" call; kEOF (and Done set) after the last.
  // When `ctx` ends first (also while waiting), the call is cancelled and the
  // context's error returned.
  zarvo::base::Result<Any> Next(const concurrency::ContextPtr& ctx);

  // "unary": the one reply value, read once; every later Final returns the
  // same outcome. "stream": reads every chunk, dropping them, and returns no
  // value once the stream has ended. Applies the final time-out when `ctx`
  // has no deadline. When the context ends first, the call is cancelled and
  // the context's error returned.
  zarvo::base::Result<Any> Final(const concurrency::ContextPtr& ctx);

  // Runs `job` once the next read of the call returns without waiting (at
  // once without a stream), so that a caller that must not block can read
  // the answer as it arrives.
  void WhenReady(concurrency::Job job);

  // Only NewCall can name the key: handles are always shared.
  class Key {
    friend CallPtr NewCall(CallMode, StreamPtr, const std::vector<CallOption>&);
    Key() = default;
  };
  Call(Key, CallMode mode, StreamPtr stream);

 private:
  friend CallOption WithFinalTimeout(concurrency::Duration timeout);
  friend CallOption WithClock(concurrency::Clock& clock);
  friend CallOption WithClock(std::shared_ptr<concurrency::Clock> clock);

  bool Cancelled() const;
  void CloseDone();
  // Records that Recv or RecvRaw read the end: a Close after it abandons
  // nothing.
  void NoteEndRead();
  void RecordErr(const zarvo::base::Error& err);
  void ResolveUnary();
  template <class MapFn>
  zarvo::base::Result<Any> FinalStream(const MapFn& map);

  const CallMode mode_;
  const StreamPtr stream_;
  concurrency::Duration final_timeout_{0};
  concurrency::Clock* clock_;
  std::shared_ptr<concurrency::Clock> kept_clock_;  // what clock_ points at, when the handle keeps it

  mutable std::mutex mu_;  // guards done_, err_, done_closed_, cancelled_, end_read_
  // Made by the first Done: most callers read the answer and never ask for
  // the signal, and each one is an allocation of its own. Once made it is set
  // exactly when done_closed_ is.
  mutable std::optional<concurrency::Signal> done_;
  std::optional<zarvo::base::Error> err_;
  bool done_closed_ = false;
  bool cancelled_ = false;
  bool end_read_ = false;  // Recv or RecvRaw read the stream's end

  // The unary read runs once: the first Final moves unary_state_ from
  // kUnaryIdle to kUnaryReading and reads; any other waits for kUnaryRead.
  static constexpr int kUnaryIdle = 0, kUnaryReading = 1, kUnaryRead = 2;
  std::atomic<int> unary_state_{kUnaryIdle};
  zarvo::base::Result<Any> unary_{Any()};  // written once, before kUnaryRead
};

}  // namespace wendrel::invoke
