#include "pkg/logging/entry.h"

#include <gtest/gtest.h>

namespace quillnest::logging {
namespace {

TEST(LevelEnabled, FollowsTheLevelOrderIgnoringCase) {
  struct Case {
    const char* min;
    const char* level;
    bool want;
  };
  const Case cases[] = {
      {"WARN", "error", true},   {"warn", "info", false},  {"verbose", "info", true},
      {"error", "trace", false}, {"debug", "debug", true}, {"info", "INFO", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelEnabled(c.min, c.level), c.want) << c.min << " " << c.level;
}

TEST(SanitizeUTF8, ReplacesEachMaximalInvalidRunByOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff\xfe"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xff"
       "x\xff",
       "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"caf\xc3\xa9 \xEF\xBF\xBD", "caf\xc3\xa9 \xEF\xBF\xBD"},  // valid text, a real U+FFFD included
      {"cut \xe2\x82", "cut \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeUTF8(c.in), c.want);
}

TEST(SanitizeFields, MendsTextsAndLeavesOtherValues) {
  LogFields nested{{"k", std::string("v")}};
  LogFields fields{{"text", std::string("x\xff")}, {"n", int64_t{42}}, {"obj", nested}};
  SanitizeFields(fields);
  EXPECT_EQ(*fields["text"].Get<std::string>(), "x\xEF\xBF\xBD");
  EXPECT_EQ(*fields["n"].Get<int64_t>(), 42);
  ASSERT_NE(fields["obj"].Get<LogFields>(), nullptr);
  EXPECT_EQ(fields["obj"].Get<LogFields>()->size(), 1u);
}

TEST(DateOf, GivesTheUTCDayOfTheTimestamp) {
  struct Case {
    const char* ts;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-01T23:30:00-02:00", "2024-05-02"},
      {"2024-05-01T00:30:00.123456789+01:00", "2024-04-30"},
      {"1999-12-31T23:59:59Z", "1999-12-31"},
      {"", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DateOf(c.ts), c.want) << c.ts;
  EXPECT_EQ(DayOf("nonsense", zarvo::base::Time::Unix(86400 * 3)), "1970-01-04");
}

}  // namespace
}  // namespace quillnest::logging
