/*
 * Puts questions to DefaultPolicyStore through its public calls and compares whole answers. In the
 * table test each row is a complete scenario: its rules go through Reload into a new store, one
 * Evaluate follows, and the result must equal one of three shared constants. An empty role string
 * has two uses here: in a rule it is the wildcard, in a question it is a caller without a role.
 * The remaining tests cover version counting, two stores used by one thread, and reloads racing
 * with a reader.
 */
#include "wendrel/service/policy_store.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::service {
namespace {

Policy Rule(std::string scope, std::string role, bool allow) {
  return Policy{.Scope = std::move(scope), .Role = id::Role(std::move(role)), .Allow = allow};
}

// Allow without Found has no constant, because a store that finds no rule must answer Allow false.
// Comparing whole results therefore tells "denied by a rule" from "no rule", which the Allow flag
// alone cannot.
constexpr PolicyCheckResult kNone{.Allow = false, .Found = false};
constexpr PolicyCheckResult kAllowed{.Allow = true, .Found = true};
constexpr PolicyCheckResult kDenied{.Allow = false, .Found = true};

struct EvalCase {
  // Becomes part of the gtest name, so it must be unique in the table and use only ASCII letters,
  // digits and underscores.
  std::string label;
  std::vector<Policy> rules;
  std::string role;
  std::string scope;
  PolicyCheckResult want;
  // CTest names each case after what gtest prints for it: the label, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.label; }
};

class EvaluateTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvaluateTest, FindsTheMostSpecificRule) {
  const EvalCase& c = GetParam();
  DefaultPolicyStore store;
  // Ends the case when the load fails, since an answer given without the row's rules would prove
  // nothing.
  ASSERT_TRUE(store.Reload(c.rules).has_value());
  EXPECT_EQ(store.Evaluate(id::Role(c.role), c.scope), c.want);
}

// The rows pin the search order: every role form is tried on one scope, wildcard last, before the
// scope is shortened. In prefix_role_chain, team.dev.x asks for project.files.write;
// project.files.write and project.files each miss with team.dev.x, team.dev, team and the
// wildcard, then project misses with team.dev.x and team.dev and matches with team, the eleventh
// pair. In scope_wildcard_beats_prefix_role the wildcard on the exact scope is met before the
// named role on project, so the answer is allow.
INSTANTIATE_TEST_SUITE_P(
    Policy, EvaluateTest,
    ::testing::Values(
        EvalCase{"no_rules", {}, "team", "project.write", kNone},
        EvalCase{"exact_pair", {Rule("project.write", "team.dev", true)}, "team.dev", "project.write", kAllowed},
        EvalCase{"other_scope_does_not_apply", {Rule("project.read", "team", true)}, "team", "project.write", kNone},
        EvalCase{"role_prefix_denies", {Rule("project.write", "team", false)}, "team.dev", "project.write", kDenied},
        EvalCase{"longer_role_prefix_wins",
                 {Rule("project.write", "a", false), Rule("project.write", "a.b", true)},
                 "a.b.c",
                 "project.write",
                 kAllowed},
        EvalCase{"role_is_not_a_prefix_of_its_parent",
                 {Rule("project.write", "team.dev", true)},
                 "team",
                 "project.write",
                 kNone},
        EvalCase{"prefix_wildcard_denies", {Rule("project", "", false)}, "team", "project.write", kDenied},
        EvalCase{"scope_wildcard_beats_prefix_role",
                 {Rule("project.write", "", true), Rule("project", "team", false)},
                 "team",
                 "project.write",
                 kAllowed},
        EvalCase{"named_role_beats_wildcard_denied",
                 {Rule("project.write", "", true), Rule("project.write", "team", false)},
                 "team",
                 "project.write",
                 kDenied},
        EvalCase{"named_role_beats_wildcard_other_role",
                 {Rule("project.write", "", true), Rule("project.write", "team", false)},
                 "guest",
                 "project.write",
                 kAllowed},
        EvalCase{"exact_scope_beats_prefix",
                 {Rule("project", "team", false), Rule("project.files.write", "team.dev", true)},
                 "team.dev",
                 "project.files.write",
                 kAllowed},
        EvalCase{"longest_scope_prefix_first",
                 {Rule("project", "team", false), Rule("project.files", "", true)},
                 "team",
                 "project.files.write",
                 kAllowed},
        EvalCase{"prefix_role_chain", {Rule("project", "team", true)}, "team.dev.x", "project.files.write", kAllowed},
        EvalCase{"scope_without_dot_has_no_prefix", {Rule("proj", "", true)}, "team", "project", kNone},
        EvalCase{"scope_prefix_is_by_segment", {Rule("project.wr", "", true)}, "team", "project.write", kNone},
        EvalCase{"empty_role_uses_wildcard", {Rule("project.write", "", false)}, "", "project.write", kDenied},
        EvalCase{"empty_role_ignores_named_rules", {Rule("project.write", "team", true)}, "", "project.write", kNone},
        EvalCase{"later_duplicate_wins",
                 {Rule("project.write", "team", true), Rule("project.write", "team", false)},
                 "team",
                 "project.write",
                 kDenied}),
    [](const auto& info) { return info.param.label; });

TEST(PolicyStore, VersionCountsReloadsAndReloadReplacesAllRules) {
  DefaultPolicyStore store;
  EXPECT_EQ(store.Version(), 0u);
  const std::vector<Policy> first{Rule("project.write", "team", true)};
  ASSERT_TRUE(store.Reload(first).has_value());
  EXPECT_EQ(store.Evaluate(id::Role("team"), "project.write"), kAllowed);
  // Loads identical rules again: the version counts reloads, not differences, so this one is
  // needed for the total of 3 below.
  ASSERT_TRUE(store.Reload(first).has_value());
  ASSERT_TRUE(store.Reload({}).has_value());
  EXPECT_EQ(store.Version(), 3u);
  EXPECT_EQ(store.Evaluate(id::Role("team"), "project.write"), kNone);  // the empty set replaced it
}

TEST(PolicyStore, StoresAreIndependent) {
  DefaultPolicyStore allowing;
  DefaultPolicyStore denying;
  ASSERT_TRUE(allowing.Reload(std::vector{Rule("p", "", true)}).has_value());
  ASSERT_TRUE(denying.Reload(std::vector{Rule("p", "", false)}).has_value());
  // Both stores stand at version 1, so a version alone cannot tell their snapshots apart. The
  // second round asks again after this thread has used both stores, when a cache that confused
  // them would return the other store's answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(allowing.Evaluate(id::Role("r"), "p.q"), kAllowed);
    EXPECT_EQ(denying.Evaluate(id::Role("r"), "p.q"), kDenied);
  }
}

// Racing reloads must leave the newest rule set in force: the version a
// reader sees never goes back, and the final snapshot carries the last number
// handed out.
TEST(PolicyStore, RacingReloadsNeverPublishAnOlderRuleSet) {
  DefaultPolicyStore store;
  constexpr int kWriters = 6;
  constexpr int kReloadsEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0};

  std::thread reader([&] {
    // Zero is the version of a new store, so the first read cannot count as a step back.
    std::uint64_t last = 0;
    while (!done.load()) {
      const std::uint64_t v = store.Version();
      if (v < last) regressions.fetch_add(1);
      last = v;
      (void)store.Evaluate(id::Role("team.dev"), "s.a.call");
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is copied because the loop changes it while the thread runs; what is captured by
    // reference outlives the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kReloadsEach; ++i) {
        // Flips with each reload, and neighbouring writers start opposite: writer 0 begins with
        // allow, writer 1 with deny.
        const bool allow = (w + i) % 2 == 0;
        const std::vector<Policy> rules{Rule("s.a", "team", allow), Rule("s.b", "team", allow)};
        (void)store.Reload(rules);
      }
    });
  }
  // The order matters: the reader loops until `done` is set, so joining it earlier would hang, and
  // setting `done` before the writers finish would end its watch while reloads still run.
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(regressions.load(), 0);
  // 6 writers times 300 reloads give 1800; a lower number would mean that a reload went uncounted.
  EXPECT_EQ(store.Version(), std::uint64_t{kWriters * kReloadsEach});
}

}  // namespace
}  // namespace wendrel::service
