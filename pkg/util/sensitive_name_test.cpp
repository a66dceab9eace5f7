/*
 * Runs the name rule and the JSON masking over tables of inputs, comparing each result with a
 * fixed answer. Both tests are pure string checks with no shared state, so a new case is one more
 * row, and its first field labels a failure.
 */
#include "pkg/util/sensitive_name.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quillnest::util {
namespace {

TEST(SensitiveNameTest, Names) {
  // The parts match anywhere, so "keyboard" counts as sensitive through KEY, while a prefix counts
  // only at the start: "DSH_PORT" matches and "MY_DSH_PORT" does not.
  const struct {
    std::string_view name;
    bool sensitive;
  } cases[] = {
      {"apiKey", true},      {"Authorization", false}, {"password", true},      {"client_secret", true},
      {"accessToken", true}, {"Credentials", true},    {"OPENAI_APIKEY", true}, {"quillnest_home", true},
      {"DSH_PORT", true},    {"MY_DSH_PORT", false},   {"keyboard", true},      {"Path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveName(c.name), c.sensitive) << c.name;
}

TEST(SensitiveNameTest, RedactsMemberValues) {
  // The cut-off rows expect a closing quote the input never had, because the mask is written
  // whole; the missing brace is not added.
  const struct {
    std::string_view name, in, want;
  } cases[] = {
      {"string value", R"({"Password":"hunter2","User":"ann"})", R"({"Password":"[redacted]","User":"ann"})"},
      {"nested and spaced", R"({"Env": {"API_KEY" : "sk-1", "HOME": "/h"}})",
       R"({"Env": {"API_KEY" : "[redacted]", "HOME": "/h"}})"},
      {"object value whole", R"({"Headers":{"a":1},"Tokens":{"x":"y","z":[1,"}"]},"n":2})",
       R"({"Headers":{"a":1},"Tokens":"[redacted]","n":2})"},
      {"bare values", R"([{"secret":42},{"key":null}])", R"([{"secret":"[redacted]"},{"key":"[redacted]"}])"},
      {"escaped quotes in a value", R"({"token":"a\"b","ok":"c"})", R"({"token":"[redacted]","ok":"c"})"},
      {"among plain lines", "boom\n--- request ---\n{\"QUILLNEST_PEER_SECRET\":\"s\"}\n",
       "boom\n--- request ---\n{\"QUILLNEST_PEER_SECRET\":\"[redacted]\"}\n"},
      {"a name only as a value", R"({"Name":"password"})", R"({"Name":"password"})"},
      {"cut off", R"({"token":"abc)", R"({"token":"[redacted]")"},
      {"value cut off", R"({"token": {"a":)", R"({"token": "[redacted]")"},
      {"not JSON", "plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSensitiveJSON(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace quillnest::util
