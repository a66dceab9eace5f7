// "compaction_configure" through the running agent: the override, the kind's
// policy, dropping the summaries and when the document is written.
#include "pkg/actor/agent/context/compaction_configure.h"

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/agent_fixture.h"

namespace quillnest::agent::context {
namespace {

using testing::AgentContainer;

// Drives the configure call through a spawned agent and compares the reply with the session and
// the written document. Tests that need content put one user step and two summaries straight into
// the session record, then send requests made by the small builders. Those builders leave
// untouched fields at their defaults, so each request exercises one part of the call. Seeding
// needs a spawned agent, because it works on the live session.
domain::SummarySegment Seg(std::int32_t from, std::int32_t to, std::string text) {
  domain::SummarySegment s;
  s.SourceStartIndex = from;
  s.SourceEndIndex = to;
  s.Level = 1;
  s.Text = std::move(text);
  return s;
}

// Changes the record directly, so it holds the session mutex for the whole function. No save is
// requested here.
void Seed(Actor& agent) {
  std::lock_guard lock(agent.Session().Mutex());
  domain::Step user;
  user.ID = "u-1";
  user.Role = "user";
  user.Type = "text";
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = "please look at the failing build and tell me why";
  user.Content.push_back(b);
  agent.Session().Record().AppendStep(user);
  // The second segment has no text: it counts in the list's size but covers no step.
  agent.Session().Record().Raw().SummarySegments = {Seg(0, 0, "an earlier summary"), Seg(1, 1, "")};
}

domain::AgentCompactionConfigureReq Reset() {
  domain::AgentCompactionConfigureReq r;
  r.ResetSummary = true;
  return r;
}

// The budget is a percentage here, so 50 means half of the context window.
domain::AgentCompactionConfigureReq WithPolicy(bool enabled, std::int32_t budget) {
  domain::AgentCompactionConfigureReq r;
  r.CompactionPolicy = domain::CompactionPolicy{};
  r.CompactionPolicy->Enabled = enabled;
  r.CompactionPolicy->BudgetMode = "percentage";
  r.CompactionPolicy->TokenBudget = budget;
  r.CompactionPolicy->Strategy = "any text";
  return r;
}

TEST(CompactionConfigureTest, ResetAloneEmptiesTheListWithoutASaveAndAnswersKind) {
  AgentContainer c;
  c.Spawn();
  Seed(*c.Agent());
  // Taken after seeding, so a later difference could only come from the call itself.
  const std::string before = c.Document();

  auto got = c.Call<domain::AgentCompactionConfigureResp>(kCallCompactionConfigure, Reset());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->SummarySegments.empty());
  EXPECT_EQ(got->Source, "kind");
  // No kind configuration was set, so resolution falls through to the default policy.
  EXPECT_EQ(got->CompactionPolicy.TokenBudget, 65);  // the built-in default
  EXPECT_GT(got->EstimatedTokens, 0);                // the user step counts
  EXPECT_EQ(c.Document(), before);
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    EXPECT_TRUE(c.Agent()->Session().Record().Raw().SummarySegments.empty());
  }
}

TEST(CompactionConfigureTest, AGivenPolicyBecomesTheOverrideAndIsSavedAtOnce) {
  AgentContainer c;
  c.Spawn();
  Seed(*c.Agent());
  auto got = c.Call<domain::AgentCompactionConfigureResp>(kCallCompactionConfigure, WithPolicy(true, 50));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Source, "instance");
  EXPECT_EQ(got->CompactionPolicy.TokenBudget, 50);
  EXPECT_EQ(got->CompactionPolicy.Strategy, "any text");
  // Both seeded segments come back, the one with empty text included.
  EXPECT_EQ(got->SummarySegments.size(), 2u);  // kept without ResetSummary
  EXPECT_NE(c.Document().find(R"("compactionPolicyOverride":{"Enabled":true)"), std::string::npos) << c.Document();

  // A later reset alone still answers "instance": the enabled override stays.
  got = c.Call<domain::AgentCompactionConfigureResp>(kCallCompactionConfigure, Reset());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Source, "instance");
  EXPECT_EQ(got->CompactionPolicy.TokenBudget, 50);
}

// Shows that the policy and its source are decided separately: the override's values are returned
// although it is disabled.
TEST(CompactionConfigureTest, ADisabledOverrideComesBackAsThePolicyWithKind) {
  AgentContainer c;
  c.Spawn();
  auto got = c.Call<domain::AgentCompactionConfigureResp>(kCallCompactionConfigure, WithPolicy(false, 30));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Source, "kind");
  EXPECT_FALSE(got->CompactionPolicy.Enabled);
  // 30 is the override's own value; falling back to the default would have given 65.
  EXPECT_EQ(got->CompactionPolicy.TokenBudget, 30);
  EXPECT_EQ(got->EstimatedTokens, 0);  // nothing in the session yet
}

// The call carries an empty request, so it changes nothing and works as a plain query.
TEST(CompactionConfigureTest, WithoutAnOverrideTheKindsPolicyIsInForce) {
  AgentContainer c;
  domain::AgentKindConfig kind;
  kind.Kind = "coder";
  kind.CompactionPolicy = domain::CompactionPolicy{};
  kind.CompactionPolicy->TokenBudget = 50000;
  kind.CompactionPolicy->SummaryUnit = domain::ModelUnit{"sum-model", "sum-provider", ""};
  c.SetKindConfig(kind);
  c.Spawn();
  auto got =
      c.Call<domain::AgentCompactionConfigureResp>(kCallCompactionConfigure, domain::AgentCompactionConfigureReq{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Source, "kind");
  EXPECT_EQ(got->CompactionPolicy.TokenBudget, 50000);
  ASSERT_TRUE(got->CompactionPolicy.SummaryUnit);
  EXPECT_EQ(got->CompactionPolicy.SummaryUnit->Model, "sum-model");
  // BudgetMode was not set to "percentage", so 50000 is taken as a token count and the 128000
  // window plays no part.
  EXPECT_EQ(TokenTarget(got->CompactionPolicy, 128000), 50000);
}

}  // namespace
}  // namespace quillnest::agent::context
