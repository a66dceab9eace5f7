// How a cell answers the calls it is given.
//
// Every answer frame goes straight into the caller's pending-call table
// through the delivery host, which never blocks: answering never waits, is
// safe from any thread and takes no lock of the cell. What this class
// guarantees:
//   - a call that will not run (its lane full, closed or unknown, its
//     policy denies it, its handler is not there, it was cancelled before
//     it ran, its cell is gone) gets exactly one error frame with the fixed
//     text, then one end frame;
//   - a call without a sender, or a cell without a delivery host, is
//     answered with nothing: nobody could read it;
//   - a frame the host cannot deliver is logged and dropped, never retried.
// A CallAnswers is shared: the cell's lanes keep it to answer the entries
// they still hold once their cell is gone, and the hooks it makes keep it
// for the calls that outlive their handler (streams).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/actor/envelope.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/internal/cell/lane.h"
#include "wendrel/internal/cell/reply_registry.h"
#include "wendrel/internal/handler/run.h"
#include "wendrel/message/frame.h"

namespace wendrel::internal::cell {

class CallAnswers : public std::enable_shared_from_this<CallAnswers> {
 public:
  // `host` and `logger` may be null (nothing is answered; nothing logged).
  static std::shared_ptr<const CallAnswers> New(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger);
  CallAnswers(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger);

  // Hands one answer frame of call `cor` (call id `call_id`) to `sender`.
  void Send(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id, message::Frame&& frame) const;
  // Hands the last reply `frame` of call `cor` and then its end frame to
  // `sender`: in one delivery where the host takes it
  // (DeliveryHost::TakesEndingReplies), else as two.
  void SendEnding(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id,
                  message::Frame&& frame) const;
  // Answers the call in `env` with an error frame carrying `text`, then the
  // end frame.
  void Refuse(const actor::Envelope& env, std::string_view text) const;
  // Answers a call that lane `lane` would not take (`why`: full or closed)
  // or still held when it could no longer serve (closed): the owner lane's
  // texts name `actor` and, when full, `depth` and `cap`; a named lane is
  // "unavailable" whatever the reason.
  void RefuseQueued(const actor::Envelope& env, std::string_view lane, std::string_view actor, Lane::Admit why,
                    std::size_t depth = 0, std::size_t cap = 0) const;
  // What lane `lane` of `actor` answers an entry with that it can no longer
  // serve (its cell is gone): RefuseQueued as closed.
  Lane::Stranded StrandedAnswer(std::string lane, std::string actor) const;
  // The same for the owner lane of the actor `actor` (a zero id reads
  // "<nil>"), which every cell has: the id's text is made only when an
  // entry is stranded, not for every cell.
  Lane::Stranded StrandedOwnerAnswer(const id::ActorID& actor) const;
  // Whether answers sent through Send may hold their values (the host's
  // DeliveryHost::TakesValues).
  bool TakesValues() const { return host_ && host_->TakesValues(); }
  // A sink for the answer frames of the call in `env`.
  handler::ReplyFunc ReplyTo(const actor::Envelope& env) const;
  // The hooks every call of a cell shares: answers go through Send, a
  // caller's cancel reaches the targets registered in `calls`, and
  // `streams` counts the streaming calls' tasks that have not ended.
  handler::CallHooksPtr Hooks(std::shared_ptr<ReplyRegistry> calls,
                              std::shared_ptr<concurrency::WaitGroup> streams) const;

 private:
  const std::shared_ptr<DeliveryHost> host_;
  const actor::LoggerPtr logger_;
};

using CallAnswersPtr = std::shared_ptr<const CallAnswers>;

}  // namespace wendrel::internal::cell
