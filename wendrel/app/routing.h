// The rules by which the container turns an invocation into a call frame:
// how the payload travels, which mode the call has, which caller role it
// carries, how its reply values are typed, and how it is cancelled at the
// callee.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/codec/codec.h"
#include "wendrel/actor/handler.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::cell {
class Cell;  // wendrel/internal/cell/cell.h
}  // namespace wendrel::internal::cell

namespace wendrel::internal::handler {
struct Invoker;  // wendrel/internal/handler/table.h
}  // namespace wendrel::internal::handler

namespace wendrel::app {

// Capacity of the reply queue of every call the container starts.
inline constexpr std::size_t kReplyQueueSize = 16;

// What the target's handler table says of one call id.
struct CallableMeta {
  bool found = false;
  std::uint64_t request_schema_id = 0;  // 0 when the table holds no invoker
  // The table's own descriptor (shared, not copied for each call); set
  // whenever `found` is.
  std::shared_ptr<const zarvo::schema::CallableDesc> desc;
};

// What the target's handler table says of one call: its description and how
// its answers are decoded. Read once per call, under one look-up of the
// target's cell.
struct CallRoute {
  CallableMeta meta;
  invoke::TypedDecode decode;  // empty when the table holds no invoker
  // The record type of the native handler's one request parameter, when a
  // request of exactly that type may be handed to it in-process as it is
  // (internal/handler/handover.h); null otherwise.
  const zarvo::schema::NativeType* handed_request = nullptr;
};

// How a payload travels in a call frame.
struct EncodedPayload {
  message::PayloadMode mode = message::PayloadMode::kValue;
  message::Encoding encoding = message::Encoding::kNone;
  std::uint64_t schema_id = 0;
  std::string body;
  // Handed over in the envelope as it is (value mode); nil when the frame
  // carries an encoded body or nothing.
  zarvo::schema::Any value;
};

// The payload rules:
//   bytes  that begin with "TBC" (longer than 3), for a call with at least
//          one parameter: raw, binary, the request schema id, the bytes;
//          other bytes: value mode, schema id 13, the bytes (also as value);
//   text   value mode, schema id 12, the text (also as value);
//   other  encoded with `codec` against the first parameter's type for a
//          described call with parameters: raw, the codec's encoding, the
//          request schema id; without description, parameters or codec, or
//          when encoding fails, value mode, schema id 0, the value as it is;
//   nil    value mode, schema id 0, nothing.
EncodedPayload EncodePayload(const zarvo::schema::Any& payload, const CallableMeta& meta, const codec::Codec* codec);

// The request parameter type of `invoker`'s native handler that a request
// may be handed over in (CallRoute::handed_request); null for a script, a
// handler with more than one request parameter or a type that does not
// survive the codec unchanged.
const zarvo::schema::NativeType* HandedRequestType(const internal::handler::Invoker& invoker);

// A request handed over in-process: value mode, the request schema id, no
// body; the value travels in the envelope.
EncodedPayload HandOver(const zarvo::schema::Any& payload, const CallableMeta& meta);
// As above, moving the request out of a payload its caller gave up.
EncodedPayload HandOver(zarvo::schema::Any&& payload, const CallableMeta& meta);

// "stream" for a streaming callable, "tell" for one that returns nothing and
// no error, "unary" otherwise and for an undescribed call.
std::string_view CallModeOf(const CallableMeta& meta);

// The header maps with the caller's role added as one more map, unless some
// map already has the role key (whatever its value) or the role is empty.
std::vector<message::Headers> InjectCallerRole(std::vector<message::Headers> headers, std::string_view role);

// All maps merged in order; a later map's value wins.
message::Headers MergeHeaders(const std::vector<message::Headers>& headers);

// MergeHeaders(InjectCallerRole(headers, role)), made as one map: the
// caller's maps are copied once, not once more for the role.
message::Headers MergeWithCallerRole(const std::vector<message::Headers>& headers, std::string_view role);

// The record type a handler's replies decode into: its declared chunk type
// `chunk_type`, else the value result of `fn` when that is a record or a
// reference to one; null otherwise.
const zarvo::schema::NativeType* ReplyTypeOf(const zarvo::schema::NativeType* chunk_type, const actor::Handler& fn);

// Decodes encoded replies straight into `type` with the codec it is given;
// empty when `type` is null.
invoke::TypedDecode TypedDecodeFor(const zarvo::schema::NativeType* type);

// Like TypedDecodeFor, for a call whose handler `cell` has not registered
// yet: the handler is looked up when a reply arrives until it is found, and
// replies decode as the codec alone would while it is still unknown.
invoke::TypedDecode LateTypedDecode(const std::shared_ptr<internal::cell::Cell>& cell, std::string call_id);

// A reply stream that tells the callee when the caller cancels: the first
// Cancel cancels the inner stream, then sends the call's cancel frame. Close
// only stops reading. Made by NewCancellingStream, which keeps the sending
// function inside the stream's own allocation: every call makes one.
class CancellingStream : public invoke::CancelableStream {
 public:
  zarvo::base::Status Close() override { return inner_->Close(); }
  zarvo::base::Result<zarvo::schema::Any> Recv() override { return inner_->Recv(); }
  zarvo::base::Result<std::string> RecvRaw() override { return inner_->RecvRaw(); }
  void WhenReady(concurrency::Job job) override { inner_->WhenReady(std::move(job)); }
  zarvo::base::Status Cancel() final;

 protected:
  explicit CancellingStream(std::shared_ptr<invoke::CancelableStream> inner) : inner_(std::move(inner)) {}
  // Sends the cancel frame and lets go of what that needed; called once.
  virtual void SendCancel() = 0;

 private:
  const std::shared_ptr<invoke::CancelableStream> inner_;
  std::once_flag once_;
};

namespace detail {

template <class SendFn>
class CancellingStreamWith final : public CancellingStream {
 public:
  CancellingStreamWith(std::shared_ptr<invoke::CancelableStream> inner, SendFn send)
      : CancellingStream(std::move(inner)), send_(std::move(send)) {}

 private:
  void SendCancel() override {
    (*send_)();
    send_.reset();
  }

  std::optional<SendFn> send_;  // guarded by the base's once flag
};

}  // namespace detail

// `inner` that runs `send_cancel` on its first Cancel.
template <class SendFn>
std::shared_ptr<CancellingStream> NewCancellingStream(std::shared_ptr<invoke::CancelableStream> inner,
                                                      SendFn send_cancel) {
  return std::make_shared<detail::CancellingStreamWith<SendFn>>(std::move(inner), std::move(send_cancel));
}

}  // namespace wendrel::app
