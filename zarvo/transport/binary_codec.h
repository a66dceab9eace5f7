// The tagged binary value codec: "TBC" version 3, the payload format of
// binary frames between actors and between the gateway and its clients.
//
// A message is the letters "TBC", the version byte 3 and exactly one tagged
// value: a tag byte and its payload. Fixed-width numbers are big-endian;
// lengths, counts, schema ids and field indexes are unsigned LEB128 varints
// (shortest form). Map keys and record fields go in ascending byte order. A
// record is written by field index under the descriptor's class id when no
// other record encloses it and the descriptor has one, otherwise by field
// name (a record's fields are its exported fields, named by their wire name:
// the JSON tag before the first comma, or the field's own name when that is
// empty or "-"; fields hidden from JSON still travel).
//
// Besides the generic kinds: a time travels as a TAG_STRING with its RFC 3339
// text with nanoseconds, raw JSON as a TAG_STRING with its text, `Bytes` as
// TAG_BYTES, `Int` as TAG_INT64 and `Uint` as TAG_UINT64.
//
// Input is untrusted: nesting deeper than kMaxDepth fails (on encode too),
// room is never reserved beyond what the remaining input can hold, and what
// a decode builds is charged to a DecodeBudget (decode_budget.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/decode_budget.h"

namespace zarvo::transport {

// Wire format.
inline constexpr std::string_view kBinaryMagic = "TBC";
inline constexpr std::uint8_t kBinaryVersion = 3;
inline constexpr std::uint8_t kBinaryLegacyVersion = 2;

inline constexpr std::uint8_t TAG_NIL = 0x00;
inline constexpr std::uint8_t TAG_FALSE = 0x01;
inline constexpr std::uint8_t TAG_TRUE = 0x02;
inline constexpr std::uint8_t TAG_INT32 = 0x03;
inline constexpr std::uint8_t TAG_INT64 = 0x04;
inline constexpr std::uint8_t TAG_UINT64 = 0x05;
inline constexpr std::uint8_t TAG_FLOAT64 = 0x06;
inline constexpr std::uint8_t TAG_STRING = 0x07;
inline constexpr std::uint8_t TAG_BYTES = 0x08;
inline constexpr std::uint8_t TAG_ARRAY = 0x09;
inline constexpr std::uint8_t TAG_MAP = 0x0A;
inline constexpr std::uint8_t TAG_ENTRYSEQ = 0x0B;
inline constexpr std::uint8_t TAG_STRUCT = 0x0C;

// Deepest nesting of lists, maps and records that is written or read.
inline constexpr int kMaxDepth = 512;

// Fixed errors, recognised with err.Is(...) through any wrapping.
extern const base::Error& kErrTruncatedHeader;    // "binary decode: truncated header"
extern const base::Error& kErrInvalidMagic;       // "binary decode: invalid magic"
extern const base::Error& kErrTrailingBytes;      // "binary decode: trailing bytes"
extern const base::Error& kErrIntoTrailingBytes;  // "binary DecodeInto: trailing bytes"
extern const base::Error& kErrIntoNilTarget;      // "binary DecodeInto: target must be a non-nil pointer"
extern const base::Error& kErrUnexpectedEOF;      // "unexpected EOF"
extern const base::Error& kErrInvalidVarint;      // "invalid varint"
extern const base::Error& kErrMaxDepth;           // "nesting depth exceeds 512"

// Checks the 4-byte header; returns the bytes after it. Fails with the
// truncated-header, invalid-magic, "binary decode: unsupported legacy wire
// version 2 (want 3)" or "binary decode: unsupported wire version %d (want
// 3)" errors, in that order.
base::Result<std::string_view> ParseBinaryHeader(std::string_view data);

class BinaryCodec final : public Codec, public IntoDecoder {
 public:
  using Codec::Encode;
  using IntoDecoder::DecodeInto;

  // `decode_budget` bounds the bytes each decode may build (list elements,
  // map entries, dynamic values, references); past it a decode fails with an
  // error that Is(kErrDecodeBudget). The setting is fixed for the codec's
  // life, so one instance still serves any number of concurrent calls.
  explicit BinaryCodec(std::size_t decode_budget = kDefaultDecodeBudget) : decode_budget_(decode_budget) {}
  std::size_t decode_budget() const { return decode_budget_; }

  // Writes one value. The value is checked with ValidateEncodeType first;
  // under a "map" descriptor an ordered map, or a list of entries (maps or
  // records with Key and Value), is written as an entry sequence.
  base::Result<View> Encode(const schema::TypeDesc& desc, const identity::CanonicalID& id,
                            ConstValueRef value) const override;

  // Reads one value untyped: lists as AnyList, maps and records as AnyMap
  // (records sent by index under "field_<index>"), then brings it into the
  // form the view's descriptor promises (an "int" scalar is cut to 32 bits,
  // numbers become doubles under "float" / "double", ...).
  base::Result<schema::Any> Decode(const View& view) const override;

  // Fills a typed target. Integers keep the low-order bits that fit the
  // target; a TAG_NIL leaves the target as it was; records accept fields by
  // name or by index (checked against the descriptor's class id). A list,
  // map, entry sequence or ordered map is built anew and replaces its target
  // only when it was read whole, so a failure inside one leaves that
  // container as it was (record fields read before the failure keep their
  // new values). Failures name the place: "binary DecodeInto: .items[2].name:
  // unexpected EOF".
  base::Status DecodeInto(const View& view, ValueRef target) const override;

 private:
  std::size_t decode_budget_;
};

}  // namespace zarvo::transport
