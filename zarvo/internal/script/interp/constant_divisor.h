// The int32 quotient and remainder by a constant divisor, as the int32
// instructions give them (rounding toward zero). A power-of-two divisor
// takes shifts and a mask instead of a hardware division, which costs ten
// to twenty times as much; loops that halve or take `% 2` spend a good part
// of their time in it.
#pragma once

#include <bit>
#include <cstdint>

namespace zarvo::internal::script::interp {

// Neither is defined for a divisor of 0 or -1 (the callers never pass one).
struct ConstantDivisor {
  [[gnu::always_inline]] static std::int32_t Quotient(std::int32_t x, std::int32_t d) {
    if (d > 0 && (d & (d - 1)) == 0) return std::int32_t(x + Bias(x, d)) >> std::countr_zero(std::uint32_t(d));
    return x / d;
  }
  [[gnu::always_inline]] static std::int32_t Remainder(std::int32_t x, std::int32_t d) {
    if (d > 0 && (d & (d - 1)) == 0) return ((x + Bias(x, d)) & (d - 1)) - Bias(x, d);
    return x % d;
  }

 private:
  // d - 1 for a negative x, so that the shift rounds toward zero; 0 else.
  static std::int32_t Bias(std::int32_t x, std::int32_t d) { return (x >> 31) & (d - 1); }
};

}  // namespace zarvo::internal::script::interp
