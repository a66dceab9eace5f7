/*
 * Runs CSVField over a table of inputs: the characters that force quotes, the doubling of inner
 * quotes, and texts that come back unchanged, the empty one included.
 */
#include "pkg/actor/aistats/reads/export.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::aistats {
namespace {

TEST(CSVFieldTest, QuotesOnlyWhatWouldBreakTheColumns) {
  const struct {
    std::string in, want;
  } cases[] = {{"plain text", "plain text"},
               {"", ""},
               {"a,b", "\"a,b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"line\nbreak", "\"line\nbreak\""},
               {"cr\rhere", "\"cr\rhere\""},
               {"semi;colon 'quote'", "semi;colon 'quote'"}};
  // EXPECT_EQ lets the loop go on, so one run shows all failing inputs.
  for (const auto& c : cases) EXPECT_EQ(CSVField(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillnest::aistats
