// Payload, mode, header and reply-type rules of the container's calls.
#include "wendrel/app/routing.h"

#include <utility>

#include "wendrel/actor/handler.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/schema/builtin.h"

namespace wendrel::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

bool HasParameters(const CallableMeta& meta) { return meta.found && meta.desc && !meta.desc->parameters.empty(); }

}  // namespace

EncodedPayload EncodePayload(const zs::Any& payload, const CallableMeta& meta, const codec::Codec* codec) {
  EncodedPayload out;
  if (payload.IsNil()) return out;
  if (const auto* bytes = payload.Get<zs::Bytes>()) {
    if (HasParameters(meta) && codec::IsTBCData(bytes->view())) {
      out.mode = message::PayloadMode::kRaw;
      out.encoding = message::Encoding::kBinary;
      out.schema_id = meta.request_schema_id;
      out.body = bytes->str();
      return out;
    }
    out.schema_id = schema::kIDBytes;
    out.body = bytes->str();
    out.value = payload;
    return out;
  }
  if (const auto* text = payload.Get<std::string>()) {
    out.schema_id = schema::kIDString;
    out.body = *text;
    out.value = payload;
    return out;
  }
  if (codec != nullptr && HasParameters(meta)) {
    zb::Result<std::string> body = codec->Encode(meta.desc->parameters.front().type, codec::Ref(payload));
    if (body) {
      out.mode = message::PayloadMode::kRaw;
      out.encoding = codec->Encoding();
      out.schema_id = meta.request_schema_id;
      out.body = std::move(*body);
      return out;
    }
  }
  // Undescribed, or not encodable: the value goes over in-process as it is.
  out.value = payload;
  return out;
}

const zs::NativeType* HandedRequestType(const internal::handler::Invoker& invoker) {
  if (invoker.Script || !invoker.Run) return nullptr;
  return invoker.HandedRequest;
}

EncodedPayload HandOver(const zs::Any& payload, const CallableMeta& meta) {
  EncodedPayload out;
  out.schema_id = meta.request_schema_id;
  out.value = payload;
  return out;
}

EncodedPayload HandOver(zs::Any&& payload, const CallableMeta& meta) {
  EncodedPayload out;
  out.schema_id = meta.request_schema_id;
  out.value = std::move(payload);
  return out;
}

std::string_view CallModeOf(const CallableMeta& meta) {
  if (!meta.found || !meta.desc) return invoke::kModeUnary;
  if (meta.desc->mode == zs::kModeStreaming) return invoke::kModeStream;
  if (meta.desc->returns.empty() && !meta.desc->has_error) return invoke::kModeTell;
  return invoke::kModeUnary;
}

std::vector<message::Headers> InjectCallerRole(std::vector<message::Headers> headers, std::string_view role) {
  for (const message::Headers& h : headers) {
    if (h.contains(message::kHeaderCallerRole)) return headers;
  }
  if (role.empty()) return headers;
  headers.push_back(message::Headers{{std::string(message::kHeaderCallerRole), std::string(role)}});
  return headers;
}

message::Headers MergeHeaders(const std::vector<message::Headers>& headers) {
  // Most callers pass one map or none: a copy keeps its shape.
  if (headers.size() == 1) return headers.front();
  message::Headers out;
  for (const message::Headers& h : headers) {
    for (const auto& [k, v] : h) out.insert_or_assign(k, v);
  }
  return out;
}

message::Headers MergeWithCallerRole(const std::vector<message::Headers>& headers, std::string_view role) {
  message::Headers out = MergeHeaders(headers);
  // A map that names the role, whatever its value, keeps it; the merge has
  // the key exactly when some map had it.
  if (!role.empty() && !out.contains(message::kHeaderCallerRole)) {
    out.emplace(std::string(message::kHeaderCallerRole), std::string(role));
  }
  return out;
}

const zs::NativeType* ReplyTypeOf(const zs::NativeType* chunk_type, const actor::Handler& fn) {
  if (chunk_type != nullptr) return chunk_type;
  if (!fn) return nullptr;
  std::span<const zs::NativeType* const> results = fn.Results();
  if (results.empty()) return nullptr;
  const zs::NativeType* t = results.front();
  if (results.size() == 2 && t != nullptr && t->kind == zs::Kind::kError) t = results[1];
  if (t == nullptr) return nullptr;
  if (t->kind == zs::Kind::kRecord) return t;
  if (t->kind == zs::Kind::kPointer && t->elem != nullptr && t->elem->kind == zs::Kind::kRecord) return t->elem;
  return nullptr;
}

invoke::TypedDecode TypedDecodeFor(const zs::NativeType* type) {
  if (type == nullptr) return {};
  // Holds the type alone: it fits in the function, and a call makes one.
  return [type](const codec::Codec& codec, std::uint64_t schema_id, message::Encoding encoding,
                std::string_view body) -> std::optional<zs::Any> {
    zs::Any value;
    void* target = value.Emplace(type);
    if (!codec.DecodeByIDInto(schema_id, encoding, body, codec::TargetRef{type, target})) return std::nullopt;
    return value;
  };
}

invoke::TypedDecode LateTypedDecode(const std::shared_ptr<internal::cell::Cell>& cell, std::string call_id) {
  if (!cell) return {};
  // The first reply that finds the handler fixes the decoder for the rest of
  // the stream; `mu` guards `found` and `known` across reader threads.
  struct State {
    std::mutex mu;
    bool known = false;
    invoke::TypedDecode found;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<internal::cell::Cell> weak = cell;
  return [state, weak, call_id = std::move(call_id)](const codec::Codec& codec, std::uint64_t schema_id,
                                                     message::Encoding encoding,
                                                     std::string_view body) -> std::optional<zs::Any> {
    invoke::TypedDecode decode;
    {
      std::lock_guard lk(state->mu);
      if (!state->known) {
        std::shared_ptr<internal::cell::Cell> c = weak.lock();
        internal::handler::TablePtr table = c ? c->Handlers() : nullptr;
        if (internal::handler::InvokerPtr invoker = table ? table->Lookup(call_id) : nullptr) {
          state->found = TypedDecodeFor(ReplyTypeOf(invoker->ChunkType, invoker->Fn));
          state->known = true;
        }
      }
      decode = state->found;
    }
    if (!decode) return std::nullopt;
    return decode(codec, schema_id, encoding, body);
  };
}

zb::Status CancellingStream::Cancel() {
  // The stream is marked cancelled before the callee hears of it: told
  // first, the callee could end its stream and a reader would take that end
  // for a normal one.
  zb::Status status = inner_->Cancel();
  std::call_once(once_, [&] { SendCancel(); });
  return status;
}

}  // namespace wendrel::app
