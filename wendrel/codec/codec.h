// The runtime codec: turns payload values into frame bodies and back.
//
// It sits on the two value codecs (tagged binary and JSON) and adds what the
// runtime needs around them: the encoding of each frame, decoding by schema
// id through the built-in ids and the application's schema set, and decoding
// straight into a caller's typed value. Each application has one, built with
// NewMulti over its schema set; handlers encode results with it, callers
// decode answers with it.
//
// Values cross this interface without copies: a ValueRef or TargetRef pairs a
// value's run-time description with its address. Decoded values without a
// target come back as dynamic values (objects as maps from text to values,
// lists as lists of values, byte strings as Bytes).
//
// A codec holds no mutable state and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::schema {
struct TypeDesc;
}  // namespace zarvo::schema

namespace wendrel::message {
enum class Encoding : std::uint8_t;  // wendrel/message/frame.h
}  // namespace wendrel::message

namespace wendrel::schema {
class SchemaResolver;  // wendrel/schema/set.h
}  // namespace wendrel::schema

namespace wendrel::codec {

using SchemaResolver = schema::SchemaResolver;

// A value to encode, by reference: its description and its address. A null
// type is the nil value.
struct ValueRef {
  const zarvo::schema::NativeType* type = nullptr;
  const void* data = nullptr;
};

// A typed value to decode into, by reference.
struct TargetRef {
  const zarvo::schema::NativeType* type = nullptr;
  void* data = nullptr;
};

// A reference to `v`. For an Any it is the held value (nil stays nil).
template <class T>
requires zarvo::schema::Describable<T> ValueRef Ref(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, zarvo::schema::Any>) {
    return ValueRef{v.Type(), v.Data()};
  } else {
    return ValueRef{zarvo::schema::TypeOf<T>(), &v};
  }
}

// A target referring to `v`, which the decoder fills.
template <class T>
requires zarvo::schema::Describable<T> TargetRef Into(T& v) { return TargetRef{zarvo::schema::TypeOf<T>(), &v}; }

// The runtime codec.
class Codec {
 public:
  virtual ~Codec() = default;

  // Decodes `bytes` against `desc`.
  virtual zarvo::base::Result<zarvo::schema::Any> Decode(const zarvo::schema::TypeDesc& desc,
                                                         std::string_view bytes) const = 0;
  // Decodes a frame body by its schema id and encoding. Encoding "none",
  // schema id 1 ("any") and ids nothing describes give the bytes themselves
  // as a Bytes value.
  virtual zarvo::base::Result<zarvo::schema::Any> DecodeByID(std::uint64_t schema_id, message::Encoding encoding,
                                                             std::string_view bytes) const = 0;
  // Decodes a frame body into a typed target. Encoding "none" and schema id
  // 1 fail (untyped payload), as does an id nothing describes.
  virtual zarvo::base::Status DecodeByIDInto(std::uint64_t schema_id, message::Encoding encoding,
                                             std::string_view bytes, TargetRef target) const = 0;
  // Encodes `value` against `desc`; a Bytes value is returned unchanged.
  virtual zarvo::base::Result<std::string> Encode(const zarvo::schema::TypeDesc& desc, ValueRef value) const = 0;
  // The encoding Encode produces.
  virtual message::Encoding Encoding() const = 0;
};

// A codec that can also encode in an encoding asked for by the caller (a
// handler answering in the reply encoding its caller requested).
class EncodingAwareCodec : public Codec {
 public:
  // Encodes in `encoding`; a codec over one value codec refuses any encoding
  // but its own.
  virtual zarvo::base::Result<std::string> EncodeAs(const zarvo::schema::TypeDesc& desc, ValueRef value,
                                                    message::Encoding encoding) const = 0;
};

// The application's runtime codec: encodes as JSON; EncodeAs picks binary or
// JSON; decodes binary or JSON by the frame's encoding, or for encodings it
// does not know by looking at the bytes. Schema ids resolve through the
// built-in table, then through `resolver` (may be null).
std::shared_ptr<EncodingAwareCodec> NewMulti(std::shared_ptr<const SchemaResolver> resolver);

// One value codec alone ("json" or "binary"), with the same schema-id rules;
// it decodes and encodes only in its own encoding.
std::shared_ptr<EncodingAwareCodec> NewJSON(std::shared_ptr<const SchemaResolver> resolver);
std::shared_ptr<EncodingAwareCodec> NewBinary(std::shared_ptr<const SchemaResolver> resolver);

// True for bytes that look like a tagged binary value: at least 4 bytes,
// beginning with the magic "TBC".
bool IsTBCData(std::string_view bytes);

// DecodeByIDInto of encoding "none" or schema id 1, recognised with
// err.Is(...): "wendrel/codec: DecodeByIDInto not applicable for untyped
// payload".
extern const zarvo::base::Error& kErrUntypedPayload;

}  // namespace wendrel::codec
