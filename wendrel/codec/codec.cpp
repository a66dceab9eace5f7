#include "wendrel/codec/codec.h"

#include <optional>
#include <utility>
#include <vector>

#include "wendrel/codec/assign.h"
#include "wendrel/message/frame.h"
#include "wendrel/schema/builtin.h"
#include "wendrel/schema/set.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json_codec.h"

namespace wendrel::codec {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

const zb::Error& kErrUntypedPayload =
    *new zb::Error("wendrel/codec: DecodeByIDInto not applicable for untyped payload");

namespace {

// An encoding's name for messages; a value outside the enumeration prints as
// its number so that the message still says what was asked for.
std::string EncodingName(message::Encoding e) {
  const std::string_view name = message::String(e);
  if (!name.empty()) return std::string(name);
  return std::to_string(static_cast<unsigned>(e));
}

zb::Error EncodingMismatch(message::Encoding have, message::Encoding want) {
  return zb::Errorf("wendrel/codec: encoding mismatch have {} want {}", EncodingName(have), EncodingName(want));
}

bool Untyped(std::uint64_t schema_id, message::Encoding encoding) {
  return encoding == message::Encoding::kNone || schema_id == schema::kIDAny;
}

zs::Any RawBytes(std::string_view bytes) { return zs::Any(zs::Bytes(bytes)); }

// Unwraps dynamic values: an Any holding a value is that value.
ValueRef Unwrapped(ValueRef v) {
  while (v.type != nullptr && v.data != nullptr && v.type->kind == zs::Kind::kAny) {
    const auto* any = static_cast<const zs::Any*>(v.data);
    v = ValueRef{any->Type(), any->Data()};
  }
  return v;
}

// A byte string already is a body: it is sent as it stands.
std::optional<std::string> AsByteString(ValueRef v) {
  if (v.type == nullptr || v.data == nullptr) return std::nullopt;
  if (v.type->kind == zs::Kind::kBytes) return static_cast<const zs::Bytes*>(v.data)->str();
  if (v.type->kind == zs::Kind::kList && v.type->elem->kind == zs::Kind::kUint8) {
    const auto& list = *static_cast<const std::vector<std::uint8_t>*>(v.data);
    return std::string(list.begin(), list.end());
  }
  return std::nullopt;
}

class Wrapper final : public EncodingAwareCodec {
 public:
  // `encoding` names what the backend reads and writes.
  Wrapper(std::shared_ptr<const zt::Codec> backend, message::Encoding encoding,
          std::shared_ptr<const SchemaResolver> resolver)
      : backend_(std::move(backend)),
        into_(dynamic_cast<const zt::IntoDecoder*>(backend_.get())),
        resolver_(std::move(resolver)),
        encoding_(encoding) {}

  message::Encoding Encoding() const override { return encoding_; }

  zb::Result<std::string> Encode(const zs::TypeDesc& desc, ValueRef value) const override {
    value = Unwrapped(value);
    if (auto raw = AsByteString(value)) return std::move(*raw);
    auto view = backend_->Encode(desc, zarvo::identity::CanonicalID{}, zt::ConstValueRef{value.type, value.data});
    if (!view) return zb::Fail(std::move(view.error()));
    return std::move(view->data);
  }

  zb::Result<std::string> EncodeAs(const zs::TypeDesc& desc, ValueRef value,
                                   message::Encoding encoding) const override {
    if (encoding != encoding_) {
      return zb::Fail(zb::Errorf("wendrel/codec: EncodeAs encoding mismatch have {} want {}", EncodingName(encoding_),
                                 EncodingName(encoding)));
    }
    return Encode(desc, value);
  }

  zb::Result<zs::Any> Decode(const zs::TypeDesc& desc, std::string_view bytes) const override {
    return backend_->Decode(MakeView(desc, bytes));
  }

  zb::Result<zs::Any> DecodeByID(std::uint64_t schema_id, message::Encoding encoding,
                                 std::string_view bytes) const override {
    if (Untyped(schema_id, encoding)) return RawBytes(bytes);
    // An id nothing describes is not an error: the caller gets the body.
    std::optional<zs::TypeDesc> desc = Describe(schema_id);
    if (!desc) return RawBytes(bytes);
    if (encoding != encoding_) return zb::Fail(EncodingMismatch(encoding_, encoding));
    return Decode(*desc, bytes);
  }

  zb::Status DecodeByIDInto(std::uint64_t schema_id, message::Encoding encoding, std::string_view bytes,
                            TargetRef target) const override {
    if (Untyped(schema_id, encoding)) return zb::Fail(kErrUntypedPayload);
    std::optional<zs::TypeDesc> desc = Describe(schema_id);
    if (!desc) return zb::Fail(zb::Errorf("wendrel/codec: unknown schema ID {} for DecodeByIDInto", schema_id));
    if (encoding != encoding_) return zb::Fail(EncodingMismatch(encoding_, encoding));
    if (into_ != nullptr) {
      return into_->DecodeInto(MakeView(std::move(*desc), bytes), zt::ValueRef{target.type, target.data});
    }
    auto value = Decode(*desc, bytes);
    if (!value) return zb::Fail(std::move(value.error()));
    return Assign(*value, target);
  }

 private:
  // Built-in ids first; the resolver sees only the application's own ids.
  std::optional<zs::TypeDesc> Describe(std::uint64_t schema_id) const {
    if (auto desc = schema::BuiltinDesc(schema_id)) return desc;
    if (resolver_ != nullptr) return resolver_->LookupSchema(schema_id);
    return std::nullopt;
  }

  static zt::View MakeView(zs::TypeDesc desc, std::string_view bytes) {
    zt::View view;
    view.kind = zt::kViewFull;
    view.schema = std::move(desc);
    view.data = std::string(bytes);
    return view;
  }

  std::shared_ptr<const zt::Codec> backend_;
  // backend_ itself when it decodes into targets; otherwise decoded values
  // are stored with Assign.
  const zt::IntoDecoder* into_;
  std::shared_ptr<const SchemaResolver> resolver_;
  message::Encoding encoding_;
};

// The runtime codec: JSON out by default, binary on request; in, whichever
// the frame says or the bytes show.
class Multi final : public EncodingAwareCodec {
 public:
  explicit Multi(std::shared_ptr<const SchemaResolver> resolver)
      : json_(std::make_shared<zt::JSONCodec>(), message::Encoding::kJSON, resolver),
        binary_(std::make_shared<zt::BinaryCodec>(), message::Encoding::kBinary, std::move(resolver)) {}

  message::Encoding Encoding() const override { return message::Encoding::kJSON; }

  zb::Result<std::string> Encode(const zs::TypeDesc& desc, ValueRef value) const override {
    return json_.Encode(desc, value);
  }

  zb::Result<std::string> EncodeAs(const zs::TypeDesc& desc, ValueRef value,
                                   message::Encoding encoding) const override {
    if (encoding == message::Encoding::kBinary) return binary_.Encode(desc, value);
    return json_.Encode(desc, value);
  }

  zb::Result<zs::Any> Decode(const zs::TypeDesc& desc, std::string_view bytes) const override {
    return IsTBCData(bytes) ? binary_.Decode(desc, bytes) : json_.Decode(desc, bytes);
  }

  zb::Result<zs::Any> DecodeByID(std::uint64_t schema_id, message::Encoding encoding,
                                 std::string_view bytes) const override {
    if (Untyped(schema_id, encoding)) return RawBytes(bytes);
    return Route(encoding, bytes).DecodeByID(schema_id, encoding, bytes);
  }

  zb::Status DecodeByIDInto(std::uint64_t schema_id, message::Encoding encoding, std::string_view bytes,
                            TargetRef target) const override {
    if (Untyped(schema_id, encoding)) return zb::Fail(kErrUntypedPayload);
    return Route(encoding, bytes).DecodeByIDInto(schema_id, encoding, bytes, target);
  }

 private:
  // The frame's encoding decides; for an encoding neither side knows, the
  // bytes do. The chosen wrapper then applies its own rules with that
  // encoding (an unknown one is a mismatch there).
  const Wrapper& Route(message::Encoding encoding, std::string_view bytes) const {
    switch (encoding) {
      case message::Encoding::kJSON: return json_;
      case message::Encoding::kBinary: return binary_;
      default: return IsTBCData(bytes) ? binary_ : json_;
    }
  }

  Wrapper json_;
  Wrapper binary_;
};

}  // namespace

bool IsTBCData(std::string_view bytes) { return bytes.size() >= 4 && bytes.starts_with(zt::kBinaryMagic); }

std::shared_ptr<EncodingAwareCodec> NewMulti(std::shared_ptr<const SchemaResolver> resolver) {
  return std::make_shared<Multi>(std::move(resolver));
}

std::shared_ptr<EncodingAwareCodec> NewJSON(std::shared_ptr<const SchemaResolver> resolver) {
  return std::make_shared<Wrapper>(std::make_shared<zt::JSONCodec>(), message::Encoding::kJSON, std::move(resolver));
}

std::shared_ptr<EncodingAwareCodec> NewBinary(std::shared_ptr<const SchemaResolver> resolver) {
  return std::make_shared<Wrapper>(std::make_shared<zt::BinaryCodec>(), message::Encoding::kBinary,
                                   std::move(resolver));
}

}  // namespace wendrel::codec
