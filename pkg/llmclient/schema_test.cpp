// Tool-schema null stripping and stop-reason normalisation.
#include "pkg/llmclient/schema.h"

#include <gtest/gtest.h>

namespace quillnest::llmclient {
namespace {

// Checks null stripping and stop-reason mapping with tables of inputs and exact expected strings.
// Because the comparison is on text, the stripping cases also pin down key order and the lack of
// added spaces. The failing input is printed with each mismatch.
TEST(StripNullSchemaValues, DropsNullMembersButKeepsDefaultConstAndArrayNulls) {
  struct Case {
    // The first row lists "type" before "default" and "const" but expects them sorted. The last
    // row holds a valid object followed by extra text, which must count as unparsable and come
    // back whole.
    std::string in, want;
  } cases[] = {
      {R"({"type":"object","required":null,"default":null,"const":null})",
       R"({"const":null,"default":null,"type":"object"})"},
      {R"({"enum":[null,"a",{"x":null,"y":1}]})", R"({"enum":[null,"a",{"y":1}]})"},
      {R"({"properties":{"a":{"type":"string","description":null}}})", R"({"properties":{"a":{"type":"string"}}})"},
      {"", ""},
      {"not json", "not json"},
      {R"({"a":1} trailing)", R"({"a":1} trailing)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripNullSchemaValues(c.in), c.want) << c.in;
}

// "refusal" and "whatever" have no rule of their own and show the fallback to "error"; the empty
// word must not reach it.
TEST(NormalizeStopReason, MapsEveryServiceWord) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"end_turn", "stop"},
               {"stop", "stop"},
               {"stop_sequence", "stop"},
               {"max_tokens", "length"},
               {"length", "length"},
               {"tool_use", "toolUse"},
               {"tool_calls", "toolUse"},
               {"content_filter", "aborted"},
               {"refusal", "error"},
               {"whatever", "error"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeStopReason(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillnest::llmclient
