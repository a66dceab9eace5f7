#include "zarvo/base/time.h"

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
  EXPECT_EQ(a, Time::ParseRFC3339("2026-01-01T00:00:00Z").value());
  EXPECT_EQ(Time::Unix(1700000000, 5).UTC().FormatRFC3339Nano(), "2023-11-14T22:13:20.000000005Z");
  for (const char* bad : {"2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-01-01 00:00:00Z",
                          "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z"})
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zarvo::base
