#include "pkg/timeutil/timeutil.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace quillnest::timeutil {
namespace {

namespace zb = zarvo::base;

// Runs each test in a zone eight hours east of UTC without summer time
// (a POSIX TZ rule, so no zone database is needed), and restores the zone.
class TimeUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeUtilTest, ParsesZonedAndLocalForms) {
  struct Case {
    std::string_view text;
    std::string_view utc;  // the instant, in UTC
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z", 0},
      {"2024-05-06T07:08:09+08:00", "2024-05-05T23:08:09Z", 8 * 3600},
      {"2024-05-06T07:08:09", "2024-05-05T23:08:09Z", 8 * 3600},
      {"2024-05-06T07:08:09.5", "2024-05-05T23:08:09.5Z", 8 * 3600},
      {"2024-05-06T07:08:09.123+02:00", "2024-05-06T05:08:09.123Z", 2 * 3600},
      {"  2024-05-06T07:08:09Z \n", "2024-05-06T07:08:09Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    zb::Result<zb::Time> t = ParseFlexible(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), c.utc);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST_F(TimeUtilTest, RefusesTextThatIsNoTimestamp) {
  for (std::string_view text : {"2024-05-06", "2024-05-06 07:08:09", "", "   ", "yesterday", "2024-13-06T07:08:09",
                                "2024-05-06T07:08:09+0800"}) {
    EXPECT_FALSE(ParseFlexible(text).has_value()) << text;
  }
}

TEST_F(TimeUtilTest, ShowsZonedTimestampsInLocalTime) {
  EXPECT_EQ(ToLocalISO("2024-05-06T07:08:09.120000000Z"), "2024-05-06T15:08:09.12+08:00");
  EXPECT_EQ(ToLocalISO("2024-05-06T07:08:09-01:00"), "2024-05-06T16:08:09+08:00");
  EXPECT_EQ(ToLocalISO("yesterday"), "yesterday");
  EXPECT_EQ(ToLocalISO("2024-05-06T07:08:09"), "2024-05-06T07:08:09");
  EXPECT_EQ(ToLocalISO(""), "");
}

TEST_F(TimeUtilTest, UtcZoneWritesZ) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(ToLocalISO("2024-05-06T07:08:09+02:00"), "2024-05-06T05:08:09Z");
}

}  // namespace
}  // namespace quillnest::timeutil
