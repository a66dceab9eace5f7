// Tagged 64-bit values: every script value the VM handles is one word.
//
// A word whose top byte is not 0xFF is a plain IEEE 754 double, bit for bit.
// A word whose top byte is 0xFF is tagged: the tag is bits 52-55, the payload
// bits 0-51.
//
//   tag  kind            payload
//   0    null            0 (the null word is exactly 0xFF00000000000000)
//   1    bool            1 true, 0 false
//   2    int32           bits 0-31
//   3    float32         bits 0-31, the IEEE single-precision bits
//   4    inline long     bits 0-51, values -2^47..2^47-1, sign-extended from bit 51
//   5    inline ulong    bits 0-51, values below 2^48
//   6    heap handle     bits 0-31, word index of the object's header
//   7    short string    bits 0-3 byte count 0-6; byte i in bits 8i+4..8i+11
//   8    pooled string   bits 0-31 offset in the pool's medium area, bits 32-47 length,
//                        bit 48 set when the text is the pool's interned one
//   9    unassigned      never produced
//   10   short bytes     as tag 7
//   11   pooled bytes    as tag 8
//   12   closure index   bits 0-31
//   13   cell index      bits 0-31
//   14   enum value      bits 32-51 enum id (20 bits), bits 0-31 the member's int32
//   15   reserved        0xFFFF...FF and 0xFFFF...FE are the map key markers
//
// Numbers that do not fit inline (longs outside -2^47..2^47-1, ulongs from
// 2^48, and the few doubles whose own bits would start with 0xFF) live in
// two-word boxes on the heap; the word is then a handle to the box. Every
// number has exactly one encoding: a box is made only outside the inline
// range.
//
// Doubles and NaN: a NaN is always stored as the positive quiet NaN
// 0x7FF8000000000000, and a negative double of magnitude 2^1009 or more (and
// -Inf) is boxed, because its own bits would read as a tagged word: a
// computed double can therefore never pose as a string, an enum or a forged
// heap handle.
//
// The functions here are pure; those that need the heap (boxes) are declared
// in vm.h.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::internal::script::vm {

using Value = std::uint64_t;
// Word index of a heap object's header; -1 means no object.
using Handle = std::int32_t;
inline constexpr Handle kNoHandle = -1;

enum class Tag : std::uint8_t {
  kNull = 0,
  kBool = 1,
  kInt = 2,
  kFloat = 3,
  kLong = 4,
  kULong = 5,
  kHandle = 6,
  kShortString = 7,
  kPooledString = 8,
  kUnassigned = 9,
  kShortBytes = 10,
  kPooledBytes = 11,
  kClosure = 12,
  kCell = 13,
  kEnum = 14,
  kReserved = 15,
};

inline constexpr Value kTopByteMask = 0xFF00000000000000ULL;
inline constexpr Value kPayloadMask = 0x000FFFFFFFFFFFFFULL;
inline constexpr Value kNullWord = 0xFF00000000000000ULL;
inline constexpr Value kFalseWord = 0xFF10000000000000ULL;
inline constexpr Value kTrueWord = 0xFF10000000000001ULL;
// The int32 zero: returned beside every error and by calls without a value.
inline constexpr Value kIntZero = 0xFF20000000000000ULL;
inline constexpr Value kEmptyString = 0xFF70000000000000ULL;
// Map key markers (tag 15).
inline constexpr Value kEmptyKey = 0xFFFFFFFFFFFFFFFFULL;
inline constexpr Value kDeletedKey = 0xFFFFFFFFFFFFFFFEULL;
// The one NaN a value word may hold.
inline constexpr Value kCanonicalNaN = 0x7FF8000000000000ULL;

inline constexpr std::int64_t kInlineLongMin = -(std::int64_t{1} << 47);
inline constexpr std::int64_t kInlineLongMax = (std::int64_t{1} << 47) - 1;
inline constexpr std::uint64_t kInlineULongLimit = std::uint64_t{1} << 48;
inline constexpr int kShortMax = 6;

// The base word of a tag: top byte 0xFF, tag bits set, payload zero.
constexpr Value TagBase(Tag t) { return kTopByteMask | (Value(t) << 52); }

constexpr bool IsTagged(Value v) { return (v & kTopByteMask) == kTopByteMask; }
// Bits 52-55 of a tagged word; 0 for a plain double.
constexpr std::uint8_t TagOf(Value v) { return IsTagged(v) ? std::uint8_t((v >> 52) & 0xF) : 0; }
constexpr Value PayloadOf(Value v) { return v & kPayloadMask; }
constexpr bool HasTag(Value v, Tag t) { return IsTagged(v) && TagOf(v) == std::uint8_t(t); }

// Encoding -------------------------------------------------------------------
constexpr Value EncodeInt(std::int32_t n) { return TagBase(Tag::kInt) | std::uint32_t(n); }
constexpr Value EncodeBool(bool b) { return b ? kTrueWord : kFalseWord; }
constexpr Value EncodeFloat(float f) { return TagBase(Tag::kFloat) | std::bit_cast<std::uint32_t>(f); }
constexpr Value EncodeHandle(Handle h) {
  return h == kNoHandle ? kNullWord : (TagBase(Tag::kHandle) | std::uint32_t(h));
}
constexpr Value EncodeEnumValue(std::uint32_t enum_id, std::int32_t member) {
  return TagBase(Tag::kEnum) | (Value(enum_id & 0xFFFFF) << 32) | std::uint32_t(member);
}
constexpr Value EncodeClosureIndex(std::uint32_t i) { return TagBase(Tag::kClosure) | i; }
constexpr Value EncodeCellIndex(std::uint32_t i) { return TagBase(Tag::kCell) | i; }

// The bits of a double with NaN brought to kCanonicalNaN.
constexpr Value DoubleBits(double d) { return d != d ? kCanonicalNaN : std::bit_cast<Value>(d); }
// True when the double is stored in the word itself; false for the negative
// doubles whose bits would start with 0xFF, which need a box (vm.h).
constexpr bool IsInlineDouble(double d) { return !IsTagged(DoubleBits(d)); }
// The word of a double that IsInlineDouble accepts (NaN canonicalised). For
// any other double this raises an internal fault; code holding a VM uses
// EncodeDouble(double, Vm&) instead, which boxes.
Value EncodeDouble(double d);

constexpr bool FitsInlineLong(std::int64_t v) {
  return std::uint64_t(v) + (std::uint64_t{1} << 47) <= (std::uint64_t{1} << 48) - 1;
}
constexpr bool FitsInlineULong(std::uint64_t v) { return v < kInlineULongLimit; }
// The inline words; the caller has checked the range (vm.h boxes otherwise).
constexpr Value InlineLong(std::int64_t v) { return TagBase(Tag::kLong) | (std::uint64_t(v) & kPayloadMask); }
constexpr Value InlineULong(std::uint64_t v) { return TagBase(Tag::kULong) | v; }

// Short strings and bytes (0-6 bytes inline); the text must be that short.
Value EncodeShortString(std::string_view s);
Value EncodeShortBytes(std::string_view s);
// The bytes of a short string or short bytes word.
std::string ShortContent(Value v);
constexpr int ShortLength(Value v) { return int(v & 0xF); }
constexpr std::uint8_t ShortByteAt(Value v, int i) { return std::uint8_t((v >> (8 * i + 4)) & 0xFF); }
// The short string of one byte: EncodeShortString's word, without the loop
// over a text (string indexing makes one per index).
constexpr Value ShortStringOfByte(std::uint8_t b) { return TagBase(Tag::kShortString) | 1 | (Value(b) << 4); }

// Pooled words (tags 8 and 11): offset in bits 0-31, length in bits 32-47,
// and bit 48 for the interned word of a text (one text has at most one, so
// map keys, which compare words, use it).
inline constexpr Value kInternedBit = Value{1} << 48;
constexpr Value EncodePooled(Tag t, std::uint32_t offset, std::uint32_t length) {
  return TagBase(t) | (Value(length & 0xFFFF) << 32) | offset;
}
constexpr bool IsInternedPooled(Value v) { return (v & kInternedBit) != 0; }
constexpr std::uint32_t PooledOffset(Value v) { return std::uint32_t(v); }
constexpr std::uint32_t PooledLength(Value v) { return std::uint32_t((v >> 32) & 0xFFFF); }

// Decoding (no kind test: callers test the kind first) ---------------------------
constexpr std::int32_t DecodeInt(Value v) { return std::int32_t(std::uint32_t(v)); }
constexpr bool DecodeBool(Value v) { return PayloadOf(v) != 0; }
constexpr float DecodeFloat(Value v) { return std::bit_cast<float>(std::uint32_t(v)); }
// -1 for a word whose tag reads 0 (null or a plain double), else bits 0-31.
constexpr Handle DecodeHandle(Value v) { return TagOf(v) == 0 ? kNoHandle : Handle(std::uint32_t(v)); }
constexpr std::uint32_t DecodeEnumID(Value v) { return std::uint32_t((v >> 32) & 0xFFFFF); }
// The inline long payload sign-extended from bit 51.
constexpr std::int64_t InlineLongValue(Value v) { return std::int64_t(PayloadOf(v) << 12) >> 12; }

// Kind tests -----------------------------------------------------------------
constexpr bool IsNull(Value v) { return v == kNullWord; }
constexpr bool IsBool(Value v) { return HasTag(v, Tag::kBool); }
constexpr bool IsInt(Value v) { return HasTag(v, Tag::kInt); }
constexpr bool IsFloat(Value v) { return HasTag(v, Tag::kFloat); }
// Only the inline forms: a boxed long or ulong is a handle.
constexpr bool IsLong(Value v) { return HasTag(v, Tag::kLong); }
constexpr bool IsULong(Value v) { return HasTag(v, Tag::kULong); }
constexpr bool IsHandle(Value v) { return HasTag(v, Tag::kHandle); }
constexpr bool IsClosure(Value v) { return HasTag(v, Tag::kClosure); }
constexpr bool IsCell(Value v) { return HasTag(v, Tag::kCell); }
constexpr bool IsEnum(Value v) { return HasTag(v, Tag::kEnum); }
// Only the inline form: a boxed double is a handle.
constexpr bool IsDouble(Value v) { return !IsTagged(v); }
// Short or pooled strings; a large string is a handle (see IsStringValue).
constexpr bool IsString(Value v) { return HasTag(v, Tag::kShortString) || HasTag(v, Tag::kPooledString); }
constexpr bool IsBytes(Value v) { return HasTag(v, Tag::kShortBytes) || HasTag(v, Tag::kPooledBytes); }

}  // namespace zarvo::internal::script::vm
