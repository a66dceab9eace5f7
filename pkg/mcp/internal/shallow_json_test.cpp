// The bracket-counting look at a top-level member, on the shapes servers
// send and on text that is not an object.
#include "pkg/mcp/internal/shallow_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

namespace quillnest::mcp::internal {
namespace {

TEST(TopLevelMemberTest, Cases) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", "id", "7"},
      {R"({"result":{"id":1,"a":[{"id":2}]},"id":3})", "id", "3"},
      {R"( { "x" : "a}\"[" , "id" : -12 } )", "id", "-12"},
      {R"({"id":"s1","method":"ping"})", "id", R"("s1")"},
      {R"({"result":)" + deep + R"(,"id":9})", "id", "9"},
      {R"({"id":1,"method":"m"})", "method", R"("m")"},
      {R"({"a":true,"b":null})", "id", std::nullopt},
      {R"({"a":)" + std::string(10, '[') + R"(,"id":1})", "id", std::nullopt},
      {R"([{"id":1}])", "id", std::nullopt},
      {R"({"a" 1,"id":1})", "id", std::nullopt},
      {"", "id", std::nullopt},
      {R"({"id":1,"id":2})", "id", "2"},
      {R"({"id":1,"result":{"id":5},"id":"b"})", "id", R"("b")"},
      {R"({"id":1,"id":2 x})", "id", std::nullopt},
      {R"({"id":1,)", "id", std::nullopt},
      {"{}", "id", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = TopLevelMember(c.text, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text.substr(0, 60);
  }
}

// The look and the JSON reader that reads the same message whole take the
// same member, also when a name comes twice: the reader keeps the last.
TEST(TopLevelMemberTest, AgreesWithTheJSONReader) {
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{}})",
      R"({"id":1,"id":2,"result":{}})",
      R"({"id":"first","method":"m","id":"second"})",
      R"({"result":{"id":1},"id":3,"error":{"id":4}})",
      R"({"method":"m"})",
  };
  for (const std::string& text : texts) {
    const boost::json::value whole = boost::json::parse(text);
    const boost::json::value* want = whole.as_object().if_contains("id");
    const std::optional<std::string_view> got = TopLevelMember(text, "id");
    ASSERT_EQ(got.has_value(), want != nullptr) << text;
    if (got) {
      EXPECT_EQ(boost::json::parse(*got), *want) << text;
    }
  }
}

}  // namespace
}  // namespace quillnest::mcp::internal
