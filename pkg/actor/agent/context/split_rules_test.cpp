// The compaction policy, the covered index and the split rules, as tables of
// cases over small step lists.
#include "pkg/actor/agent/context/split_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/actor/agent/context/compaction_policy.h"
#include "pkg/actor/agent/context/layout.h"

namespace quillnest::agent::context {
namespace {

// Builds a step with a single text block. Passing "" as text gives a step that has a block but no
// words, which the layout test relies on.
domain::Step S(std::string role, std::string type = "text", std::string text = "hello there") {
  domain::Step s;
  s.Role = std::move(role);
  s.Type = std::move(type);
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  s.Content.push_back(b);
  return s;
}

// Only the content block's type differs from a plain assistant step; role and step type stay the
// same. The tail cases therefore check that such a step is not taken for an anchor on its role
// alone.
domain::Step Compaction() {
  domain::Step s = S("assistant");
  s.Content[0].Type = "compaction";
  return s;
}

// The list has no assistant step, so its own protected tail would be 0; the split cases pass the
// tail in as a number instead.
std::vector<domain::Step> Users(int n) { return std::vector<domain::Step>(static_cast<std::size_t>(n), S("user")); }

// Both ends are inclusive: Seg(0, 9) stands for ten steps, and the segment adjacent to it starts
// at 10.
domain::SummarySegment Seg(std::int32_t from, std::int32_t to, std::int32_t level = 1, std::string text = "sum") {
  domain::SummarySegment s;
  s.SourceStartIndex = from;
  s.SourceEndIndex = to;
  s.Level = level;
  s.Text = std::move(text);
  return s;
}

TEST(CompactionPolicyTest, DefaultIsPercentage65WithAnUnusableSummaryUnit) {
  const domain::CompactionPolicy p = DefaultCompactionPolicy();
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.BudgetMode, "percentage");
  EXPECT_EQ(p.TokenBudget, 65);
  EXPECT_EQ(p.RecentWindow, 20);
  EXPECT_EQ(p.MaxSummaryTokens, 4000);
  // The unit is present although its model is empty, so has_value() alone does not tell that a
  // model was chosen.
  ASSERT_TRUE(p.SummaryUnit.has_value());
  EXPECT_EQ(p.SummaryUnit->Model, "");
  EXPECT_EQ(p.Strategy, "");
  EXPECT_EQ(p.TriggerKind, "");
}

TEST(CompactionPolicyTest, OverrideComesBeforeKindBeforeDefault) {
  domain::CompactionPolicy over;
  over.TokenBudget = 1;
  domain::AgentKindConfig kind;
  // The optional must hold a policy before the two lines below reach into it with ->.
  kind.CompactionPolicy = domain::CompactionPolicy{};
  kind.CompactionPolicy->TokenBudget = 2;
  kind.CompactionPolicy->SummaryUnit = domain::ModelUnit{"sm", "sp", "low"};
  domain::AgentKindConfig no_policy;

  // The kind carries a policy too, with budget 2, so getting 1 shows that the override wins over
  // it and not just over the default.
  EffectivePolicy got = ResolveCompactionPolicy(over, &kind);
  EXPECT_EQ(got.source, PolicySource::kOverride);
  EXPECT_EQ(got.policy.TokenBudget, 1);

  got = ResolveCompactionPolicy(std::nullopt, &kind);
  EXPECT_EQ(got.source, PolicySource::kKind);
  EXPECT_EQ(got.policy.TokenBudget, 2);
  ASSERT_TRUE(got.policy.SummaryUnit);
  got.policy.SummaryUnit->Model = "changed";  // a copy: the kind's stays
  EXPECT_EQ(kind.CompactionPolicy->SummaryUnit->Model, "sm");

  // A kind without a policy and a null kind must both end at the default, so the resolver has to
  // accept a null pointer.
  const std::vector<const domain::AgentKindConfig*> kinds = {&no_policy, nullptr};
  for (const domain::AgentKindConfig* k : kinds) {
    got = ResolveCompactionPolicy(std::nullopt, k);
    EXPECT_EQ(got.source, PolicySource::kDefault);
    EXPECT_EQ(got.policy.TokenBudget, 65);
  }
}

TEST(CompactionPolicyTest, DerivedValues) {
  struct Case {
    std::string mode;
    std::int32_t budget;
    std::int32_t window;
    std::int32_t want;
  };
  // A budget of zero or less falls back to 65 percent of the window in either mode: 128000 * 65 /
  // 100 = 83200, and -5 tokens over 100000 becomes 65000. A positive budget is a share of the
  // window only in percentage mode; otherwise it is the target itself, as with 50000 under an
  // empty mode.
  for (const Case& c : std::vector<Case>{
           {"percentage", 0, 128000, 83200},
           {"tokens", -5, 100000, 65000},
           {"percentage", 50, 128000, 64000},
           {"percentage", 80, 200000, 160000},
           {"", 50000, 128000, 50000},
           {"Percentage", 50, 128000, 50},  // only the exact mode is a percentage
       }) {
    domain::CompactionPolicy p;
    p.BudgetMode = c.mode;
    p.TokenBudget = c.budget;
    EXPECT_EQ(TokenTarget(p, c.window), c.want) << c.mode << " " << c.budget;
  }
  domain::CompactionPolicy p;
  // A policy with neither field set yields the same 20 and 4000 as the default policy.
  EXPECT_EQ(RecentWindowOf(p), 20);
  EXPECT_EQ(SummaryLimitOf(p), 4000);
  p.RecentWindow = 7;
  p.MaxSummaryTokens = 300;
  EXPECT_EQ(RecentWindowOf(p), 7);
  EXPECT_EQ(SummaryLimitOf(p), 300);
}

TEST(CoveredIndexTest, Cases) {
  std::vector<domain::Step> ten = Users(30);
  std::vector<domain::Step> first_five_discarded = Users(30);
  // Steps 0 to 4 are out, so the first kept step is 5 and a run of summaries may begin there
  // instead of at 0.
  for (int i = 0; i < 5; ++i) first_five_discarded[static_cast<std::size_t>(i)].Discarded = true;
  struct Case {
    std::string name;
    const std::vector<domain::Step>* steps;
    std::vector<domain::SummarySegment> segs;
    std::int32_t want;
  };
  // Coverage is one unbroken run that must take in the first kept step; the result is its last
  // index, or -1. The segments need not be sorted: Seg(12, 20) comes before Seg(0, 9), yet the
  // answer is 9, because steps 10 and 11 break the run. With steps 0 to 4 discarded, Seg(2, 9)
  // still reaches step 5 and counts, while Seg(6, 9) leaves step 5 open and gives -1.
  for (const Case& c : std::vector<Case>{
           {"none", &ten, {}, -1},
           {"gap stops the run", &ten, {Seg(12, 20), Seg(0, 9)}, 9},
           {"overlap and adjacency join", &ten, {Seg(0, 4), Seg(5, 9), Seg(3, 12)}, 12},
           {"empty text is absent", &ten, {Seg(0, 4), Seg(5, 9, 1, "")}, 4},
           {"a run after kept steps covers nothing", &ten, {Seg(5, 9)}, -1},
           {"a run from the first kept step", &first_five_discarded, {Seg(5, 9)}, 9},
           {"a run inside the discarded steps", &first_five_discarded, {Seg(2, 9)}, 9},
           {"a run past the first kept step", &first_five_discarded, {Seg(6, 9)}, -1},
           {"a run past the list's end", &first_five_discarded, {Seg(40, 45)}, -1},
       }) {
    EXPECT_EQ(CoveredIndex(*c.steps, c.segs), c.want) << c.name;
  }
}

TEST(ProtectedTailTest, Cases) {
  struct Case {
    std::string name;
    std::vector<domain::Step> steps;
    std::int32_t want;
  };
  // In the second case the anchor is step 1 and two tool steps follow, giving 3; the user step at
  // the end neither adds to the count nor resets it. In the fifth, the tool step after the user
  // step is left out, so the count stays at 2.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, 0},
           {"tool call, two results, user",
            {S("user"), S("assistant", "tool_use"), S("tool"), S("tool"), S("user")},
            3},
           {"only users and compactions", {S("user"), Compaction(), S("user"), Compaction()}, 0},
           {"compaction after the anchor is skipped", {S("assistant"), S("tool"), Compaction()}, 2},
           {"counting stops at another role", {S("assistant", "tool_use"), S("tool"), S("user"), S("tool")}, 2},
           {"plain answer", {S("user"), S("assistant")}, 1},
       }) {
    EXPECT_EQ(ComputeProtectedTail(c.steps), c.want) << c.name;
  }
}

TEST(SplitRulesTest, Cases) {
  struct Case {
    std::string name;
    int steps;
    std::vector<domain::SummarySegment> segs;
    std::int32_t window;
    std::int32_t tail;
    std::int32_t want_split;
    std::int32_t want_chunk;
  };
  // The larger of window and tail sets the split: 30 steps split at 10 with tail 3, but at 5 with
  // tail 25. The chunk is measured from the first uncovered step: with 40 steps and 0 to 4
  // covered, the split is 20, the span 15, and the chunk ends at 5 + 15 = 20. Spans 133, 134 and
  // 136 sit around the point where three quarters overtakes the flat 100.
  for (const Case& c : std::vector<Case>{
           {"no steps", 0, {}, 20, 0, -1, -1},
           {"30 steps, tail 3", 30, {}, 20, 3, 10, 10},
           {"30 steps, tail 25", 30, {}, 20, 25, 5, 5},
           {"25 steps over summaries 0 to 4", 25, {Seg(0, 4)}, 20, 0, -1, -1},
           {"covered below the split", 40, {Seg(0, 4)}, 20, 0, 20, 20},
           {"a span of 200 takes 150", 220, {}, 20, 2, 200, 150},
           {"400 steps", 400, {}, 20, 2, 380, 285},
           {"150 steps take 100", 150, {}, 20, 0, 130, 100},
           {"a span of 133 takes 100", 153, {}, 20, 0, 133, 100},
           {"a span of 134 takes 100", 154, {}, 20, 0, 134, 100},
           {"a span of 136 takes 102", 156, {}, 20, 0, 136, 102},
           {"window covers all", 20, {}, 20, 0, -1, -1},
       }) {
    const std::vector<domain::Step> steps = Users(c.steps);
    EXPECT_EQ(ComputeSplitIdx(steps, c.segs, c.window, c.tail), c.want_split) << c.name;
    EXPECT_EQ(ComputeChunkSplitIdx(steps, c.segs, c.window, c.tail), c.want_chunk) << c.name;
  }
}

TEST(MergeableLevelTest, Cases) {
  struct Case {
    std::string name;
    std::vector<domain::SummarySegment> segs;
    std::int32_t want;
  };
  // Two summaries of a level are not enough; they must also touch. Seg(0, 9) and Seg(15, 20) leave
  // steps 10 to 14 between them and give 0. In the sixth case level 1 fails for the same reason,
  // with 41 to 44 missing, so the search goes on to level 2.
  for (const Case& c : std::vector<Case>{
           {"none", {}, 0},
           {"level 1 not adjacent", {Seg(0, 9), Seg(15, 20)}, 0},
           {"level 1 adjacent", {Seg(0, 9), Seg(10, 20)}, 1},
           {"one text empty", {Seg(0, 9), Seg(10, 20, 1, "")}, 0},
           {"lowest first", {Seg(0, 20, 2), Seg(21, 30, 2), Seg(31, 40), Seg(41, 50)}, 1},
           {"level 2 when level 1 cannot", {Seg(0, 20, 2), Seg(21, 30, 2), Seg(31, 40), Seg(45, 50)}, 2},
           {"levels of 0 or less", {Seg(0, 9, 0), Seg(10, 20, -1)}, 0},
       }) {
    EXPECT_EQ(FindLowestMergeableSummaryLevel(c.segs), c.want) << c.name;
  }
}

TEST(LayoutTest, CountsUsersAlwaysAndStepsPastTheCoveredIndex) {
  std::vector<domain::Step> steps = {S("user"), S("assistant"), S("user"), S("assistant"), S("assistant", "text", "")};
  steps.push_back(S("user"));
  steps.back().Discarded = true;  // out of the model's view
  // The second segment has no text, so it neither extends the covered index beyond 1 nor produces
  // a summary entry in the layout.
  std::vector<domain::SummarySegment> segs = {Seg(0, 1, 1, "a summary text"), Seg(2, 2, 1, "")};
  LayoutTexts texts;
  texts.instructions = {"be brief"};
  texts.hot = {"hot block"};
  const std::vector<domain::ContextSegment> got = EstimateLayout(texts, steps, segs, nullptr);
  std::vector<std::string> kinds;
  std::vector<std::int32_t> indexes;
  for (const auto& c : got) {
    kinds.push_back(c.Kind);
    indexes.push_back(c.StepIndex);
    EXPECT_GT(c.Tokens, 0) << c.Kind;
  }
  // The order is part of the contract: instructions as cold, then summaries, then hot blocks, then
  // messages in step order. Entries that stem from no step carry index -1.
  EXPECT_EQ(kinds, (std::vector<std::string>{"cold", "summary", "hot", "message", "message", "message"}));
  // Step 1 is covered; users 0 and 2 count anyway; step 4 has no text; step
  // 5 is discarded.
  EXPECT_EQ(indexes, (std::vector<std::int32_t>{-1, -1, -1, 0, 2, 3}));
  std::int32_t sum = 0;
  for (const auto& c : got) sum += c.Tokens;
  EXPECT_EQ(LayoutTokens(got), sum);
}

}  // namespace
}  // namespace quillnest::agent::context
