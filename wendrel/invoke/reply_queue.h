// The bounded queue of answer frames that one caller reads for one call.
//
// The pending-call table fills it without ever waiting (TryPush); the call's
// reply stream takes frames out, either waiting (Pop, which also gives up when
// a stop signal is set) or by callback (WhenReady), so that a caller that must
// not block can read an answer as it arrives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/message/frame.h"

namespace wendrel::invoke {

class ReplyQueue {
 public:
  // A capacity of 0 is treated as 1.
  explicit ReplyQueue(std::size_t capacity);
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Queues `frame` if there is room now and the queue is open. `frame` is
  // moved from only on success, so a refused caller still has it.
  bool TryPush(message::Frame&& frame);
  // Queues `first` and then `second` if there is room for both now and the
  // queue is open, under one lock and with one wake-up (a unary answer: its
  // reply and its end). Neither is moved from unless both are queued.
  bool TryPushPair(message::Frame&& first, message::Frame&& second);
  // The oldest frame, if one is queued.
  std::optional<message::Frame> TryPop();
  // Waits for a frame and takes it. Gives up, with nullopt, once the queue
  // is closed or `stop` is set and no frame is left: a queued frame always
  // wins over both.
  std::optional<message::Frame> Pop(const concurrency::Signal& stop);

  // Names what answers this call: `served.node` serves call `call_id`, and
  // `served.pending` is the sender's possible wait on it. A reader that has
  // to block waits on that node (the possible wait becomes a wait), and is
  // answered with the cycle refusal at once when the node waits on the
  // reader. A read that needs no wait, or closing the queue, ends the
  // possible wait. Set right after the call is sent, before anyone reads.
  void SetServedBy(concurrency::ServedBy served, std::string call_id);

  // Refuses further pushes and wakes every waiter; queued frames stay
  // readable. Idempotent.
  void Close();
  bool Closed() const;
  std::size_t Size() const;
  std::size_t Capacity() const;

  // Runs `job` once a frame is queued or the queue is closed: at once on this
  // thread when that is so already, otherwise as a job on the default runner
  // (pushes happen under the pushing side's locks, so callbacks never run on
  // the pusher's thread).
  void WhenReady(concurrency::Job job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wendrel::invoke
