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
// they still hold once their cell is gone, and the calls' shared hooks
// (CallParts, below) keep it for the calls that outlive their handler
// (streams).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "wendrel/actor/envelope.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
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
  void SendEnding(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id, message::Frame&& frame) const;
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

 private:
  const std::shared_ptr<DeliveryHost> host_;
  const actor::LoggerPtr logger_;
};

using CallAnswersPtr = std::shared_ptr<const CallAnswers>;

// A cell's call machinery, made in one allocation: its answers (this), the
// registry of the calls it serves off its lanes, the count of its streaming
// calls' tasks, and the hooks every call of the cell shares (answers go
// through Send, a caller's cancel reaches the targets registered in the
// registry or on the call's lane). Each part is handed out as a pointer
// that shares the whole, so whoever keeps one keeps the parts it uses; no
// part points at the whole, so the whole never keeps itself alive.
class CallParts final : public CallAnswers {
  struct Key {};

 public:
  static std::shared_ptr<CallParts> New(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger);
  CallParts(Key, std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger);

  static std::shared_ptr<ReplyRegistry> Replies(const std::shared_ptr<CallParts>& parts) {
    return {parts, &parts->replies_};
  }
  static handler::CallHooksPtr Hooks(const std::shared_ptr<CallParts>& parts) { return {parts, &parts->hooks_}; }
  // Blocks until every streaming call's task the hooks were told of has
  // ended.
  void WaitStreams() const;

 private:
  class SharedHooks final : public handler::CallHooks {
   public:
    explicit SharedHooks(CallParts& parts) : parts_(parts) {}
    void Reply(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id, message::Frame&& frame) override;
    void ReplyEnding(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
                     message::Frame&& frame) override;
    void OnCancel(const handler::InvokeEnv& env, handler::CancellableRef target) override;
    void OffCancel(const handler::InvokeEnv& env) override;
    void GoesOn(const handler::InvokeEnv& env) override;
    bool TakesValues() const override;
    void StreamBegan() override;
    void StreamEnded() override;

   private:
    CallParts& parts_;
  };

  ReplyRegistry replies_;
  // The streaming tasks still running; streams_mu_ guards the count. A task
  // that ends holds the hooks, and so this, while it wakes the waiter. Not a
  // WaitGroup: that keeps its state in an allocation of its own, which is
  // for a waiter that may free the group while it is notified, and costs
  // every spawn about 2% (6 of 7 pairs).
  mutable std::mutex streams_mu_;
  mutable std::condition_variable streams_zero_;
  std::int64_t streams_ = 0;
  SharedHooks hooks_{*this};
};

}  // namespace wendrel::internal::cell
