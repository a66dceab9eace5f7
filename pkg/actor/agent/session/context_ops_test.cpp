#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {
namespace {

// A start resumes a paused or running record under its own order and start
// time; any other name starts afresh under a newly drawn order.
TEST(TurnStartOpsTest, AStartResumesItsRecordOrDrawsANewOrder) {
  struct Case {
    std::string name, state;
    bool resume;
  };
  const std::vector<Case> cases = {
      {"paused", std::string(domain::kTurnPaused), true},
      {"running", std::string(domain::kTurnRunning), true},
      {"completed", std::string(domain::kTurnCompleted), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
    domain::Turn t;
    t.ID = "turn-9";
    t.State = c.state;
    t.TurnOrder = 9;
    t.StartedAt = "then";
    s.AppendTurnRecord(t);
    const AgentSession::TurnToStart found = s.FindTurnToStart("turn-9");
    EXPECT_EQ(found.resume, c.resume);
    const std::int64_t order = s.ActivateStartingTurn(found.name, found.resume ? found.recorded_order : 0);
    if (c.resume) {
      EXPECT_EQ(order, 9);
      EXPECT_EQ(found.recorded_started, "then");
    } else {
      EXPECT_NE(order, 9);
    }
    EXPECT_EQ(s.GetActiveTurnRef(), "turn-9");
    EXPECT_EQ(s.GetActiveTurnOrder(), order);
    EXPECT_EQ(s.StartingTurn(), "turn-9");
  }
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  EXPECT_EQ(s.FindTurnToStart("").name, s.NextTurnName());
}

// The usage of a request becomes the budget's estimate, and a window the
// usage tells that differs from the budget's is handed back for a new
// target; without a budget nothing changes.
TEST(TurnStartOpsTest, UsageUpdatesTheBudgetAndTellsANewWindow) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  domain::UsageData usage;
  usage.InputTokens = 100;
  usage.CacheReadInputTokens = 20;
  usage.CacheCreationInputTokens = 3;
  usage.MaxContextLength = 8000;
  EXPECT_FALSE(s.NoteUsageInBudget(usage).has_value());
  s.SetLiveBudget(domain::TurnContextBudgetPayload{0, 8000, 6000});
  auto noted = s.NoteUsageInBudget(usage);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->first.EstimatedTokens, 123);
  EXPECT_EQ(noted->second, 0) << "the same window";
  usage.MaxContextLength = 16000;
  noted = s.NoteUsageInBudget(usage);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->second, 16000);
  const std::optional<domain::TurnContextBudgetPayload> after = s.SetBudgetWindow(16000, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ContextWindowSize, 16000);
  EXPECT_EQ(after->TokenBudget, 6000) << "no target keeps the budget's";
  EXPECT_FALSE(s.AdoptBudgetWindow(16000, 1).has_value()) << "the same window is not adopted";
  EXPECT_EQ(s.AdoptBudgetWindow(4000, 3000)->TokenBudget, 3000);
}

}  // namespace
}  // namespace quillnest::agent::session
