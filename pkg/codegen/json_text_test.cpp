// The output buffer and the JSON string escaping of the generated files.
#include "pkg/codegen/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvo/transport/json.h"

namespace quillnest::codegen {
namespace {

TEST(TextOut, GrowsPastItsRoomAndKeepsTheText) {
  TextOut out(4);
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    out.Append(piece);
    want += piece;
    if (i % 7 == 0) {
      out.Put('|');
      want += '|';
    }
  }
  out.Fill(300, ' ');
  want.append(300, ' ');
  out.Int(-9223372036854775807 - 1);
  want += "-9223372036854775808";
  out.Uint(18446744073709551615u);
  want += "18446744073709551615";
  EXPECT_EQ(out.View(), want);
  EXPECT_EQ(out.Take(), want);
  // Taken, it starts again empty and still grows.
  EXPECT_EQ(out.size(), 0u);
  out.Append(want);
  EXPECT_EQ(out.Take(), want);
  out.Append("x");
  out.Clear();
  out.Append("y");
  EXPECT_EQ(out.Take(), "y");
}

// The same text as the JSON engine writes for a string, escapes at the
// start, in the middle and at the end alike.
TEST(AppendJSONString, EscapesAsTheJSONEngine) {
  const std::vector<std::string> cases = {
      "",
      "plain text",
      "\"quoted\"",
      "back\\slash",
      "<a href=\"x\">&amp;</a>",
      "line\nfeed\rreturn\ttab",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xE2\x80\xA8 and \xE2\x80\xA9",
      "bad \xFF byte and cut \xE2\x82",
      "\xC3",
      "<",
      std::string(5000, 'a') + "&",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    TextOut out;
    AppendJSONString(out, s);
    auto want = zarvo::transport::MarshalJSON(s);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(out.View(), *want);
  }
}

}  // namespace
}  // namespace quillnest::codegen
