/*
 * Checks the settings reader through real card text and the fence search through plain strings.
 * The settings tests put YAML lines under data.exec, decode the card and compare either the whole
 * error text or the parsed fields. Both table tests print the failing input, so a broken row can
 * be found without a debugger.
 */
#include "pkg/scriptcard/script_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::scriptcard {
namespace {

using quillnest::cards::DecodeCard;

// The caller's lines land below "  exec:", so they need at least four spaces of indent and a final
// newline. The pointer into `card` is good only until this returns, which is enough because the
// Config comes back by value.
zarvo::base::Result<Config> Parse(const std::string& exec_lines) {
  auto card = DecodeCard("c", "---\ndata:\n  exec:\n" + exec_lines + "---\n");
  return ParseConfig(card.Data ? &*card.Data : nullptr);
}

TEST(ParseConfig, Errors) {
  struct Case {
    std::string exec;
    std::string want;  // "" when it parses
  };
  const std::vector<Case> cases = {
      {"    kind: script\n", ""},
      {"    budget:\n      max_duration_sec: 301\n", "data.exec.budget.max_duration_sec=301 is out of range [1, 300]"},
      {"    budget:\n      max_duration_sec: \"0120\"\n",
       "data.exec.budget.max_duration_sec: leading-zero integer: \"0120\""},
      {"    budget:\n      max_duration_sec: 30.5\n",
       "data.exec.budget.max_duration_sec: not an unsigned integer: \"30.5\""},
      {"    budget:\n      max_host_calls: 65\n", "data.exec.budget.max_host_calls=65 is out of range [1, 64]"},
      {"    budget:\n      max_instructions: -1\n",
       "data.exec.budget.max_instructions: not an unsigned integer: \"-1\""},
      {"    inputs: [a, \" a \"]\n", "data.exec.inputs: entry 1 duplicates \"a\""},
      {"    outputs: [a]\n", "data.exec.outputs: must be a single string, got []interface {}"},
      {"    budget: x\n", "data.exec.budget: must be a mapping, got string"},
      // Past the 64-bit range: refused, not wrapped around to a small value.
      {"    budget:\n      max_host_calls: \"18446744073709551617\"\n",
       "data.exec.budget.max_host_calls: out of range: \"18446744073709551617\""},
      {"    budget:\n      max_instructions: \"9223372036854775808\"\n",
       "data.exec.budget.max_instructions: out of range: \"9223372036854775808\""},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.exec);
    // Success is mapped to the empty string, so one comparison covers both the rows that parse and
    // the rows that fail.
    EXPECT_EQ(cfg ? std::string() : cfg.error().Text(), c.want) << c.exec;
  }
  // Called directly because a null map cannot be written as a row of exec lines.
  EXPECT_EQ(ParseConfig(nullptr).error().Text(), "data.exec: data map is nil");
}

TEST(ParseConfig, ValuesAndDefaults) {
  auto cfg = Parse(
      "    capabilities: [app.emit, \" \", project.report]\n    outputs: \" r \"\n"
      "    budget:\n      max_duration_sec: \"120\"\n      max_instructions: 0\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The blank entry vanishes without an error, unlike in inputs, where it would be refused.
  EXPECT_EQ(cfg->Capabilities, (std::vector<std::string>{"app.emit", "project.report"}));
  EXPECT_EQ(cfg->Outputs, "r");
  EXPECT_EQ(cfg->MaxDurationSec, 120);
  // Blank text parses as 0, which then takes the default of 60.
  EXPECT_EQ(Parse("    budget:\n      max_duration_sec: \"\"\n")->MaxDurationSec, 60);
  // The largest 64-bit value still passes; one more is the refused ...808 row in the error table.
  EXPECT_EQ(Parse("    budget:\n      max_instructions: \"9223372036854775807\"\n")->MaxInstructions,
            9223372036854775807);
}

TEST(ExtractZarvoBlock, Fences) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // The rows cover tag matching (any case, whole word, no blank before it), fence length and line
  // ends. In the unclosed row the second "```zarvo" has text after its backticks, so it cannot
  // close the first block and the result is nullopt.
  const std::vector<Case> cases = {
      {"```ZARVO\n x \n```\n", "x"},
      {"````zarvo\na\n```\nb\n````\n", "a\n```\nb"},
      {"```zarvo-lang\na\n```\n", std::nullopt},
      {"``` zarvo\na\n```\n", std::nullopt},
      {"```zarvo main file\na\n```\n", "a"},
      {"```js\na\n```\n", std::nullopt},
      {"```zarvo\na\n\n```zarvo\nb\n", std::nullopt},
      {"```zarvo\r\na\r\nb\r\n```\r\n", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractZarvoBlock(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace quillnest::scriptcard
