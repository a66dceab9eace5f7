// Pages of rows written straight from their cells read exactly as the JSON
// engine's own walk writes them, under every option.
#include "pkg/actor/dbclient/rows_json.h"

#include <gtest/gtest.h>

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"
#include "zarvo/transport/json_own_writer.h"

namespace quillnest::dbclient {
namespace {

namespace zt = zarvo::transport;

// The engine's text for `rows`, without the writer.
zarvo::base::Result<std::string> EngineJSON(const domain::DbRows& rows, const zt::JSONWriteOptions& o) {
  zt::SetJSONOwnWriter(zarvo::schema::TypeOf<domain::DbRows>(), nullptr);
  auto text = zt::MarshalJSON(rows, o);
  InstallRowsJSONWriter();
  return text;
}

std::vector<zt::JSONWriteOptions> EveryOption() {
  std::vector<zt::JSONWriteOptions> all;
  for (const zt::JSONMode mode : {zt::JSONMode::kClassic, zt::JSONMode::kStrict}) {
    for (const bool html : {false, true}) {
      zt::JSONWriteOptions o;
      o.mode = mode;
      o.escape_html = html;
      all.push_back(o);
    }
  }
  return all;
}

TEST(RowsJSONTest, WritesWhatTheEngineWrites) {
  const domain::DbRows cases[] = {
      {},
      {.Columns = {"id", "name"}, .Rows = {}, .Truncated = true},
      {.Columns = {}, .Rows = {{}, {}}},
      // Plain texts of every length around the eight bytes looked at a time.
      {.Columns = {"a", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop"},
       .Rows = {{"2024-05-06T07:08:09Z", "17.857142857142858", "true", "", "x\x7f"}}},
      // One text to escape, at either end of a word or of the page.
      {.Columns = {"\"", "abcdefg\"", "abcdefgh\\", "<"}, .Rows = {{"1234567", "12345678"}}},
      {.Columns = {"abc"}, .Rows = {{"ab\"cd"}, {"a<"}, {"&bcdefghijklmnopq"}, {"abcdefghijklmnop>"}}},
      {.Columns = {"abc"}, .Rows = {{"ab>cd"}, {"abcd&e"}, {"'$=?:]~"}, {"x\x1fy"}, {"abcdefgh\xc3\xa9"}}},
      {.Columns = {"id"}, .Rows = {{"1"}, {"tail\u00e9"}}},
      {.Columns = {"id", "note", "empty"},
       .Rows = {{"1", "plain text", ""}, {"2", "a \"quoted\" back\\slash", ""}, {"3", "line\nbreak\ttab\x01", ""}}},
      // Escaped for HTML or not by the option; U+2028 and U+2029 always.
      {.Columns = {"<col>&"},
       .Rows = {{"<b>&amp;</b>"}, {"sep\xe2\x80\xa8par\xe2\x80\xa9"}, {"caf\xc3\xa9 \xe2\x82\xac"}}},
      // Rows of other widths than the columns', a message at the end.
      {.Columns = {"result"}, .Rows = {{}, {"a", "b"}}, .Truncated = false, .Message = "note: <partial>"},
  };
  for (const zt::JSONWriteOptions& o : EveryOption()) {
    for (const domain::DbRows& rows : cases) {
      auto want = EngineJSON(rows, o);
      ASSERT_TRUE(want) << want.error().Text();
      std::string got = "prefix";
      ASSERT_TRUE(AppendRowsJSON(rows, got, o));
      EXPECT_EQ(got, "prefix" + *want) << "html " << o.escape_html << " strict " << (o.mode == zt::JSONMode::kStrict);
    }
  }
  std::string got;
  ASSERT_TRUE(AppendRowsJSON({.Columns = {"a", "b"}, .Rows = {{"1", ""}}, .Truncated = true}, got, {}));
  EXPECT_EQ(got, R"({"Columns":["a","b"],"Rows":[["1",""]],"Truncated":true})");
}

// Invalid UTF-8 (a byte string cell) is replaced in the classic mode and
// fails, at its place, in the strict one, as the engine has it.
TEST(RowsJSONTest, InvalidUTF8IsTheEnginesCase) {
  const domain::DbRows rows{.Columns = {"bytes"},
                            .Rows = {{"ok"},
                                     {"\xff"
                                      "z"}}};
  InstallRowsJSONWriter();
  for (const zt::JSONWriteOptions& o : EveryOption()) {
    const bool strict = o.mode == zt::JSONMode::kStrict;
    std::string got;
    EXPECT_EQ(AppendRowsJSON(rows, got, o), !strict);
    auto with_writer = zt::MarshalJSON(rows, o);
    auto engine = EngineJSON(rows, o);
    ASSERT_EQ(with_writer.has_value(), engine.has_value());
    ASSERT_EQ(with_writer.has_value(), !strict);
    if (strict) {
      EXPECT_EQ(with_writer.error().Text(), engine.error().Text());
      const auto* where = with_writer.error().As<zt::JSONError>();
      ASSERT_NE(where, nullptr);
      EXPECT_EQ(where->pointer, "/Rows/1/0");
    } else {
      EXPECT_EQ(*with_writer, *engine);
      EXPECT_EQ(got, *engine);
    }
  }
}

}  // namespace
}  // namespace quillnest::dbclient
