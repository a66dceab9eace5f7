/*
 * Checks the text helpers against fixed expected texts, mostly in tables of inputs and results
 * with one loop over each. Base64 and the JSON prefix scan are also swept over many lengths, since
 * their results depend on where the input ends or where a special byte falls. Decoders that can
 * refuse an input return an optional, so the tables tell an empty result from a refusal. The cases
 * share no state, and a table row that fails names its input in most loops.
 */
#include "zarvo/base/text.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

TEST(Text, QuoteMatchesGo) {
  struct Case {
    // Most wanted texts are raw literals, so \t in them is a backslash and a letter, while in the
    // input it is a real tab.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"("tab\tnl\n\x01\x7f")"},
      {"héllo 世界", "\"héllo 世界\""},
      {"\xff", R"("\xff")"},
      {"\u2028", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, Utf8ValidationAndRepair) {
  EXPECT_TRUE(IsValidUtf8("plain and 世界"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xE4\xB8"));      // truncated
  // The literals are split because a hex escape takes every hex digit after it: "\xFFb" would be
  // read as one oversized escape.
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, HexDecodeReadsEitherCaseAndRejectsTheRest) {
  struct Case {
    std::string_view hex;
    std::optional<std::string> want;
  };
  // The empty text decodes to an empty string, not to nullopt. The explicit length 3 is needed
  // because the bytes start with NUL, where a plain literal would end.
  const Case cases[] = {
      {"", std::string()},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"AbCd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {" 0a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDecode(c.hex), c.want) << c.hex;
}

TEST(Text, Base64RoundTripsAndRejectsGarbage) {
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.raw);
    EXPECT_EQ(Base64UrlDecode(c.url).value(), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Zg=").has_value());
  EXPECT_FALSE(Base64Decode("Z!==").has_value());
  // Two characters carry 12 bits for one byte, so the last four must be zero: g is 32 (100000) and
  // passes in "Zg==", h is 33 (100001) and does not.
  EXPECT_FALSE(Base64Decode("Zh==").has_value());    // stray trailing bits
  EXPECT_FALSE(Base64UrlDecode("Zm9").has_value());  // stray trailing bits
  EXPECT_FALSE(Base64Decode("Zm9v!m8=").has_value());
  // Line breaks inside the text are skipped, unlike the '!' above.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value_or("?"), "foobar");
  // Every length's tail and every byte value survive both alphabets.
  for (size_t n = 0; n < 300; ++n) {
    std::string raw(n, '\0');
    // 37 is odd, so 256 successive values of i give 256 different bytes; n shifts the pattern from
    // one length to the next.
    for (size_t i = 0; i < n; ++i) raw[i] = static_cast<char>((i * 37 + n) & 0xFF);
    const std::string std_text = Base64Encode(raw), url_text = Base64UrlEncode(raw, false);
    ASSERT_EQ(std_text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(Base64Decode(std_text).value_or("?"), raw) << n;
    EXPECT_EQ(Base64UrlDecode(url_text).value_or("?"), raw) << n;
  }
}

TEST(Text, JSONQuotingMatchesGo) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain text that is long enough for the fast path", true,
       R"("plain text that is long enough for the fast path")"},
      {"q\"b\\\b\f\n\r\t\x01", true, R"("q\"b\\\b\f\n\r\t\u0001")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\u2028\u2029 世界", false, "\"\\u2028\\u2029 世界\""},
      {"bad\xff", true, R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendJSONQuoted(out, c.in, c.html));
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  EXPECT_FALSE(AppendJSONQuoted(out, "bad\xff", true, /*strict=*/true));
}

// The plain prefix ends exactly at the first byte that quoting changes or
// must look at, wherever it falls in the blocks the scan reads at a time.
TEST(Text, JSONPlainPrefixStopsAtTheFirstByteToEscape) {
  struct Stop {
    char byte;
    bool html;  // stops only with HTML escaping
  } stops[] = {{'"', false},    {'\\', false},   {'\n', false}, {'\x01', false}, {'\x1f', false}, {'\x80', false},
               {'\xe4', false}, {'\xff', false}, {'<', true},   {'>', true},     {'&', true}};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz 0123456789~!?/ABCDEFGHIJ";
  for (std::size_t len = 0; len <= plain.size(); ++len) {
    const std::string s = plain.substr(0, len);
    EXPECT_EQ(JSONPlainPrefix(s, true), len);
    for (const Stop& stop : stops) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string t = s;
        // Overwriting a byte keeps the length at len, so a missed stop shows up as len instead of
        // at.
        t[at] = stop.byte;
        EXPECT_EQ(JSONPlainPrefix(t, true), at) << len << " " << at << " " << int(stop.byte);
        // Without HTML escaping <, > and & are plain, so the prefix covers the whole text.
        EXPECT_EQ(JSONPlainPrefix(t, false), stop.html ? len : at) << len << " " << at << " " << int(stop.byte);
      }
    }
  }
  EXPECT_EQ(JSONPlainPrefix(std::string_view("\x7f plain", 7), true), 7u);  // DEL is copied as is
}

}  // namespace
}  // namespace zarvo::base
