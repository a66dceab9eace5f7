// The reader's fast paths: decimals against the library's full parse, and
// the shortcut that recognises the next field's key as the writer spells
// it, against every other spelling.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include "zarvo/transport/json.h"
#include "zarvo/transport/json_plan.h"

namespace zarvo::transport {
namespace {

// The declaration order, title then count, is the order in which the key cases below count as
// expected or out of place. count starts at 0, so a member that was not read compares as 0.
struct KeyPair {
  std::string title;
  std::int64_t count = 0;
};
ZARVO_RECORD(KeyPair, "readertest", ZARVO_FIELD(title, "Title", R"(json:"title")"),
             ZARVO_FIELD(count, "Count", R"(json:"count")"));

// Each literal is read by std::from_chars as well, and the two doubles must be equal, not merely
// close. The generator's seed is fixed, so a failure repeats on the next run.
TEST(JSONReaderFastPathTest, DecimalsReadAsTheFullParseReadsThem) {
  std::mt19937_64 gen(11);
  for (int i = 0; i < 200000; ++i) {
    // Up to 18 digits with the point anywhere, so that literals on both
    // sides of the exact range are met.
    const int digits = 1 + static_cast<int>(gen() % 18);
    std::string lit = gen() % 2 ? "-" : "";
    // The first digit is 1 to 9 because JSON refuses a leading zero such as "01".
    std::string body = std::to_string(1 + gen() % 9);
    for (int d = 1; d < digits; ++d) body += static_cast<char>('0' + gen() % 10);
    // The range includes both ends: for "123", 0 gives "0.123", 1 gives "1.23" and 3 leaves the
    // integer "123".
    const std::size_t point = gen() % (body.size() + 1);
    if (point == 0) {
      lit += "0." + body;
    } else if (point < body.size()) {
      lit += body.substr(0, point) + "." + body.substr(point);
    } else {
      lit += body;
    }
    double want = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), want);
    // Starting from 1, unlike want, shows up a read that succeeds but leaves its target alone.
    double got = 1;
    ASSERT_TRUE(UnmarshalJSON(lit, got)) << lit;
    ASSERT_EQ(got, want) << lit;
  }
  // 9007199254740992 is 2^53; the integer after it has no double of its own and rounds back to it.
  // The tiny pair differs by one decimal place.
  for (const char* lit : {"0", "-0", "0.875", "9007199254740992", "9007199254740993", "0.0000000000000000000001",
                          "0.00000000000000000000001", "123456789012345.6"}) {
    double want = 0;
    std::from_chars(lit, lit + std::char_traits<char>::length(lit), want);
    double got = 1;
    ASSERT_TRUE(UnmarshalJSON(lit, got)) << lit;
    EXPECT_EQ(got, want) << lit;
    // -0.0 == 0.0 holds, so the comparison above would miss a lost sign on "-0".
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << lit;
  }
}

TEST(JSONReaderFastPathTest, KeysMatchHoweverTheyAreSpelled) {
  // A repeated key fails in strict mode, whatever came between the two, while in classic mode the
  // last value wins. Keys in another case match only in classic mode; strict mode skips them,
  // which leaves the defaults "" and 0.
  struct Case {
    std::string json;
    JSONMode mode;
    std::string title;  // "!" when the read fails
    std::int64_t count;
  } cases[] = {
      {R"({"title":"a","count":1})", JSONMode::kStrict, "a", 1},
      {R"({"count":1,"title":"a"})", JSONMode::kStrict, "a", 1},
      {R"({"title" : "a" , "count" :1})", JSONMode::kStrict, "a", 1},
      {R"({"\u0074itle":"a","count":1})", JSONMode::kStrict, "a", 1},
      {R"({"titles":"x","title":"a","count":1})", JSONMode::kStrict, "a", 1},
      {R"({"TITLE":"a","Count":1})", JSONMode::kClassic, "a", 1},
      {R"({"TITLE":"a","Count":1})", JSONMode::kStrict, "", 0},
      {R"({"title":"a","title":"b"})", JSONMode::kClassic, "b", 0},
      {R"({"title":"a","title":"b"})", JSONMode::kStrict, "!", 0},
      {R"({"title":"a","count":1,"count":2})", JSONMode::kStrict, "!", 0},
      // A member out of order, then one at its expected place that repeats.
      {R"({"count":1,"title":"a","count":2})", JSONMode::kStrict, "!", 0},
      {R"({"x":0,"title":"a","count":1,"title":"b"})", JSONMode::kStrict, "!", 0},
      {R"({"title":"a","x":0,"title":"b"})", JSONMode::kStrict, "!", 0},
      {R"({"count":1,"title":"a"})", JSONMode::kStrict, "a", 1},
      {R"({"x":0,"title":"a","count":1})", JSONMode::kStrict, "a", 1},
      {R"({"title")", JSONMode::kClassic, "!", 0},
      {R"({"title":)", JSONMode::kClassic, "!", 0},
  };
  for (const Case& c : cases) {
    // A new target for each case keeps an earlier case's values from passing for this one's.
    KeyPair p;
    JSONReadOptions o;
    o.mode = c.mode;
    const base::Status st = UnmarshalJSON(c.json, p, o);
    if (c.title == "!") {
      EXPECT_FALSE(st) << c.json;
      continue;
    }
    ASSERT_TRUE(st) << c.json << ": " << st.error().Text();
    EXPECT_EQ(p.title, c.title) << c.json;
    EXPECT_EQ(p.count, c.count) << c.json;
  }
}

TEST(JSONReaderFastPathTest, StringsReplaceWhatTheTargetHeld) {
  // Forty characters exceed the in-place buffer of the common standard libraries' strings, so this
  // target owns heap memory, unlike the two short ones.
  const std::string long_text(40, 'x');
  const std::string before[] = {"", "old", long_text};
  const struct {
    std::string json;
    std::string want;
  } reads[] = {
      {R"("")", ""},
      {R"("ab")", "ab"},
      {"\"" + std::string(30, 'y') + "\"", std::string(30, 'y')},
      {R"("a\nb")", "a\nb"},
  };
  for (const std::string& held : before) {
    for (const auto& r : reads) {
      std::string s = held;
      ASSERT_TRUE(UnmarshalJSON(r.json, s)) << r.json;
      EXPECT_EQ(s, r.want) << r.json << " over " << held;
    }
  }
}

// Lengths 0 to 20 are tried with one differing byte at each position in turn. Length 0 compares
// equal.
TEST(JSONReaderFastPathTest, SameBytesAtEveryLength) {
  const std::string a = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t n = 0; n <= 20; ++n) {
    EXPECT_TRUE(json_detail::SameBytes(a.data(), a.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      // '#' is not in the alphabet, so the byte really changes, and at < n keeps it inside the
      // compared range.
      b[at] = '#';
      EXPECT_FALSE(json_detail::SameBytes(a.data(), b.data(), n)) << n << " " << at;
    }
  }
}

}  // namespace
}  // namespace zarvo::transport
