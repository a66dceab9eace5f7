// Reply streams: the answer frames of one call, read as decoded values.
//
// A Stream yields one value per reply frame of its call and then reports the
// end of the answer with the shared end-of-stream error (kEOF, compared by
// identity), or the call's failure with an error whose text is the error
// frame's body; later reads repeat that outcome. The stream over the
// pending-call table (NewStreamWithTypedDecode) decodes encoded bodies with
// the runtime codec; Once reads a stream that must carry exactly one value.
//
// Streams are shared (StreamPtr) and every operation is safe from any thread;
// a reader blocked in Recv is woken by Close or Cancel from another thread.
// A stream keeps working, answering from what it holds, after the table that
// fed it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/function.h"
#include "zarvo/base/error.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/invoke/reply_queue.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::codec {
class Codec;  // wendrel/codec/codec.h
}  // namespace wendrel::codec

namespace wendrel::invoke {

class PendingTable;

using zarvo::schema::Any;

// The end of an answer: one value shared by every reply stream, plan node and
// feeding queue of the runtime.
using zarvo::base::kEOF;  // the runtime-wide end-of-stream value ("EOF")

// The call was cancelled by its caller.
extern const zarvo::base::Error& kErrCallCancelled;  // "invoke: call cancelled"
// A unary answer carried more than one value (see Once).
extern const zarvo::base::Error& kErrUnaryViolation;  // code "wendrel.invoke.unary_violation"
// An operation that needs a stream on a call handle without one.
extern const zarvo::base::Error& kErrNoStream;  // "invoke: no stream"
// An encoded reply on a stream that has no codec to decode it.
extern const zarvo::base::Error& kErrRawReplyNeedsCodec;  // "invoke: raw reply requires codec"

class Stream {
 public:
  virtual ~Stream();
  // Stops reading: frames already queued stay readable, then the stream
  // ends. Never fails.
  virtual zarvo::base::Status Close() = 0;
  // The next value (nil for a reply that carries none), or the end of the
  // answer (kEOF), or the call's failure.
  virtual zarvo::base::Result<Any> Recv() = 0;
  // As Recv, but the next reply's body bytes, undecoded.
  virtual zarvo::base::Result<std::string> RecvRaw() = 0;
  // Runs `job` once the next read returns without waiting: at once when that
  // is so already, otherwise from the thread or job that made it so. The
  // default runs it at once.
  virtual void WhenReady(concurrency::Job job);
};

// A stream that can also be cancelled: its cancelled reads report
// kErrCallCancelled instead of the end of the answer. A call handle's Cancel
// uses it when the stream offers it, else Close.
class CancelableStream : public Stream {
 public:
  virtual zarvo::base::Status Cancel() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// Decodes an encoded reply body to its typed value with the stream's own
// codec, before the codec alone is tried: nullopt when it does not know the
// schema id. The codec comes with each call rather than held by the
// decoder, so that a decoder made for every call stays small enough to
// need no allocation of its own.
using TypedDecode = std::function<std::optional<Any>(const codec::Codec& codec, std::uint64_t schema_id,
                                                     message::Encoding encoding, std::string_view body)>;

// The reply stream of call `cor` over `queue`, which `table` fills (the same
// queue is registered there under `cor`). `codec` (may be null) decodes raw
// reply bodies by schema id, after `typed_decode` (may be empty).
//
// Build it after registering the call and before sending its call frame: it
// takes hold of the call's overflow list now, and only through it do frames
// that overflowed the queue reach the reader once the call has ended.
//
// `on_abandon` (may be empty) runs once when the reader closes or cancels the
// stream before the answer has ended: it tells the callee to stop (sends the
// call's cancel frame).
std::shared_ptr<CancelableStream> NewStreamWithTypedDecode(std::shared_ptr<ReplyQueue> queue, id::CorID cor,
                                                           const std::shared_ptr<PendingTable>& table,
                                                           std::shared_ptr<const codec::Codec> codec,
                                                           TypedDecode typed_decode,
                                                           std::function<void()> on_abandon = {});

// A stream that only reports `err`: the answer of a call that failed before
// any reply could come. Close succeeds.
StreamPtr NewErrorStream(zarvo::base::Error err);

// Reads a stream that must carry exactly one value: one reply followed by the
// end of the answer. A read error comes back as it is; a second value gives
// kErrUnaryViolation; an error after the value replaces it.
zarvo::base::Result<Any> Once(Stream& stream);

}  // namespace wendrel::invoke
