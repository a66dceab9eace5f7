/*
 * Runs one table of raw integers through String, IsTerminal and CanStart, so each state's name and
 * rules stand in one row.
 */
#include "wendrel/plan/state.h"

#include <gtest/gtest.h>

namespace wendrel::plan {
namespace {

TEST(State, NamesAndRules) {
  struct Case {
    int value;
    std::string_view name;
    bool terminal;
    bool can_start;
  };
  // Beside the five states, 5 and -1 lie just past either end; the cast is defined because State
  // has int as its fixed underlying type.
  const Case cases[] = {
      {0, "pending", false, true}, {1, "running", false, false},  {2, "completed", true, false},
      {3, "failed", true, false},  {4, "cancelled", true, false}, {5, "", false, false},
      {-1, "", false, false},
  };
  for (const auto& c : cases) {
    State s = static_cast<State>(c.value);
    EXPECT_EQ(String(s), c.name) << c.value;
    EXPECT_EQ(IsTerminal(s), c.terminal) << c.value;
    EXPECT_EQ(CanStart(s), c.can_start) << c.value;
  }
}

}  // namespace
}  // namespace wendrel::plan
