// Running a native handler for one call: the invocation environment the cell
// fills (InvokeEnv) and the run operation built once per registration.
//
// The run operation turns the call frame into the handler's arguments, calls
// the handler and turns its results, or the chunks it streams, into reply,
// error and end frames that it hands to the environment's reply sink.
// Nothing is returned: every outcome of a call, failures included, leaves as
// frames.
//
//   request not decodable      error "wendrel.handler.decode: ..." (no end frame; the
//                              handler is not called)
//   handler returns an error   error "wendrel.handler.error: ...", end
//   result not encodable       error "wendrel.handler.codec_encode: ...", end
//   value result               reply (seq 0, the return schema id), end
//   streaming handler          reply per chunk (seq 0, 1, ...), then as above
//   streaming handler throws   error "actor panic: <what>", end
//   unary handler took         as above, when the answer function is first
//   AnswerLater and returned   called; the run returns true at once
//   without failure
//
// A unary handler runs on the task that called Run; whatever it throws leaves
// Run for the cell's panic guard. A streaming handler (one taking an emitter)
// runs on a task of its own and Run returns at once, so it never holds the
// lane it was dispatched on. A unary handler that takes AnswerLater
// (actor/answer_later.h) returns without answering; its call is then kept
// open, cancellable and counted like a stream until the answer comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/id/identity.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::handler {

// Body prefixes of the answers the run operation produces.
inline constexpr std::string_view kDecodeErrorPrefix = "wendrel.handler.decode: ";
inline constexpr std::string_view kHandlerErrorPrefix = "wendrel.handler.error: ";
inline constexpr std::string_view kEncodeErrorPrefix = "wendrel.handler.codec_encode: ";
inline constexpr std::string_view kPanicPrefix = "actor panic: ";

// What an emitter's Send returns once the stream is over: the call was
// cancelled or the handler has finished, so nobody reads further chunks.
extern const zarvo::base::Error& kErrStreamClosed;  // "wendrel.emitter.closed: stream is closed"

// Takes one answer frame of a call. A streaming call's emitter keeps one; it
// is called from the call's own task, possibly at the same time as the
// environment's hooks, and never with a lock of this module held.
using ReplyFunc = std::function<void(message::Frame&& frame)>;

// What a caller's cancel stops: a call's context or a stream. The cancel
// side holds it only weakly, so a registration never keeps a finished call
// alive.
class Cancellable {
 public:
  // May run on any task at any time, more than once.
  virtual void Cancel() = 0;
  // The caller's cancel of call `cor`. A target that serves one call ignores
  // a cancel meant for another.
  virtual void CancelCall(id::CorID cor) {
    (void)cor;
    Cancel();
  }

 protected:
  ~Cancellable() = default;
};
using CancellableRef = std::weak_ptr<Cancellable>;

struct InvokeEnv;

// Where a call's answers go and how a caller's cancel reaches it. The cell
// keeps one for all its calls, so that a call allocates nothing for them;
// the call is told by the environment passed in. Every method is safe from
// any thread and is never called with a lock of this module held.
class CallHooks {
 public:
  virtual ~CallHooks() = default;
  // Delivers one answer frame of the call `cor` (call id `call_id`) opened
  // by `caller`. The cell delivers into the caller's pending-call table,
  // which never blocks.
  virtual void Reply(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id, message::Frame&& frame) = 0;
  // Delivers the call's last reply `frame` and then its end frame. By
  // default as two Reply calls; a cell hands both over in one delivery.
  virtual void ReplyEnding(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
                           message::Frame&& frame);
  // Adds `target` to the one cancel registration of the call in `env`: the
  // caller's cancel reaches every target added (the call's context and a
  // streaming call's emitter alike) until OffCancel.
  virtual void OnCancel(const InvokeEnv& env, CancellableRef target) = 0;
  virtual void OffCancel(const InvokeEnv& env) = 0;
  // A streaming call's own task: begun before the run operation returns,
  // ended once the task has sent its last answer and let go of the call's
  // environment. The cell counts these tasks so that its end waits for them.
  virtual void StreamBegan() {}
  virtual void StreamEnded() {}
  // The call goes on past the entry that ran it (a unary call answered
  // later): its cancel registration moves where it outlives that entry.
  // Called on the thread that ran the handler, before the run returns and
  // before the call's further cancel targets are added.
  virtual void GoesOn(const InvokeEnv& env) { (void)env; }
  // True when every answer Reply delivers stays in this process or is given
  // its bytes before it leaves (message::MaterializeBody), so that an
  // answer may hold its value instead of its encoding. By default false.
  virtual bool TakesValues() const { return false; }
};
using CallHooksPtr = std::shared_ptr<CallHooks>;

// What the cell hands to the run operation for one call.
struct InvokeEnv {
  // The call: correlation id, schema id, payload mode, encoding, body,
  // headers.
  message::Frame Frame{};
  actor::RefPtr Caller{};  // where answers go
  // A value handed over in-process without encoding; nil when absent.
  zarvo::schema::Any Payload{};
  id::Identity Identity{};  // not read by the run operation
  // The handler's first argument: a Context for stateful handlers.
  actor::PureContextPtr Context{};
  actor::ActorPtr Actor{};  // not read by the run operation
  // Answers and cancels; null drops answers and registers no cancel.
  CallHooksPtr Hooks{};
  // Decodes raw payloads and encodes replies; may be null (then only byte
  // strings can be answered).
  actor::CodecPtr Codec{};
  // The invoker's ids; the run operation uses the values it captured at
  // registration.
  std::uint64_t ReturnSchemaID = 0;
  std::uint64_t ChunkSchemaID = 0;
  // The caller waits for no answer (actor::Envelope::AwaitsNoAnswer): a
  // call that succeeds is not answered at all (no value, no end frame). A
  // failure is answered only while `Caller` is set: a cell's call context
  // takes the caller's reference out of such a call.
  bool AwaitsNoAnswer = false;

  // Hands one answer frame of this call to the hooks.
  void Reply(message::Frame&& frame) const {
    if (Hooks) Hooks->Reply(Caller, Frame.CorID, Frame.CallID, std::move(frame));
  }
  // Hands the call's last reply and then its end frame to the hooks.
  void ReplyEnding(message::Frame&& frame) const {
    if (Hooks) Hooks->ReplyEnding(Caller, Frame.CorID, Frame.CallID, std::move(frame));
  }
  // A function that answers this call, for answers sent after the
  // environment is gone (a stream's chunks). It allocates; calls that
  // answer while they run use Reply.
  ReplyFunc BindReply() const;
};

// Runs one call; the environment is the call's own, and the run may take
// from it (a streaming run moves it to its task). True when the call is
// answered after the run returns: a stream, or a unary call answered later
// (counted as a stream between StreamBegan and StreamEnded).
using RunFunc = std::function<bool(InvokeEnv&& env)>;

// The run operation of a handler: `desc` is its callable descriptor, the
// schema ids are put on reply and chunk frames, `chunk_type_desc` describes
// the declared chunk type `chunk_type` (empty and null when none was
// declared).
//
// Where the hooks take values (CallHooks::TakesValues), a value result or
// chunk of the record type its caller decodes into, and that survives the
// codec unchanged (TravelsAsValue), is not encoded: its reply frame holds
// the value (message/held_value.h) and is encoded only if its bytes are
// needed after all.
RunFunc BuildRunClosure(actor::Handler fn, std::uint64_t return_schema_id, std::uint64_t chunk_schema_id,
                        const zarvo::schema::CallableDesc& desc, zarvo::schema::TypeDesc chunk_type_desc,
                        const zarvo::schema::NativeType* chunk_type = nullptr);

// The encoding a call's answers are wanted in: the call frame's own when it
// has one, binary when the header "wendrel.reply_encoding" is exactly
// "binary", otherwise none (the codec's own).
message::Encoding ResolveReplyEncoding(const message::Frame& frame);

// One encoded value as a frame carries it.
struct EncodedValue {
  std::string body;
  message::PayloadMode mode = message::PayloadMode::kValue;
  message::Encoding encoding = message::Encoding::kNone;
};

// Encodes a reply value against `desc`. Byte strings travel as they are
// (payload mode value, encoding none, no codec needed); everything else is
// encoded by `codec`, in `reply_encoding` when that is not none and the codec
// can encode in it.
zarvo::base::Result<EncodedValue> EncodeReflectValue(const zarvo::schema::Any& value, const codec::Codec* codec,
                                                     message::Encoding reply_encoding,
                                                     const zarvo::schema::TypeDesc& desc);

}  // namespace wendrel::internal::handler
