/*
 * Checks the value encodings first as pure bit arithmetic, then together with a VM. The pure tests
 * compare words with literal bit patterns, decode them and run the kind predicates over one word
 * of each kind. The VM tests cover what needs the heap: numbers just past the inline limits, which
 * turn into handles to boxes, and the faults raised when a word of the wrong kind is decoded. Each
 * of them declares its Roots after the Vm, because the Roots destructor unregisters from the VM
 * and so must run first.
 */
#include "zarvo/internal/script/vm/value.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zarvo/internal/script/vm/testing/vm_testing.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

using testing::FaultMessage;
using testing::Roots;

// The limits are computed here and not taken from value.h, so a wrong kInlineLongMax or
// kInlineULongLimit there makes the boundary cases fail.
constexpr std::int64_t k47 = std::int64_t{1} << 47;
constexpr std::uint64_t k48 = std::uint64_t{1} << 48;

// The expected words are mostly literals because a round trip would still pass if encoder and
// decoder changed layout together. Two rows show masking: enum id 0x100003 loses bit 20 and
// becomes 3, and -2^47 keeps its sign bits up to bit 51, giving payload 0xF800000000000.
TEST(ValueTest, EncodingsAreBitExact) {
  const struct {
    const char* what;
    Value got;
    Value want;
  } cases[] = {
      {"int -1", EncodeInt(-1), 0xFF200000FFFFFFFFULL},
      {"int 0", EncodeInt(0), kIntZero},
      {"bool true", EncodeBool(true), 0xFF10000000000001ULL},
      {"bool false", EncodeBool(false), 0xFF10000000000000ULL},
      {"float 1.5", EncodeFloat(1.5f), 0xFF3000003FC00000ULL},
      {"double 1.5", EncodeDouble(1.5), 0x3FF8000000000000ULL},
      {"double 0.0", EncodeDouble(0.0), 0x0000000000000000ULL},
      {"string abc", EncodeShortString("abc"), 0xFF70000006362613ULL},
      {"string empty", EncodeShortString(""), 0xFF70000000000000ULL},
      {"string abcdef", EncodeShortString("abcdef"), 0xFF76665646362616ULL},
      {"bytes abc", EncodeShortBytes("abc"), 0xFFA0000006362613ULL},
      {"enum 3 -2", EncodeEnumValue(3, -2), 0xFFE00003FFFFFFFEULL},
      {"enum id keeps 20 bits", EncodeEnumValue(0x100003, -2), 0xFFE00003FFFFFFFEULL},
      {"handle -1", EncodeHandle(-1), kNullWord},
      {"handle 7", EncodeHandle(7), 0xFF60000000000007ULL},
      {"closure 9", EncodeClosureIndex(9), 0xFFC0000000000009ULL},
      {"cell 9", EncodeCellIndex(9), 0xFFD0000000000009ULL},
      {"long 2^47-1", InlineLong(k47 - 1), 0xFF407FFFFFFFFFFFULL},
      {"long -2^47", InlineLong(-k47), 0xFF4F800000000000ULL},
      {"long -1", InlineLong(-1), 0xFF4FFFFFFFFFFFFFULL},
      {"ulong 2^48-1", InlineULong(k48 - 1), 0xFF50FFFFFFFFFFFFULL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << std::hex << " got 0x" << c.got;
}

TEST(ValueTest, DecodingTakesTheBitsWithoutAKindTest) {
  EXPECT_EQ(DecodeInt(EncodeInt(-7)), -7);
  EXPECT_FLOAT_EQ(DecodeFloat(EncodeFloat(-2.25f)), -2.25f);
  EXPECT_TRUE(DecodeBool(kTrueWord));
  EXPECT_FALSE(DecodeBool(kFalseWord));
  EXPECT_EQ(DecodeHandle(kNullWord), kNoHandle);
  // A plain double has no tag, so the answer is -1; taking the low 32 bits of 123.0 would give
  // handle 0 instead.
  EXPECT_EQ(DecodeHandle(EncodeDouble(123.0)), kNoHandle);
  // Any nonzero tag lets the low 32 bits through, so an int word decodes as handle 5. Callers must
  // test IsHandle first.
  EXPECT_EQ(DecodeHandle(EncodeInt(5)), 5);
  EXPECT_EQ(DecodeEnumID(EncodeEnumValue(3, -2)), 3u);
  // An enum word keeps its member in the same bits 0-31 as an int32, so DecodeInt reads it
  // directly.
  EXPECT_EQ(DecodeInt(EncodeEnumValue(3, -2)), -2);
  EXPECT_EQ(ShortContent(EncodeShortString("abcdef")), "abcdef");
  EXPECT_EQ(InlineLongValue(InlineLong(-k47)), -k47);
}

// The range includes byte 0, which still counts as length 1, and bytes from 128 up, where a signed
// char must not spill into higher bits.
TEST(ValueTest, AOneByteStringIsTheShortStringOfThatByte) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(ShortStringOfByte(std::uint8_t(b)), EncodeShortString(std::string(1, char(b)))) << b;
  }
}

TEST(ValueTest, KindTestsSeeTheTagOnly) {
  // The order matters: the accepts numbers in the table below are indexes into this array, so a
  // word inserted in the middle shifts them.
  const Value words[] = {kNullWord,
                         kTrueWord,
                         EncodeInt(1),
                         EncodeFloat(1),
                         InlineLong(1),
                         InlineULong(1),
                         EncodeHandle(3),
                         EncodeShortString("a"),
                         EncodeShortBytes("a"),
                         EncodeClosureIndex(1),
                         EncodeCellIndex(1),
                         EncodeEnumValue(1, 1),
                         EncodeDouble(0.0)};
  // One row per predicate: which of the words above it accepts.
  const struct {
    const char* name;
    bool (*test)(Value);
    int accepts;
  } preds[] = {
      {"IsNull", IsNull, 0},      {"IsBool", IsBool, 1},       {"IsInt", IsInt, 2},       {"IsFloat", IsFloat, 3},
      {"IsLong", IsLong, 4},      {"IsULong", IsULong, 5},     {"IsHandle", IsHandle, 6}, {"IsString", IsString, 7},
      {"IsBytes", IsBytes, 8},    {"IsClosure", IsClosure, 9}, {"IsCell", IsCell, 10},    {"IsEnum", IsEnum, 11},
      {"IsDouble", IsDouble, 12},
  };
  for (const auto& p : preds) {
    // Each predicate runs on every word, so one that accepts too much fails as surely as one that
    // misses its own kind.
    for (int i = 0; i < int(std::size(words)); ++i) {
      EXPECT_EQ(p.test(words[i]), i == p.accepts) << p.name << " on word " << i;
    }
  }
  // TagOf returns 0 both for null and for a plain double; IsNull tells them apart by comparing the
  // whole word.
  EXPECT_FALSE(IsNull(EncodeDouble(0.0)));
}

TEST(ValueTest, NaNIsStoredAsTheOnePositiveQuietNaN) {
  // The OR in the fourth entry fills the exponent, giving 0xFFF0000000000001; without it the bits
  // would be a finite double. Stored raw, the negative NaNs here would read as tagged words.
  const double nans[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                         std::bit_cast<double>(0xFFF8000000000000ULL),
                         std::bit_cast<double>(0xFF60000000000001ULL | 0x00F0000000000000ULL),
                         std::bit_cast<double>(0x7FF0000000000001ULL)};
  for (double d : nans) {
    ASSERT_TRUE(std::isnan(d));
    EXPECT_EQ(EncodeDouble(d), kCanonicalNaN);
    EXPECT_TRUE(IsDouble(EncodeDouble(d)));
  }
}

// Longs, ulongs and doubles that do not fit inline are boxed, and round-trip.
TEST(ValueTest, BoxedNumbersRoundTrip) {
  Vm vm(VmOptions{256, 16, 0});
  Roots roots(vm);
  // Each limit appears with its neighbour: 2^47-1 and -2^47 stay inline, 2^47 and -2^47-1 need a
  // box.
  const std::int64_t longs[] = {
      k47 - 1, -k47, k47, -k47 - 1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
      0,       -1};
  for (std::int64_t v : longs) {
    Value w = roots.Keep(EncodeLong(v, vm));
    bool inline_form = v >= -k47 && v <= k47 - 1;
    EXPECT_EQ(IsLong(w), inline_form) << v;
    EXPECT_EQ(IsHandle(w), !inline_form) << v;
    EXPECT_EQ(DecodeLong(vm, w), v);
  }
  const std::uint64_t ulongs[] = {0, k48 - 1, k48, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t v : ulongs) {
    Value w = roots.Keep(EncodeULong(v, vm));
    EXPECT_EQ(IsULong(w), v < k48) << v;
    EXPECT_EQ(DecodeULong(vm, w), v);
  }
  EXPECT_EQ(EncodeULong(k48 - 1, vm), 0xFF50FFFFFFFFFFFFULL);
  EXPECT_EQ(EncodeLong(k47 - 1, vm), 0xFF407FFFFFFFFFFFULL);
  Value boxed = EncodeLong(k47, vm);
  roots.Keep(boxed);
  // A handle is the word index of the object's header, so the word at that index shows which kind
  // of box was made.
  EXPECT_EQ(vm.MemoryAt(DecodeHandle(boxed)), kLongBoxHeader);
}

// Negative doubles of magnitude 2^1009 and more (and -Inf) have bits that
// start with 0xFF; stored raw they would read as tagged words, a heap handle
// among them. They are boxed instead.
TEST(ValueTest, DoublesThatWouldReadAsTaggedWordsAreBoxed) {
  Vm vm(VmOptions{64, 16, 0});
  Roots roots(vm);
  // At -2^1009 the sign and the biased exponent 2032 (0x7F0) make the leading bits 0xFF0, so
  // tagging starts there. The last entry, stored raw, would equal EncodeHandle(5).
  const double cases[] = {-std::numeric_limits<double>::infinity(), -1e308, -std::numeric_limits<double>::max(),
                          std::bit_cast<double>(0xFF60000000000005ULL)};
  for (double d : cases) {
    ASSERT_TRUE(IsTagged(std::bit_cast<Value>(d)));
    EXPECT_FALSE(IsInlineDouble(d));
    Value w = roots.Keep(EncodeDouble(d, vm));
    EXPECT_TRUE(IsHandle(w));
    EXPECT_EQ(vm.MemoryAt(DecodeHandle(w)), kDoubleBoxHeader);
    EXPECT_EQ(std::bit_cast<Value>(DecodeDouble(vm, w)), std::bit_cast<Value>(d));
    // The overload without a VM has nowhere to put a box, so it must fault on the same doubles.
    EXPECT_NE(FaultMessage([&] { (void)EncodeDouble(d); }), "<no fault>");
  }
  // Everything else stays inline; -5e303 lies just inside 2^1009.
  const double inline_cases[] = {-5e303, 1e308, std::numeric_limits<double>::infinity(), -0.0};
  for (double d : inline_cases) {
    EXPECT_TRUE(IsInlineDouble(d)) << d;
    // Comparing bits keeps -0.0 distinct from 0.0, which compare equal as doubles.
    EXPECT_EQ(EncodeDouble(d, vm), std::bit_cast<Value>(d));
  }
}

TEST(ValueTest, DecodingANonNumberFaultsWithTheWordInHex) {
  Vm vm(VmOptions{64, 16, 0});
  Roots roots(vm);
  Handle array = roots.Keep(vm.NewArray(0, 1));
  Value large = roots.Keep(vm.EncodeString(std::string(300, 'x')));
  // This array is deliberately not kept, so Collect frees it while the two rooted objects survive.
  // The assertion below confirms that before the stale handle is used.
  Handle freed = vm.NewArray(0, 1);
  vm.Collect();
  ASSERT_EQ(vm.ResolveHandle(freed), kNoHandle);
  // None of these holds a long: two live objects that are not boxes, a freed handle, and an int32,
  // which DecodeLong refuses to widen. The last gives "invalid long value: 0xff20000000000003".
  const Value words[] = {EncodeHandle(array), large, EncodeHandle(freed), EncodeInt(3)};
  for (Value w : words) {
    EXPECT_EQ(FaultMessage([&] { (void)DecodeLong(vm, w); }), fmt::format("invalid long value: {:#x}", w));
  }
  // The inline long 1 would fit a ulong, yet the tag decides and the decode faults.
  EXPECT_EQ(FaultMessage([&] { (void)DecodeULong(vm, InlineLong(1)); }), "invalid ulong value: 0xff40000000000001");
}

}  // namespace
}  // namespace zarvo::internal::script::vm
