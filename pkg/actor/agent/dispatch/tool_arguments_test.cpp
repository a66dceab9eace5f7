// Tests of the tool-call argument repair and the compaction threshold.
#include "pkg/actor/agent/dispatch/tool_arguments.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::agent::dispatch {
namespace {

using Outcome = ArgumentCheck::Outcome;

TEST(ToolArgumentsTest, EscapeRawControlCharsOnlyInsideStrings) {
  struct Case {
    // In the inputs \t and \n are real control bytes; in the expected texts \\t and \\n are a
    // backslash and a letter.
    std::string in, want;
  } cases[] = {
      {"{\"a\":\"x\ty\"}", "{\"a\":\"x\\ty\"}"},
      {"{\"a\":\"l1\nl2\r\"}", "{\"a\":\"l1\\nl2\\r\"}"},
      {std::string("{\"a\":\"\x01\x1f\"}"), "{\"a\":\"\\u0001\\u001f\"}"},
      {"{\n\t\"a\": 1}", "{\n\t\"a\": 1}"},                               // outside strings nothing changes
      {"{\"a\":\"say \\\"\thi\\\"\"}", "{\"a\":\"say \\\"\\thi\\\"\"}"},  // an escaped quote keeps the string open
      {"{\"a\":\"end\\", "{\"a\":\"end"},                                 // a final lone backslash is dropped
  };
  // The inputs need not be complete JSON: the function tracks only quotes and backslashes, so the
  // unterminated last case still gives a defined result.
  for (const Case& c : cases) EXPECT_EQ(EscapeRawControlChars(c.in), c.want) << c.in;
}

// The malformed cases hold no raw control byte, so escaping changes nothing and the second parse
// fails like the first. The lone 0xff byte is accepted at the first parse and so comes back
// unchanged, not as a repair.
TEST(ToolArgumentsTest, CheckToolArgumentsByShape) {
  struct Case {
    std::string in;
    Outcome outcome;
    std::string want;
  } cases[] = {
      {"{\"path\":\"a.txt\"}", Outcome::kValid, "{\"path\":\"a.txt\"}"},
      {"", Outcome::kBlank, "{}"},
      {" \n\t", Outcome::kBlank, "{}"},
      {"{\"cmd\":\"ls\t-l\"}", Outcome::kRepaired, "{\"cmd\":\"ls\\t-l\"}"},
      {"{", Outcome::kMalformed, "{}"},
      {"{\"a\":1} trailing", Outcome::kMalformed, "{}"},
      {"{\"a\":\"\xff\"}", Outcome::kValid, "{\"a\":\"\xff\"}"},
  };
  for (const Case& c : cases) {
    // Outcome and text are checked together because "{}" alone does not tell a blank input from a
    // malformed one.
    const ArgumentCheck got = CheckToolArguments(c.in);
    EXPECT_EQ(got.outcome, c.outcome) << c.in;
    EXPECT_EQ(got.input, c.want) << c.in;
  }
}

TEST(ToolArgumentsTest, RawFormQuotesEachValue) {
  // The input holds a real tab, while the raw literal below expects a backslash and a t: quoting
  // escapes the control byte as well as the inner quotes.
  EXPECT_EQ(RawToolCallForm("call_1", "read", "{\"p\":\"a\tb\"}"),
            R"({"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"p\":\"a\tb\"}"}})");
}

TEST(ToolArgumentsTest, MalformedDiagnosticCutsLongInputAndCountsItWhole) {
  MalformedCall call;
  call.turn_id = "t1";
  call.tool_use_id = "tu1";
  call.llm_name = "Write";
  call.callable_id = "project.write";
  call.service_name = "project";
  // One brace and 4999 letters make 5000 bytes, well over the 2000 that a diagnostic quotes.
  call.input = "{" + std::string(4999, 'x');
  call.raw = RawToolCallForm("tu1", "Write", call.input);
  // The think level is set here so that the check below can show that it is dropped from the
  // report.
  call.input_unit = domain::ModelUnit{"m", "p", "high"};
  const domain::OracleReportDiagnosticReq d = MalformedArgsDiagnostic(call);
  EXPECT_EQ(d.Severity, "warning");
  EXPECT_EQ(d.Source, "tool_call");
  EXPECT_EQ(d.Message, "Tool Write produced unrecoverable JSON arguments (5000 bytes); call failed without executing");
  EXPECT_EQ(d.Input, call.input.substr(0, 2000) + "... [truncated]");
  ASSERT_TRUE(d.Unit.has_value());
  EXPECT_EQ(d.Unit->Model, "m");
  EXPECT_EQ(d.Unit->ThinkLevel, "");
  // The raw form is passed on uncut, although it contains the same long input.
  EXPECT_EQ(d.RawData, call.raw);
  EXPECT_EQ(d.CallableID, "project.write");
  call.input_unit.reset();
  // One byte is under the limit, so the input comes back without the truncation mark.
  call.input = "{";
  EXPECT_FALSE(MalformedArgsDiagnostic(call).Unit.has_value());
  EXPECT_EQ(MalformedArgsDiagnostic(call).Input, "{");
}

TEST(ToolArgumentsTest, CompactionThresholds) {
  domain::CompactionPolicy percentage;
  percentage.BudgetMode = "percentage";
  percentage.TokenBudget = 80;
  domain::CompactionPolicy absolute;
  // Any mode other than "percentage" makes the budget a plain token count.
  absolute.BudgetMode = "tokens";
  absolute.TokenBudget = 150000;
  // Left at its defaults, this policy must fall back to the same 65 percent rule as a null
  // pointer.
  domain::CompactionPolicy unset;
  struct Case {
    std::string name;
    std::int64_t tokens;
    int failures;
    std::int64_t hook;
    std::int32_t window;
    const domain::CompactionPolicy* policy;
    bool want;
  } cases[] = {
      {"default window, no policy, above", 83201, 0, 0, 0, nullptr, true},
      {"default window, no policy, at", 83200, 0, 0, 0, nullptr, false},
      {"policy without budget uses 65%", 83201, 0, 0, 0, &unset, true},
      {"percentage at", 160000, 0, 0, 200000, &percentage, false},
      {"percentage above", 160001, 0, 0, 200000, &percentage, true},
      {"absolute", 150001, 0, 0, 200000, &absolute, true},
      {"absolute at", 150000, 0, 0, 200000, &absolute, false},
      {"live budget wins", 1001, 0, 1000, 200000, &absolute, true},
      {"earlier failure", 1000000, 1, 0, 0, nullptr, false},
  };
  // The pairs one token apart pin the strict comparison: 80 percent of 200000 is 160000, so 160000
  // stays and 160001 compacts. In the live budget case 1001 exceeds 1000 though it is far below
  // the policy's 150000, and in the last case one failure outweighs a million tokens.
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldCompactAfterDispatch(c.tokens, c.failures, c.hook, c.window, c.policy), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::agent::dispatch
