// The answers a cell sends, and the hooks through which every call of the
// cell answers and hears its caller's cancel.
#include "wendrel/internal/cell/answers.h"

#include <utility>

#include "wendrel/actor/options.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

#include "wendrel/internal/cell/errors.h"
#include "wendrel/internal/cell/lane.h"

namespace wendrel::internal::cell {

using message::FrameKind;

namespace {

// The caller a cancel must come from, as the cell's entry tells it for a
// cancel frame.
id::ActorID CancellerOf(const handler::InvokeEnv& env) {
  // The id in the call's frame wins. The caller's own id is used only when that one is zero, and a
  // call with neither yields a zero id.
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Caller ? env.Caller->ID() : id::ActorID();
}

}  // namespace

std::shared_ptr<const CallAnswers> CallAnswers::New(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger) {
  // Shared ownership is required: StrandedAnswer, StrandedOwnerAnswer and ReplyTo call
  // shared_from_this, which throws on an object that no shared pointer owns.
  return std::make_shared<const CallAnswers>(std::move(host), std::move(logger));
}

CallAnswers::CallAnswers(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger)
    : host_(std::move(host)), logger_(std::move(logger)) {}

void CallAnswers::Send(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id,
                       message::Frame&& frame) const {
  if (!host_ || !sender) return;
  // The correlation id is stamped here, so callers such as Refuse leave it unset in the frames
  // they build.
  frame.CorID = cor;
  actor::Envelope out{.Frame = std::move(frame)};
  if (auto st = host_->Deliver(sender, std::move(out)); !st && logger_) {
    logger_->Error(kLogReplyDeliveryFailed, {"callID", std::string(call_id), "corID", cor, "err", st.error().Text()});
  }
}

void CallAnswers::SendEnding(const actor::RefPtr& sender, id::CorID cor, std::string_view call_id,
                             message::Frame&& frame) const {
  if (!host_ || !sender) return;
  // A host that cannot take both in one delivery gets the reply first, then a separate end frame.
  // The end is sent even when the reply could not be delivered, so a failing host can log twice
  // for one call.
  if (!host_->TakesEndingReplies()) {
    Send(sender, cor, call_id, std::move(frame));
    message::Frame end;
    end.Kind = FrameKind::kEnd;
    Send(sender, cor, call_id, std::move(end));
    return;
  }
  frame.CorID = cor;
  // The flag makes this envelope stand for the reply and the end together, so no end frame follows
  // it.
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
  // A named lane ignores why, depth and cap: "slow" refused as full at 256 of 256 reads the same
  // as "slow" refused as closed. Only the owner lane tells the two apart.
  if (lane != actor::kLoopOwner) {
    Refuse(env, LaneUnavailableAnswer(lane));
  } else if (why == Lane::Admit::kFull) {
    Refuse(env, OwnerQueueFullAnswer(actor, env.Frame.CallID, depth, cap));
  } else {
    Refuse(env, OwnerQueueNotReadyAnswer(actor, env.Frame.CallID));
  }
}

Lane::Stranded CallAnswers::StrandedAnswer(std::string lane, std::string actor) const {
  // The callback owns a reference to this object and its own copies of both names, so it still
  // works after the caller's strings and the cell are gone.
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
  // Sender, ids and owner are copied out of the envelope, so the sink may outlive it and may be
  // called once for each frame of the answer.
  return [self = shared_from_this(), sender = env.Sender, cor = env.Frame.CorID,
          call_id = env.Frame.CallID](message::Frame&& frame) { self->Send(sender, cor, call_id, std::move(frame)); };
}

// ---------------------------------------------------------------------------
// A cell's call parts

std::shared_ptr<CallParts> CallParts::New(std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger) {
  // make_shared needs a public constructor; the private Key type reserves it for New, so the
  // object is shared from the start, as Replies and Hooks need.
  return std::make_shared<CallParts>(Key{}, std::move(host), std::move(logger));
}

CallParts::CallParts(Key, std::shared_ptr<DeliveryHost> host, actor::LoggerPtr logger)
    : CallAnswers(std::move(host), std::move(logger)) {}

void CallParts::WaitStreams() const {
  std::unique_lock<std::mutex> lk(streams_mu_);
  if (streams_ == 0) return;
  // Entered only when there is something to wait for; with no stream running the method has
  // already returned.
  const concurrency::BlockingScope blocking;
  streams_zero_.wait(lk, [&] { return streams_ == 0; });
}

void CallParts::SharedHooks::Reply(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
                                   message::Frame&& frame) {
  parts_.Send(caller, cor, call_id, std::move(frame));
}

void CallParts::SharedHooks::ReplyEnding(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
                                         message::Frame&& frame) {
  parts_.SendEnding(caller, cor, call_id, std::move(frame));
}

void CallParts::SharedHooks::OnCancel(const handler::InvokeEnv& env, handler::CancellableRef target) {
  // A call running on one of the cell's lanes is registered there.
  if (Lane* lane = Lane::RunningOn(env.Frame.CorID, &parts_.replies_)) {
    lane->AddRunningTarget(std::move(target));
    return;
  }
  // Off the lanes the target is stored with the id its cancel must come from. The return above
  // keeps a target from being registered in both places.
  parts_.replies_.Add(env.Frame.CorID, CancellerOf(env), std::move(target));
}

void CallParts::SharedHooks::OffCancel(const handler::InvokeEnv& env) { parts_.replies_.Unregister(env.Frame.CorID); }

// For a call that is not on a lane this does nothing, since OnCancel has already put its target in
// the registry.
void CallParts::SharedHooks::GoesOn(const handler::InvokeEnv& env) {
  // Its lane's entry ends before the call does: the registry takes over.
  if (Lane::RunningOn(env.Frame.CorID, &parts_.replies_)) Lane::HandOverRunning();
}

bool CallParts::SharedHooks::TakesValues() const { return parts_.TakesValues(); }

void CallParts::SharedHooks::StreamBegan() {
  std::lock_guard<std::mutex> lk(parts_.streams_mu_);
  // Must run before the task's StreamEnded, and before WaitStreams looks at the count, or that
  // wait can return while the task still runs.
  ++parts_.streams_;
}

void CallParts::SharedHooks::StreamEnded() {
  bool unmatched = false;
  {
    std::lock_guard<std::mutex> lk(parts_.streams_mu_);
    // An end without its beginning is a bug: reported, and the count stays
    // at zero rather than leave the end of the run waiting for good.
    unmatched = parts_.streams_ == 0;
    if (!unmatched) --parts_.streams_;
    // Only the last task wakes the waiter: with two running, the first end takes the count to 1
    // and returns here, the second takes it to 0 and goes on. An unmatched end also goes on, as
    // the count is already 0.
    if (parts_.streams_ != 0) return;
  }
  parts_.streams_zero_.notify_all();
  // Reported after the lock is released, so the runner's reporting never runs under streams_mu_.
  if (unmatched) concurrency::DefaultRunner().ReportPanic("call hooks: a streaming task ended that never began");
}

}  // namespace wendrel::internal::cell
