// Operator semantics of the generic instructions.
#include "zarvo/internal/script/bytecode/operators.h"

#include <cmath>

namespace zarvo::internal::script::bytecode {

using namespace vm;  // NOLINT: the value vocabulary of this file

namespace {

// Powers of two are exact as doubles. INT64_MAX is not: it would round up to 2^63, so the range
// checks compare against the first value that no longer fits.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The checks come before the cast because converting NaN or an out-of-range double to an integer
// is undefined. -2^63 itself fits, hence the strict comparison at the lower end.
std::int64_t TruncToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return INT64_MAX;
  if (d < -kTwo63) return INT64_MIN;
  return std::int64_t(d);
}

std::uint64_t TruncToUInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwo64) return UINT64_MAX;
  // The difference lies in [0, 2^63), which the signed conversion can hold. 2^63 + 4096 leaves
  // 4096, and setting bit 63 restores the part taken off.
  if (d >= kTwo63) return std::uint64_t(TruncToInt64(d - kTwo63)) | (std::uint64_t{1} << 63);
  return std::uint64_t(TruncToInt64(d));
}

std::int32_t Low32(Value v) { return DecodeInt(v); }

double AddF(double a, double b) { return a + b; }
// Adds as unsigned because signed overflow is undefined; INT64_MAX + 1 becomes INT64_MIN.
std::int64_t AddI(std::int64_t a, std::int64_t b) { return std::int64_t(std::uint64_t(a) + std::uint64_t(b)); }
std::uint64_t AddU(std::uint64_t a, std::uint64_t b) { return a + b; }

template <class T>
int Compare(T a, T b) {
  // NaN fails both tests and ends at 0, the same answer as for equal operands.
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// The kind that decides an operation on a and b.
NumericKind Promote(NumericKind a, NumericKind b) {
  // The order of this list is the precedence. A long beside a ulong gives kLong, so -1 + 5 is
  // computed signed and gives 4.
  for (NumericKind k : {NumericKind::kDouble, NumericKind::kLong, NumericKind::kULong, NumericKind::kFloat}) {
    if (a == k || b == k) return k;
  }
  return NumericKind::kOther;
}

}  // namespace

const ArithOps kAddOps{AddF, AddI, AddU};

// The inline forms are tested first, and boxes are looked up just for handles. A handle to
// anything but a number box ends as kOther.
NumericKind NumericKindOf(const Vm& vm, Value v) {
  if (IsDouble(v)) return NumericKind::kDouble;
  if (IsLong(v)) return NumericKind::kLong;
  if (IsULong(v)) return NumericKind::kULong;
  if (IsFloat(v)) return NumericKind::kFloat;
  if (IsHandle(v)) {
    if (vm.BoxedDouble(v)) return NumericKind::kDouble;
    if (vm.BoxedLong(v)) return NumericKind::kLong;
    if (vm.BoxedULong(v)) return NumericKind::kULong;
  }
  return NumericKind::kOther;
}

// A long or ulong beyond 2^53 may be rounded here: UINT64_MAX becomes 2^64.
double ToNumericFloat64(const Vm& vm, Value v) {
  switch (NumericKindOf(vm, v)) {
    case NumericKind::kDouble: return DecodeDouble(vm, v);
    case NumericKind::kLong: return double(DecodeLong(vm, v));
    case NumericKind::kULong: return double(DecodeULong(vm, v));
    case NumericKind::kFloat: return double(DecodeFloat(v));
    case NumericKind::kOther: break;
  }
  return double(Low32(v));
}

std::int64_t ToNumericInt64(const Vm& vm, Value v) {
  switch (NumericKindOf(vm, v)) {
    case NumericKind::kDouble: return TruncToInt64(DecodeDouble(vm, v));
    case NumericKind::kLong: return DecodeLong(vm, v);
    // Keeps the bit pattern, so a ulong of 2^64-1 reads as -1.
    case NumericKind::kULong: return std::int64_t(DecodeULong(vm, v));
    case NumericKind::kFloat: return TruncToInt64(double(DecodeFloat(v)));
    case NumericKind::kOther: break;
  }
  return Low32(v);
}

std::uint64_t ToNumericUInt64(const Vm& vm, Value v) {
  switch (NumericKindOf(vm, v)) {
    case NumericKind::kDouble: return TruncToUInt64(DecodeDouble(vm, v));
    case NumericKind::kLong: return std::uint64_t(DecodeLong(vm, v));
    case NumericKind::kULong: return DecodeULong(vm, v);
    case NumericKind::kFloat: return TruncToUInt64(double(DecodeFloat(v)));
    case NumericKind::kOther: break;
  }
  // Widens with the sign first: int32 -1 becomes 2^64-1, not 2^32-1.
  return std::uint64_t(std::int64_t(Low32(v)));
}

float ToFloat(Value v) { return IsFloat(v) ? DecodeFloat(v) : float(Low32(v)); }

// Both operands are decoded to plain numbers before the result is encoded, so a box allocated for
// the result comes after the last read of a and b.
Value ArithBinOp(Vm& vm, Value a, Value b, const ArithOps& ops) {
  switch (Promote(NumericKindOf(vm, a), NumericKindOf(vm, b))) {
    case NumericKind::kDouble: return EncodeDouble(ops.f64(ToNumericFloat64(vm, a), ToNumericFloat64(vm, b)), vm);
    case NumericKind::kLong: return EncodeLong(ops.i64(ToNumericInt64(vm, a), ToNumericInt64(vm, b)), vm);
    case NumericKind::kULong: return EncodeULong(ops.u64(ToNumericUInt64(vm, a), ToNumericUInt64(vm, b)), vm);
    // Each operand becomes a float before the operation. 16777216 + 1.0f is 16777217 in float64
    // and rounds back to 16777216.
    case NumericKind::kFloat: return EncodeFloat(float(ops.f64(double(ToFloat(a)), double(ToFloat(b)))));
    case NumericKind::kOther: break;
  }
  // Two int32 operands cannot overflow the int64 addition; the cast through uint32 then keeps the
  // low 32 bits, so 2147483647 + 1 gives -2147483648.
  return EncodeInt(std::int32_t(std::uint32_t(ops.i64(Low32(a), Low32(b)))));
}

bool IsZero(const Vm& vm, Value v) {
  switch (NumericKindOf(vm, v)) {
    case NumericKind::kDouble: return DecodeDouble(vm, v) == 0.0;
    case NumericKind::kFloat: return DecodeFloat(v) == 0.0f;
    case NumericKind::kLong: return DecodeLong(vm, v) == 0;
    case NumericKind::kULong: return DecodeULong(vm, v) == 0;
    case NumericKind::kOther: break;
  }
  return Low32(v) == 0;
}

// A result of 0 does not prove equality, since NaN gives it too; ValuesEqual therefore compares
// with == instead of calling this.
int CompareValues(const Vm& vm, Value a, Value b) {
  switch (Promote(NumericKindOf(vm, a), NumericKindOf(vm, b))) {
    case NumericKind::kDouble: return Compare(ToNumericFloat64(vm, a), ToNumericFloat64(vm, b));
    case NumericKind::kLong: return Compare(ToNumericInt64(vm, a), ToNumericInt64(vm, b));
    case NumericKind::kULong: return Compare(ToNumericUInt64(vm, a), ToNumericUInt64(vm, b));
    case NumericKind::kFloat: return Compare(ToFloat(a), ToFloat(b));
    case NumericKind::kOther: break;
  }
  return Compare(Low32(a), Low32(b));
}

bool ValuesEqual(const Vm& vm, Value a, Value b) {
  if (IsNull(a) && IsNull(b)) return true;
  if (vm.IsStringValue(a) || vm.IsStringValue(b)) {
    // A string and a non-string compare as their texts: the non-string's
    // is empty.
    if (auto same = vm.StringsEqual(a, b)) return *same;
    // Reached when StringsEqual gives no answer of its own; the texts are then decoded and
    // compared.
    return vm.DecodeString(a) == vm.DecodeString(b);
  }
  // Null beside a double takes the double branch and reads as 0.0, so the two are equal. Null
  // beside int 0 has no numeric kind to promote to and is compared as a word below, where they
  // differ.
  switch (Promote(NumericKindOf(vm, a), NumericKindOf(vm, b))) {
    case NumericKind::kDouble: return ToNumericFloat64(vm, a) == ToNumericFloat64(vm, b);
    case NumericKind::kLong: return ToNumericInt64(vm, a) == ToNumericInt64(vm, b);
    case NumericKind::kULong: return ToNumericUInt64(vm, a) == ToNumericUInt64(vm, b);
    case NumericKind::kFloat: return ToFloat(a) == ToFloat(b);
    case NumericKind::kOther: break;
  }
  // Needs two bools; true beside int 1 goes on to the word comparison and is unequal.
  if (IsBool(a) && IsBool(b)) return DecodeBool(a) == DecodeBool(b);
  return a == b;
}

std::optional<std::int32_t> Int32FromIntegral(Value v) {
  if (IsInt(v)) return DecodeInt(v);
  if (IsLong(v)) {
    // The range is tested before narrowing: 2^31 gives no value, while -2^31 gives INT32_MIN.
    std::int64_t n = InlineLongValue(v);
    if (n >= INT32_MIN && n <= INT32_MAX) return std::int32_t(n);
  }
  return std::nullopt;
}

// Numbers are judged by value, not by payload bits: the low bits of 0.5 are zero though it is
// true, and a boxed number's word holds a handle rather than the number.
bool IsTruthy(const Vm& vm, Value v) {
  switch (NumericKindOf(vm, v)) {
    case NumericKind::kDouble:
    case NumericKind::kFloat:
    case NumericKind::kLong:
    case NumericKind::kULong: return !IsZero(vm, v);
    case NumericKind::kOther: break;
  }
  return PayloadOf(v) != 0;
}

}  // namespace zarvo::internal::script::bytecode
