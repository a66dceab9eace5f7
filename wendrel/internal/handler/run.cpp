#include "wendrel/internal/handler/run.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "wendrel/actor/answer_later.h"
#include "wendrel/codec/codec.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/internal/handler/handover.h"
#include "wendrel/message/held_value.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/json.h"

namespace wendrel::internal::handler {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using message::Encoding;
using message::Frame;
using message::FrameKind;
using message::PayloadMode;

const zb::Error& kErrStreamClosed = *new zb::Error("wendrel.emitter.closed: stream is closed");

namespace {

// The node a streaming handler's own task runs as: the one its cell made
// when it admitted the call (its caller waits on it), or a new one.
std::shared_ptr<concurrency::WaitNode> StreamTaskNode() {
  std::shared_ptr<concurrency::WaitNode> node = concurrency::TakeTaskNode();
  return node ? node : std::make_shared<concurrency::WaitNode>();
}

constexpr std::string_view kEmitterEncodePrefix = "wendrel.emitter.codec_encode: ";
constexpr std::string_view kReplyEncodingBinary = "binary";

// What an emitter needs to encode its chunks. It is kept apart from the
// handler function on purpose: a handler may keep its emitter in state its
// function owns (a captured list of subscribers, say), and an emitter that
// owned the function would then keep itself alive for good.
struct ChunkEncoding {
  std::uint64_t chunk_schema_id = 0;
  zs::TypeDesc return_desc;      // the value result's; empty without one
  zs::TypeDesc chunk_type_desc;  // the declared chunk type's; empty without one
  // The declared chunk type when its chunks may be handed over as values;
  // null otherwise.
  const zs::NativeType* handed_chunk = nullptr;
};

// An answer value handed over in-process; encoded only if its frame needs
// its bytes after all. `keep` holds what `desc` lies in.
class HeldReply final : public message::HeldValue {
 public:
  HeldReply(zs::Any value, actor::CodecPtr codec, Encoding reply_encoding, const zs::TypeDesc& desc,
            std::shared_ptr<const void> keep, std::string_view error_prefix)
      : HeldValue(std::move(value)),
        codec_(std::move(codec)),
        reply_encoding_(reply_encoding),
        desc_(desc),
        keep_(std::move(keep)),
        error_prefix_(error_prefix) {}

  zb::Status EncodeInto(Frame& frame) const override {
    auto encoded = EncodeReflectValue(Value(), codec_.get(), reply_encoding_, desc_);
    if (!encoded) return zb::Fail(zb::Error(fmt::format("{}{}", error_prefix_, encoded.error().Text())));
    frame.Body = std::move(encoded->body);
    frame.PayloadMode = encoded->mode;
    frame.Encoding = encoded->encoding;
    return {};
  }

 private:
  const actor::CodecPtr codec_;
  const Encoding reply_encoding_;
  const zs::TypeDesc& desc_;
  const std::shared_ptr<const void> keep_;
  const std::string_view error_prefix_;
};

// A reply frame holding `value` instead of its encoding. Its mode and
// encoding are what the codec gives a record, which is all that is handed
// over.
Frame HeldAnswer(id::CorID cor, std::uint64_t schema_id, std::shared_ptr<message::HeldValue> held,
                 const codec::Codec& codec, Encoding reply_encoding) {
  Frame f;
  f.Kind = FrameKind::kReply;
  f.CorID = cor;
  f.SchemaID = schema_id;
  f.PayloadMode = PayloadMode::kRaw;
  f.Encoding = reply_encoding != Encoding::kNone ? reply_encoding : codec.Encoding();
  f.Held = std::move(held);
  return f;
}

// What the run operation keeps from registration, shared by every call.
struct RunState {
  actor::Handler fn;
  std::string call_id;
  std::uint64_t return_schema_id = 0;
  std::uint64_t chunk_schema_id = 0;
  zs::TypeDesc return_desc;      // the value result's; empty without one
  zs::TypeDesc chunk_type_desc;  // the declared chunk type's; empty without one
  bool has_value_result = false;
  bool streaming = false;
  // The last parameter filled from the call's payload (none: the parameter
  // count); it may take the payload instead of copying it, as no later
  // parameter reads it.
  std::size_t last_payload_param = 0;
  // The type of the handler's only parameter when it has exactly one and it
  // is not the emitter; null otherwise.
  const zs::NativeType* sole_param = nullptr;
  // Handed to the emitters of a streaming handler.
  std::shared_ptr<const ChunkEncoding> chunk_encoding;
  // The value result's type when the caller reads exactly that type and its
  // values may be handed over in-process; null otherwise.
  const zs::NativeType* handed_result = nullptr;
};
using StatePtr = std::shared_ptr<const RunState>;

Frame Answer(FrameKind kind, id::CorID cor, std::string body = {}) {
  Frame f;
  f.Kind = kind;
  f.CorID = cor;
  f.Body = std::move(body);
  return f;
}

void Deliver(const ReplyFunc& reply, Frame&& frame) {
  if (reply) reply(std::move(frame));
}

// An error frame followed by the end frame.
void DeliverFailure(const InvokeEnv& env, id::CorID cor, std::string_view prefix, std::string_view text) {
  env.Reply(Answer(FrameKind::kError, cor, fmt::format("{}{}", prefix, text)));
  env.Reply(Answer(FrameKind::kEnd, cor));
}

zb::Error PrefixedWrap(std::string_view prefix, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format("{}{}", prefix, cause.Text()), cause);
}

// The emitter of one streaming call. Sequence numbers count the chunks that
// encoded, in the order their Send calls took a number; concurrent senders
// are safe, though their frames may then reach the sink out of order.
class EmitterImpl final : public actor::Emitter, public Cancellable {
 public:
  // `takes_values`: the sink takes chunks as values (see CallHooks).
  EmitterImpl(std::shared_ptr<const ChunkEncoding> encoding, ReplyFunc reply, id::CorID cor, actor::CodecPtr codec,
              Encoding reply_encoding, bool takes_values)
      : encoding_(std::move(encoding)),
        reply_(std::move(reply)),
        cor_(cor),
        codec_(std::move(codec)),
        reply_encoding_(reply_encoding),
        takes_values_(takes_values) {}

  concurrency::Signal Done() override { return done_; }

  // A producer learns that nobody reads any more from Send failing, so a
  // handler that only watches its sends still stops after a cancellation.
  zb::Status Send(const zs::Any& value) override {
    if (done_.IsSet()) return zb::Fail(kErrStreamClosed);
    if (takes_values_ && codec_ && value.Type() != nullptr && value.Type() == encoding_->handed_chunk) {
      // The chunk is the producer's still: the reader gets its own copy.
      auto held = std::make_shared<HeldReply>(value, codec_, reply_encoding_, encoding_->chunk_type_desc, encoding_,
                                              kEmitterEncodePrefix);
      Frame f = HeldAnswer(cor_, encoding_->chunk_schema_id, std::move(held), *codec_, reply_encoding_);
      f.Seq = seq_.fetch_add(1, std::memory_order_relaxed);
      Deliver(reply_, std::move(f));
      return {};
    }
    const zs::TypeDesc* desc = &encoding_->chunk_type_desc;
    if (desc->kind.empty()) desc = &encoding_->return_desc;
    zs::TypeDesc own;
    if (desc->kind.empty() || desc->name == zs::kScalarAny) {
      auto described = zs::DescribeReflectType(value.Type());
      if (!described) return zb::Fail(PrefixedWrap(kEmitterEncodePrefix, described.error()));
      own = std::move(*described);
      desc = &own;
    }
    auto encoded = EncodeReflectValue(value, codec_.get(), reply_encoding_, *desc);
    if (!encoded) return zb::Fail(PrefixedWrap(kEmitterEncodePrefix, encoded.error()));

    Frame f = Answer(FrameKind::kReply, cor_, std::move(encoded->body));
    f.Seq = seq_.fetch_add(1, std::memory_order_relaxed);
    f.SchemaID = encoding_->chunk_schema_id;
    f.PayloadMode = encoded->mode;
    f.Encoding = encoded->encoding;
    Deliver(reply_, std::move(f));
    return {};
  }

  // Closes the done signal; later calls do nothing.
  void CloseDone() { done_.Notify(); }
  // The caller's cancel: the stream is over for it.
  void Cancel() override { done_.Notify(); }

  // Where a detached stream meets its end: the handler's return and the
  // end function may come in either order, and the stream is finished once
  // both have.
  struct Detached {
    std::mutex mu;
    bool handler_returned = false;           // guarded by mu
    std::optional<zb::Status> outcome;       // guarded by mu; set by the first end
    std::function<void(zb::Status)> finish;  // guarded by mu; set when the handler returned
  };

  EndFunc Detach() override {
    std::lock_guard lk(detach_mu_);
    if (!detached_) detached_ = std::make_shared<Detached>();
    return [d = detached_](zb::Status outcome) {
      std::function<void(zb::Status)> finish;
      {
        std::lock_guard lk(d->mu);
        if (d->outcome) return;
        d->outcome = outcome;
        if (!d->handler_returned) return;
        finish = std::move(d->finish);
      }
      if (finish) finish(std::move(outcome));
    };
  }
  std::shared_ptr<Detached> DetachedState() {
    std::lock_guard lk(detach_mu_);
    return detached_;
  }

 private:
  const std::shared_ptr<const ChunkEncoding> encoding_;
  const ReplyFunc reply_;
  const id::CorID cor_;
  const actor::CodecPtr codec_;
  const Encoding reply_encoding_;
  const bool takes_values_;
  std::atomic<std::uint32_t> seq_{0};
  const concurrency::Signal done_;
  std::mutex detach_mu_;
  std::shared_ptr<Detached> detached_;  // guarded by detach_mu_
};

// Handlers rarely take more arguments than this, so theirs live inline and
// a call allocates nothing for them.
constexpr std::size_t kInlineArgs = 4;

struct Args {
  // One per parameter; the emitter's entry stays nil.
  boost::container::small_vector<zs::Any, kInlineArgs> values;
  std::shared_ptr<EmitterImpl> emitter;

  std::span<zs::Any> Values() { return {values.data(), values.size()}; }
};

// What a unary call passes as the emitter.
const actor::EmitterPtr kNoEmitter;

// Fills `arg` (nil) as a value of `type` from the call's payload. With
// `take`, a payload of exactly that type is moved into the argument rather
// than copied: the call owns it and nothing reads it afterwards.
zb::Status FillArg(const zs::NativeType* type, zs::Any& arg, InvokeEnv& env, bool take) {
  const Frame& frame = env.Frame;
  if (frame.PayloadMode != PayloadMode::kRaw && env.Payload.Type() == type) {
    if (take) {
      arg = std::move(env.Payload);
    } else {
      arg = env.Payload;
    }
    return {};
  }
  void* value = arg.Emplace(type);

  if (frame.PayloadMode == PayloadMode::kRaw) {
    if (env.Codec == nullptr || frame.Body.empty()) return {};
    // A JSON argument is read by the classic rules, as every handler payload
    // is: members match fields ignoring case ({"username": ...} fills
    // Username).
    const bool classic_json = frame.Encoding == Encoding::kJSON && type->kind == zs::Kind::kRecord;
    zb::Status st =
        classic_json
            ? zarvo::transport::UnmarshalJSON(frame.Body, type, value, {.mode = zarvo::transport::JSONMode::kClassic})
            : env.Codec->DecodeByIDInto(frame.SchemaID, frame.Encoding, frame.Body, codec::TargetRef{type, value});
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "binary decode {}: {}", type->name, st.error().Text()));
    return {};
  }

  if (!env.Payload.IsNil()) {
    if (type->kind == zs::Kind::kAny) {
      *static_cast<zs::Any*>(value) = env.Payload;
    } else if (type->kind == zs::Kind::kRecord) {
      // JSON text for a record, as bytes or as raw JSON, is read as a
      // gateway body is.
      std::string_view json;
      if (const zs::Bytes* b = env.Payload.Get<zs::Bytes>()) json = b->view();
      if (const zs::RawJSON* r = env.Payload.Get<zs::RawJSON>()) json = r->text();
      if (!json.empty()) {
        auto st = zarvo::transport::UnmarshalJSON(json, type, value, {.mode = zarvo::transport::JSONMode::kClassic});
        if (!st) return zb::Fail(zb::Wrapf(st.error(), "json decode {}: {}", type->name, st.error().Text()));
      }
    }
    return {};
  }

  // A text or byte-string parameter takes the body as it is. A named text
  // type has the storage of std::string.
  if (type->kind == zs::Kind::kString) {
    *static_cast<std::string*>(value) = frame.Body;
  } else if (type->kind == zs::Kind::kBytes) {
    *static_cast<zs::Bytes*>(value) = zs::Bytes(frame.Body);
  }
  return {};
}

// Fills `args` (empty) for the call in `env`; a streaming handler's emitter
// is made here.
zb::Status BuildArgs(const StatePtr& state, InvokeEnv& env, Encoding reply_encoding, Args& args) {
  const std::span<const actor::HandlerParam> params = state->fn.Params();
  args.values.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].IsEmitter()) {
      if (args.emitter == nullptr) {
        args.emitter = std::make_shared<EmitterImpl>(state->chunk_encoding, env.BindReply(), env.Frame.CorID, env.Codec,
                                                     reply_encoding, env.Hooks && env.Hooks->TakesValues());
      }
      continue;
    }
    if (auto st = FillArg(params[i].type, args.values[i], env, i == state->last_payload_param); !st) {
      return zb::Fail(std::move(st).error());
    }
  }
  return {};
}

// `state` is held by `keep`, so that a value handed over can still be
// encoded against its description after the run has gone.
void EmitValueReply(const RunState& state, const InvokeEnv& env, zs::Any value, Encoding reply_encoding,
                    const std::shared_ptr<const void>& keep) {
  const id::CorID cor = env.Frame.CorID;
  if (state.handed_result != nullptr && value.Type() == state.handed_result && env.Codec && keep && env.Hooks &&
      env.Hooks->TakesValues()) {
    auto held = std::make_shared<HeldReply>(std::move(value), env.Codec, reply_encoding, state.return_desc, keep,
                                            kEncodeErrorPrefix);
    env.ReplyEnding(HeldAnswer(cor, state.return_schema_id, std::move(held), *env.Codec, reply_encoding));
    return;
  }
  auto encoded = EncodeReflectValue(value, env.Codec.get(), reply_encoding, state.return_desc);
  if (!encoded) {
    DeliverFailure(env, cor, kEncodeErrorPrefix, encoded.error().Text());
    return;
  }
  Frame f = Answer(FrameKind::kReply, cor, std::move(encoded->body));
  f.SchemaID = state.return_schema_id;
  f.PayloadMode = encoded->mode;
  f.Encoding = encoded->encoding;
  env.ReplyEnding(std::move(f));
}

void EmitResults(const StatePtr& state, const InvokeEnv& env, const zb::Status& status, zs::Any value,
                 Encoding reply_encoding) {
  const id::CorID cor = env.Frame.CorID;
  if (!status) {
    DeliverFailure(env, cor, kHandlerErrorPrefix, status.error().Text());
  } else if (env.AwaitsNoAnswer) {
    return;  // nobody reads a success
  } else if (state->has_value_result) {
    EmitValueReply(*state, env, std::move(value), reply_encoding, state);
  } else {
    env.Reply(Answer(FrameKind::kEnd, cor));
  }
}

// Calls OffCancel on every way out of a call, a thrown fault included.
class OffCancelGuard {
 public:
  explicit OffCancelGuard(const InvokeEnv& env) : env_(env) {}
  ~OffCancelGuard() {
    if (armed_ && env_.Hooks) env_.Hooks->OffCancel(env_);
  }
  // The call goes on: whoever ends it lets go of its registration.
  void Disarm() { armed_ = false; }
  OffCancelGuard(const OffCancelGuard&) = delete;
  OffCancelGuard& operator=(const OffCancelGuard&) = delete;

 private:
  const InvokeEnv& env_;
  bool armed_ = true;
};

// A unary call answered after its handler returned. The answer, a cancel
// and the handler's return may come in any order from any thread: the
// first outcome counts, and the call is answered once the handler has
// returned (Release). Held by the answer functions; the cancel side holds
// it weakly, so the last function dropped uncalled answers the call.
class LaterAnswer final : public Cancellable {
 public:
  using Finish = std::function<void(zb::Result<zs::Any>)>;

  ~LaterAnswer() {
    if (finish_) finish_(zb::Fail(actor::kErrAnswerDropped));
  }

  void Cancel() override { Settle(zb::Fail(concurrency::kCanceled)); }

  void Settle(zb::Result<zs::Any> outcome) {
    Finish finish;
    {
      std::lock_guard lk(mu_);
      if (settled_) return;
      settled_ = true;
      if (!finish_) {
        pending_ = std::move(outcome);
        return;
      }
      finish = std::move(finish_);
      finish_ = nullptr;
    }
    finish(std::move(outcome));
  }

  // The handler returned without failure: `finish` answers the call.
  void Release(Finish finish) {
    std::optional<zb::Result<zs::Any>> outcome;
    {
      std::lock_guard lk(mu_);
      if (!settled_) {
        finish_ = std::move(finish);
        return;
      }
      outcome = std::move(pending_);
      pending_.reset();
    }
    if (outcome) finish(std::move(*outcome));
  }

  // The handler failed or threw: its run answers, later answers do nothing.
  void Abandon() {
    std::lock_guard lk(mu_);
    settled_ = true;
    pending_.reset();
  }

 private:
  std::mutex mu_;
  bool settled_ = false;                        // guarded by mu_
  std::optional<zb::Result<zs::Any>> pending_;  // guarded by mu_; settled before Release
  Finish finish_;                               // guarded by mu_; set by Release until settled
};

// Put in place around a unary handler, so that AnswerLater finds its call.
class UnarySlot final : public actor::detail::AnswerSlot {
 public:
  UnarySlot() : outer_(actor::detail::SwapAnswerSlot(this)) {}
  ~UnarySlot() {
    Restore();
    if (later_) later_->Abandon();  // not taken by TakeLater: the run answers
  }
  UnarySlot(const UnarySlot&) = delete;
  UnarySlot& operator=(const UnarySlot&) = delete;

  actor::AnswerFunc Take() override {
    if (!later_) later_ = std::make_shared<LaterAnswer>();
    return [later = later_](zb::Result<zs::Any> outcome) { later->Settle(std::move(outcome)); };
  }
  void Restore() {
    if (restored_) return;
    (void)actor::detail::SwapAnswerSlot(outer_);
    restored_ = true;
  }
  std::shared_ptr<LaterAnswer> TakeLater() { return std::move(later_); }

 private:
  actor::detail::AnswerSlot* const outer_;
  bool restored_ = false;
  std::shared_ptr<LaterAnswer> later_;
};

// The frames of a later answer; its value must be of the declared type.
void EmitLater(const StatePtr& state, const InvokeEnv& env, zb::Result<zs::Any>& outcome, Encoding reply_encoding) {
  if (!outcome) {
    EmitResults(state, env, zb::Fail(outcome.error()), zs::Any(), reply_encoding);
    return;
  }
  if (state->has_value_result && outcome->Type() != state->fn.Results().front()) {
    DeliverFailure(env, env.Frame.CorID, kEncodeErrorPrefix,
                   fmt::format("answer of type {} for a result of type {}", outcome->TypeName(),
                               state->fn.Results().front()->written_name));
    return;
  }
  EmitResults(state, env, {}, std::move(*outcome), reply_encoding);
}

// Keeps the call open past its run: cancellable, counted as a stream, and
// answered by `later`.
void AnswerAfterReturn(const StatePtr& state, InvokeEnv& env, std::shared_ptr<LaterAnswer> later,
                       Encoding reply_encoding) {
  CallHooksPtr hooks = env.Hooks;
  if (hooks) {
    hooks->StreamBegan();
    hooks->GoesOn(env);
    // Held weakly, as the call's context is: a cancel that came already
    // settles it here, and the call is answered by the Release below.
    hooks->OnCancel(env, std::weak_ptr<LaterAnswer>(later));
  }
  later->Release([state, call = std::move(env), hooks, reply_encoding](zb::Result<zs::Any> outcome) mutable {
    {
      // The call (its actor and context) is let go of before the end is
      // reported: the cell may be gone right after.
      const InvokeEnv ended = std::move(call);
      EmitLater(state, ended, outcome, reply_encoding);
      if (hooks) hooks->OffCancel(ended);
    }
    if (hooks) hooks->StreamEnded();
  });
}

// Runs a unary handler on the calling task and answers, or leaves the call
// open when the handler took AnswerLater (then true).
bool RunUnary(const StatePtr& state, InvokeEnv& env, std::span<zs::Any> args, Encoding reply_encoding) {
  OffCancelGuard guard(env);
  zs::Any value;
  UnarySlot slot;
  const zb::Status status = state->fn.CallInto(env.Context, args, kNoEmitter, value);
  slot.Restore();
  if (status) {
    if (std::shared_ptr<LaterAnswer> later = slot.TakeLater()) {
      guard.Disarm();
      AnswerAfterReturn(state, env, std::move(later), reply_encoding);
      return true;
    }
  }
  EmitResults(state, env, status, std::move(value), reply_encoding);
  return false;
}

void RunStreaming(const StatePtr& state, InvokeEnv env, Args args, Encoding reply_encoding) {
  const id::CorID cor = env.Frame.CorID;
  std::shared_ptr<EmitterImpl> emitter = std::move(args.emitter);
  CallHooksPtr hooks = env.Hooks;
  if (hooks) hooks->StreamBegan();
  // Held weakly: the cancel side must not keep the emitter (and through it
  // the codec and the sink) alive.
  if (hooks) hooks->OnCancel(env, std::weak_ptr<EmitterImpl>(emitter));
  // The handler runs as a task of its own, in the wait-for relation too:
  // the calls it makes wait in its name, and an actor it stops does not
  // wait for it.
  concurrency::Go([state, env = std::move(env), args = std::move(args), emitter = std::move(emitter),
                   hooks = std::move(hooks), reply_encoding, cor, node = StreamTaskNode()]() mutable {
    const concurrency::ScopedWaitNode as_node(node.get());
    {
      // Everything of the call (its actor, context, arguments and handler)
      // is let go before the task reports its end: the cell may be gone
      // right after, and with it whatever those hold on to.
      InvokeEnv call = std::move(env);
      Args own_args = std::move(args);
      std::shared_ptr<EmitterImpl> out_emitter = std::move(emitter);
      StatePtr run = std::move(state);
      const std::string call_id = run->call_id;  // for a fault report after `run` has moved on
      zb::Status status;
      try {
        actor::EmitterPtr out = out_emitter;
        zs::Any value;
        status = run->fn.CallInto(call.Context, own_args.Values(), out, value);
        std::shared_ptr<EmitterImpl::Detached> detached = out_emitter->DetachedState();
        if (detached) {
          // The stream goes on without this task: whoever ends it answers
          // the end and reports it, by the same steps as below.
          own_args = Args();
          auto finish = [run = std::move(run), call = std::move(call), out_emitter = std::move(out_emitter),
                         hooks = std::move(hooks), reply_encoding](zb::Status outcome) mutable {
            {
              const InvokeEnv ended = std::move(call);
              const std::shared_ptr<EmitterImpl> own = std::move(out_emitter);
              const StatePtr done = std::move(run);
              EmitResults(done, ended, outcome, zs::Any(), reply_encoding);
              if (hooks) hooks->OffCancel(ended);
              own->CloseDone();
            }
            if (hooks) hooks->StreamEnded();
          };
          std::optional<zb::Status> outcome;
          {
            std::lock_guard lk(detached->mu);
            detached->handler_returned = true;
            if (!status && !detached->outcome) detached->outcome = status;
            if (detached->outcome) {
              outcome = *detached->outcome;
            } else {
              detached->finish = std::move(finish);
            }
          }
          if (outcome) finish(std::move(*outcome));
          return;
        }
        EmitResults(run, call, status, std::move(value), reply_encoding);
      } catch (...) {
        const std::string what = concurrency::DescribePanic(std::current_exception());
        concurrency::DefaultRunner().ReportPanic(fmt::format("streaming handler {}: {}", call_id, what));
        DeliverFailure(call, cor, kPanicPrefix, what);
      }
      if (hooks) hooks->OffCancel(call);
      if (out_emitter) out_emitter->CloseDone();
    }
    if (hooks) hooks->StreamEnded();
  });
}

}  // namespace

void CallHooks::ReplyEnding(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id, Frame&& frame) {
  Reply(caller, cor, call_id, std::move(frame));
  Reply(caller, cor, call_id, Answer(FrameKind::kEnd, cor));
}

ReplyFunc InvokeEnv::BindReply() const {
  if (!Hooks) return {};
  return [hooks = Hooks, caller = Caller, cor = Frame.CorID, call_id = Frame.CallID](message::Frame&& frame) {
    hooks->Reply(caller, cor, call_id, std::move(frame));
  };
}

Encoding ResolveReplyEncoding(const Frame& frame) {
  if (frame.Encoding != Encoding::kNone) return frame.Encoding;
  if (frame.Header(message::kHeaderReplyEncoding) == kReplyEncodingBinary) return Encoding::kBinary;
  return Encoding::kNone;
}

zb::Result<EncodedValue> EncodeReflectValue(const zs::Any& value, const codec::Codec* codec, Encoding reply_encoding,
                                            const zs::TypeDesc& desc) {
  if (const zs::Bytes* bytes = value.Get<zs::Bytes>()) {
    return EncodedValue{bytes->str(), PayloadMode::kValue, Encoding::kNone};
  }
  if (codec == nullptr) {
    return zb::Fail(
        zb::Errorf("no codec configured for {} (App lacks WithCodec and no default codec is wired)", value.TypeName()));
  }
  zs::TypeDesc text_desc;
  const zs::TypeDesc* use = &desc;
  if (desc.kind.empty() && value.Type() != nullptr && value.Type()->kind == zs::Kind::kString) {
    text_desc.kind = zs::kKindScalar;
    text_desc.name = zs::kScalarString;
    use = &text_desc;
  }
  const codec::ValueRef ref{value.Type(), value.Data()};
  const Encoding own = codec->Encoding();

  // Asked for another encoding: try it first, so that the value is encoded
  // once when the codec can do it; only a failed binary answer is an error,
  // any other falls back to the codec's own encoding.
  if (reply_encoding != Encoding::kNone && reply_encoding != own) {
    if (const auto* aware = dynamic_cast<const codec::EncodingAwareCodec*>(codec)) {
      auto body = aware->EncodeAs(*use, ref, reply_encoding);
      if (body) return EncodedValue{std::move(*body), PayloadMode::kRaw, reply_encoding};
      if (reply_encoding == Encoding::kBinary) {
        return zb::Fail(zb::Wrapf(body.error(), "binary encode {}: {}", value.TypeName(), body.error().Text()));
      }
    }
  }
  auto body = codec->Encode(*use, ref);
  if (!body) return zb::Fail(body.error());
  return EncodedValue{std::move(*body), PayloadMode::kRaw, own};
}

namespace {

// The record type a caller decodes this handler's value result into, when
// its values may be handed over as they are: the value result itself, for
// a handler without a declared chunk type (whose type its callers would
// decode into instead).
const zs::NativeType* HandedResult(const actor::Handler& fn, const zs::NativeType* chunk_type) {
  if (chunk_type != nullptr) return nullptr;
  for (const zs::NativeType* r : fn.Results()) {
    if (r == nullptr || r->kind == zs::Kind::kError) continue;
    return TravelsAsValue(r) ? r : nullptr;
  }
  return nullptr;
}

}  // namespace

RunFunc BuildRunClosure(actor::Handler fn, std::uint64_t return_schema_id, std::uint64_t chunk_schema_id,
                        const zs::CallableDesc& desc, zs::TypeDesc chunk_type_desc, const zs::NativeType* chunk_type) {
  auto state = std::make_shared<RunState>();
  state->call_id = desc.name;
  state->return_schema_id = return_schema_id;
  state->chunk_schema_id = chunk_schema_id;
  if (!desc.returns.empty()) state->return_desc = desc.returns.front();
  state->chunk_type_desc = std::move(chunk_type_desc);
  for (const zs::NativeType* r : fn.Results()) {
    if (r->kind != zs::Kind::kError) state->has_value_result = true;
  }
  state->streaming = fn.Streaming();
  state->handed_result = HandedResult(fn, chunk_type);
  const zs::NativeType* handed_chunk =
      chunk_type != nullptr && !state->chunk_type_desc.kind.empty() && TravelsAsValue(chunk_type) ? chunk_type
                                                                                                  : nullptr;
  state->chunk_encoding = std::make_shared<const ChunkEncoding>(
      ChunkEncoding{chunk_schema_id, state->return_desc, state->chunk_type_desc, handed_chunk});
  const auto params = fn.Params();
  state->last_payload_param = params.size();
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].IsEmitter()) state->last_payload_param = i;
  }
  if (params.size() == 1 && !params[0].IsEmitter()) state->sole_param = params[0].type;
  state->fn = std::move(fn);

  return [state = StatePtr(std::move(state))](InvokeEnv&& env) -> bool {
    // Only an encoded answer needs the encoding, so a call that answers with
    // frames alone does not look it up.
    const Encoding reply_encoding =
        state->has_value_result || state->streaming ? ResolveReplyEncoding(env.Frame) : Encoding::kNone;
    // The commonest call: one parameter, handed an in-process value of its
    // type. The payload is that argument as it lies; nothing reads it after
    // the handler takes it.
    if (state->sole_param != nullptr && env.Frame.PayloadMode != PayloadMode::kRaw &&
        env.Payload.Type() == state->sole_param) {
      return RunUnary(state, env, {&env.Payload, 1}, reply_encoding);
    }
    Args args;
    if (auto st = BuildArgs(state, env, reply_encoding, args); !st) {
      // The caller takes an error frame as the end of the call.
      OffCancelGuard guard(env);
      env.Reply(Answer(FrameKind::kError, env.Frame.CorID, fmt::format("{}{}", kDecodeErrorPrefix, st.error().Text())));
      return false;
    }
    if (args.emitter != nullptr) {
      RunStreaming(state, std::move(env), std::move(args), reply_encoding);
      return true;
    }
    return RunUnary(state, env, args.Values(), reply_encoding);
  };
}

}  // namespace wendrel::internal::handler
