/*
 * Pins the exact text FormatNumber gives for doubles and floats, with values on both sides of each
 * exponent limit (0.0001 and 0.00001, 100000 and 1000000), negative zero, infinities and NaN.
 */
#include "zarvo/internal/script/vm/number_format.h"

#include <limits>

#include <gtest/gtest.h>

namespace zarvo::internal::script::vm {
namespace {

TEST(NumberFormatTest, DoublesPrintShortestWithExponentOutsideMinus4To5) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},
      {1000000.0, "1e+06"},
      {100000.0, "100000"},
      {123456.5, "123456.5"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {3.0, "3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

TEST(NumberFormatTest, Float32PrintsItsOwnShortestDigits) {
  // Widened to double, 0.1f would print as 0.10000000149011612, so this holds only while the float
  // overload keeps its own type.
  EXPECT_EQ(FormatNumber(0.1f), "0.1");
  EXPECT_EQ(FormatNumber(1.5f), "1.5");
  EXPECT_EQ(FormatNumber(16777216.0f), "1.6777216e+07");
}

}  // namespace
}  // namespace zarvo::internal::script::vm
