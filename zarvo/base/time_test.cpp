/*
 * Checks the zero value, the RFC 3339 round trip, and Sub and Add at the ends of the nanosecond
 * range. Times are built with Unix or by parsing, then compared as text or as instants. The
 * boundary cases rely on a signed 64-bit nanosecond count, whose ends are 9223372036854775807 and
 * -9223372036854775808.
 */
#include "zarvo/base/time.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

TEST(Time, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
}

TEST(Time, FormatsAndParsesRFC3339) {
  struct Case {
    std::string in, nano;
  } cases[] = {
      {"2026-12-17T07:45:45Z", "2026-12-17T07:45:45Z"},
      {"2026-12-17T07:45:45.120000000Z", "2026-12-17T07:45:45.12Z"},
      {"2024-02-29T23:59:59.000000001+08:00", "2024-02-29T23:59:59.000000001+08:00"},
      {"1969-12-31T23:59:59.5-05:30", "1969-12-31T23:59:59.5-05:30"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
  }
  auto a = Time::ParseRFC3339("2026-01-01T08:00:00+08:00").value();
  // Equality looks at the instant alone, so the differing offsets do not matter.
  EXPECT_EQ(a, Time::ParseRFC3339("2026-01-01T00:00:00Z").value());
  EXPECT_EQ(Time::Unix(1700000000, 5).UTC().FormatRFC3339Nano(), "2023-11-14T22:13:20.000000005Z");
  // In order: month 13, 29 February in a common year, a space for the T, no zone, and a point
  // without digits.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00.Z"})
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
}

TEST(Time, SubStopsAtTheDurationsRange) {
  using std::chrono::nanoseconds;
  const Time epoch = Time::Unix(0);
  // The lowest count is -9223372037 s plus 145224192 ns, because the nanosecond part is never
  // negative. In the row starting at 9223372037 s, the seconds alone exceed the range; borrowing
  // one for the 145224194 ns brings the result back to one below the maximum.
  struct Case {
    Time a, b;
    nanoseconds want;
  } cases[] = {
      {Time::Unix(1, 5), Time::Unix(0, 7), nanoseconds(999999998)},
      {Time::Unix(0, 7), Time::Unix(1, 5), nanoseconds(-999999998)},
      // The last instants the range reaches, and one nanosecond past them.
      {Time::Unix(9223372036, 854775807), epoch, nanoseconds::max()},
      {Time::Unix(9223372036, 854775808), epoch, nanoseconds::max()},
      {Time::Unix(-9223372037, 145224192), epoch, nanoseconds::min()},
      {Time::Unix(-9223372037, 145224191), epoch, nanoseconds::min()},
      {Time::Unix(9223372037, 0), Time::Unix(0, 145224194), nanoseconds::max() - nanoseconds(1)},
      // Year 9999 and year 1: thousands of years apart.
      {*Time::ParseRFC3339("9999-12-31T23:59:59Z"), Time(), nanoseconds::max()},
      {Time(), *Time::ParseRFC3339("9999-12-31T23:59:59Z"), nanoseconds::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Sub(c.b), c.want) << c.a.FormatRFC3339Nano() << " - " << c.b.FormatRFC3339Nano();
  }
  // Near the range's end the sum of nanoseconds cannot overflow either.
  EXPECT_EQ(Time::Unix(0, 999999999).Add(nanoseconds::max()), Time::Unix(9223372037, 854775806));
  // The remainder -854775808 is negative, so Unix borrows a second: -9223372036 becomes
  // -9223372037, with 145224192 ns left.
  EXPECT_EQ(Time::Unix(0, 0).Add(nanoseconds::min()), Time::Unix(-9223372037, 145224192));
}

}  // namespace
}  // namespace zarvo::base
