// The JSON value codec: the text alternative to the binary codec on every
// channel. It writes a value as JSON after the shared descriptor check, reads
// JSON back untyped (shaped by the view's descriptor) or into a typed target,
// and turns the JSON Pointer of a reader or writer failure into the dotted
// path its error records carry.
//
// The engine runs in its strict mode: members matched by exact key, and a
// duplicated member or text that is not valid UTF-8 fails. Lists and maps
// that are absent are written as null, empty ones as [] and {}; ordered maps
// as arrays of {"Key": .., "Value": ..} objects in their order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/decode_budget.h"

namespace zarvo::transport {

class JSONCodec final : public Codec, public IntoDecoder {
 public:
  using Codec::Encode;
  using IntoDecoder::DecodeInto;

  // `decode_budget` bounds the bytes each decode may build, as in
  // BinaryCodec; fixed for the codec's life.
  explicit JSONCodec(std::size_t decode_budget = kDefaultDecodeBudget) : decode_budget_(decode_budget) {}
  std::size_t decode_budget() const { return decode_budget_; }

  // Untyped: "media" and "struct" descriptors give an AnyMap (a media one is
  // validated), "scalar" ones go through DecodeScalar, anything else gives
  // what the document holds (numbers as double).
  base::Result<schema::Any> Decode(const View& view) const override;

  base::Result<View> Encode(const schema::TypeDesc& desc, const identity::CanonicalID& id,
                            ConstValueRef value) const override;

  // Reads the document into the target with the strict mode's rules; the
  // target is not checked beforehand.
  base::Status DecodeInto(const View& view, ValueRef target) const override;

  // A view under a "scalar" descriptor, read by the scalar's width: "int",
  // "byte", "short" and "ushort" give int32_t, "long" int64_t, "uint"
  // uint32_t, "ulong" uint64_t, "float" and "double" double, "bool" bool,
  // "string" std::string; other names an untyped value.
  base::Result<schema::Any> DecodeScalar(const View& view) const;

 private:
  std::size_t decode_budget_;
};

// The dotted path of a JSON Pointer: /items/0/name gives .items[0].name; a
// token that is a canonical signed 64-bit decimal becomes an index ([0],
// [-1]), any other a member (.01, .a/b after unescaping ~1 and ~0).
std::string JSONPointerToDottedPath(std::string_view pointer);

// The dotted path of a JSON reader or writer failure found anywhere in the
// cause chain of `err`; empty for other errors and for the document root.
std::string JSONErrorPath(const base::Error& err);

}  // namespace zarvo::transport
