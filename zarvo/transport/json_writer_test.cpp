// The writer's speed devices: the output cursor, and the plain float form
// checked against the exponent form rewritten the long way.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "zarvo/transport/json.h"
#include "zarvo/transport/json_out.h"

namespace zarvo::transport {
namespace {

using json_detail::JSONOut;

TEST(JSONOutTest, KeepsWhatTheStringHeldAndGrowsAcrossPieces) {
  std::string s = "head:";
  {
    JSONOut out(s);
    std::string want = "head:";
    for (int i = 0; i < 500; ++i) {  // well past the first room and several growths
      const std::string piece = std::to_string(i) + ",";
      out.Append(piece);
      out.Put('|');
      want += piece + "|";
      ASSERT_EQ(out.size(), want.size());
    }
    char* w = out.Room(3);
    std::memcpy(w, "end", 3);
    out.Advance(w + 3);
    want += "end";
    EXPECT_EQ(out.Detach(), want);
    s += "+direct";  // the string is the caller's again, then taken back
    out.Attach();
    out.Put('!');
    out.Truncate(want.size() + 8);
  }
  EXPECT_EQ(s.size(), s.find("end") + 3 + 8);
  EXPECT_EQ(s.substr(s.size() - 11), "end+direct!");
}

TEST(JSONOutTest, TruncateDropsTheTail) {
  std::string s;
  {
    JSONOut out(s);
    out.Append("abcdef");
    out.Truncate(2);
    out.Put('z');
  }
  EXPECT_EQ(s, "abz");
}

// Go's form rebuilt from the exponent form, digit by digit.
template <class F>
std::string PlainForm(F f) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string sci(buf, end);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exp10 = std::stoi(sci.substr(e + 1));
  if (exp10 < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
  const auto int_digits = static_cast<std::size_t>(exp10) + 1;
  if (digits.size() <= int_digits) return out + digits + std::string(int_digits - digits.size(), '0');
  return out + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

TEST(JSONWriterTest, PlainFloatsMatchTheExponentFormRewritten) {
  std::mt19937_64 gen(7);
  int checked = 0;
  for (int i = 0; i < 300000; ++i) {
    double d = 0;
    switch (i % 3) {
      case 0: {  // any bits
        const std::uint64_t bits = gen();
        std::memcpy(&d, &bits, sizeof d);
        break;
      }
      case 1:  // short decimals of every magnitude in the plain range
        d = static_cast<double>(gen() % 100000000) * std::pow(10.0, static_cast<int>(gen() % 24) - 14);
        break;
      default:  // binary fractions and large integers near the edge
        d = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 80) - 75);
    }
    if (i % 2 == 1) d = -d;
    if (!std::isfinite(d) || std::fabs(d) < 1e-6 || std::fabs(d) >= 1e21) continue;
    ASSERT_EQ(MarshalJSON(d).value(), PlainForm(d)) << PlainForm(d);
    const auto f = static_cast<float>(d);
    if (std::isfinite(f) && std::fabs(f) >= 1e-6f && std::fabs(f) < 1e21f) {
      ASSERT_EQ(MarshalJSON(f).value(), PlainForm(f)) << PlainForm(f);
    }
    ++checked;
  }
  EXPECT_GT(checked, 100000);
  for (const double edge : {9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 16777215.0, 16777217.0}) {
    EXPECT_EQ(MarshalJSON(edge).value(), PlainForm(edge));
  }
  EXPECT_EQ(MarshalJSON(16777216.0f).value(), "16777216");
  EXPECT_EQ(MarshalJSON(0.0).value(), "0");
  EXPECT_EQ(MarshalJSON(-0.0f).value(), "-0");
}

// Values with a few decimals take a short road; they, their neighbours one
// ulp away (which do not end there) and products that land near a half
// must all give the same text as the long way.
TEST(JSONWriterTest, ShortDecimalsAndTheirNeighboursMatchTheLongWay) {
  std::mt19937_64 gen(11);
  for (int i = 0; i < 200000; ++i) {
    const int k = static_cast<int>(gen() % 10);
    const std::uint64_t digits = gen() % (i % 2 == 0 ? 1000 : 100000000000ULL);
    double d = static_cast<double>(digits) / std::pow(10.0, k);
    if (i % 5 == 0) d += 0.5 / std::pow(10.0, k);  // halfway between two k-digit values
    for (const double v : {d, std::nextafter(d, 0.0), std::nextafter(d, 1e300), -d}) {
      if (std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) continue;
      ASSERT_EQ(MarshalJSON(v).value(), PlainForm(v)) << PlainForm(v);
    }
  }
  for (const double v : {0.1, 0.2, 0.3, 0.875, 1.5, 2.675, 1e-6, 4503599627370495.5, 4503599627370496.0, 123456.78}) {
    EXPECT_EQ(MarshalJSON(v).value(), PlainForm(v)) << PlainForm(v);
  }
}

}  // namespace
}  // namespace zarvo::transport
