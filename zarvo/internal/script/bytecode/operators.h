// The numeric and comparison rules shared by the generic instructions (ADD,
// SUB, MUL, DIV, MOD, EQ, NE, LT, LE, GT, GE, CAST) and the run loop's inline
// ADD: how operands of different kinds are promoted, how results are
// encoded, what counts as zero, how values order, when two are equal, and
// which values count as true.
//
// Promotion, first rule that applies: either operand a double -> float64;
// either a long -> int64; either a ulong -> uint64; either a float32 ->
// float32 (computed in float64, rounded); otherwise int32 (bits 0-31 of
// both). Integer results wrap.
//
// These functions keep no state; they run on the thread that owns the VM.
#pragma once

#include <cstdint>
#include <optional>

#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::bytecode {

using vm::Value;

enum class NumericKind {
  kDouble,  // a plain double, or a handle to a double box
  kLong,    // an inline long, or a handle to a long box
  kULong,   // an inline ulong, or a handle to a ulong box
  kFloat,   // float32
  kOther,   // everything else; in numeric use its bits 0-31 as an int32
};

NumericKind NumericKindOf(const vm::Vm& vm, Value v);

double ToNumericFloat64(const vm::Vm& vm, Value v);
// Doubles and floats are truncated toward zero; NaN gives 0 and values
// outside the int64 range the nearest end of it.
std::int64_t ToNumericInt64(const vm::Vm& vm, Value v);
// Doubles below 2^63 truncate as int64 and are reinterpreted (-1.0 gives
// 2^64-1); from 2^63 up, 2^63 is taken off, the rest truncated and bit 63
// set. NaN gives 0 and values from 2^64 up give 2^64-1.
std::uint64_t ToNumericUInt64(const vm::Vm& vm, Value v);
// For operands that are neither double, long nor ulong: a float32 as is,
// anything else bits 0-31 as an int32.
float ToFloat(Value v);

// The three forms of one arithmetic operation; integer forms must wrap.
struct ArithOps {
  double (*f64)(double, double);
  std::int64_t (*i64)(std::int64_t, std::int64_t);
  std::uint64_t (*u64)(std::uint64_t, std::uint64_t);
};
// Wrapping addition, as the run loop's inline ADD uses it.
extern const ArithOps kAddOps;

// The result word of a binary arithmetic operation under the promotion
// rules. Longs and ulongs may be boxed (this allocates); double results are
// stored with NaN canonicalised and boxed when their bits would read as a
// tagged word.
Value ArithBinOp(vm::Vm& vm, Value a, Value b, const ArithOps& ops);

// Zero in the operand's kind: a double or float32 equal to 0 (either sign,
// never NaN), a long or ulong of value 0, or bits 0-31 zero for any other
// word (int 0, false, null, the empty short string).
bool IsZero(const vm::Vm& vm, Value v);

// -1, 0 or 1 under the promotion rules; every comparison with NaN is 0.
int CompareValues(const vm::Vm& vm, Value a, Value b);

// Equality: both null; either a string (compared as text, a non-string
// reading as the empty text); then numerically by the promotion rules; two
// bools by truth; otherwise the same word.
bool ValuesEqual(const vm::Vm& vm, Value a, Value b);

// An int32, or an inline long within the int32 range, as an int32.
std::optional<std::int32_t> Int32FromIntegral(Value v);

// Whether a value counts as true in conditions, by its kind: a double or
// float32 when it is not zero (NaN is true), a long or ulong when not 0, a
// string when not empty; any other word when its payload is not zero
// (false, null and int 0 are false, every object handle is true).
bool IsTruthy(const vm::Vm& vm, Value v);

}  // namespace zarvo::internal::script::bytecode
