/*
 * Checks promotion, encoding, conversion, zero, ordering, equality and truth for the generic
 * operators against a real Vm. Most tests are tables of operand words and expected results, run in
 * one loop that prints the label or the words of a failing row. The fixture's helpers build values
 * that may need a heap box or string and hand them to a shared Roots object, so that they stay
 * usable while later steps allocate. Expected values sit on the edges where a rule changes, such
 * as the inline long limit and the ends of the integer ranges.
 */
#include "zarvo/internal/script/bytecode/operators.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zarvo/internal/script/vm/testing/vm_testing.h"

namespace zarvo::internal::script::bytecode {
namespace {

using namespace vm;  // NOLINT: the value vocabulary
using vm::testing::Roots;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The first positive long that needs a box; k47 - 1 is still inline.
constexpr std::int64_t k47 = std::int64_t{1} << 47;

// Gives each test its own Vm and roots. Values that can live on the heap should be made through
// these helpers, or passed to roots_.Keep, before anything else allocates.
class OperatorsTest : public ::testing::Test {
 protected:
  // The sum is kept as well as the operands, since adding can itself create a box.
  Value Add(Value a, Value b) { return roots_.Keep(ArithBinOp(vm_, a, b, kAddOps)); }
  Value Long(std::int64_t v) { return roots_.Keep(EncodeLong(v, vm_)); }
  Value ULong(std::uint64_t v) { return roots_.Keep(EncodeULong(v, vm_)); }
  Value Str(std::string_view s) { return roots_.Keep(vm_.EncodeString(s)); }

  Vm vm_{VmOptions{4096, 16, 0}};
  // Declared after vm_ because it is built from it; members are destroyed in reverse, so the roots
  // go before the Vm they refer to.
  Roots roots_{vm_};
};

// Each row checks the kind of the result as well as its number, as a right number in the wrong
// kind would change later promotions. The ulong row adds 1 and int32 -1, read as 2^64-1, and wraps
// to 0.
TEST_F(OperatorsTest, AdditionPromotesByTheFirstRuleThatApplies) {
  const struct {
    const char* what;
    Value a, b;
    NumericKind kind;
    double want;
  } cases[] = {
      {"int32 wraps", EncodeInt(2147483647), EncodeInt(1), NumericKind::kOther, -2147483648.0},
      {"int32 + double", EncodeInt(1), EncodeDouble(0.5), NumericKind::kDouble, 1.5},
      {"int32 + long", EncodeInt(1), InlineLong(2), NumericKind::kLong, 3},
      {"long + ulong", InlineLong(-1), InlineULong(5), NumericKind::kLong, 4},
      {"int32 + float32", EncodeInt(1), EncodeFloat(0.1f), NumericKind::kFloat, double(1.0f + 0.1f)},
      {"ulong + int32", InlineULong(1), EncodeInt(-1), NumericKind::kULong, 0},
      {"double + long", EncodeDouble(0.25), InlineLong(1), NumericKind::kDouble, 1.25},
      {"bool reads as int", kTrueWord, EncodeInt(1), NumericKind::kOther, 2},
      {"null reads as int 0", kNullWord, EncodeInt(7), NumericKind::kOther, 7},
  };
  for (const auto& c : cases) {
    // The result is read back as float64, which holds every expected number in the table exactly.
    Value r = Add(c.a, c.b);
    EXPECT_EQ(NumericKindOf(vm_, r), c.kind) << c.what;
    EXPECT_EQ(ToNumericFloat64(vm_, r), c.want) << c.what;
  }
  // A float32 result is rounded to single precision.
  EXPECT_TRUE(IsFloat(Add(EncodeInt(16777216), EncodeFloat(1.0f))));
  // 16777216 is 2^24, where neighbouring floats are 2 apart; 16777217 lies halfway and rounds to
  // the even neighbour, 16777216.
  EXPECT_EQ(DecodeFloat(Add(EncodeInt(16777216), EncodeFloat(1.0f))), 16777216.0f);
  // int32 results are int32 words.
  EXPECT_EQ(Add(EncodeInt(2147483647), EncodeInt(1)), EncodeInt(-2147483648));
}

TEST_F(OperatorsTest, LongsBoxPastTheInlineRangeAndReadBack) {
  // (2^47 - 1) + 1 starts with two inline longs and must end in a box.
  Value boxed = Add(InlineLong(k47 - 1), InlineLong(1));
  EXPECT_TRUE(IsHandle(boxed));
  EXPECT_EQ(DecodeLong(vm_, boxed), k47);
  // Feeds the box back in as an operand, so reading a boxed long is tested along with writing one.
  Value next = Add(boxed, InlineLong(1));
  EXPECT_EQ(DecodeLong(vm_, next), k47 + 1);
  EXPECT_EQ(NumericKindOf(vm_, boxed), NumericKind::kLong);
  // int64 wraps.
  EXPECT_EQ(DecodeLong(vm_, Add(Long(INT64_MAX), InlineLong(1))), INT64_MIN);
  // 2^64-1 plus 2 wraps past 0 to 1.
  EXPECT_EQ(DecodeULong(vm_, Add(ULong(UINT64_MAX), InlineULong(2))), 1u);
}

TEST_F(OperatorsTest, ComputedDoublesNeverReadAsTaggedWords) {
  // Copies kAddOps and replaces the float64 form alone. That is enough because every row here has
  // a double operand and so takes the double branch.
  ArithOps mul = kAddOps;
  mul.f64 = [](double a, double b) { return a * b; };
  ArithOps sub = kAddOps;
  sub.f64 = [](double a, double b) { return a - b; };
  double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    Value r;
  } cases[] = {
      {"inf - inf", roots_.Keep(ArithBinOp(vm_, EncodeDouble(inf), EncodeDouble(inf), sub))},
      {"0 * inf", roots_.Keep(ArithBinOp(vm_, EncodeDouble(0.0), EncodeDouble(inf), mul))},
      {"-1e300 * 1e8", roots_.Keep(ArithBinOp(vm_, EncodeDouble(-1e300), EncodeDouble(1e8), mul))},
      {"-inf", roots_.Keep(ArithBinOp(vm_, EncodeDouble(-inf, vm_), EncodeInt(1), kAddOps))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumericKindOf(vm_, c.r), NumericKind::kDouble) << c.what;
    // Either form is accepted: a plain double word, or a handle to a box when the bits would
    // collide with a tag.
    EXPECT_TRUE(IsDouble(c.r) || vm_.BoxedDouble(c.r).has_value()) << c.what;
  }
  // Compares words, because NaN is unequal to itself as a number. It also pins the exact bits, as
  // a NaN produced by the processor may have its sign bit set.
  EXPECT_EQ(cases[0].r, kCanonicalNaN);
  EXPECT_EQ(cases[1].r, kCanonicalNaN);
  EXPECT_EQ(ToNumericFloat64(vm_, cases[2].r), -1e308);
  EXPECT_EQ(ToNumericFloat64(vm_, cases[3].r), -inf);
  // A boxed double goes on computing as a double.
  EXPECT_EQ(ToNumericFloat64(vm_, Add(cases[2].r, EncodeDouble(1e308))), 0.0);
}

// Covers the points where a conversion clamps, wraps or truncates. -2.9 goes to -2, toward zero
// rather than down to -3, and 1e300 stops at INT64_MAX.
TEST_F(OperatorsTest, Conversions) {
  const double two63 = 9223372036854775808.0;
  EXPECT_EQ(ToNumericUInt64(vm_, EncodeDouble(-1.0)), UINT64_MAX);
  EXPECT_EQ(ToNumericUInt64(vm_, EncodeDouble(two63)), std::uint64_t{1} << 63);
  // Doubles just above 2^63 are 2048 apart, so 4096 survives the addition exactly where 1 would be
  // lost.
  EXPECT_EQ(ToNumericUInt64(vm_, EncodeDouble(two63 + 4096)), (std::uint64_t{1} << 63) + 4096);
  EXPECT_EQ(ToNumericUInt64(vm_, EncodeInt(-1)), UINT64_MAX);
  EXPECT_EQ(ToNumericInt64(vm_, EncodeDouble(-2.9)), -2);
  EXPECT_EQ(ToNumericInt64(vm_, ULong(UINT64_MAX)), -1);
  EXPECT_EQ(ToNumericInt64(vm_, EncodeDouble(kNaN)), 0);
  EXPECT_EQ(ToNumericInt64(vm_, EncodeDouble(1e300)), INT64_MAX);
  // 2^64-1 has no exact double; the nearest is 2^64.
  EXPECT_EQ(ToNumericFloat64(vm_, ULong(UINT64_MAX)), 18446744073709551616.0);
  EXPECT_EQ(ToFloat(EncodeInt(-3)), -3.0f);
}

// The 1e-300 row guards against narrowing: as a float32 it would become 0 and wrongly count as
// zero.
TEST_F(OperatorsTest, ZeroTests) {
  const struct {
    Value v;
    bool zero;
  } cases[] = {
      {EncodeDouble(0.0), true}, {EncodeDouble(-0.0), true}, {EncodeDouble(kNaN), false}, {EncodeFloat(-0.0f), true},
      {InlineLong(0), true},     {InlineULong(0), true},     {EncodeInt(0), true},        {kFalseWord, true},
      {kNullWord, true},         {kEmptyString, true},       {EncodeInt(1), false},       {EncodeDouble(1e-300), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsZero(vm_, c.v), c.zero) << std::hex << c.v;
}

// NaN is tried on both sides. 2.5f against int 2 must give 1, which would be 0 if the float were
// truncated to an integer instead of the int being promoted.
TEST_F(OperatorsTest, Ordering) {
  const struct {
    Value a, b;
    int want;
  } cases[] = {
      {EncodeDouble(kNaN), EncodeDouble(1.0), 0}, {EncodeDouble(1.0), EncodeDouble(kNaN), 0},
      {EncodeInt(-1), EncodeInt(2), -1},          {InlineULong(1), EncodeInt(-1), -1},  // -1 read as 2^64-1
      {InlineLong(-1), InlineULong(1), -1},                                             // long wins over ulong
      {EncodeFloat(2.5f), EncodeInt(2), 1},       {EncodeDouble(2.0), EncodeInt(2), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareValues(vm_, c.a, c.b), c.want) << std::hex << c.a << " " << c.b;
}

TEST_F(OperatorsTest, Equality) {
  // Two arrays made with the same arguments, so the table can show that arrays match by identity
  // and not by what they hold.
  Handle a1 = roots_.Keep(vm_.NewArray(0, 1));
  Handle a2 = roots_.Keep(vm_.NewArray(0, 1));
  std::string text(20, 't');
  Value pooled = Str(text);
  // Ten letters joined to ten give the same twenty as `pooled`, built by another route, so the
  // pair must be equal by its text.
  Value concatenated = roots_.Keep(vm_.ConcatStrings(Str(std::string(10, 't')), Str(std::string(10, 't'))));
  const struct {
    const char* what;
    Value a, b;
    bool equal;
  } cases[] = {
      {"1.5 vs 2.5", EncodeDouble(1.5), EncodeDouble(2.5), false},
      {"2.0 vs int 2", EncodeDouble(2.0), EncodeInt(2), true},
      {"null vs null", kNullWord, kNullWord, true},
      {"null vs 0.0", kNullWord, EncodeDouble(0.0), true},
      {"null vs int 0", kNullWord, EncodeInt(0), false},
      {"empty string vs int 5", kEmptyString, EncodeInt(5), true},
      {"same text, two forms", pooled, concatenated, true},
      {"true vs true", kTrueWord, kTrueWord, true},
      {"true vs int 1", kTrueWord, EncodeInt(1), false},
      {"two arrays", EncodeHandle(a1), EncodeHandle(a2), false},
      {"same array", EncodeHandle(a1), EncodeHandle(a1), true},
      {"NaN vs NaN", EncodeDouble(kNaN), EncodeDouble(kNaN), false},
      {"boxed vs inline long", Long(k47), Add(InlineLong(k47 - 1), InlineLong(1)), true},
      {"enum by id and member", EncodeEnumValue(1, 2), EncodeEnumValue(1, 2), true},
      {"enum of another id", EncodeEnumValue(1, 2), EncodeEnumValue(2, 2), false},
  };
  // The two longs of 2^47 are encoded separately and must match by value, not by handle.
  for (const auto& c : cases) EXPECT_EQ(ValuesEqual(vm_, c.a, c.b), c.equal) << c.what;
}

// Tests both edges of the int32 range: 2^31 is one too large, -2^31 just fits. A double is refused
// even when it is a whole number, and so is a boxed long.
TEST_F(OperatorsTest, Int32FromIntegral) {
  EXPECT_EQ(Int32FromIntegral(EncodeInt(-5)), -5);
  EXPECT_EQ(Int32FromIntegral(InlineLong(std::int64_t{1} << 31)), std::nullopt);
  EXPECT_EQ(Int32FromIntegral(InlineLong(-(std::int64_t{1} << 31))), INT32_MIN);
  EXPECT_EQ(Int32FromIntegral(EncodeDouble(1.0)), std::nullopt);
  EXPECT_EQ(Int32FromIntegral(Long(k47)), std::nullopt);
}

// Truth follows the kind: a non-zero double is true even when its low
// payload bits are all zero (0.5 is 0x3FE0000000000000).
TEST_F(OperatorsTest, TruthFollowsTheKind) {
  // The array counts as true through its handle; what it holds plays no part.
  Handle arr = roots_.Keep(vm_.NewArray(0, 0));
  const struct {
    const char* what;
    Value v;
    bool truthy;
  } cases[] = {
      {"0.5", EncodeDouble(0.5), true},
      {"-2.0", EncodeDouble(-2.0), true},
      {"0.0", EncodeDouble(0.0), false},
      {"-0.0", EncodeDouble(-0.0), false},
      {"NaN", EncodeDouble(kNaN), true},
      {"float -0", EncodeFloat(-0.0f), false},
      {"float 2", EncodeFloat(2.0f), true},
      {"boxed long", Long(k47), true},
      {"long 0", InlineLong(0), false},
      {"int 0", EncodeInt(0), false},
      {"int -1", EncodeInt(-1), true},
      {"false", kFalseWord, false},
      {"true", kTrueWord, true},
      {"null", kNullWord, false},
      {"empty string", kEmptyString, false},
      {"string", Str("a"), true},
      {"array", EncodeHandle(arr), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTruthy(vm_, c.v), c.truthy) << c.what;
}

}  // namespace
}  // namespace zarvo::internal::script::bytecode
