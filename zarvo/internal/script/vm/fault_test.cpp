/*
 * Pins down the text of faults and what the thrown exception carries. A table of cases calls
 * FaultText directly, while the other two tests throw through VmPanic and Panic and inspect the
 * caught Fault. Multi-line texts are split at line breaks so that lines can be compared singly.
 */
#include "zarvo/internal/script/vm/fault.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/base/text.h"

namespace zarvo::internal::script::vm {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto part : base::Split(text, '\n')) out.emplace_back(part);
  return out;
}

struct FaultTextCase {
  std::string name;
  std::string message;
  // Keys and values alternate; FaultItem converts implicitly from text and integers, so one braced
  // list can mix both.
  std::vector<FaultItem> items;
  std::vector<std::string> lines;  // in any order after the first two
};

TEST(FaultTextTest, PairsFollowTheMessage) {
  const std::vector<FaultTextCase> cases = {
      {"four pairs",
       "out of memory",
       {"needed", 5, "available", 2, "memTop", 14, "totalMemory", 16},
       {"out of memory", "Context:", "  needed: 5", "  available: 2", "  memTop: 14", "  totalMemory: 16"}},
      {"no items", "boom", {}, {"boom"}},
      {"trailing item dropped", "m", {"a", 1, "b"}, {"m", "Context:", "  a: 1"}},
      {"single item only", "m", {"a"}, {"m"}},
      {"repeated key keeps last", "m", {"k", 1, "k", 2}, {"m", "Context:", "  k: 2"}},
  };
  for (const auto& c : cases) {
    // The null position leaves out the "Raised at" line, so no expected list depends on a source
    // line.
    auto got = Lines(FaultText(c.message, c.items, nullptr));
    auto want = c.lines;
    // Stops on a length mismatch before elements are compared.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    EXPECT_EQ(got[0], want[0]) << c.name;
    std::sort(got.begin() + 1, got.end());
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(FaultTest, VmPanicCarriesARuntimeErrorWithPosition) {
  try {
    VmPanic(kOutOfMemory, {"needed", 5, "available", 2, "memTop", 14, "totalMemory", 16});
    FAIL() << "no fault";
  } catch (const Fault& f) {
    ASSERT_TRUE(f.Error().has_value());
    EXPECT_EQ(f.Error()->stack_trace, "");
    auto lines = Lines(f.Error()->message);
    // Message, "Context:", four pairs and the position: 1 + 1 + 4 + 1 = 7.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "out of memory");
    EXPECT_EQ(lines[1], "Context:");
    // The default source_location is taken at the call, hence this file's name, with its
    // directories stripped.
    EXPECT_TRUE(lines[6].starts_with("Raised at: fault_test.cpp:")) << lines[6];
    // What the interpreter reports is the record's Error(): message, line
    // break, stack trace.
    EXPECT_EQ(f.Text(), f.Error()->message + "\n");
  }
}

TEST(FaultTest, PanicIsPlainText) {
  try {
    Panic("class not found");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    // Panic throws the text without a record, so Text() and Message() return the same string.
    EXPECT_FALSE(f.Error().has_value());
    EXPECT_EQ(f.Text(), "class not found");
    EXPECT_EQ(f.Message(), "class not found");
  }
}

}  // namespace
}  // namespace zarvo::internal::script::vm
