/*
 * Compares ConstantDivisor's quotient and remainder with the built-in / and % for each pairing of
 * boundary dividends and chosen divisors.
 */
#include "zarvo/internal/script/interp/constant_divisor.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarvo::internal::script::interp {
namespace {

TEST(ConstantDivisorTest, AgreesWithDivisionForEverySign) {
  const std::int32_t xs[] = {INT32_MIN, INT32_MIN + 1, -65537,   -9, -8, -7, -4, -3, -2, -1, 0, 1, 2, 3, 7, 8, 9,
                             65537,     INT32_MAX - 1, INT32_MAX};
  // 0 and -1 are left out: the expected side uses the built-in operators, where x / 0 and
  // INT32_MIN / -1 are undefined.
  const std::int32_t ds[] = {1, 2, 4, 8, 1 << 16, 1 << 30, 3, 10, 65537, INT32_MAX, -2, -8, INT32_MIN};
  for (std::int32_t x : xs) {
    for (std::int32_t d : ds) {
      EXPECT_EQ(ConstantDivisor::Quotient(x, d), x / d) << x << " / " << d;
      EXPECT_EQ(ConstantDivisor::Remainder(x, d), x % d) << x << " % " << d;
    }
  }
}

}  // namespace
}  // namespace zarvo::internal::script::interp
