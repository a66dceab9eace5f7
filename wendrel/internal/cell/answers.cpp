// The answers a cell sends, and the hooks through which every call of the
// cell answers and hears its caller's cancel.
#include "wendrel/internal/cell/answers.h"

#include <utility>

#include "wendrel/actor/options.h"

#include "wendrel/internal/cell/errors.h"
#include "wendrel/internal/cell/lane.h"

namespace wendrel::internal::cell {

using message::FrameKind;

namespace {

// The caller a cancel must come from, as the cell's entry tells it for a
// cancel frame.
id::ActorID CancellerOf(const handler::InvokeEnv& env) {
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Caller ? env.Caller->ID() : id::ActorID();
}

class SharedCallHooks final : public handler::CallHooks {
 public:
  SharedCallHooks(std::shared_ptr<const CallAnswers> answers, std::shared_ptr<ReplyRegistry> calls,
                  std::shared_ptr<concurrency::WaitGroup> streams)
      : answers_(std::move(answers)), calls_(std::move(calls)), streams_(std::move(streams)) {}

  void Reply(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
             message::Frame&& frame) override {
    answers_->Send(caller, cor, call_id, std::move(frame));
  }
  void ReplyEnding(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
                   message::Frame&& frame) override {
    answers_->SendEnding(caller, cor, call_id, std::move(frame));
  }
  void OnCancel(const handler::InvokeEnv& env, handler::CancellableRef target) override {
    // A call running on one of the cell's lanes is registered there.
    if (Lane* lane = Lane::RunningOn(env.Frame.CorID, calls_.get())) {
      lane->AddRunningTarget(std::move(target));
      return;
    }
    calls_->Add(env.Frame.CorID, CancellerOf(env), std::move(target));
  }
  void OffCancel(const handler::InvokeEnv& env) override { calls_->Unregister(env.Frame.CorID); }
  void GoesOn(const handler::InvokeEnv& env) override {
    // Its lane's entry ends before the call does: the registry takes over.
    if (Lane::RunningOn(env.Frame.CorID, calls_.get())) Lane::HandOverRunning();
  }
  bool TakesValues() const override { return answers_->TakesValues(); }
  void StreamBegan() override {
    if (streams_) streams_->Add(1);
  }
  void StreamEnded() override {
    if (streams_) streams_->Done();
  }

 private:
  const std::shared_ptr<const CallAnswers> answers_;
  const std::shared_ptr<ReplyRegistry> calls_;
  const std::shared_ptr<concurrency::WaitGroup> streams_;  // may be null: nothing counts them
};

}  // namespace

std::shared_ptr<const CallAnswers> CallAnswers::New(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger) {
  return std::make_shared<const CallAnswers>(std::move(host), std::move(logger));
}

CallAnswers::CallAnswers(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger)
    : host_(std::move(host)), logger_(std::move(logger)) {}

void CallAnswers::Send(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id,
                       message::Frame&& frame) const {
  if (!host_ || !sender) return;
  frame.CorID = cor;
  actor::Envelope out{.Frame = std::move(frame)};
  if (auto st = host_->Deliver(sender, std::move(out)); !st && logger_) {
    logger_->Error(kLogReplyDeliveryFailed, {"callID", std::string(call_id), "corID", cor, "err", st.error().Text()});
  }
}

void CallAnswers::SendEnding(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id,
                             message::Frame&& frame) const {
  if (!host_ || !sender) return;
  if (!host_->TakesEndingReplies()) {
    Send(sender, cor, call_id, std::move(frame));
    message::Frame end;
    end.Kind = FrameKind::kEnd;
    Send(sender, cor, call_id, std::move(end));
    return;
  }
  frame.CorID = cor;
  actor::Envelope out{.Frame = std::move(frame), .EndsAnswer = true};
  if (auto st = host_->Deliver(sender, std::move(out)); !st && logger_) {
    logger_->Error(kLogReplyDeliveryFailed, {"callID", std::string(call_id), "corID", cor, "err", st.error().Text()});
  }
}

void CallAnswers::Refuse(const actor::Envelope& env, std::string_view text) const {
  if (!host_ || !env.Sender) return;
  message::Frame error;
  error.Kind = FrameKind::kError;
  error.Body = std::string(text);
  Send(env.Sender, env.Frame.CorID, env.Frame.CallID, std::move(error));
  message::Frame end;
  end.Kind = FrameKind::kEnd;
  Send(env.Sender, env.Frame.CorID, env.Frame.CallID, std::move(end));
}

void CallAnswers::RefuseQueued(const actor::Envelope& env, std::string_view lane, std::string_view actor,
                               Lane::Admit why, std::size_t depth, std::size_t cap) const {
  if (lane != actor::kLoopOwner) {
    Refuse(env, LaneUnavailableAnswer(lane));
  } else if (why == Lane::Admit::kFull) {
    Refuse(env, OwnerQueueFullAnswer(actor, env.Frame.CallID, depth, cap));
  } else {
    Refuse(env, OwnerQueueNotReadyAnswer(actor, env.Frame.CallID));
  }
}

Lane::Stranded CallAnswers::StrandedAnswer(std::string lane, std::string actor) const {
  return [self = shared_from_this(), lane = std::move(lane), actor = std::move(actor)](LaneItem& item) {
    self->RefuseQueued(item.env, lane, actor, Lane::Admit::kClosed);
  };
}

Lane::Stranded CallAnswers::StrandedOwnerAnswer(const id::ActorID& actor) const {
  return [self = shared_from_this(), actor](LaneItem& item) {
    const std::string text = actor.IsZero() ? std::string("<nil>") : actor.String();
    self->RefuseQueued(item.env, actor::kLoopOwner, text, Lane::Admit::kClosed);
  };
}

handler::ReplyFunc CallAnswers::ReplyTo(const actor::Envelope& env) const {
  return [self = shared_from_this(), sender = env.Sender, cor = env.Frame.CorID,
          call_id = env.Frame.CallID](message::Frame&& frame) { self->Send(sender, cor, call_id, std::move(frame)); };
}

handler::CallHooksPtr CallAnswers::Hooks(std::shared_ptr<ReplyRegistry> calls,
                                         std::shared_ptr<concurrency::WaitGroup> streams) const {
  return std::make_shared<SharedCallHooks>(shared_from_this(), std::move(calls), std::move(streams));
}

}  // namespace wendrel::internal::cell
