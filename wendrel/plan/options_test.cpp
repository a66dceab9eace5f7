/*
 * Checks NewConfig by comparing whole Config values, so an option that touches a second field
 * fails too.
 */
#include "wendrel/plan/options.h"

#include <vector>

#include <gtest/gtest.h>

namespace wendrel::plan {
namespace {

using namespace std::chrono_literals;

TEST(NewConfig, AppliesOptionsInOrderAndSkipsEmptyOnes) {
  EXPECT_EQ(NewConfig({}), Config{});

  // Two names are given: "second" replaces "first" because it comes later, and the empty Option
  // between them changes nothing.
  std::vector<Option> opts{WithName("first"), Option{},           WithTimeout(5s),
                           WithAutoStart(),   WithName("second"), WithKeepAfterDone()};
  Config cfg = NewConfig(opts);
  EXPECT_EQ(cfg, (Config{"second", true, 5s, true}));
}

TEST(NewConfig, EachOptionSetsOnlyItsField) {
  // A negative timeout is stored as given, not clamped to zero.
  std::vector<Option> opts{WithTimeout(-1ns)};
  EXPECT_EQ(NewConfig(opts), (Config{"", false, -1ns, false}));
  opts = {WithKeepAfterDone()};
  EXPECT_EQ(NewConfig(opts), (Config{"", false, 0ns, true}));
}

}  // namespace
}  // namespace wendrel::plan
