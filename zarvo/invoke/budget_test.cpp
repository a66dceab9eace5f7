/*
 * Tests drive the budget check with hand-set counters, and the context and default-filling helpers
 * with small literal inputs. Nothing here runs a script or sleeps: deadlines are placed relative
 * to the current steady clock, either in the past or ahead of it. The check's cases pin its
 * boundaries and the order of its refusals, since a caller sees just the first one. The context
 * cases show that a derived copy keeps the earlier deadline and shares its parent's flag.
 */
#include "zarvo/invoke/budget.h"

#include <gtest/gtest.h>

namespace zarvo::invoke::budget_test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<std::atomic<bool>> RaisedFlag() { return std::make_shared<std::atomic<bool>>(true); }

TEST(CheckExecutionTest, LimitsAndCounters) {
  struct Case {
    const char* name;
    ExecutionBudget budget;
    ExecutionState state;
    const char* want;  // nullptr: passes
  };
  // The two limits differ by one at the boundary: max_instructions = 1 refuses a count of 1, while
  // max_host_calls = 1 accepts 1 and refuses 2.
  const Case cases[] = {
      {"zero budget never fails", {}, {1u << 30, 1u << 30}, nullptr},
      {"one instruction refuses the first", {.max_instructions = 1}, {1, 0}, "instruction budget exceeded"},
      {"below the instruction limit", {.max_instructions = 5}, {4, 0}, nullptr},
      {"at the instruction limit", {.max_instructions = 5}, {5, 0}, "instruction budget exceeded"},
      {"one host call lets the first run", {.max_host_calls = 1}, {0, 1}, nullptr},
      {"one host call refuses the second", {.max_host_calls = 1}, {0, 2}, "host call budget exceeded"},
      {"both over: instructions first",
       {.max_instructions = 3, .max_host_calls = 1},
       {9, 9},
       "instruction budget exceeded"},
      {"duration and output are not looked at", {.max_duration_ns = 1, .max_output_bytes = 1}, {99, 99}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = CheckExecution(RunContext{}, c.budget, &c.state);
    if (c.want == nullptr) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), c.want);
    }
  }
  // The table compares text; this also pins that the returned copy is still recognised as the
  // fixed error.
  ExecutionState over{1, 0};
  EXPECT_TRUE(CheckExecution({}, {.max_instructions = 1}, &over)->Is(kErrInstructionBudgetExceeded));
}

TEST(CheckExecutionTest, EndedContextComesFirstEvenWithoutState) {
  RunContext cancelled{RaisedFlag(), std::nullopt};
  auto err = CheckExecution(cancelled, {}, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(kErrContextCanceled));
  EXPECT_EQ(err->Text(), "context canceled");

  RunContext expired{nullptr, std::chrono::steady_clock::now() - 1ms};
  // The instruction count is over its limit too, so a wrong order of checks would show up as the
  // instruction error.
  ExecutionState over{10, 10};
  err = CheckExecution(expired, {.max_instructions = 1}, &over);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context deadline exceeded");

  ExecutionState fine{};
  EXPECT_EQ(CheckExecution(RunContext{}, {.max_instructions = 1}, nullptr), std::nullopt);
  EXPECT_EQ(CheckExecution(RunContext{std::make_shared<std::atomic<bool>>(false), std::nullopt}, {}, &fine),
            std::nullopt);
}

TEST(RunContextTest, WithTimeoutKeepsTheEarlierDeadline) {
  RunContext none;
  EXPECT_FALSE(none.WithTimeout(0ns).deadline.has_value());
  EXPECT_FALSE(none.WithTimeout(-5s).deadline.has_value());

  // Taken before the call, so the deadline computed from a later clock read is at least before +
  // 1h.
  auto before = std::chrono::steady_clock::now();
  RunContext later = none.WithTimeout(1h);
  ASSERT_TRUE(later.deadline.has_value());
  EXPECT_GE(*later.deadline, before + 1h);

  RunContext soon{nullptr, before + 1s};
  EXPECT_EQ(soon.WithTimeout(1h).deadline, before + 1s);
  EXPECT_LT(*later.WithTimeout(1s).deadline, *later.deadline);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  RunContext shared{flag, std::nullopt};
  RunContext child = shared.WithTimeout(1h);
  // Raised after the child was made: the child sees it because the copy holds the same shared
  // flag.
  flag->store(true);
  EXPECT_EQ(child.Done()->Text(), "context canceled");
}

}  // namespace
}  // namespace zarvo::invoke::budget_test

namespace zarvo::invoke {
namespace {

TEST(WithDefaultLimitsTest, OnlyZeroFieldsTakeTheDefault) {
  const ExecutionBudget& d = kDefaultExecutionBudget;
  struct Case {
    ExecutionBudget in;
    ExecutionBudget want;
  };
  // In the second row -1 counts as unset while 5 is kept; the last row has each field set and
  // comes back unchanged.
  const Case cases[] = {
      {{}, d},
      {{.max_instructions = 5, .max_duration_ns = -1}, {5, d.max_duration_ns, d.max_host_calls, d.max_output_bytes}},
      {{.max_instructions = 1, .max_duration_ns = 2, .max_host_calls = 3, .max_output_bytes = 4}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(WithDefaultLimits(c.in), c.want);
  EXPECT_GT(d.max_instructions, 0u);
  EXPECT_GT(d.max_duration_ns, 0);
  EXPECT_GT(d.max_host_calls, 0u);
}

}  // namespace
}  // namespace zarvo::invoke
